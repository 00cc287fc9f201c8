#include "NamedFile.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Common.h"
#include "LogFile.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A failure of the system, said in the program's words (no system text reaches a reply or the day
// log): the common causes by name, any other by its number.
std::string SystemWhy(const char* what, int err) {
  if (err == ENAMETOOLONG) return "文件名过长";
  if (err == EACCES || err == EPERM) return std::string(what) + "：没有权限";
  return std::string(what) + "（系统错误码" + std::to_string(err) + "）";
}

FileIdentity StatIdentity(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.uid = st.st_uid;
  id.gid = st.st_gid;
  id.mode = st.st_mode;
  return id;
}

// The raw access control list of what `fd` is open on (any kind of descriptor); "" when it has
// none. One that cannot be read comes back as a text no list reads as, which grants nothing.
std::string AclOf(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const char* name = "system.posix_acl_access";
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return (errno == ENODATA || errno == ENOTSUP) ? std::string() : std::string("?");
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::getxattr(path.c_str(), name, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      return acl;
    }
    if (errno != ERANGE) return "?";
  }
  return "?";
}

bool InGroup(const Account& account, gid_t group) {
  return std::find(account.groups.begin(), account.groups.end(), group) != account.groups.end();
}

// The access control list's answer for `account` (not the owner) and the rights `want` (r 4, w 2,
// x 1), as the kernel gives it: a named entry of the user, else any group entry of its groups that
// grants all of them (masked), else, when it is in such a group, nothing; else the others' entry.
bool AclPermits(const Account& account, const FileIdentity& f, unsigned want) {
  const std::string& acl = f.acl;
  auto u16 = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(acl[at])) |
                                          static_cast<unsigned>(static_cast<unsigned char>(acl[at + 1])) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || u32(0) != 2) return false;
  constexpr unsigned kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  unsigned mask = 7;
  for (std::size_t at = 4; at < acl.size(); at += 8)
    if (u16(at) == kMask) mask = u16(at + 2);
  bool member = false;
  unsigned other = 0;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const unsigned tag = u16(at), perm = u16(at + 2), id = u32(at + 4);
    if (tag == kUser && id == account.uid) return (perm & mask & want) == want;
  }
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const unsigned tag = u16(at), perm = u16(at + 2), id = u32(at + 4);
    if ((tag == kGroupObj && InGroup(account, f.gid)) || (tag == kGroup && InGroup(account, id))) {
      if ((perm & mask & want) == want) return true;
      member = true;
    }
    if (tag == kOther) other = perm;
  }
  return !member && (other & want) == want;
}

// `account` has all the rights `want` (r 4, w 2, x 1) on what `f` describes.
bool Permits(const Account& account, const FileIdentity& f, unsigned want) {
  if (account.uid == 0) return true;
  if (account.uid == f.uid) return ((f.mode >> 6) & want) == want;
  if (!f.acl.empty()) return AclPermits(account, f, want);
  if (InGroup(account, f.gid)) return ((f.mode >> 3) & want) == want;
  return (f.mode & want) == want;
}

// `account` may search every folder of the chain (from the file's own folder up to the root).
bool SearchesAll(const std::vector<FileIdentity>& chain, const Account& account) {
  if (chain.empty()) return false;
  for (const FileIdentity& f : chain)
    if (!Permits(account, f, 1)) return false;
  return true;
}

// `account` may remove the entry of a file owned by `fileOwner` from the first folder of `chain`.
bool MayUnlink(const std::vector<FileIdentity>& chain, uid_t fileOwner, const Account& account) {
  if (!SearchesAll(chain, account)) return false;
  const FileIdentity& folder = chain.front();
  if (!Permits(account, folder, 3)) return false;
  if ((folder.mode & S_ISVTX) == 0 || account.uid == 0) return true;
  return account.uid == fileOwner || account.uid == folder.uid;
}

// The folder open on `dirFd` and each folder above it up to the root, by their descriptors.
std::vector<FileIdentity> ChainFrom(int dirFd) {
  std::vector<FileIdentity> chain;
  chain.push_back(IdentityOf(dirFd));
  if (!chain.front().known()) return {};
  Fd dir;
  dir.fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dir.fd < 0) return {};
  // Deep enough for any real tree; a loop of mounts cannot hold the reader.
  for (int depth = 0; depth < 4096; ++depth) {
    Fd up;
    up.fd = ::openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat here {}, there {};
    if (up.fd < 0 || ::fstat(dir.fd, &here) != 0 || ::fstat(up.fd, &there) != 0) return {};
    if (here.st_dev == there.st_dev && here.st_ino == there.st_ino) return chain;  // the root
    chain.push_back(StatIdentity(there));
    chain.back().acl = AclOf(up.fd);
    std::swap(dir.fd, up.fd);
  }
  return {};
}

