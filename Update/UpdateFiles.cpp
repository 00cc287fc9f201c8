/*
 * Carries out the updater's file work on POSIX: folders through std::filesystem, MD5 through Qt's
 * QCryptographicHash, and package unpacking through zlib. UnpackZip and UnpackZipBytes differ only
 * in where the bytes come from. Each reads the 4-byte length head and passes a reader callback to
 * UnpackInto. UnpackInto checks that length against the packed size and the free disk space, then
 * InflateInto streams the zlib data into a newly created file in 64 KiB blocks. The folder
 * routines look at an entry through symlink_status, so a link counts as itself and its target is
 * never touched.
 */
#include "UpdateFiles.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "Paths.h"
#include "UpdateShell.h"

namespace upd {
namespace fs = std::filesystem;

namespace {

// Splits on either separator and drops empty parts, so "a\\\\b/" gives {"a", "b"}; "." and ".."
// are kept so the caller can refuse them.
std::vector<std::string> SplitRelative(const std::string& relative) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : relative) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

}  // namespace

fs::path AppDir() { return plat::ProgramDir(); }

std::string OwnExeName() { return plat::ProgramFile().filename().string(); }

bool EnsureDir(const fs::path& base, const std::string& name) {
  fs::path dir = base / name;
  std::error_code ec;
  // Anything already there under that name counts as success, even a plain file or a dangling
  // link.
  if (fs::exists(fs::symlink_status(dir, ec))) return true;
  // create_directory returns false when the folder already exists, so is_directory covers a folder
  // that appeared in the meantime.
  return fs::create_directory(dir, ec) || fs::is_directory(dir, ec);
}

bool CreatePath(const fs::path& base, const std::string& relative) {
  if (relative.empty()) return true;
  // A leading separator or any colon is refused before anything is created; a "." or ".." part is
  // refused only when the loop reaches it, so for "a\\..\\b" the folder "a" is already made.
  if (relative.front() == '\\' || relative.front() == '/' || relative.find(':') != std::string::npos) return false;
  fs::path cur = base;
  for (const std::string& part : SplitRelative(relative)) {
    if (part == ".." || part == ".") return false;
    cur /= part;
    std::error_code ec;
    // An existing entry of any kind is passed over; if it is a file, creating the next level below
    // it then fails.
    if (fs::exists(fs::symlink_status(cur, ec))) continue;
    if (!fs::create_directory(cur, ec) && !fs::is_directory(cur, ec)) return false;
  }
  return true;
}

