#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// How many inputs may leave their day-log lines before the log folders are emptied.
constexpr unsigned kLogTrimEvery = 2000;

// Folders are read with getdents64 into a buffer on the stack: opendir and the std::filesystem
// iterators allocate 32 KiB per folder, which under ASan costs more than most parsers do, and the
// targets walk their folders for every input.
template <class Visit>
void ForEachEntry(int dir, Visit visit) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      struct Entry {
        ino64_t ino;
        off64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* e = reinterpret_cast<const Entry*>(buffer + at);
      at += e->reclen;
      const std::string_view name(e->name);
      if (name == "." || name == "..") continue;
      visit(name, e->type);
    }
  }
}

bool IsFolder(int dir, std::string_view name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything inside the open folder `dir` (which it closes).
void EmptyFolder(int dir) {
  ForEachEntry(dir, [dir](std::string_view name, unsigned char type) {
    const std::string n(name);
    if (IsFolder(dir, name, type)) {
      const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) EmptyFolder(sub);
      ::unlinkat(dir, n.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(dir, n.c_str(), 0);
    }
  });
  ::close(dir);
}

// Calls visit(path) for everything below `root`, depth first.
template <class Visit>
void Walk(const std::string& root, Visit& visit) {
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  ForEachEntry(dir, [&](std::string_view name, unsigned char type) {
    const std::string path = root + "/" + std::string(name);
    visit(path);
    if (IsFolder(dir, name, type)) Walk(path, visit);
  });
  ::close(dir);
}

fs::path MakeScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base && *base == '/' ? std::string(base) : std::string("/tmp")) + "/fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("fuzz: mkdtemp");
    std::abort();
  }
  ::setenv("TMPDIR", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(Scratch(), ec);
  });
  return fs::path(pattern);
}

}  // namespace

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz: property broken at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

const fs::path& Scratch() {
  static const fs::path scratch = MakeScratch();
  return scratch;
}

void Begin() {
  static unsigned calls = 0;
  const fs::path& scratch = Scratch();
  if (++calls % kLogTrimEvery != 0) return;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(scratch, ec))
    if (entry.path().filename() != "work") fs::remove_all(entry.path(), ec);
}

fs::path FreshFolder(const std::string& name) {
  const fs::path folder = Scratch() / "work" / name;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    EmptyFolder(dir);
    return folder;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) Fail(("cannot make " + folder.string()).c_str(), __FILE__, __LINE__);
  return folder;
}

std::vector<fs::path> ListFolder(const fs::path& folder) {
  std::vector<fs::path> entries;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return entries;
  ForEachEntry(dir, [&](std::string_view name, unsigned char) { entries.push_back(folder / name); });
  ::close(dir);
  return entries;
}

bool OnlyInside(const fs::path& root, const fs::path& folder) {
  const std::string inside = folder.lexically_normal().string();
  bool only = true;
  auto visit = [&](const std::string& p) {
    const bool below = p.compare(0, inside.size(), inside) == 0 && (p.size() == inside.size() || p[inside.size()] == '/');
    const bool above = inside.compare(0, p.size(), p) == 0 && inside.size() > p.size() && inside[p.size()] == '/';
    if (!below && !above && only) {
      std::fprintf(stderr, "fuzz: file outside %s: %s\n", inside.c_str(), p.c_str());
      only = false;
    }
  };
  Walk(root.lexically_normal().string(), visit);
  return only;
}

std::string_view AsText(const uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

void WriteBytes(const fs::path& file, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) Fail(("cannot write " + file.string()).c_str(), __FILE__, __LINE__);
}

std::string ReadBytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::pair<std::string_view, std::string_view> SplitInput(std::string_view input, char separator) {
  const std::size_t at = input.find(separator);
  if (at == std::string_view::npos) return {input, {}};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
