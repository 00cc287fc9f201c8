#include "InstallJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "Paths.h"
#include "UpdateFiles.h"
#include "UpdateShell.h"
#include "XMLParse.h"

namespace upd {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = ".upgrade-journal";
constexpr const char* kJournalHead = "upgrade install journal 2";
constexpr const char* kPhaseStaging = "staging";
constexpr const char* kPhaseSwitching = "switching";

// One file of an install. `replaces`: an old file stood at the target when the install began, so a
// kept copy of it exists once staged and is put back when the install is undone.
struct JournalEntry {
  fs::path target;
  bool replaces = false;
};

struct Journal {
  std::string phase;
  std::optional<InstalledRelease> release;
  std::vector<fs::path> folders;  // created by this install, parents first
  std::vector<JournalEntry> entries;
};

fs::path TempJournalPath(const fs::path& appDir) { return appDir / (std::string(kJournalName) + ".tmp"); }

bool SyncPath(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool Exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsRealFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncFolders(const Journal& journal, const fs::path& appDir) {
  std::set<fs::path> folders = {appDir};
  for (const JournalEntry& e : journal.entries) folders.insert(e.target.parent_path());
  for (const fs::path& f : journal.folders) folders.insert(f.parent_path());
  for (const fs::path& d : folders) SyncPath(d, true);
}

// Written under a temporary name, flushed and renamed, so a reader sees the old or the new journal.
bool WriteJournal(const fs::path& appDir, const Journal& journal) {
  std::string text = std::string(kJournalHead) + "\n" + journal.phase + "\n";
  if (journal.release) text += "V " + journal.release->version + "\nU " + journal.release->url + "\n";
  for (const fs::path& f : journal.folders) text += "D " + f.lexically_relative(appDir).generic_string() + "\n";
  for (const JournalEntry& e : journal.entries) {
    text += (e.replaces ? "R " : "N ") + e.target.lexically_relative(appDir).generic_string() + "\n";
  }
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
  fs::remove(UndoJournalPath(appDir), ec);
  fs::remove(TempJournalPath(appDir), ec);
  SyncPath(appDir, true);
}

bool ReadJournal(const fs::path& file, const fs::path& appDir, Journal& journal) {
  std::ifstream in(file, std::ios::binary);
  std::string head;
  if (!in || !std::getline(in, head) || head != kJournalHead || !std::getline(in, journal.phase)) return false;
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 3 || line[1] != ' ') return false;
    if (line[0] == 'V' || line[0] == 'U') {
      if (!journal.release) journal.release.emplace();
      (line[0] == 'V' ? journal.release->version : journal.release->url) = line.substr(2);
      continue;
    }
    const fs::path rel(line.substr(2));
    bool safe = rel.is_relative() && !rel.empty();
    for (const auto& part : rel) safe = safe && part != ".." && part != ".";
    if (!safe) return false;  // not a journal this program wrote
    if (line[0] == 'D') {
      journal.folders.push_back(appDir / rel);
    } else if (line[0] == 'R' || line[0] == 'N') {
      journal.entries.push_back({appDir / rel, line[0] == 'R'});
    } else {
      return false;
    }
  }
  if (journal.release && journal.release->version.empty()) journal.release.reset();
  return journal.phase == kPhaseStaging || journal.phase == kPhaseSwitching;
}

// A text that fits on one journal line.
bool OneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// A replaced file keeps its mode; a new one is executable only when it is a program.
mode_t ModeFor(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return LooksExecutable(source) ? 0755 : 0644;
}

// Copies source to `copy`, flushed to disk, with the given mode. Returns 0 or the errno.
int CopyFlushed(const fs::path& source, const fs::path& copy, mode_t mode) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::error_code ec;
  fs::remove(copy, ec);
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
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

