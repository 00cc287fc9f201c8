/*
 * Shared text-line file helpers: Escape, Unescape and Fields turn fields into a "|"-joined line
 * and back, and Checksum gives the CRC-32 that closes a line. AppendSynced adds lines after a
 * possibly torn tail and truncates back on failure, ReplaceSynced writes a whole file through a
 * synced temporary and a rename, and ForEachLine walks a file from an offset, line by line.
 */
#include "LineFields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Paths.h"

namespace linefields {

// '%' is escaped too, so every '%' in the output starts a code: "a|b%" becomes "a%7Cb%25".
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '|': out += "%7C"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A '%' needs two characters after it ("ab%2" fails at i = 2), and only the upper-case codes
    // Escape writes are accepted.
    if (i + 2 >= text.size()) return false;
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") out.push_back('%');
    else if (code == "7C") out.push_back('|');
    else if (code == "0A") out.push_back('\n');
    else if (code == "0D") out.push_back('\r');
    else return false;
    i += 2;
  }
  return true;
}

std::string Checksum(const std::string& text) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc));
  return buf;
}

// Empty text gives one empty field; "a||b|" gives "a", "", "b", "".
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = text.find('|', start);
    fields.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  return fields;
}

int AppendSynced(const std::string& path, const std::function<std::string(bool empty)>& text) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  plat::MakeFolders(folder);
  struct stat before {};
  // Taken before open may create the file: only a new file needs its folder synced for its entry
  // to survive a crash.
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = ok ? st.st_size : 0;
  std::string lines;
  if (ok && size > 0) {
    char last = 0;
    ok = ::pread(fd, &last, 1, size - 1) == 1;
    // A tail without a line end is a line a crash cut off; a "\n" goes first so the new lines
    // start on a line of their own.
    if (ok && last != '\n') lines = "\n";
  }
  if (ok) lines += text(size == 0);
  ok = ok && plat::WriteAll(fd, lines) && ::fsync(fd) == 0;
  // What did get in is taken out again: the file holds only lines that were reported written.
  if (!ok && ::ftruncate(fd, size) == 0) ::fsync(fd);
  ::close(fd);
  if (!ok) return -1;
  if (!existed && !plat::SyncFolder(folder)) return -1;
  return 0;
}

int ReplaceSynced(const std::string& path, const std::string& text) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  plat::MakeFolders(folder);
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  bool ok = plat::WriteAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  // The data is synced before the rename and the folder after it, so a crash leaves either the old
  // file or the whole new one.
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0 && plat::SyncFolder(folder);
  if (!ok) ::unlink(temp.c_str());
  return ok ? 0 : -1;
}

bool ForEachLine(const std::string& path, long long from, std::size_t firstLine, std::size_t longest,
                 const std::function<bool(std::size_t, long long, const std::string&)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Any open error other than a missing file fails.
  if (fd < 0) return errno == ENOENT;
  std::string line;
  long long offset = from;     // of the byte read next
  long long lineStart = from;  // of the line being gathered
  std::size_t number = firstLine;
  char buffer[1 << 16];
  bool ok = true;
  bool go = true;
  while (go) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n && go; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        go = each(number++, lineStart, line);
        line.clear();
        // Offsets count every byte read, cut ones too: with longest 2, "abcd\nx" hands "ab" at 0
        // and "x" at 5.
        lineStart = offset + i + 1;
      } else if (line.size() < longest) {
        line.push_back(c);
      }
    }
    offset += n;
  }
  // A last line with no line end is still handed over.
  if (ok && go && (!line.empty() || lineStart < offset)) each(number, lineStart, line);
  ::close(fd);
  return ok;
}

}  // namespace linefields
