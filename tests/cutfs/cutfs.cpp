// cutfs: a pass-through file system that remembers only what a power cut would leave.
//
//   cutfs <live folder> <mount point> [--refuse-noreplace] [--freeze-after=<call>:<path>[,<call>:<path>...]]
//
// --refuse-noreplace answers a rename that must not replace (RENAME_NOREPLACE) with EINVAL, as
// file systems without such a rename do (NFS, FUSE on libfuse 2, older kernels).
// --freeze-after cuts the power at one moment: once the call (link, unlink, rename, fsync,
// fsyncdir) on the path (as the mount shows it, e.g. /data/uploaded.list; for rename and link the
// new name) has been done, the durable view stays as it is and every later call fails with EIO.
// The line "cutfs: frozen after <call> <path>" on its output tells that the moment came. Several
// moments, separated by commas, must come in their order, and the cut follows the last: a call on a
// path that is done many times (a folder's sync) is then taken only after the call before it. A
// path ending in "*" stands for every path that begins with what comes before the "*".
//
// The mount shows the live folder and every call goes through to it. Beside it the tool keeps the
// durable view, as a disk that honours only explicit syncs would: a file's data and size become
// durable by fsync or fdatasync of the file, a folder's names (made, renamed, removed, the entries
// of sub-folders) by fsync of the folder. When the mount goes away (fusermount3 -u), the live
// folder is replaced by the durable view: that is the cut. What was never synced is gone; a file
// synced into a folder whose own entry was never synced is unreachable, as on a real disk.
//
// The durable view is kept per inode: a folder's durable entries (name -> inode), a file's durable
// content (a copy taken at its last sync, or, for a file untouched since the mount, the file
// itself). Files and folders removed from the live tree are moved to a hidden grave beside it, so
// their inode numbers are not given to new files while the mount lives.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Node {
  enum Kind { Dir, File, Link } kind = File;
  mode_t mode = 0644;
  bool pristine = false;   // a file untouched since the mount: `where` holds its durable content
  std::string where;       // pristine file: its current place in the live tree or the grave
  std::string blob;        // synced file: the copy of its content at its last sync ("" = empty)
  std::string target;      // link
  std::map<std::string, ino_t> entries;  // folder: its durable names
};

struct State {
  std::string live;   // the live folder, no trailing "/"
  std::string grave;  // removed files and folders
  std::string blobs;  // copies of synced files
  std::map<ino_t, Node> nodes;
  ino_t root = 0;
  unsigned long counter = 0;
  bool refuseNoReplace = false;
  std::vector<std::pair<std::string, std::string>> freezeAfter;  // the moments of --freeze-after: call, path
  std::size_t freezeStep = 0;                                     // the moments that came
  bool frozen = false;
} g;

// Every call after the moment of --freeze-after fails: the power is gone.
#define FROZEN_FAILS \
  if (g.frozen) return -EIO

// The call just done on the path is the moment of --freeze-after.
void Done(const char* call, const char* path) {
  if (g.frozen || g.freezeStep >= g.freezeAfter.size() || !path) return;
  const auto& [wantCall, wantPath] = g.freezeAfter[g.freezeStep];
  const bool prefix = !wantPath.empty() && wantPath.back() == '*';
  const bool matches = wantCall == call && (prefix ? std::string(path).rfind(wantPath.substr(0, wantPath.size() - 1), 0) == 0
                                                   : wantPath == path);
  if (!matches || ++g.freezeStep < g.freezeAfter.size()) return;
  g.frozen = true;
  std::fprintf(stderr, "cutfs: frozen after %s %s\n", call, path);
  std::fflush(stderr);
}

std::string Live(const char* path) { return g.live + (std::strcmp(path, "/") == 0 ? "" : path); }

// The path as the mount shows it of an open descriptor (calls on an open file get no path).
std::string MountPath(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  const std::string live = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  if (live == g.live) return "/";
  return live.rfind(g.live + "/", 0) == 0 ? live.substr(g.live.size()) : std::string();
}

