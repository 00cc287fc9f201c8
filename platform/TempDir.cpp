#include "TempDir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Paths.h"

namespace plat {

std::filesystem::path TempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] == '/') return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

namespace {

// The folder at `p` may be used for private files: a real folder (no link) owned by this user.
bool IsOwnFolder(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

bool MakePrivateDir(const std::filesystem::path& folder) {
  if (folder.empty()) return false;
  std::filesystem::path target = folder.lexically_normal();
  // A trailing separator leaves an empty last element; drop it so the checks look at the folder.
  if (!target.has_filename() && target.has_parent_path() && target != target.root_path()) {
    target = target.parent_path();
  }
  // The usual case, a folder made before (the day logs ask for theirs on every line), costs one lstat.
  if (IsOwnFolder(target)) return true;
  // Parents first (only the missing ones are made, each private); the folder itself is checked
  // with lstat so that a link planted at its place is never followed.
  std::filesystem::path partial;
  for (const auto& element : target) {
    partial /= element;
    if (partial == target) break;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    SyncFolder(partial.parent_path());
  }
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // What goes into it is synced by its writers; that is worth nothing while its own entry is not.
  // A parent that cannot be opened to sync (no read right) still lets the folder be used.
  SyncFolder(target.parent_path());
  return IsOwnFolder(target);
}

int OpenNoFollow(const std::filesystem::path& file, bool append) {
  // O_NONBLOCK keeps a FIFO planted at the place from blocking the open; it is cleared again
  // once the descriptor is known to be a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (!append && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl == -1 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace plat