bool FileExists(const fs::path& path) {
  std::error_code ec;
  // An empty path is never reported as existing; a dangling link counts as existing.
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

bool DeleteFileIfExists(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  // A folder is refused, but a link to a folder is removed, because symlink_status does not follow
  // it.
  if (fs::is_directory(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec);
}

bool DeleteTree(const std::string& folder) {
  if (folder.empty()) return true;
  // A final separator means only the content is removed and the folder itself stays.
  const bool keep = folder.back() == '/' || folder.back() == '\\';
  fs::path dir = plat::JoinPath(folder.front() == '/' ? fs::path("/") : fs::path(), folder);
  std::error_code ec;
  // When the folder is not there, or is a link, there is nothing to remove and the call succeeds.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  std::vector<fs::directory_entry> entries;
  // The entries are collected first so that removing them does not disturb the iteration; an error
  // while listing fails the call.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return false;
  for (const auto& entry : entries) {
    auto st = entry.symlink_status(ec);
    if (fs::is_directory(st)) {
      // A child path never ends in a separator, so each subfolder is removed along with its
      // content.
      if (!DeleteTree(entry.path().string())) return false;
    } else if (!fs::remove(entry.path(), ec)) {
      return false;
    }
  }
  if (keep) return true;
  return fs::remove(dir, ec);
}

std::string Md5Text(std::string_view bytes) {
  QByteArray digest = QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                               QCryptographicHash::Md5);
  return digest.toHex().toStdString();
}

std::optional<std::string> FileMd5(const fs::path& path) {
  QFile file(QString::fromStdString(path.string()));
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file is hashed, while a folder or a
  // missing path gives nullopt.
  if (!fs::is_regular_file(path, ec) || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Md5);
  if (!hash.addData(&file)) return std::nullopt;
  return hash.result().toHex().toStdString();
}

std::string FileMd5W(const fs::path& path) { return FileMd5(path).value_or(std::string()); }

namespace {

constexpr size_t kChunk = 64 * 1024;
// Deflate cannot expand a byte of input into more than about 1032 bytes of output: a declared
// length beyond that for the stream at hand is a lie, never a reason to claim the space.
constexpr uint64_t kMaxInflateRatio = 1032;

// Repeats partial writes until every byte is written, and retries a write interrupted by a signal.
bool WriteAll(int fd, const unsigned char* data, size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, data, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Feeds the zlib stream that follows the length field into `fd`, never more than `declared` bytes.
// `read` fills a buffer and returns the bytes given (0 at the end, -1 on an error).
bool InflateInto(int fd, uint64_t declared, const std::function<ssize_t(unsigned char*, size_t)>& read) {
  // The zeroed stream leaves zalloc, zfree and opaque null, which makes zlib use its default
  // allocator.
  z_stream zs{};
  if (::inflateInit(&zs) != Z_OK) return false;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  uint64_t written = 0;
  int rc = Z_OK;
  bool ok = true;
  while (ok && rc != Z_STREAM_END) {
    ssize_t got = read(in.data(), in.size());
    if (got <= 0) {
      ok = false;  // a cut stream or a read error
      break;
    }
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(got);
    // Drains one input block; each inflate call yields at most one 64 KiB output block.
    while (ok && zs.avail_in > 0 && rc != Z_STREAM_END) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = ::inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) ok = false;
      const size_t produced = out.size() - zs.avail_out;
      // The limit is checked before the write, so excess output never reaches the file: with
      // declared 100, a block that would bring the total to 120 fails with nothing of it written.
      if (ok && (written + produced > declared || !WriteAll(fd, out.data(), produced))) ok = false;
      written += produced;
    }
  }
  ::inflateEnd(&zs);
  // The stream must reach its end and give at least one byte; output shorter than declared is
  // accepted, and input after the stream's end is not read.
  return ok && rc == Z_STREAM_END && written > 0;
}

uint32_t DeclaredLength(const unsigned char* b) {
  // Little-endian: the bytes 10 00 00 00 give 16, and 00 01 00 00 gives 256.
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool EnoughSpaceFor(const fs::path& folder, uint64_t bytes) {
  struct statvfs vfs {};
  // When statvfs fails the space is unknown, and the check lets the unpack go on.
  if (::statvfs(folder.c_str(), &vfs) != 0) return true;  // unknown: the writes will tell
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= bytes;
}

// The unpacking shared by files and byte buffers: `packedSize` counts the bytes after the length
// field. The output is written under its own name and removed again on any failure.
int UnpackInto(uint32_t declared, uint64_t packedSize, const fs::path& unpacked,
               const std::function<ssize_t(unsigned char*, size_t)>& read) {
  if (declared == 0 || packedSize == 0) return 0;  // empty files are not delivered
  // Example: 100 packed bytes allow a declared length of at most 100 × 1032 + 64 = 103264.
  if (declared > packedSize * kMaxInflateRatio + 64) {
    UpdateLog("拒绝升级包" + unpacked.string() + "：声明长度" + std::to_string(declared) + "字节不可能由" +
              std::to_string(packedSize) + "字节的压缩数据解出");
    return 0;
  }
  fs::path folder = unpacked.parent_path();
  // A bare file name has no parent, so the current folder is checked for space.
  if (folder.empty()) folder = ".";
  if (!EnoughSpaceFor(folder, declared)) {
    UpdateLog("磁盘空间不足，无法解压" + unpacked.string() + "（" + std::to_string(declared) + "字节）");
    return 0;
  }
  // Replacing, never writing through, a link that stands at the target's place.
  if (!DeleteFileIfExists(unpacked)) return 0;
  // O_NOFOLLOW refuses a link created after the deletion; O_TRUNC empties anything else that
  // appeared there.
  int fd = ::open(unpacked.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return 0;
  bool ok = InflateInto(fd, declared, read);
  // A failing close counts as a failed unpack, since writes that were held back can fail only at
  // close.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    std::error_code ec;
    fs::remove(unpacked, ec);
    return 0;
  }
  return 1;
}

}  // namespace

int UnpackZip(const fs::path& packed, const fs::path& unpacked) {
  int fd = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  unsigned char head[4];
  int rc = 0;
  // Only a regular file of at least 4 bytes whose length head reads in full reaches UnpackInto;
  // anything else leaves rc at 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 4 && ::read(fd, head, 4) == 4) {
    rc = UnpackInto(DeclaredLength(head), static_cast<uint64_t>(st.st_size) - 4, unpacked,
                    [fd](unsigned char* buf, size_t len) {
                      ssize_t got;
                      do got = ::read(fd, buf, len);
                      while (got < 0 && errno == EINTR);
                      return got;
                    });
  }
  ::close(fd);
  // Any failure, including a short or non-regular package, also removes an older output left at
  // that place.
  if (!rc) DeleteFileIfExists(unpacked);
  return rc;
}

int UnpackZipBytes(std::string_view packed, const fs::path& unpacked) {
  // The comma expression removes any old output first and then yields 0.
  if (packed.size() < 4) return DeleteFileIfExists(unpacked), 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(packed.data());
  size_t offset = 4;
  // Copies from the buffer block by block and returns 0 once the buffer is used up, which
  // InflateInto treats as a cut stream.
  const int rc = UnpackInto(DeclaredLength(bytes), packed.size() - 4, unpacked, [&](unsigned char* buf, size_t len) {
    const size_t n = std::min(len, packed.size() - offset);
    std::memcpy(buf, bytes + offset, n);
    offset += n;
    return static_cast<ssize_t>(n);
  });
  if (!rc) DeleteFileIfExists(unpacked);
  return rc;
}

bool LooksExecutable(const fs::path& file) {
  // A link or an unreadable file is never reported as executable.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[4] = {0, 0, 0, 0};
  const ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0) return true;
  return got >= 2 && head[0] == '#' && head[1] == '!';
}

}  // namespace upd