// Gives the file at target a second name that keeps its content whatever is renamed over the
// target: a hard link, or a copy where the file system has none. Returns 0 or the errno.
int KeepOld(const fs::path& target) {
  const fs::path kept = KeptPath(target);
  std::error_code ec;
  fs::remove(kept, ec);
  if (::link(target.c_str(), kept.c_str()) == 0) return 0;
  const int linkErr = errno;
  if (linkErr != EPERM && linkErr != EMLINK && linkErr != EOPNOTSUPP && linkErr != ENOSYS) return linkErr;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    fs::copy_symlink(target, kept, ec);
    return ec ? ec.value() : 0;
  }
  if (!S_ISREG(st.st_mode)) return linkErr;
  return CopyFlushed(target, kept, st.st_mode & 07777);
}

uint64_t FreeBytes(const fs::path& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Puts the installation back as it was before the journal's install. `switched`: renames may have
// happened (a staged file that is gone was switched in). Returns false when an old file could not
// be put back; what could be undone is undone, and the undo journal stays for the next start.
//
// It relies on this: a kept old file is removed only once every file was switched in (or when it
// was never switched in), so an entry whose staged file and kept file are both gone was put back
// already.
bool Undo(const fs::path& appDir, const Journal& journal, bool switched, std::string* failed, int* error) {
  bool ok = true;
  std::error_code ec;
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const fs::path staged = StagedPath(it->target), kept = KeptPath(it->target);
    if (Exists(staged) || !switched) {
      // Never switched in: the target is still the old file (or absent).
      fs::remove(staged, ec);
      fs::remove(kept, ec);
    } else if (it->replaces) {
      if (Exists(kept) && ::rename(kept.c_str(), it->target.c_str()) != 0) {
        if (ok && failed) *failed = it->target.string();
        if (ok && error) *error = errno;
        UpdateLog("无法恢复" + it->target.string() + "（错误码" + std::to_string(errno) + "）");
        ok = false;
      }
    } else if (Exists(it->target) && !IsRealFolder(it->target)) {
      fs::remove(it->target, ec);  // a new file that was switched in
    }
  }
  SyncFolders(journal, appDir);
  if (!ok) return false;
  // The folders this install made go again when they are empty; one that holds anything stays.
  for (auto it = journal.folders.rbegin(); it != journal.folders.rend(); ++it) ::rmdir(it->c_str());
  SyncFolders(journal, appDir);
  return true;
}

// Records that an undo begins (the journal takes its undo name), then undoes. On success the
// journal is gone.
bool UndoSwitch(const fs::path& appDir, const Journal& journal, std::string* failed, int* error) {
  if (::rename(JournalPath(appDir).c_str(), UndoJournalPath(appDir).c_str()) != 0) {
    if (error) *error = errno;
    UpdateLog("无法记录安装的撤销：" + plat::SystemErrorWords(errno));
    return false;
  }
  SyncPath(appDir, true);
  if (!Undo(appDir, journal, true, failed, error)) return false;
  RemoveJournal(appDir);
  return true;
}

// Renames every staged file that is still there over its target, in list order, up to the first
// rename that is refused.
bool SwitchIn(const Journal& journal, std::string* failed, int* error) {
  for (const JournalEntry& e : journal.entries) {
    const fs::path staged = StagedPath(e.target);
    if (!Exists(staged)) continue;  // switched already
    if (::rename(staged.c_str(), e.target.c_str()) != 0) {
      if (failed) *failed = e.target.string();
      if (error) *error = errno;
      return false;
    }
  }
  return true;
}

// After a complete switch: the kept old files go, then the journal.
void FinishSwitch(const fs::path& appDir, const Journal& journal) {
  SyncFolders(journal, appDir);
  std::error_code ec;
  for (const JournalEntry& e : journal.entries) fs::remove(KeptPath(e.target), ec);
  RemoveJournal(appDir);
}

std::string Relative(const fs::path& appDir, const fs::path& p) {
  std::string rel = p.lexically_relative(appDir).string();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return rel;
}

}  // namespace

fs::path JournalPath(const fs::path& appDir) { return appDir / kJournalName; }