std::string DescriptorPath(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A text of /proc/self/mountinfo: space, tab, line end and backslash are written as \ooo.
std::string MountText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The mount a descriptor lies on, as the kernel numbers it; -1 when it cannot be told.
long MountIdOf(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("mnt_id:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  return -1;
}

// Where the mount numbered `id` shows its file system: the folder of the file system it shows
// (`root`, "/" for the whole of it) and where it shows it (`point`).
bool FindMount(long id, std::string& root, std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "<id> <parent> <major:minor> <root> <mount point> ..."
    std::size_t at = 0;
    std::string fields[5];
    int n = 0;
    while (n < 5 && at <= line.size()) {
      std::size_t end = line.find(' ', at);
      if (end == std::string::npos) end = line.size();
      fields[n++] = line.substr(at, end - at);
      at = end + 1;
    }
    if (n < 5 || std::strtol(fields[0].c_str(), nullptr, 10) != id) continue;
    root = MountText(fields[3]);
    point = MountText(fields[4]);
    return true;
  }
  return false;
}

// The place of what `fd` is open on inside its own file system; "" when it cannot be told.
std::string PlaceOf(int fd) {
  const std::string path = DescriptorPath(fd);
  if (path.empty() || path.front() != '/') return {};
  std::string root, point;
  if (!FindMount(MountIdOf(fd), root, point)) return {};
  std::string below;
  if (point == "/") below = path;
  else if (path == point) below.clear();
  else if (path.size() > point.size() && path.compare(0, point.size(), point) == 0 && path[point.size()] == '/')
    below = path.substr(point.size());
  else return {};
  const std::string place = (root == "/" ? std::string() : root) + below;
  return fs::path(place.empty() ? "/" : place).lexically_normal().string();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file systems that only show the kernel's own state (processes, devices, settings).
bool KernelView(int fd) {
  struct statfs fsInfo {};
  if (::fstatfs(fd, &fsInfo) != 0) return false;
  switch (static_cast<unsigned long>(fsInfo.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
    case EFIVARFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// The folders of the file open on `fd` by identity, from its own folder up to the root: its folder
// is the one whose entry of that name leads to this very file.
std::vector<FileIdentity> FolderChain(const struct stat& st, const std::string& realPath) {
  if (realPath.empty() || realPath.front() != '/') return {};
  const fs::path real(realPath);
  const std::string name = real.filename().string();
  Fd dir;
  dir.fd = ::open(real.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0 || name.empty()) return {};
  struct stat entry {};
  if (::fstatat(dir.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(entry, st)) return {};
  return ChainFrom(dir.fd);
}

// `folder` is `inner` or holds it, comparing whole parts of the two places.
bool PlaceWithin(const std::string& inner, const std::string& folder) {
  if (inner.empty() || folder.empty()) return false;
  const fs::path in(inner), out(folder);
  auto i = in.begin();
  for (auto f = out.begin(); f != out.end(); ++f, ++i) {
    if (f->empty()) continue;  // a trailing "/"
    if (i == in.end() || *i != *f) return false;
  }
  return true;
}

}  // namespace

FileIdentity IdentityOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  FileIdentity id = StatIdentity(st);
  id.place = PlaceOf(fd);
  id.acl = AclOf(fd);
  return id;
}

Account AccountOf(uid_t uid) {
  Account account;
  account.uid = uid;
  if (uid == 0) return account;  // may do anything: its groups change nothing
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return account;
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // `count` tells how many there are; a list that does not settle gives none beyond the primary.
    if (count <= static_cast<int>(groups.size()) || count > 65536) {
      groups.clear();
      break;
    }
    groups.resize(static_cast<std::size_t>(count));
  }
  if (std::find(groups.begin(), groups.end(), found->pw_gid) == groups.end()) groups.push_back(found->pw_gid);
  account.groups = std::move(groups);
  return account;
}

bool MayRead(const NamedFile& file, const Account& account) {
  return SearchesAll(file.folders, account) && Permits(account, file.identity, 4);
}

bool MayDelete(const NamedFile& file, const Account& account) { return MayUnlink(file.folders, file.uid, account); }

FileIdentity FolderIdentity(const std::string& path) {
  if (path.empty()) return {};
  Fd dir;
  dir.fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return IdentityOf(dir.fd);
}

bool LiesWithin(const NamedFile& file, const FileIdentity& folder) {
  if (!folder.known()) return false;
  for (const FileIdentity& f : file.folders)
    if (f.same(folder)) return true;
  return file.identity.dev == folder.dev && PlaceWithin(file.identity.place, folder.place);
}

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
  // Reached without an open for reading: what it is, and the check, come before anything of it is
  // opened (a device may act on an open alone).
  Fd f;
  f.fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      why = "不存在";
      return NamedFileResult::Missing;
    }
    why = SystemWhy("无法打开", err);
    return NamedFileResult::Unreadable;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    why = SystemWhy("无法读取", errno);
    return NamedFileResult::Unreadable;
  }
  if (S_ISLNK(st.st_mode)) {
    why = "是符号链接";
    return NamedFileResult::Refused;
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
  file.identity = IdentityOf(f.fd);
  file.folders = FolderChain(st, file.realPath);
  file.kernelView = KernelView(f.fd);
  if (check) {
    why = check(file);
    if (!why.empty()) return NamedFileResult::Refused;
  }
  // Opened for reading through the descriptor held: the very file that was checked, whatever its
  // name leads to by now.
  Fd reading;
  reading.fd = ::open(("/proc/self/fd/" + std::to_string(f.fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (reading.fd < 0) {
    why = SystemWhy("无法打开", errno);
    return NamedFileResult::Unreadable;
  }
  struct stat opened {};
  if (::fstat(reading.fd, &opened) != 0 || !SameFile(opened, st)) {
    why = "无法打开";
    return NamedFileResult::Unreadable;
  }
  std::swap(f.fd, reading.fd);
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
      why = SystemWhy("无法读取", errno);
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
    WriteLog("文件无法读取：" + plat::ExceptionWords(e));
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
  // For whom it is deleted: judged on this folder, the one the entry goes from.
  if (file.actor && !MayUnlink(ChainFrom(dir.fd), st.st_uid, *file.actor)) return false;
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) return errno == ENOENT;
  // Gone for good: a job file that a power cut brought back would be sent or issued again.
  ::fsync(dir.fd);
  return true;
}
