/*
 * Maps names and paths written for Windows onto this system, and provides file-system steps that
 * survive a power cut. SyncFolder fsyncs a folder's list of names. RenameNoReplace uses it after a
 * link and before removing the old name, and MakeFolders uses it on the parent of each folder it
 * makes. SystemErrorWords and ExceptionWords turn errno values and exceptions into message text.
 * WriteAll loops until a write has gone out completely.
 */
#include "Paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <system_error>

namespace plat {
namespace {

// Each byte is cast to unsigned char before tolower, which the function requires for bytes above
// 127. The comparison then ignores ASCII case.
bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::string MapFileName(std::string_view windowsName) {
  std::string name(windowsName);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::string folder;
  // Only the part after the last separator has its extension mapped: "Bin\Core.DLL" becomes the
  // folder "Bin/" and the name "Core.DLL", which gives "Bin/libCore.so".
  auto slash = name.rfind('/');
  if (slash != std::string::npos) {
    folder = name.substr(0, slash + 1);
    name = name.substr(slash + 1);
  }
  std::string_view view(name);
  if (EndsWithNoCase(view, ".exe")) {
    name = name.substr(0, name.size() - 4);
  } else if (EndsWithNoCase(view, ".dll")) {
    name = "lib" + name.substr(0, name.size() - 4) + ".so";
  }
  return folder + name;
}

std::filesystem::path JoinPath(const std::filesystem::path& base, std::string_view relative) {
  std::filesystem::path result = base;
  size_t start = 0;
  // The "<=" lets the part after the last separator be handled, and start = size + 1 ends the
  // loop. For "a\\b/" only "a" and "b" are appended; an empty relative path returns base
  // unchanged.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) result /= std::string(relative.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

std::filesystem::path ProgramFile() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // On failure the result is an empty path, so ProgramDir then gives an empty path too.
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

std::filesystem::path ProgramDir() { return ProgramFile().parent_path(); }

std::string WithTrailingSlash(const std::filesystem::path& folder) {
  std::string s = folder.string();
  // A slash is added only when missing, so "/opt/app" and "/opt/app/" both give "/opt/app/".
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

bool SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Only EINVAL and ENOSYS mean the file system refuses this kind of rename and fall back to a
  // link. Any other error, EEXIST included, is returned as is.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link also fails with EEXIST when the name is taken, so the fallback never replaces a file
  // either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  const std::filesystem::path folder = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
  if (!SyncFolder(folder)) {
    // Without the new name durable, the old one must stay the file's name.
    const int error = errno != 0 ? errno : EIO;
    ::unlink(to.c_str());
    return error;
  }
  // ENOENT is tolerated because the file already has its new name, which has been synced.
  if (::unlink(from.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

bool MakeFolders(const std::filesystem::path& folder, bool syncExisting, unsigned mode) {
  std::filesystem::path target = folder.lexically_normal();
  // lexically_normal keeps a trailing slash as an empty last element; dropping it lets the final
  // partial path compare equal to target. "/" itself stays as it is.
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) target = target.parent_path();
  if (target.empty()) return false;
  bool ok = true;
  std::filesystem::path partial;
  for (const auto& element : target) {
    partial /= element;
    // The root cannot be made or synced, so it is skipped.
    if (partial == partial.root_path()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      if (syncExisting && partial == target) ok = SyncFolder(partial.parent_path()) && ok;
      continue;
    }
    // EEXIST is tolerated when another process makes the folder between the stat and the mkdir.
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    // Also when another process made it just now: it may not have synced it yet.
    ok = SyncFolder(partial.parent_path().empty() ? std::filesystem::path(".") : partial.parent_path()) && ok;
  }
  struct stat st {};
  // The final stat confirms the folder exists even if every step reported success.
  return ok && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string SystemErrorWords(int error) {
  const char* meaning = "系统操作失败";
  // Codes not listed keep the generic meaning; the number is always appended.
  switch (error) {
    case ENOSPC:
    case EDQUOT:
      meaning = "磁盘空间不足";
      break;
    case EFBIG:
      meaning = "文件超过允许的大小";
      break;
    case EACCES:
    case EPERM:
      meaning = "没有访问权限";
      break;
    case EROFS:
      meaning = "磁盘只读，不能写入";
      break;
    case ENOENT:
      meaning = "文件或文件夹不存在";
      break;
    case ENOTDIR:
      meaning = "路径中有一部分不是文件夹";
      break;
    case EISDIR:
      meaning = "是文件夹，不是文件";
      break;
    case EEXIST:
      meaning = "文件已存在";
      break;
    case EIO:
      meaning = "磁盘读写出错";
      break;
    case ENAMETOOLONG:
      meaning = "文件名过长";
      break;
    case EMFILE:
    case ENFILE:
      meaning = "打开的文件过多";
      break;
    case ENOMEM:
      meaning = "内存不足";
      break;
    default:
      break;
  }
  return std::string(meaning) + "（系统错误码" + std::to_string(error) + "）";
}

std::string ExceptionWords(const std::exception& e) {
  // Only the generic and system categories carry errno values; codes of any other category use
  // what() instead.
  if (const auto* system = dynamic_cast<const std::system_error*>(&e);
      system && (system->code().category() == std::generic_category() ||
                 system->code().category() == std::system_category()))
    return SystemErrorWords(system->code().value());
  if (dynamic_cast<const std::bad_alloc*>(&e)) return SystemErrorWords(ENOMEM);
  return e.what();
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write only removes what was written, and the rest is sent on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace plat