// An undo in progress is marked by the journal's second name: a rename needs no free space, so an
// undo can always be recorded before it starts, and a kill during it is never taken for a switch.
fs::path UndoJournalPath(const fs::path& appDir) { return appDir / (std::string(kJournalName) + ".undo"); }

fs::path StagedPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".upd-new");
}

fs::path KeptPath(const fs::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".upd-old");
}

bool CheckInstallPlace(const fs::path& appDir, const fs::path& target, const std::string& label,
                       const std::string& folderLabel, std::string& message) {
  fs::path cur = appDir;
  const fs::path rel = target.lexically_relative(appDir);
  std::error_code ec;
  for (auto part = rel.begin(); part != rel.end(); ++part) {
    cur /= *part;
    const bool last = std::next(part) == rel.end();
    if (!Exists(cur)) return true;  // the rest is made by the install
    if (last) {
      if (!IsRealFolder(cur)) return true;
      UpdateLog("拒绝安装" + target.string() + "：已有同名文件夹");
      message = "复制文件" + label + "发生错误：本地已存在同名目录" + Relative(appDir, cur) + "，无法替换为文件。";
      return false;
    }
    if (fs::is_directory(fs::status(cur, ec))) continue;
    UpdateLog("拒绝安装" + target.string() + "：" + cur.string() + "不是文件夹");
    message = "创建本地目录" + folderLabel + "发生错误：本地已存在同名文件" + Relative(appDir, cur) + "，无法创建目录。";
    return false;
  }
  return true;
}

