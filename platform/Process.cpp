#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "Paths.h"

extern char** environ;

namespace plat {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsExecutableFile(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Where the program of a start is: absolute names as they are, names with a folder part against
// the base folder, bare names in the base folder first and then along PATH (as WinExec searches
// the current folder before the system's search path).
std::optional<std::filesystem::path> ResolveProgram(const std::string& windowsName,
                                                    const std::filesystem::path& workDir) {
  const std::string mapped = MapFileName(windowsName);
  if (mapped.empty()) return std::nullopt;
  std::filesystem::path base = workDir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
  }
  std::filesystem::path p(mapped);
  if (p.is_absolute()) return p;
  std::filesystem::path local = base / p;
  if (mapped.find('/') != std::string::npos || std::filesystem::exists(local)) return local;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / p;
        if (IsExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return local;  // does not exist: the start reports the failure
}

// Marks every descriptor above standard error close-on-exec, so the child inherits none of the
// starter's files, sockets or locks (a Windows start inherits no handles either).
// Runs between fork and exec: system calls only.
void MarkDescriptorsCloseOnExec() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  struct rlimit rl {};
  long maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) maxFd = static_cast<long>(rl.rlim_cur);
  if (maxFd > 65536) maxFd = 65536;
  for (int fd = 3; fd < maxFd; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes until end of file; returns the count read.
size_t ReadFull(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

std::string ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(buf, static_cast<size_t>(r));
    if (data.size() > (1 << 20)) break;
  }
  ::close(fd);
  return data;
}

// The state letter of /proc/PID/stat (after the parenthesised name, which may hold anything).
char ProcessState(int pid) {
  std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

int ThreadCount(int pid) {
  int count = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExeNameOf(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  if (n > 0) {
    std::string target(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
      target.resize(target.size() - deleted.size());
    }
    return BaseName(target);
  }
  std::string cmdline = ReadSmallFile(dir + "/cmdline");
  size_t nul = cmdline.find('\0');
  if (nul != std::string::npos) cmdline.resize(nul);
  return BaseName(cmdline);
}

// The forked copies of a program end with exit_group itself: _exit would also run the thread
// sanitizer's end-of-process checks, which take the parent's finished worker threads (not yet
// joined there) for threads the copy leaked.
[[noreturn]] void EndCopy(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (i < n && IsBlank(commandLine[i])) ++i;
  if (i >= n) return args;

  // The program name: no escapes, a quote only groups.
  {
    std::string word;
    if (commandLine[i] == '"') {
      ++i;
      while (i < n && commandLine[i] != '"') word.push_back(commandLine[i++]);
      if (i < n) ++i;  // closing quote
      while (i < n && !IsBlank(commandLine[i])) word.push_back(commandLine[i++]);
    } else {
      while (i < n && !IsBlank(commandLine[i])) word.push_back(commandLine[i++]);
    }
    args.push_back(std::move(word));
  }

  while (true) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      char c = commandLine[i];
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && commandLine[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && commandLine[i] == '"') {
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word.push_back('"');
            ++i;
          }
          // an even count leaves the quote to toggle the group below
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      if (!quoted && IsBlank(c)) break;
      word.push_back(c);
      ++i;
    }
    args.push_back(std::move(word));
  }
  return args;
}

int StartProgram(const std::string& program, const std::vector<std::string>& args, ShowMode mode,
                 const std::filesystem::path& workDir) {
  std::optional<std::filesystem::path> resolved = ResolveProgram(program, workDir);
  if (!resolved) return -1;
  std::error_code ec;
  const std::string exe = std::filesystem::absolute(*resolved, ec).string();  // the child may change folder
  if (ec) return -1;

  // Everything the child needs is prepared before fork: after it only system calls are made.
  std::vector<std::string> argvStore;
  argvStore.push_back(exe);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "TV_SHOW=", 8) != 0) envStore.emplace_back(*e);
  }
  envStore.push_back(mode == ShowMode::Hidden ? "TV_SHOW=hide" : "TV_SHOW=show");
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string cwd = workDir.string();

  // The pipe tells the starter the grandchild's pid (from the middle process) and, when exec
  // fails, its errno (from the grandchild); a successful exec closes it (close-on-exec).
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;

  pid_t middle = ::fork();
  if (middle < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (middle == 0) {
    ::close(fds[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child < 0) {
      int32_t failed = -1;
      WriteAll(fds[1], &failed, sizeof failed);
      EndCopy(1);
    }
    if (child == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        err = errno;
      } else {
        MarkDescriptorsCloseOnExec();
        ::execve(exe.c_str(), argv.data(), envp.data());
        err = errno;
      }
      int32_t code = err ? err : EINVAL;
      WriteAll(fds[1], &code, sizeof code);
      EndCopy(127);
    }
    int32_t pid32 = child;
    WriteAll(fds[1], &pid32, sizeof pid32);
    EndCopy(0);
  }

  ::close(fds[1]);
  int32_t childPid = -1;
  size_t got = ReadFull(fds[0], &childPid, sizeof childPid);
  int32_t execError = 0;
  size_t gotErr = ReadFull(fds[0], &execError, sizeof execError);  // waits for exec or its failure
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof childPid || childPid <= 0) return -1;
  if (gotErr == sizeof execError) return -1;  // exec failed; the grandchild has ended
  return childPid;
}

int StartProcess(const std::string& commandLine, ShowMode mode, const std::filesystem::path& workDir) {
  std::vector<std::string> words = SplitCommandLine(commandLine);
  if (words.empty() || words[0].empty()) return -1;
  std::vector<std::string> args(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return StartProgram(words[0], args, mode, workDir);
}

bool StartedHidden() {
  const char* v = std::getenv("TV_SHOW");
  return v && std::strcmp(v, "hide") == 0;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> list;
  DIR* dir = ::opendir("/proc");
  if (!dir) return list;
  const uid_t me = ::geteuid();
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || !end || *end != '\0') continue;
    struct stat st {};
    const std::string path = std::string("/proc/") + d->d_name;
    if (::stat(path.c_str(), &st) != 0 || st.st_uid != me) continue;
    if (!ProcessExists(static_cast<int>(pid))) continue;
    ProcessEntry e;
    e.pid = static_cast<int>(pid);
    e.exeName = ExeNameOf(e.pid);
    if (e.exeName.empty()) continue;  // kernel threads, or gone meanwhile
    list.push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return list;
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  char state = ProcessState(pid);
  if (state == 0) return false;
  if (state != 'Z' && state != 'X') return true;
  // The first thread has ended; the process is over (its files and locks released) only when
  // its other threads have ended too.
  return ThreadCount(pid) > 1;
}

bool TerminateProcessById(int pid, int /*exitCode*/) {
  if (pid <= 0) return false;  // 0 and -1 would signal whole process groups
  if (::kill(pid, SIGKILL) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ProcessExists(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace plat