int Err() { return -errno; }

bool Lstat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

Node::Kind KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Node::Dir;
  if (S_ISLNK(st.st_mode)) return Node::Link;
  return Node::File;
}

std::map<std::string, ino_t> Entries(const std::string& folder) {
  std::map<std::string, ino_t> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out[e->d_name] = e->d_ino;
  }
  ::closedir(d);
  return out;
}

// The node of an inode seen for the first time after the mount: nothing of it is durable yet.
Node& Known(ino_t ino, const std::string& path) {
  auto it = g.nodes.find(ino);
  if (it != g.nodes.end()) return it->second;
  Node n;
  struct stat st {};
  if (Lstat(path, st)) {
    n.kind = KindOf(st);
    n.mode = st.st_mode & 07777;
    if (n.kind == Node::Link) {
      char buf[4096];
      const ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
      if (len > 0) n.target.assign(buf, static_cast<std::size_t>(len));
    }
  }
  return g.nodes[ino] = n;
}

// The mount's starting point: everything in the live folder is durable as it is.
void Snapshot(const std::string& path) {
  struct stat st {};
  if (!Lstat(path, st)) return;
  Node n;
  n.kind = KindOf(st);
  n.mode = st.st_mode & 07777;
  if (n.kind == Node::File) {
    n.pristine = true;
    n.where = path;
  } else if (n.kind == Node::Link) {
    n = Known(st.st_ino, path);
  } else {
    n.entries = Entries(path);
  }
  g.nodes[st.st_ino] = n;
  if (n.kind == Node::Dir)
    for (const auto& [name, ino] : n.entries) Snapshot(path + "/" + name);
}

bool CopyFd(int from, const std::string& to, mode_t mode) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode | 0600);
  if (out < 0) return false;
  char buf[1 << 16];
  off_t at = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::pread(from, buf, sizeof buf, at);
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (::write(out, buf, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
    at += n;
  }
  ::close(out);
  return ok;
}

// Keeps the durable content of a pristine file before the live file changes.
void BeforeChange(ino_t ino) {
  auto it = g.nodes.find(ino);
  if (it == g.nodes.end() || !it->second.pristine) return;
  Node& n = it->second;
  const int fd = ::open(n.where.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  n.blob = g.blobs + "/" + std::to_string(ino) + "." + std::to_string(++g.counter);
  if (fd < 0 || !CopyFd(fd, n.blob, n.mode)) std::fprintf(stderr, "cutfs: cannot keep %s\n", n.where.c_str());
  if (fd >= 0) ::close(fd);
  n.pristine = false;
}

// A pristine file moved from `from` to `to` (or a folder, with everything pristine below it).
void Moved(const std::string& from, const std::string& to) {
  for (auto& [ino, n] : g.nodes) {
    if (!n.pristine) continue;
    if (n.where == from) {
      n.where = to;
    } else if (n.where.size() > from.size() && n.where.compare(0, from.size() + 1, from + "/") == 0) {
      n.where = to + n.where.substr(from.size());
    }
  }
}

// Moves a live name to the grave, where its inode stays taken.
int Bury(const std::string& path) {
  const std::string to = g.grave + "/" + std::to_string(++g.counter);
  if (::rename(path.c_str(), to.c_str()) != 0) return Err();
  Moved(path, to);
  return 0;
}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  FROZEN_FAILS;
  if (fi) return ::fstat(static_cast<int>(fi->fh), st) == 0 ? 0 : Err();
  return ::lstat(Live(path).c_str(), st) == 0 ? 0 : Err();
}

int Readlink(const char* path, char* buf, size_t size) {
  FROZEN_FAILS;
  const ssize_t n = ::readlink(Live(path).c_str(), buf, size - 1);
  if (n < 0) return Err();
  buf[n] = '\0';
  return 0;
}

