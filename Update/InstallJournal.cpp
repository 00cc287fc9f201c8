#include "InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "UpdateFiles.h"
#include "UpdateShell.h"

namespace upd {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = ".upgrade-journal";
constexpr const char* kJournalHead = "upgrade install journal 1";
constexpr const char* kPhaseStaging = "staging";
constexpr const char* kPhaseSwitching = "switching";

struct Journal {
  std::string phase;
  std::vector<fs::path> targets;  // relative to the program folder
};

bool SyncPath(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void SyncFolders(const std::vector<fs::path>& files) {
  std::set<fs::path> folders;
  for (const fs::path& f : files) folders.insert(f.parent_path());
  for (const fs::path& d : folders) SyncPath(d, true);
}

fs::path TempJournalPath(const fs::path& appDir) { return appDir / (std::string(kJournalName) + ".tmp"); }

// Written under a temporary name, flushed and renamed, so a reader sees the old or the new journal.
bool WriteJournal(const fs::path& appDir, const std::string& phase, const std::vector<InstallItem>& items) {
  std::string text = std::string(kJournalHead) + "\n" + phase + "\n";
  for (const InstallItem& item : items) text += item.target.lexically_relative(appDir).generic_string() + "\n";
  const fs::path tmp = TempJournalPath(appDir);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ok = false; else done += static_cast<size_t>(w);
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(tmp, JournalPath(appDir), ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return false;
  }
  SyncPath(appDir, true);
  return true;
}

void RemoveJournal(const fs::path& appDir) {
  std::error_code ec;
  fs::remove(JournalPath(appDir), ec);
  fs::remove(TempJournalPath(appDir), ec);
  SyncPath(appDir, true);
}

bool ReadJournal(const fs::path& appDir, Journal& journal) {
  std::ifstream in(JournalPath(appDir), std::ios::binary);
  std::string head;
  if (!in || !std::getline(in, head) || head != kJournalHead || !std::getline(in, journal.phase)) return false;
  for (std::string line; std::getline(in, line);) {
    const fs::path rel(line);
    bool safe = !line.empty() && rel.is_relative();
    for (const auto& part : rel) safe = safe && part != ".." && part != ".";
    if (!safe) return false;  // not a journal this program wrote
    journal.targets.push_back(rel);
  }
  return journal.phase == kPhaseStaging || journal.phase == kPhaseSwitching;
}

// A replaced file keeps its mode; a new one is executable only when it is a program.
mode_t ModeFor(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return LooksExecutable(source) ? 0755 : 0644;
}

// Copies source to staged, flushed to disk, with the given mode. Returns 0 or the errno.
int StageCopy(const fs::path& source, const fs::path& staged, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::error_code ec;
  fs::remove(staged, ec);
  int out = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) err = errno;
    if (got <= 0) break;
    for (ssize_t done = 0; !err && done < got;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(got - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno; else done += w;
    }
    if (err) break;
  }
  if (!err && ::fchmod(out, mode) != 0) err = errno;
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  return err;
}

uint64_t FreeBytes(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void RemoveStaged(const std::vector<fs::path>& targets) {
  std::error_code ec;
  for (const fs::path& t : targets) fs::remove(StagedPath(t), ec);
  SyncFolders(targets);
}

// Renames every staged file that is still there over its target.
bool SwitchIn(const std::vector<fs::path>& targets, std::string* failed, int* error) {
  bool ok = true;
  for (const fs::path& t : targets) {
    const fs::path staged = StagedPath(t);
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0) continue;  // switched already
    if (::rename(staged.c_str(), t.c_str()) != 0) {
      if (ok && failed) *failed = t.string();
      if (ok && error) *error = errno;
      ok = false;
    }
  }
  SyncFolders(targets);
  return ok;
}

}  // namespace

fs::path JournalPath(const fs::path& appDir) { return appDir / kJournalName; }

fs::path StagedPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".upd-new");
}

bool InstallAllOrNothing(const fs::path& appDir, const std::vector<InstallItem>& items, std::string& message,
                         int* errorCode) {
  if (items.empty()) return true;
  std::vector<fs::path> targets;
  uint64_t needed = 0;
  for (const InstallItem& item : items) {
    targets.push_back(item.target);
    std::error_code ec;
    needed += fs::file_size(item.source, ec);
  }
  auto fail = [&](const std::string& label, int err) {
    UpdateLog("install failed at " + label + ": " + std::strerror(err) + "; nothing was replaced");
    message = "复制文件" + label + "发生错误：" + std::strerror(err);
    if (errorCode) *errorCode = err;
    return false;
  };
  if (FreeBytes(appDir) < needed) return fail(items.front().label, ENOSPC);
  if (!WriteJournal(appDir, kPhaseStaging, items)) return fail(items.front().label, errno ? errno : EIO);
  for (const InstallItem& item : items) {
    const int err = StageCopy(item.source, StagedPath(item.target), ModeFor(item.source, item.target));
    if (err != 0) {
      RemoveStaged(targets);
      RemoveJournal(appDir);
      return fail(item.label, err);
    }
  }
  SyncFolders(targets);
  // From here on every new file is complete on disk: an interrupted run is finished, not undone.
  if (!WriteJournal(appDir, kPhaseSwitching, items)) {
    const int err = errno ? errno : EIO;
    RemoveStaged(targets);
    RemoveJournal(appDir);
    return fail(items.front().label, err);
  }
  std::string failed;
  int err = 0;
  if (!SwitchIn(targets, &failed, &err)) {
    UpdateLog("switch of " + failed + " failed: " + std::strerror(err) + "; the next start finishes it");
    message = "复制文件" + fs::path(failed).lexically_relative(appDir).string() + "发生错误：" + std::strerror(err);
    if (errorCode) *errorCode = err;
    return false;
  }
  RemoveJournal(appDir);
  return true;
}

bool RecoverInterruptedInstall(const fs::path& appDir) {
  std::error_code ec;
  fs::remove(TempJournalPath(appDir), ec);
  if (!fs::exists(JournalPath(appDir), ec)) return true;
  Journal journal;
  if (!ReadJournal(appDir, journal)) {
    UpdateLog("unreadable install journal " + JournalPath(appDir).string() + " removed");
    RemoveJournal(appDir);
    return true;
  }
  std::vector<fs::path> targets;
  for (const fs::path& rel : journal.targets) targets.push_back(appDir / rel);
  if (journal.phase == kPhaseStaging) {
    UpdateLog("an interrupted install was undone: " + std::to_string(targets.size()) + " staged files removed");
    RemoveStaged(targets);
    RemoveJournal(appDir);
    return true;
  }
  std::string failed;
  int err = 0;
  if (!SwitchIn(targets, &failed, &err)) {
    UpdateLog("cannot finish the interrupted install at " + failed + ": " + std::strerror(err));
    return false;
  }
  UpdateLog("an interrupted install was finished: " + std::to_string(targets.size()) + " files in place");
  RemoveJournal(appDir);
  return true;
}

}  // namespace upd
