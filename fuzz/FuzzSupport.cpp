#include "FuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_SANITIZER_REPORTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_SANITIZER_REPORTS 1
#endif
#endif
#ifdef FUZZ_SANITIZER_REPORTS
#include <sanitizer/common_interface_defs.h>
#endif

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// How many inputs may leave their day-log lines before the log folders are emptied.
constexpr unsigned kLogTrimEvery = 2000;

// Folders are read with getdents64 into a buffer on the stack: opendir and the std::filesystem
// iterators allocate 32 KiB per folder, which under ASan costs more than most parsers do, and the
// targets walk their folders for every input.
// A line about a broken property. scripts/fuzz closes the targets' own standard error (the code
// under test logs there for every refused input), so the line also goes where the sanitizer
// writes its reports, which the fuzzer keeps open.
void Tell(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
#ifdef FUZZ_SANITIZER_REPORTS
  __sanitizer_report_error_summary(line.c_str());
#endif
}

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

// What appears below Scratch()/work, told by inotify: one read per input instead of walking the
// folders, and a file that is made and removed again within one input is still seen.
struct Watcher {
  int fd = -1;
  std::unordered_map<int, std::string> folders;  // watch -> folder
  std::unordered_set<std::string> kept;          // the folders FreshFolder hands out (kept empty)
  std::vector<std::string> created;              // made or moved in since the last FreshFolder
  bool lost = false;                             // the event queue overflowed

  void Open() {
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) Fail("inotify_init1 failed", __FILE__, __LINE__);
    const std::string work = (Scratch() / "work").string();
    ::mkdir(work.c_str(), 0700);
    Watch(work);
  }

  void Watch(const std::string& folder) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) Fail(("cannot watch " + folder).c_str(), __FILE__, __LINE__);
    folders[wd] = folder;
  }

  void Drain() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) lost = true;
        const auto folder = folders.find(e->wd);
        if (folder == folders.end()) continue;
        if (e->mask & IN_IGNORED) {
          // A kept folder was removed by the code under test: made again on the next FreshFolder.
          kept.erase(folder->second);
          folders.erase(folder);
        } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          created.push_back(folder->second + "/" + e->name);
        }
      }
    }
  }

  // After an overflow: everything below work/ goes and the watches start again.
  void Reset() {
    ::close(fd);
    folders.clear();
    kept.clear();
    created.clear();
    lost = false;
    const int dir = ::open((Scratch() / "work").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) EmptyFolder(dir);
    Open();
  }
};

Watcher& TheWatcher() {
  static Watcher* w = [] {
    auto* made = new Watcher;
    made->Open();
    return made;
  }();
  return *w;
}

// A file, or a folder with all it holds.
void RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) EmptyFolder(dir);
  ::rmdir(path.c_str());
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
  Tell(std::string("fuzz: property broken at ") + file + ":" + std::to_string(line) + ": " + what);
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
    if (entry.path().filename() != "work" && entry.path().filename() != "input") fs::remove_all(entry.path(), ec);
}

fs::path FreshFolder(const std::string& name) {
  Watcher& w = TheWatcher();
  w.Drain();
  if (w.lost) {
    w.Reset();
  } else {
    // Newest first: a file inside a new folder goes before the folder.
    for (auto it = w.created.rbegin(); it != w.created.rend(); ++it) RemoveEntry(*it);
    w.created.clear();
  }
  const fs::path folder = Scratch() / "work" / name;
  if (!w.kept.count(folder.string())) {
    // Each level is watched, so what the code under test makes at any of them is seen.
    fs::path at = Scratch() / "work";
    for (const fs::path& part : fs::path(name)) {
      at /= part;
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
        Fail(("cannot make " + at.string()).c_str(), __FILE__, __LINE__);
      w.Watch(at.string());
    }
    w.kept.insert(folder.string());
    w.Drain();  // the folders just made are not the code's doing
    w.created.clear();
  }
  return folder;
}

fs::path InputFile(const std::string& name) {
  static const fs::path folder = [] {
    const fs::path f = Scratch() / "input";
    ::mkdir(f.c_str(), 0700);
    return f;
  }();
  return folder / name;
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
  auto isBelow = [&inside](const std::string& p) {
    return p.compare(0, inside.size(), inside) == 0 && (p.size() == inside.size() || p[inside.size()] == '/');
  };
  bool only = true;
  auto report = [&](const std::string& p) {
    if (only) Tell("fuzz: file outside " + inside + ": " + p);
    only = false;
  };
  Watcher& w = TheWatcher();
  w.Drain();
  const std::string top = root.lexically_normal().string();
  if (!w.lost && top == (Scratch() / "work").string()) {
    for (const std::string& p : w.created)
      if (!isBelow(p)) report(p);
    return only;
  }
  // The events were lost (or another tree is asked about): look at every entry instead.
  auto visit = [&](const std::string& p) {
    const bool above = inside.compare(0, p.size(), p) == 0 && inside.size() > p.size() && inside[p.size()] == '/';
    if (!isBelow(p) && !above) report(p);
  };
  Walk(top, visit);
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