int Mkdir(const char* path, mode_t mode) {
  FROZEN_FAILS;
  const std::string p = Live(path);
  if (::mkdir(p.c_str(), mode) != 0) return Err();
  struct stat st {};
  if (Lstat(p, st)) g.nodes.erase(st.st_ino), Known(st.st_ino, p);
  return 0;
}

int Unlink(const char* path) {
  FROZEN_FAILS;
  struct stat st {};
  const std::string p = Live(path);
  if (!Lstat(p, st)) return Err();
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  const int r = Bury(p);
  if (r == 0) Done("unlink", path);
  return r;
}

int Rmdir(const char* path) {
  FROZEN_FAILS;
  const std::string p = Live(path);
  struct stat st {};
  if (!Lstat(p, st)) return Err();
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if (!Entries(p).empty()) return -ENOTEMPTY;
  return Bury(p);
}

int Symlink(const char* target, const char* path) {
  FROZEN_FAILS;
  const std::string p = Live(path);
  if (::symlink(target, p.c_str()) != 0) return Err();
  struct stat st {};
  if (Lstat(p, st)) g.nodes.erase(st.st_ino), Known(st.st_ino, p);
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  FROZEN_FAILS;
  const std::string f = Live(from);
  const std::string t = Live(to);
  struct stat src {};
  struct stat dst {};
  if (!Lstat(f, src)) return Err();
  const bool replaces = Lstat(t, dst);
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if ((flags & RENAME_NOREPLACE) && g.refuseNoReplace) return -EINVAL;
  if (replaces && (flags & RENAME_NOREPLACE)) return -EEXIST;
  if (replaces && src.st_ino != dst.st_ino) {
    if (S_ISDIR(dst.st_mode)) {
      if (!S_ISDIR(src.st_mode)) return -EISDIR;
      if (!Entries(t).empty()) return -ENOTEMPTY;
    } else if (S_ISDIR(src.st_mode)) {
      return -ENOTDIR;
    }
    const int r = Bury(t);
    if (r != 0) return r;
  }
  if (::rename(f.c_str(), t.c_str()) != 0) return Err();
  Moved(f, t);
  Done("rename", to);
  return 0;
}

int Link(const char* from, const char* to) {
  FROZEN_FAILS;
  if (::link(Live(from).c_str(), Live(to).c_str()) != 0) return Err();
  Done("link", to);
  return 0;
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  FROZEN_FAILS;
  const int r = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::chmod(Live(path).c_str(), mode);
  return r == 0 ? 0 : Err();
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  FROZEN_FAILS;
  const int r = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid) : ::lchown(Live(path).c_str(), uid, gid);
  return r == 0 ? 0 : Err();
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  FROZEN_FAILS;
  struct stat st {};
  if (fi ? ::fstat(static_cast<int>(fi->fh), &st) != 0 : !Lstat(Live(path), st)) return Err();
  BeforeChange(st.st_ino);
  const int r = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(Live(path).c_str(), size);
  return r == 0 ? 0 : Err();
}

int Utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  FROZEN_FAILS;
  const int r = fi ? ::futimens(static_cast<int>(fi->fh), tv)
                   : ::utimensat(AT_FDCWD, Live(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : Err();
}

int OpenFile(const char* path, fuse_file_info* fi, mode_t mode, bool create) {
  FROZEN_FAILS;
  const std::string p = Live(path);
  const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC);
  struct stat st {};
  const bool existed = Lstat(p, st);
  if (existed && writes) BeforeChange(st.st_ino);
  // The kernel places appending writes itself (and a program may drop O_APPEND later, which is
  // never passed on): every write comes with its offset.
  const int flags = (fi->flags & ~O_APPEND) | O_CLOEXEC;
  const int fd = create ? ::open(p.c_str(), flags, mode) : ::open(p.c_str(), flags);
  if (fd < 0) return Err();
  if (!existed && ::fstat(fd, &st) == 0) {
    g.nodes.erase(st.st_ino);
    Known(st.st_ino, p);
  }
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) { return OpenFile(path, fi, mode, true); }
int Open(const char* path, fuse_file_info* fi) { return OpenFile(path, fi, 0, false); }