bool InstallAllOrNothing(const fs::path& appDir, const std::vector<InstallItem>& items, std::string& message,
                         int* errorCode, const InstalledRelease* release) {
  if (items.empty()) return true;
  auto fail = [&](const std::string& text, int err) {
    UpdateLog("安装失败：" + text + "；没有替换任何文件");
    message = text;
    if (errorCode) *errorCode = err;
    return false;
  };
  auto copyFailed = [](const std::string& label, int err) {
    return "复制文件" + label + "发生错误：" + plat::SystemErrorWords(err);
  };
  // One install at a time: what an earlier one left is settled before this one writes its journal.
  if ((Exists(JournalPath(appDir)) || Exists(UndoJournalPath(appDir))) && !RecoverInterruptedInstall(appDir)) {
    return fail("复制文件" + items.front().label + "发生错误：上次中断的更新无法恢复", EIO);
  }
  for (const InstallItem& item : items) {
    if (!CheckInstallPlace(appDir, item.target, item.label, item.folderLabel, message)) {
      if (errorCode) *errorCode = IsRealFolder(item.target) ? EISDIR : ENOTDIR;
      return false;
    }
  }
  Journal journal;
  journal.phase = kPhaseStaging;
  if (release && !release->version.empty() && OneLine(release->version) && OneLine(release->url)) {
    journal.release = *release;
  }
  std::vector<std::string> folderLabels;
  uint64_t needed = 0;
  for (const InstallItem& item : items) {
    std::error_code ec;
    needed += fs::file_size(item.source, ec);
    fs::path cur = appDir;
    const fs::path rel = item.target.parent_path().lexically_relative(appDir);
    for (const auto& part : rel) {
      if (part.empty() || part == ".") continue;
      cur /= part;
      if (!Exists(cur) && std::find(journal.folders.begin(), journal.folders.end(), cur) == journal.folders.end()) {
        journal.folders.push_back(cur);
        folderLabels.push_back(item.folderLabel);
      }
    }
    journal.entries.push_back({item.target, Exists(item.target)});
  }
  if (FreeBytes(appDir) < needed) return fail(copyFailed(items.front().label, ENOSPC), ENOSPC);
  if (!WriteJournal(appDir, journal)) {
    const int err = errno ? errno : EIO;
    return fail(copyFailed(items.front().label, err), err);
  }
  auto undoStaging = [&] {
    Undo(appDir, journal, false, nullptr, nullptr);
    RemoveJournal(appDir);
  };
  for (size_t i = 0; i < journal.folders.size(); ++i) {
    if (::mkdir(journal.folders[i].c_str(), 0755) != 0 && !(errno == EEXIST && IsRealFolder(journal.folders[i]))) {
      const int err = errno;
      undoStaging();
      return fail("创建本地目录" + folderLabels[i] + "发生错误", err);
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const InstallItem& item = items[i];
    int err = journal.entries[i].replaces ? KeepOld(item.target) : 0;
    if (err == 0) err = CopyFlushed(item.source, StagedPath(item.target), ModeFor(item.source, item.target));
    if (err != 0) {
      undoStaging();
      return fail(copyFailed(item.label, err), err);
    }
  }
  SyncFolders(journal, appDir);
  // From here on every new file is complete on disk: an interrupted run is finished, not undone.
  journal.phase = kPhaseSwitching;
  if (!WriteJournal(appDir, journal)) {
    const int err = errno ? errno : EIO;
    undoStaging();
    return fail(copyFailed(items.front().label, err), err);
  }
  std::string failed;
  int err = 0;
  if (!SwitchIn(journal, &failed, &err)) {
    std::string label = Relative(appDir, failed);
    for (const InstallItem& item : items) {
      if (item.target.string() == failed) label = item.label;
    }
    const std::string text = copyFailed(label, err);
    UpdateLog("替换" + failed + "失败（错误码" + std::to_string(err) + "）；此前替换的文件已恢复");
    std::string undoFailed;
    if (!UndoSwitch(appDir, journal, &undoFailed, nullptr)) {
      UpdateLog("安装未能在" + undoFailed + "处撤销；下次启动时继续撤销");
    }
    message = text;
    if (errorCode) *errorCode = err;
    return false;
  }
  FinishSwitch(appDir, journal);
  return true;
}

bool RecoverInterruptedInstall(const fs::path& appDir, InstalledRelease* finished) {
  std::error_code ec;
  fs::remove(TempJournalPath(appDir), ec);
  if (const int n = CXMLParse::RemoveSaveLeftovers(appDir / "Upgrade.xml")) {
    UpdateLog("已删除Upgrade.xml保存中断留下的" + std::to_string(n) + "个临时文件");
  }
  const bool undoing = Exists(UndoJournalPath(appDir));
  if (!undoing && !Exists(JournalPath(appDir))) return true;
  Journal journal;
  if (!ReadJournal(undoing ? UndoJournalPath(appDir) : JournalPath(appDir), appDir, journal)) {
    UpdateLog("已删除" + appDir.string() + "中无法读取的安装日志");
    RemoveJournal(appDir);
    return true;
  }
  std::string failed;
  int err = 0;
  if (undoing) {
    if (!Undo(appDir, journal, true, &failed, &err)) return false;
    UpdateLog("中断的安装撤销已完成");
    RemoveJournal(appDir);
    return true;
  }
  if (journal.phase == kPhaseStaging) {
    UpdateLog("中断的安装已撤销：已暂存" + std::to_string(journal.entries.size()) + "个文件");
    Undo(appDir, journal, false, nullptr, nullptr);
    RemoveJournal(appDir);
    return true;
  }
  if (SwitchIn(journal, &failed, &err)) {
    UpdateLog("中断的安装已完成：" + std::to_string(journal.entries.size()) + "个文件已就位" +
              (journal.release ? "，版本" + journal.release->version : std::string()));
    FinishSwitch(appDir, journal);
    if (finished && journal.release) *finished = *journal.release;
    return true;
  }
  UpdateLog("中断的安装无法在" + failed + "处完成（错误码" + std::to_string(err) + "），已撤销");
  if (!UndoSwitch(appDir, journal, &failed, &err)) {
    UpdateLog("中断的安装未能在" + failed + "处撤销；下次启动时继续撤销");
    return false;
  }
  return true;
}

}  // namespace upd
