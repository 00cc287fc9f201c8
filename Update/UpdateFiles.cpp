#include "UpdateFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <QCryptographicHash>
#include <QFile>

#include <cstring>
#include <vector>

#include "Paths.h"

namespace upd {
namespace fs = std::filesystem;

namespace {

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

// Closes a descriptor and unmaps a region on every way out.
struct Mapping {
  int fd = -1;
  void* addr = MAP_FAILED;
  size_t len = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, len);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path AppDir() { return plat::ProgramDir(); }

std::string OwnExeName() { return plat::ProgramFile().filename().string(); }

bool EnsureDir(const fs::path& base, const std::string& name) {
  fs::path dir = base / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return true;
  return fs::create_directory(dir, ec) || fs::is_directory(dir, ec);
}

bool CreatePath(const fs::path& base, const std::string& relative) {
  if (relative.empty()) return true;
  if (relative.front() == '\\' || relative.front() == '/' || relative.find(':') != std::string::npos) return false;
  fs::path cur = base;
  for (const std::string& part : SplitRelative(relative)) {
    if (part == ".." || part == ".") return false;
    cur /= part;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(cur, ec))) continue;
    if (!fs::create_directory(cur, ec) && !fs::is_directory(cur, ec)) return false;
  }
  return true;
}

bool FileExists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec));
}

bool DeleteFileIfExists(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  if (fs::is_directory(fs::symlink_status(path, ec))) return false;
  return fs::remove(path, ec);
}

bool DeleteTree(const std::string& folder) {
  if (folder.empty()) return true;
  const bool keep = folder.back() == '/' || folder.back() == '\\';
  fs::path dir = plat::JoinPath(folder.front() == '/' ? fs::path("/") : fs::path(), folder);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return false;
  for (const auto& entry : entries) {
    auto st = entry.symlink_status(ec);
    if (fs::is_directory(st)) {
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
  if (!fs::is_regular_file(path, ec) || !file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Md5);
  if (!hash.addData(&file)) return std::nullopt;
  return hash.result().toHex().toStdString();
}

std::string FileMd5W(const fs::path& path) { return FileMd5(path).value_or(std::string()); }

int UnpackZip(const fs::path& packed, const fs::path& unpacked) {
  Mapping in;
  in.fd = ::open(packed.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return 0;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 4) return 0;
  in.len = static_cast<size_t>(st.st_size);
  in.addr = ::mmap(nullptr, in.len, PROT_READ, MAP_PRIVATE, in.fd, 0);
  if (in.addr == MAP_FAILED) return 0;
  const auto* bytes = static_cast<const unsigned char*>(in.addr);
  const uint32_t n = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  if (n == 0) return 0;  // an empty mapping cannot be made: empty files are not delivered

  // Replacing, never writing through, a link that stands at the target's place.
  DeleteFileIfExists(unpacked);
  Mapping out;
  out.fd = ::open(unpacked.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out.fd < 0) return 0;
  if (::ftruncate(out.fd, static_cast<off_t>(n)) != 0) return 0;
  out.len = n;
  out.addr = ::mmap(nullptr, out.len, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
  if (out.addr == MAP_FAILED) return 0;
  uLongf destLen = n;
  int rc = ::uncompress(static_cast<Bytef*>(out.addr), &destLen, bytes + 4, static_cast<uLong>(in.len - 4));
  if (rc != Z_OK) return 0;
  ::munmap(out.addr, out.len);
  out.addr = MAP_FAILED;
  if (::ftruncate(out.fd, static_cast<off_t>(destLen)) != 0) return 0;
  return 1;
}

}  // namespace upd