int Read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  FROZEN_FAILS;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, at);
  return n < 0 ? Err() : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  FROZEN_FAILS;
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, at);
  return n < 0 ? Err() : static_cast<int>(n);
}

int Statfs(const char*, struct statvfs* st) {
  FROZEN_FAILS;
  return ::statvfs(g.live.c_str(), st) == 0 ? 0 : Err();
}

int Release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}

// The file's content and size as they are now become durable.
int Fsync(const char* path, int, fuse_file_info* fi) {
  FROZEN_FAILS;
  const int fd = static_cast<int>(fi->fh);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err();
  Node& n = Known(st.st_ino, "");
  n.kind = Node::File;
  n.pristine = false;
  n.mode = st.st_mode & 07777;
  n.blob = g.blobs + "/" + std::to_string(st.st_ino) + "." + std::to_string(++g.counter);
  // The descriptor may be open for writing only: its file is read through a reading one.
  const int in = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = in >= 0 && CopyFd(in, n.blob, n.mode);
  if (in >= 0) ::close(in);
  if (ok) Done("fsync", path ? path : MountPath(fd).c_str());
  return ok ? 0 : -EIO;
}

// The folder's names as they are now become durable (not what the files behind them hold).
int Fsyncdir(const char* path, int, fuse_file_info* fi) {
  FROZEN_FAILS;
  const int fd = ::dirfd(reinterpret_cast<DIR*>(fi->fh));
  const std::string p = "/proc/self/fd/" + std::to_string(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err();
  std::map<std::string, ino_t> entries = Entries(p);
  for (const auto& [name, ino] : entries) Known(ino, p + "/" + name);
  Node& n = Known(st.st_ino, p);
  n.kind = Node::Dir;
  n.mode = st.st_mode & 07777;
  n.entries = std::move(entries);
  Done("fsyncdir", path ? path : MountPath(fd).c_str());
  return 0;
}

int Opendir(const char* path, fuse_file_info* fi) {
  FROZEN_FAILS;
  DIR* d = ::opendir(Live(path).c_str());
  if (!d) return Err();
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  FROZEN_FAILS;
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return 0;
}

int Releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int Access(const char* path, int mask) {
  FROZEN_FAILS;
  return ::access(Live(path).c_str(), mask) == 0 ? 0 : Err();
}

int Fallocate(const char*, int mode, off_t at, off_t length, fuse_file_info* fi) {
  FROZEN_FAILS;
  if (mode != 0) return -EOPNOTSUPP;
  return -::posix_fallocate(static_cast<int>(fi->fh), at, length);
}

// Each step of the tool, with the seconds since it started, in its log: a cut that fails under
// load shows which step took the time, and whether the mount ended by an unmount or a signal.
const auto g_started = std::chrono::steady_clock::now();
void Say(const char* what) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
  std::fprintf(stderr, "cutfs %d [%.3f s]: %s\n", static_cast<int>(::getpid()), s, what);
  std::fflush(stderr);
}

void Destroy(void*) { Say("the mount ends"); }

bool g_mounted = false;

// The mount point still shows a mount of this tool in this process's view.
bool MountedAt(const char* point) {
  const std::string at = fs::absolute(point).lexically_normal().string();
  std::FILE* in = std::fopen("/proc/self/mountinfo", "r");
  if (!in) return false;
  char line[4096];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, in))
    found = std::strstr(line, (" " + at + " ").c_str()) != nullptr && std::strstr(line, "cutfs") != nullptr;
  std::fclose(in);
  return found;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  g_mounted = true;
  Say("mounted");
  cfg->use_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

