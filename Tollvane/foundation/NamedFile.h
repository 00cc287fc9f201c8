#pragma once
// A file that a reader was handed by name (a job file, a document to upload) and may delete once
// its work is done. The name can come from outside the program (an ERP request), so the file is
// opened once, without following a link in its last part and without blocking (a pipe or device
// never holds the reader), checked on the open descriptor (a regular file with one name, of at
// most a few MB: a real job or document is a few KB), and read through that descriptor. It is
// deleted later only while its name still leads to the very file that was read (same device and
// inode): a name swapped meanwhile for another file loses nothing.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// Larger than any job or upload document ever is; a file beyond it is refused unread.
inline constexpr std::size_t kNamedFileMaxBytes = 4u << 20;

struct NamedFile {
  std::string path;      // as it was named
  std::string realPath;  // where the open descriptor leads (links in the folders resolved)
  std::string bytes;     // the content, as read through the descriptor
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = static_cast<uid_t>(-1);  // its owner, as the descriptor tells it
  bool opened = false;  // the fields above describe a file that was read
};

enum class NamedFileResult {
  Read,        // `file` holds the content
  Missing,     // no file of that name (or an empty name)
  Refused,     // not a regular file with a single name, too large, or refused by the check
  Unreadable,  // the system could not open or read it
};

// A further check of the file read, made before its content is used; returns why it is refused,
// "" to accept.
using NamedFileCheck = std::function<std::string(const NamedFile&)>;

// Opens and reads `path` as above. `why` tells the reason of every result but Read, in words for
// a reply or a log line.
NamedFileResult ReadNamedFile(const std::string& path, NamedFile& file, std::string& why,
                              const NamedFileCheck& check = {}, std::size_t maxBytes = kNamedFileMaxBytes);

// The file's text as LoadTextFile reads it (GBK or UTF-8, lines ended by CR LF), read through
// ReadNamedFile; "" when it is missing, refused, unreadable or holds no such text (logged).
std::string ReadNamedText(const std::string& path, NamedFile& file);

// Deletes the file read, when its name still leads to it. True when it was deleted (or was gone
// already: nothing of it is left to delete); false when the name now leads elsewhere, or the
// delete failed.
bool RemoveNamedFile(const NamedFile& file);
