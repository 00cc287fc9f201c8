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
#include <optional>
#include <string>
#include <vector>

// Larger than any job or upload document ever is; a file beyond it is refused unread.
inline constexpr std::size_t kNamedFileMaxBytes = 4u << 20;

// A file or folder as the kernel knows it, whatever name reached it: its device and inode, and
// where it lies inside its own file system (its path from that file system's root, through
// whatever mount showed it). So a folder or file bound elsewhere (mount --bind) is still known for
// what it is, and its place there is its place here.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string place;  // "" when it cannot be told
  // Its owner, permission bits and access control list (the raw system.posix_acl_access entries,
  // "" when it has none), as they were when it was looked at.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = 0;
  std::string acl;
  bool known() const { return dev != 0 || ino != 0; }
  bool same(const FileIdentity& other) const { return known() && dev == other.dev && ino == other.ino; }
};

// The identity of the file or folder open on `fd`; nothing known when it cannot be told.
FileIdentity IdentityOf(int fd);
// The identity of the folder named `path` (links followed); nothing known when there is none.
FileIdentity FolderIdentity(const std::string& path);
// `file` lies in `folder` or below it: the folder itself is on the file's chain of folders, or the
// file's place in their common file system lies under the folder's.
struct NamedFile;
bool LiesWithin(const NamedFile& file, const FileIdentity& folder);

// A user whose rights a file is judged by (the one who asked for it), with the groups the system's
// account database gives that user (none when the user has no entry there).
struct Account {
  uid_t uid = static_cast<uid_t>(-1);
  std::vector<gid_t> groups;
};
Account AccountOf(uid_t uid);

struct NamedFile {
  std::string path;      // as it was named
  std::string realPath;  // where the open descriptor leads (links in the folders resolved)
  std::string bytes;     // the content, as read through the descriptor
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = static_cast<uid_t>(-1);  // its owner, as the descriptor tells it
  FileIdentity identity;               // of the file read
  // The folder that holds it (where its name leads to that very file) and each folder above it,
  // up to the root, by device and inode; empty when its folder could not be told.
  std::vector<FileIdentity> folders;
  bool kernelView = false;  // it lies on a file system of the kernel's views (proc, sysfs and the like)
  bool opened = false;  // the fields above describe a file that was read
  // When set, the file is deleted only while this user could delete it itself, judged again on
  // the folder the delete is made in (a check sets it for the user a request came from).
  std::optional<Account> actor;
};

// What `account` could do itself with the file read, by the owners, permission bits and access
// control lists of the file and of each folder above it (as the descriptors showed them): read it (search on every folder
// from the root down, read on the file), and delete it (search on every folder, write on its own
// folder and, where that folder has the sticky bit, own the file or the folder). The user 0 may do
// anything. False when the folders could not be told.
bool MayRead(const NamedFile& file, const Account& account);
bool MayDelete(const NamedFile& file, const Account& account);

enum class NamedFileResult {
  Read,        // `file` holds the content
  Missing,     // no file of that name (or an empty name)
  Refused,     // not a regular file with a single name, too large, or refused by the check
  Unreadable,  // the system could not open or read it
};

// A further check of the file, made on its descriptor before the file is opened for reading;
// returns why it is refused, "" to accept. It may set the file's `actor`.
using NamedFileCheck = std::function<std::string(NamedFile&)>;

// Opens and reads `path` as above. The file is first reached without being opened for reading
// (a device or pipe never sees an open, and the check runs before the file is read). `why` tells the reason of every result but Read, in words for
// a reply or a log line.
NamedFileResult ReadNamedFile(const std::string& path, NamedFile& file, std::string& why,
                              const NamedFileCheck& check = {}, std::size_t maxBytes = kNamedFileMaxBytes);

// The file's text as LoadTextFile reads it (GBK or UTF-8, lines ended by CR LF), read through
// ReadNamedFile; "" when it is missing, refused, unreadable or holds no such text (logged).
std::string ReadNamedText(const std::string& path, NamedFile& file);

// Deletes the file read, when its name still leads to it (and its `actor`, if any, could delete
// it there). True when it was deleted (or was gone already: nothing of it is left to delete); false
// when the name now leads elsewhere, the actor may not delete it, or the delete failed.
bool RemoveNamedFile(const NamedFile& file);