// Writes the durable view of an inode at `to`.
bool Build(ino_t ino, const std::string& to, std::set<ino_t>& onPath) {
  const auto it = g.nodes.find(ino);
  if (it == g.nodes.end()) return true;
  const Node& n = it->second;
  switch (n.kind) {
    case Node::Dir: {
      if (!onPath.insert(ino).second) return true;  // a folder moved below itself
      if (::mkdir(to.c_str(), n.mode) != 0) return false;
      bool ok = true;
      for (const auto& [name, child] : n.entries) ok = Build(child, to + "/" + name, onPath) && ok;
      ::chmod(to.c_str(), n.mode);
      onPath.erase(ino);
      return ok;
    }
    case Node::Link:
      return ::symlink(n.target.c_str(), to.c_str()) == 0;
    case Node::File:
    default: {
      const std::string& from = n.pristine ? n.where : n.blob;
      if (from.empty()) {
        const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, n.mode);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      }
      if (::link(from.c_str(), to.c_str()) == 0) return true;
      const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && CopyFd(fd, to, n.mode);
      if (fd >= 0) ::close(fd);
      return ok;
    }
  }
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = Getattr;
  ops.readlink = Readlink;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = Statfs;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.fsyncdir = Fsyncdir;
  ops.init = Init;
  ops.destroy = Destroy;
  ops.access = Access;
  ops.create = Create;
  ops.utimens = Utimens;
  ops.fallocate = Fallocate;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cutfs <live folder> <mount point> [--refuse-noreplace] [--freeze-after=<call>:<path>[,...]]\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    const std::string freeze = "--freeze-after=";
    const std::size_t colon = option.find(':');
    if (option == "--refuse-noreplace") {
      g.refuseNoReplace = true;
    } else if (option.rfind(freeze, 0) == 0 && colon != std::string::npos) {
      std::string moments = option.substr(freeze.size());
      for (std::size_t start = 0; start <= moments.size();) {
        std::size_t end = moments.find(',', start);
        if (end == std::string::npos) end = moments.size();
        const std::string moment = moments.substr(start, end - start);
        const std::size_t at = moment.find(':');
        if (at == std::string::npos) {
          std::fprintf(stderr, "cutfs: bad moment %s\n", moment.c_str());
          return 2;
        }
        g.freezeAfter.emplace_back(moment.substr(0, at), moment.substr(at + 1));
        start = end + 1;
      }
    } else {
      std::fprintf(stderr, "cutfs: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  g.live = fs::absolute(argv[1]).lexically_normal().string();
  while (g.live.size() > 1 && g.live.back() == '/') g.live.pop_back();
  const std::string work = g.live + ".cutfs";
  g.grave = work + "/grave";
  g.blobs = work + "/blobs";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(g.grave, ec);
  fs::create_directories(g.blobs, ec);
  struct stat st {};
  if (!Lstat(g.live, st) || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "cutfs: %s is no folder\n", g.live.c_str());
    return 2;
  }
  g.root = st.st_ino;
  Snapshot(g.live);

  const fuse_operations ops = Operations();
  char* args[] = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                  const_cast<char*>("fsname=cutfs,subtype=cutfs")};
  Say("the live tree was read");
  const int rc = fuse_main(6, args, &ops, nullptr);
  // A mount namespace made while the mount stood (another test's private mounts) keeps a copy of
  // it: the unmount here then leaves the file system alive, and the harness ends the tool with
  // SIGTERM once the mount is gone from its own view. That end is a cut as well.
  if (rc != 0 && !(g_mounted && !MountedAt(argv[2]))) {
    Say("the mount failed");
    return rc;
  }
  Say("unmounted; the synced state is put in place");

  // The cut: the live folder becomes what was synced.
  const std::string next = work + "/next";
  std::set<ino_t> onPath;
  if (!Build(g.root, next, onPath)) std::fprintf(stderr, "cutfs: the durable view was not built whole\n");
  const std::string old = work + "/old";
  if (::rename(g.live.c_str(), old.c_str()) != 0 || ::rename(next.c_str(), g.live.c_str()) != 0) {
    std::perror("cutfs: cannot put the durable view in place");
    return 1;
  }
  fs::remove_all(work, ec);
  Say("the cut is done");
  return 0;
}
