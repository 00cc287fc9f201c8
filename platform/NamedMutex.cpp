/*
 * Implements per-user named locks as flock locks on files in a private runtime folder. RuntimeDir
 * picks and checks the folder, and LockFile turns a name into a file path inside it; both run
 * again on every TryAcquire or Exists call. TryAcquire opens or creates that file and takes an
 * exclusive lock that never waits, keeping the descriptor in fd_ until Release or the destructor
 * closes it. Exists only probes with a shared lock and releases it at once.
 */
#include "NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace plat {
namespace {

// A folder that may hold private files: a real folder owned by this user, made 0700.
bool EnsurePrivateFolder(const std::filesystem::path& dir) {
  // EEXIST is accepted because the folder may already exist or be made by another process at the
  // same moment. lstat does not follow links, so a symlink at this name fails the S_ISDIR check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // chmod runs only when the mode differs, so a folder at 0755 is tightened to 0700; if chmod
  // fails the folder is refused.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // Each byte gives two lowercase digits, high half first: the byte 0x41 gives "41".
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

uint64_t Fnv1a(const std::string& s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The file name keeps the name's bytes exactly (hexadecimal), so no text can reach outside the
// folder or meet another name; very long names are hashed to stay within file-name limits.
std::filesystem::path LockFile(const std::string& name) {
  std::filesystem::path dir = RuntimeDir();
  if (dir.empty()) return {};
  std::string file;
  // 100 bytes give 200 digits, so with the prefix and ".lock" the name is 211 bytes, under the
  // common 255-byte file-name limit.
  if (name.size() <= 100) {
    file = "mutex-" + Hex(reinterpret_cast<const unsigned char*>(name.data()), name.size());
  } else {
    // Longer names get two 64-bit hashes with different starting values, stored low byte first as
    // 32 digits, plus the decimal length. The "h" never occurs in hexadecimal digits, so these
    // names cannot match a name of the short form.
    uint64_t a = Fnv1a(name, 14695981039346656037ULL);
    uint64_t b = Fnv1a(name, 0x84222325cbf29ce4ULL);
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(a >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
    file = "mutex-h" + Hex(bytes, sizeof bytes) + "-" + std::to_string(name.size());
  }
  return dir / (file + ".lock");
}

}  // namespace

std::filesystem::path RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  // Only absolute values are used, because a relative one would depend on the current folder. The
  // uid suffix keeps users who share /tmp apart.
  if (xdg && xdg[0] == '/') {
    dir = std::filesystem::path(xdg) / "tv-runtime";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp && tmp[0] == '/') ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
    dir = base / ("tv-runtime-" + std::to_string(::geteuid()));
  }
  if (!EnsurePrivateFolder(dir)) return {};
  return dir;
}

NamedMutex::NamedMutex(std::string name) : name_(std::move(name)) {}

NamedMutex::~NamedMutex() { Release(); }

bool NamedMutex::TryAcquire() {
  // alreadyExists_ is cleared here so a failure from an earlier call is not reported again.
  if (fd_ >= 0) return true;
  alreadyExists_ = false;
  std::filesystem::path file = LockFile(name_);
  if (file.empty()) return false;
  // Close-on-exec: a started program must not keep its starter's mutex alive.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The checks run on the opened descriptor, so they apply to the very file that was opened. A
  // file that is not regular, or that belongs to another user, is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return false;
  }
  // EINTR retries. EWOULDBLOCK means another open file holds the lock, which includes another
  // NamedMutex in this process, because flock locks belong to the open file and not to the
  // process. Other errors leave AlreadyExists() false.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    alreadyExists_ = (errno == EWOULDBLOCK);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void NamedMutex::Release() {
  if (fd_ >= 0) {
    ::close(fd_);  // drops the lock
    // Resetting fd_ means a second Release, or the destructor after a Release, closes nothing.
    fd_ = -1;
  }
}

bool NamedMutex::Exists(const std::string& name) {
  std::filesystem::path file = LockFile(name);
  if (file.empty()) return false;
  // The open has no O_CREAT, so probing creates no files, and a missing file means nobody holds
  // the name.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool held = false;
  // A shared lock fails with EWOULDBLOCK only while an exclusive lock is held. When it succeeds,
  // the close below drops it at once.
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    held = (errno == EWOULDBLOCK);
    break;
  }
  ::close(fd);
  return held;
}

}  // namespace plat
