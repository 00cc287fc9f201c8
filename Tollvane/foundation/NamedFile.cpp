#include "NamedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "Common.h"
#include "LogFile.h"

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string DescriptorPath(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

NamedFileResult ReadNamedFile(const std::string& path, NamedFile& file, std::string& why,
                              const NamedFileCheck& check, std::size_t maxBytes) {
  file = NamedFile{};
  file.path = path;
  why.clear();
  if (path.empty()) {
    why = "不存在";
    return NamedFileResult::Missing;
  }
  if (path.find('\0') != std::string::npos) {
    why = "文件名无效";
    return NamedFileResult::Refused;
  }
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      why = "不存在";
      return NamedFileResult::Missing;
    }
    if (err == ELOOP) {
      why = "是符号链接";
      return NamedFileResult::Refused;
    }
    why = std::string("无法打开：") + std::strerror(err);
    return NamedFileResult::Unreadable;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    why = std::string("无法读取：") + std::strerror(errno);
    return NamedFileResult::Unreadable;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "不是普通文件";
    return NamedFileResult::Refused;
  }
  // A second name of the file could be one of the program's own (a hard link made to it).
  if (st.st_nlink != 1) {
    why = "有多个文件名(硬链接)";
    return NamedFileResult::Refused;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    why = "超过" + std::to_string(maxBytes) + "字节";
    return NamedFileResult::Refused;
  }
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  file.uid = st.st_uid;
  file.realPath = DescriptorPath(f.fd);
  if (check) {
    why = check(file);
    if (!why.empty()) return NamedFileResult::Refused;
  }
  // Read through the descriptor, never beyond the limit: the file may grow after fstat.
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > maxBytes) {
        why = "超过" + std::to_string(maxBytes) + "字节";
        return NamedFileResult::Refused;
      }
      bytes.resize(std::min(maxBytes + 1, bytes.size() * 2 + 4096));
    }
    const ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      why = std::string("无法读取：") + std::strerror(errno);
      return NamedFileResult::Unreadable;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  file.bytes = std::move(bytes);
  file.opened = true;
  return NamedFileResult::Read;
}

std::string ReadNamedText(const std::string& path, NamedFile& file) {
  std::string why;
  const NamedFileResult result = ReadNamedFile(path, file, why);
  if (result != NamedFileResult::Read) {
    if (result != NamedFileResult::Missing) WriteLog("文件无法读取：" + path + " ," + why);
    return {};
  }
  try {
    return DecodeTextFile(file.bytes, path);
  } catch (const std::exception& e) {
    WriteLog(std::string("文件无法读取：") + e.what());
    return {};
  }
}

bool RemoveNamedFile(const NamedFile& file) {
  if (!file.opened || file.path.empty()) return false;
  const fs::path path(file.path);
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = path.filename().string();
  if (name.empty()) return false;
  // The entry is looked at and removed in the same folder, by its descriptor: a folder swapped
  // in between the two steps cannot redirect the delete.
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return errno == ENOENT;
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_dev != file.dev || st.st_ino != file.ino) return false;
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) return errno == ENOENT;
  // Gone for good: a job file that a power cut brought back would be sent or issued again.
  ::fsync(dir.fd);
  return true;
}
