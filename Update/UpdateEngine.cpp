/*
 * Carries one update through from local configuration to installed files, keeping its state in the
 * engine: LoadLocalConfig reads Upgrade.xml, GetServerVersion fetches and compares Version.xml,
 * FetchUpdateInfo adds FileList.xml through ReadFileList, DownloadAll fills UP_TEMP, and
 * InstallFiles switches the verified files in through InstallAllOrNothing. Each step reads what
 * the one before it set: m_baseUrl, m_serverVersion, m_localVersion and m_files. Any failure
 * leaves its text in m_message. SaveLocalVersion records the release and then clears UP_TEMP.
 * RecoverInterruptedUpdate runs the same record-keeping for an install that a later start finished
 * from its journal.
 */
#include "UpdateEngine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <thread>

#include "InstallJournal.h"
#include "Paths.h"
#include "Process.h"
#include "UpdateFiles.h"
#include "UpdateShell.h"

namespace upd {
namespace fs = std::filesystem;

namespace {

// An all-space text gives b at end and e at begin, so b is not before e and the result is empty.
std::string Trim(const std::string& s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(s.begin(), s.end(), notSpace);
  auto e = std::find_if(s.rbegin(), s.rend(), notSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IEquals(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

std::string WithSlash(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

// A part's value: its decimal digits in order, everything else skipped.
long long DigitsValue(const std::string& part) {
  long long v = 0;
  for (char c : part) {
    if (c >= '0' && c <= '9') {
      // Digits stop counting once the value reaches 10^14, so a long digit run never overflows;
      // "v12a3" gives 123.
      if (v < 100000000000000LL) v = v * 10 + (c - '0');
    }
  }
  return v;
}

struct Version {
  long long major = 0, minor = 0, build = 0;
};

Version SplitVersion(const std::string& text) {
  Version v;
  auto whole = [](const std::string& s) { return s.empty() || s.find('.') == std::string::npos || s[0] == '.'; };
  if (whole(text)) {
    v.major = DigitsValue(text);
    return v;
  }
  auto dot = text.find('.');
  v.major = DigitsValue(text.substr(0, dot));
  std::string rest = text.substr(dot + 1);
  if (whole(rest)) {
    v.minor = DigitsValue(rest);
    return v;
  }
  auto dot2 = rest.find('.');
  v.minor = DigitsValue(rest.substr(0, dot2));
  v.build = DigitsValue(rest.substr(dot2 + 1));
  return v;
}

bool IsIgnoredName(const std::string& name) {
  for (const char* n : {"Upgrade.xml", "FileList.xml", "Version.xml", "Thumbs.db"}) {
    if (IEquals(name, n)) return true;
  }
  return false;
}

}  // namespace

std::string TFileInfo::LocalName() const { return plat::MapFileName(name); }

// Returns which part of candidate is newer (1 major, 2 minor, 3 build), or 0 when it is equal or
// older; "1.2.9" against "1.3.0" gives 2.
int CompareVersion(const std::string& installed, const std::string& candidate) {
  Version a = SplitVersion(installed);
  Version b = SplitVersion(candidate);
  if (b.major > a.major) return 1;
  if (b.major < a.major) return 0;
  if (b.minor > a.minor) return 2;
  if (b.minor < a.minor) return 0;
  if (b.build > a.build) return 3;
  return 0;
}

bool IsSafeFileName(const std::string& name) {
  auto plain = [](const std::string& n) {
    if (n.empty() || n == "." || n == "..") return false;
    if (n.find_first_of("/\\:") != std::string::npos) return false;
    return n.find('\0') == std::string::npos;
  };
  // A program keeps its name here without ".exe": "...exe" would be installed or started as "..".
  return plain(name) && plain(plat::MapFileName(name));
}

// An empty path is the program folder. Rejects a leading separator, any drive colon, and a "." or
// ".." part; empty parts from doubled separators pass.
bool IsSafeFolderPath(const std::string& path) {
  if (path.empty()) return true;
  if (path.front() == '\\' || path.front() == '/' || path.find(':') != std::string::npos) return false;
  std::string part;
  // Running to i == size flushes the last part, so "a\.." is caught even without a closing
  // separator.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      if (part == "." || part == "..") return false;
      part.clear();
    } else {
      part += path[i];
    }
  }
  return true;
}

// Empty arguments fall back to the running program's folder and name. UP_TEMP beneath the folder
// holds every downloaded list and file.
CUpdateEngine::CUpdateEngine(fs::path appDir, std::string ownName)
    : m_appDir(appDir.empty() ? AppDir() : std::move(appDir)),
      m_ownName(ownName.empty() ? OwnExeName() : std::move(ownName)) {
  m_tempDir = m_appDir / "UP_TEMP";
}

// The same entry path and local name under the program folder; TempPath below does the same under
// UP_TEMP.
fs::path CUpdateEngine::InstalledPath(const TFileInfo& entry) const {
  return plat::JoinPath(m_appDir, entry.path) / entry.LocalName();
}

fs::path CUpdateEngine::TempPath(const TFileInfo& entry) const {
  return plat::JoinPath(m_tempDir, entry.path) / entry.LocalName();
}

// An entry with no MD5 never counts as matching, so it is always downloaded and always fails its
// check.
bool CUpdateEngine::Md5Matches(const fs::path& file, const std::string& md) const {
  if (md.empty() || !FileExists(file)) return false;
  return FileMd5W(file) == md;
}

// The folder compares case-insensitively and the local name exactly; the first match wins.
const TFileInfo* CUpdateEngine::FindEntry(const std::string& path, const std::string& localName) const {
  for (const TFileInfo& e : m_files) {
    if (IEquals(e.path, path) && e.LocalName() == localName) return &e;
  }
  return nullptr;
}

// The progress window is opened by the first label shown, and only when progress display is on.
void CUpdateEngine::ShowLabel(const std::string& text) {
  if (!m_showProgress || !m_progress) return;
  if (!m_progress->IsShown()) m_progress->ShowProgress();
  m_progress->SetLabel(text);
}

void CUpdateEngine::HideProgress() {
  if (m_progress) m_progress->HideProgress();
}

// Returns 0 only when Upgrade.xml has no info root. Fields missing or empty there keep their
// earlier values, and the URL gets a trailing slash so file names can be appended.
int CUpdateEngine::LoadLocalConfig() {
  pugi::xml_node root = Load(m_appDir / "Upgrade.xml", "info");
  if (!root) return 0;
  std::string url = Trim(GetChildText(root, "url"));
  if (!url.empty()) m_baseUrl = WithSlash(url);
  std::string exe = GetChildText(root, "exename");
  if (!exe.empty()) m_programName = Trim(exe);
  std::string version = GetChildText(root, "version");
  if (!version.empty()) m_localVersion = Trim(version);
  return 1;
}

// Returns -9 for an unreadable Upgrade.xml, 0 for a folder or download failure, and otherwise what
// ParseServerVersion returns.
int CUpdateEngine::GetServerVersion() {
  if (!LoadLocalConfig()) {
    m_message = "读取本地配置文件\"Upgrade.xml\"发生错误";
    return -9;
  }
  if (!EnsureDir(m_appDir, "UP_TEMP")) {
    m_message = "创建更新目录发生错误！";
    return 0;
  }
  if (!m_download.Download(m_baseUrl + "Version.xml", m_tempDir / "Version.xml", nullptr, m_progress)) {
    m_message = m_download.GetError();
    return 0;
  }
  return ParseServerVersion();
}

// The restart program defaults to the local exename and is replaced only by a name that passes
// IsSafeFileName.
int CUpdateEngine::ParseServerVersion() {
  m_restartProgram = m_programName;
  pugi::xml_node root = Load(m_tempDir / "Version.xml", "info");
  if (root) {
    std::string version = GetChildText(root, "version");
    if (!version.empty()) m_serverVersion = Trim(version);
    std::string exe = Trim(GetChildText(root, "exename"));
    if (!exe.empty()) {
      if (IsSafeFileName(exe)) {
        m_restartProgram = exe;
      } else {
        UpdateLog("Version.xml中的程序名无效，不予采用：" + exe);
      }
    }
  }
  // A Version.xml without a version leaves m_serverVersion as it was, so an earlier value can pass
  // this test.
  if (m_serverVersion.empty()) {
    m_message = "获取服务器版本发生错误\r\n" + GetError();
    return 0;
  }
  m_compare = CompareVersion(m_localVersion, m_serverVersion);
  if (m_compare == 0) {
    m_message = "您使用的是最新版本，无需进行升级\r\n版本号：" + m_localVersion;
    return -8;
  }
  // The server URL is adopted only after the version proved newer, so a run that stops at -8 keeps
  // the local URL.
  if (root) {
    std::string url = GetChildText(root, "url");
    if (!url.empty()) m_baseUrl = WithSlash(url);
  }
  return 1;
}

int CUpdateEngine::FetchUpdateInfo() {
  int rc = GetServerVersion();
  if (rc != 1) return rc;
  if (!m_download.Download(m_baseUrl + "FileList.xml", m_tempDir / "FileList.xml", nullptr, m_progress)) {
    m_message = m_download.GetError();
    return 0;
  }
  return ReadFileList();
}

// Entries are checked and collected apart from m_files and appended only once all of them pass, so
// a rejected list leaves m_files unchanged; returns 1 or 0.
int CUpdateEngine::ReadFileList() {
  pugi::xml_node root = Load(m_tempDir / "FileList.xml", "list");
  if (!root) {
    m_message = "读取更新文件列表发生错误";
    return 0;
  }
  std::vector<TFileInfo> entries;
  bool updateLog = false;
  for (pugi::xml_node file : root.children("file")) {
    TFileInfo info;
    info.name = GetAttribute(file, "name");
    info.md = GetAttribute(file, "md");
    info.path = GetAttribute(file, "path");
    if (IsIgnoredName(info.name)) continue;
    // A name from the server must never reach outside the program folder, as listed nor as the
    // local name it is written under ("...exe" maps to "..").
    if (!IsSafeFileName(info.name) || !IsSafeFileName(info.LocalName()) || !IsSafeFolderPath(info.path)) {
      UpdateLog("文件列表项无效，不予采用：path=\"" + info.path + "\" name=\"" + info.name + "\"");
      m_message = "读取更新文件列表发生错误\r\n非法的文件名：" + info.path + info.name;
      return 0;
    }
    if (info.path.empty() && IEquals(info.name, "UpdateLog.txt")) updateLog = true;
    // Folder paths are kept ending in a backslash ("lib" becomes "lib\"), so path + name forms a
    // label and urlPath + name forms a URL part.
    if (!info.path.empty() && info.path.back() != '\\') info.path += '\\';
    info.urlPath = info.path;
    std::replace(info.urlPath.begin(), info.urlPath.end(), '\\', '/');
    entries.push_back(std::move(info));
  }
  // Two entries written to one local file ("X"/"X.exe", "X.dll"/"libX.so") cannot both be right:
  // the second would overwrite the first and fail its check on every run.
  std::map<std::string, std::string> local;
  // m_files is included, so entries of a list read earlier into this engine count as well; a
  // second list naming the same local file is rejected.
  for (const std::vector<TFileInfo>* list : {&m_files, &entries}) {
    for (const TFileInfo& e : *list) {
      const std::string key = InstalledPath(e).lexically_normal().string();
      auto [it, fresh] = local.emplace(key, e.path + e.name);
      if (fresh) continue;
      UpdateLog("文件列表无效：" + it->second + "与" + e.path + e.name + "同为" + key);
      m_message = "读取更新文件列表发生错误\r\n" + it->second + "与" + e.path + e.name + "是同一个本地文件：" +
                  e.path + e.LocalName();
      return 0;
    }
  }
  // Nor can a file whose local name is the folder of another listed file.
  for (const std::vector<TFileInfo>* list : {&m_files, &entries}) {
    for (const TFileInfo& e : *list) {
      const fs::path installed = InstalledPath(e).lexically_normal();
      // Walks every ancestor of the installed path up to the root; the walk ends when a path is
      // its own parent.
      for (fs::path up = installed.parent_path(); up.has_relative_path() && up != up.parent_path();
           up = up.parent_path()) {
        auto it = local.find(up.string());
        if (it == local.end()) continue;
        UpdateLog("文件列表无效：" + it->second + "是" + e.path + e.name + "所在的文件夹");
        m_message = "读取更新文件列表发生错误\r\n文件" + it->second + "与文件" + e.path + e.name + "的目录同名";
        return 0;
      }
    }
  }
  // Set only after the whole list passed, so a rejected list never turns the update log on.
  if (updateLog) m_updateLog = true;
  m_files.insert(m_files.end(), entries.begin(), entries.end());
  return 1;
}

// UP_TEMP is deleted only after Upgrade.xml is saved, so a failed save keeps the downloads for the
// next run.
int CUpdateEngine::SaveLocalVersion() {
  const fs::path file = m_appDir / "Upgrade.xml";
  pugi::xml_node root = Load(file, "info");
  if (!root) root = Create("info");
  if (!root) {
    m_message = "保存本地版信息发生错误：\r\n" + GetError();
    return 0;
  }
  auto setChild = [&](const char* name, const std::string& text) {
    pugi::xml_node node = root.child(name);
    if (node) {
      SetText(node, text);
    } else {
      AddChild(root, name, text);
    }
  };
  setChild("url", m_baseUrl);
  setChild("version", m_serverVersion);
  if (!Save(file)) {
    m_message = "保存本地版信息发生错误：\r\n" + GetError();
    return 0;
  }
  DeleteTree(m_tempDir.string() + "/");
  return 1;
}

bool CUpdateEngine::CheckInstallPlaces() {
  for (const TFileInfo& e : m_files) {
    if (IEquals(e.path, "UP_TEMP\\")) continue;  // never installed
    if (!CheckInstallPlace(m_appDir, InstalledPath(e), e.path + e.name, e.path, m_message)) return false;
  }
  return true;
}

// Returns 1 when every listed file exists verified in UP_TEMP or is already installed with its
// MD5, else 0 with m_message set and progress hidden.
int CUpdateEngine::DownloadAll() {
  const size_t n = m_files.size();
  // A file that could never be installed stops the update before anything is fetched.
  if (!CheckInstallPlaces()) {
    HideProgress();
    return 0;
  }
  for (size_t i = 0; i < n; ++i) {
    const TFileInfo& e = m_files[i];
    ShowLabel("[" + e.name + "] (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")");
    const std::string url = m_baseUrl + e.urlPath + e.name + ".zip";
    const fs::path tmp = TempPath(e);
    fs::path pkg = tmp;
    pkg += ".zip";
    // A file already matching in UP_TEMP or in place is not fetched again, which lets an
    // interrupted run resume.
    if (Md5Matches(tmp, e.md) || Md5Matches(InstalledPath(e), e.md)) continue;
    auto fail = [&](std::string message) {
      m_message = std::move(message);
      HideProgress();
      return 0;
    };
    if (!CreatePath(m_tempDir, e.path)) return fail("创建临时目录" + e.path + "发生错误");
    if (!DeleteFileIfExists(pkg) || !DeleteFileIfExists(tmp)) return fail("临时文件" + e.name + "可能正在使用中，删除失败。");
    if (!m_download.Download(url, pkg, m_showProgress ? m_progress : nullptr, m_progress)) {
      return fail("下载文件" + e.name + "发生错误：\r\n" + m_download.GetError());
    }
    if (!UnpackZip(pkg, tmp)) return fail("解压文件" + e.name + "失败，可能是文件未下载完成。");
    DeleteFileIfExists(pkg);
    const std::string computed = FileMd5W(tmp);
    // An empty listed MD5 fails here even if the computed one is empty too.
    if (computed != e.md || e.md.empty()) {
      UpdateLog("MD5校验失败：" + e.path + e.name + "，应为" + e.md + "，实为" + computed);
      return fail("文件" + e.name + "校验失败，可能是下载过程中发生错误，请重新运行升级程序.\r\n" + e.md + " = " + computed);
    }
  }
  HideProgress();
  return 1;
}

// Returns 1 when a new, verified updater waits in UP_TEMP, 0 when there is none or it equals the
// installed one, and -7 on a checksum failure. The self-replacer is installed first, when listed,
// so the version that runs is the one in the list.
int CUpdateEngine::CheckSelfUpdate() {
  const fs::path fresh = m_tempDir / m_ownName;
  if (!FileExists(fresh)) return 0;
  const TFileInfo* entry = FindEntry("", m_ownName);
  if (!entry) {
    // Only what the file list names and vouches for is ever installed.
    UpdateLog("忽略不在文件列表中的文件：" + fresh.string());
    return 0;
  }
  const std::string freshMd = FileMd5W(fresh);
  const std::string ownMd = FileMd5W(m_appDir / m_ownName);
  if (freshMd.empty() || ownMd.empty()) {
    m_message = "取得更新程序自身校验码发生错误";
    return -7;
  }
  if (freshMd == ownMd) return 0;
  if (freshMd != entry->md) {
    UpdateLog("MD5校验失败：" + fresh.string());
    m_message = "文件" + entry->name + "校验失败，可能是下载过程中发生错误，请重新运行升级程序.\r\n" + entry->md + " = " + freshMd;
    return -7;
  }
  const std::string replacer = plat::MapFileName(m_selfReplacer);
  if (FileExists(m_tempDir / replacer)) {
    const TFileInfo* r = FindEntry("", replacer);
    if (!r) {
      UpdateLog("忽略不在文件列表中的文件：" + (m_tempDir / replacer).string());
    } else if (!CopyUpdateFile(*r)) {
      return -7;
    }
  }
  return 1;
}

// Returns 1 only when the self-replacer exists in the program folder and was started with a
// positive process id.
int CUpdateEngine::RunSelfReplacer(const std::string& commandLine) {
  const fs::path replacer = m_appDir / plat::MapFileName(m_selfReplacer);
  if (!FileExists(replacer)) return 0;
  return ShellStart(replacer, commandLine, m_appDir) > 0 ? 1 : 0;
}

int CUpdateEngine::InstallFiles() {
  const int n = static_cast<int>(m_files.size());
  // With n files the positions run from 0 to n-1; an empty list gives the range 0 to 0.
  if (m_progress) m_progress->SetRange(0, n > 0 ? n - 1 : 0);
  std::vector<InstallItem> items;
  if (!CheckInstallPlaces()) {
    HideProgress();
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    const TFileInfo& e = m_files[static_cast<size_t>(i)];
    ShowLabel(e.path + e.name);
    if (m_progress) m_progress->SetPos(i);
    // The running updater is left for the self-replacer, and UP_TEMP entries are never installed.
    if ((e.path.empty() && IEquals(e.LocalName(), m_ownName)) || IEquals(e.path, "UP_TEMP\\")) continue;
    if (!PrepareInstall(e, items)) {
      HideProgress();
      return 0;
    }
  }
  // Every file of the run is switched in together, or none is.
  const InstalledRelease release{m_baseUrl, m_serverVersion};
  // Passing the release lets a later start that finishes an interrupted switch also record this
  // version.
  const bool ok = InstallAllOrNothing(m_appDir, items, m_message, nullptr, &release);
  HideProgress();
  return ok ? 1 : 0;
}

// Returns false only for a downloaded file whose MD5 no longer matches the list; a missing or
// already-installed file adds no item.
bool CUpdateEngine::PrepareInstall(const TFileInfo& entry, std::vector<InstallItem>& items) {
  const fs::path src = TempPath(entry);
  if (!FileExists(src)) return true;  // skipped by the download: the installed file matches
  // What lies in UP_TEMP is checked again: it may have waited there since an earlier run.
  const std::string computed = FileMd5W(src);
  if (entry.md.empty() || computed != entry.md) {
    UpdateLog("拒绝安装" + src.string() + "：MD5为" + computed + "，不是" + entry.md);
    m_message = "文件" + entry.name + "校验失败，可能是下载过程中发生错误，请重新运行升级程序.\r\n" + entry.md + " = " + computed;
    return false;
  }
  const fs::path dest = InstalledPath(entry);
  if (Md5Matches(dest, entry.md)) return true;
  // Its folders are made by the install itself, so that an install that is undone takes them away.
  items.push_back({src, dest, entry.path + entry.name, entry.path});
  return true;
}

// ParseServerVersion != 0 lets -8 through as well, since the recovered release may already be the
// one Version.xml names.
int CUpdateEngine::FinishRecoveredInstall(const InstalledRelease& release) {
  // The scripts of a release run before its version is recorded, as in a run that was not
  // interrupted; they are found only while UP_TEMP still holds that release's lists.
  if (LoadLocalConfig() == 1 && ParseServerVersion() != 0 && m_serverVersion == release.version &&
      ReadFileList() == 1) {
    RunUpdateScripts();
  }
  // The journal's release overrides whatever the lists gave, so the recorded URL and version are
  // those the install completed.
  m_baseUrl = release.url;
  m_serverVersion = release.version;
  const int rc = SaveLocalVersion();
  if (rc == 1) {
    UpdateLog("Upgrade.xml已记录安装完成的版本" + release.version);
  } else {
    UpdateLog("安装完成的版本" + release.version + "未能记录：" + m_message);
  }
  return rc;
}

// Returns the version installed before the recovered release, and only when an install was
// finished and its version saved; otherwise an empty text.
std::string RecoverInterruptedUpdate(const fs::path& appDir, const std::string& ownName) {
  InstalledRelease finished;
  if (!RecoverInterruptedInstall(appDir.empty() ? AppDir() : appDir, &finished) || finished.version.empty()) return {};
  CUpdateEngine engine(appDir, ownName);
  engine.LoadLocalConfig();
  const std::string before = engine.LocalVersion();
  // before is read ahead of FinishRecoveredInstall, which overwrites the local version in
  // Upgrade.xml.
  return engine.FinishRecoveredInstall(finished) == 1 ? before : std::string();
}

// One file alone through the journal, with no release, so finishing it later records no version.
int CUpdateEngine::CopyUpdateFile(const TFileInfo& entry) {
  std::vector<InstallItem> items;
  if (!PrepareInstall(entry, items)) return 0;
  return InstallAllOrNothing(m_appDir, items, m_message) ? 1 : 0;
}

// Runs each UP_SCRIPTS entry named run_<version>.<exe|vbs|bat> whose version is newer than the
// local one, in list order, waiting for each to end before the next; "run_2.1.0.bat" against
// "2.0.5" compares to 2 and runs through /bin/sh.
int CUpdateEngine::RunUpdateScripts() {
  for (const TFileInfo& e : m_files) {
    if (!IEquals(e.path, "UP_SCRIPTS\\")) continue;
    const std::string& name = e.name;
    if (name.size() <= 4 || !IEquals(name.substr(0, 4), "run_")) continue;
    auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = Lower(name.substr(dot + 1));
    if (ext != "exe" && ext != "vbs" && ext != "bat") continue;
    // "run_.bat" has its dot at 4 and gives an empty version, which compares as 0 and is skipped.
    const std::string version = dot > 4 ? name.substr(4, dot - 4) : std::string();
    if (CompareVersion(m_localVersion, version) <= 0) continue;

    const fs::path script = m_appDir / "UP_SCRIPTS" / e.LocalName();
    if (!Md5Matches(script, e.md)) {
      UpdateLog("拒绝运行升级脚本" + script.string() + "：MD5与文件列表不符");
      continue;
    }
    int pid = -1;
    if (ext == "exe") {
      pid = ShellStart(script, "", m_appDir);
    } else if (ext == "bat") {
      pid = plat::StartProgram("/bin/sh", {script.string()}, plat::ShowMode::Shown, m_appDir);
    } else {
      UpdateLog("升级脚本" + name + "无法在本系统运行（没有脚本宿主）");
      continue;
    }
    while (pid > 0 && IsAppRunning(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(m_scriptPollMs));
  }
  return 1;
}

// A process id of zero or less never counts as running, so a failed start ends the script wait at
// once.
bool IsAppRunning(int pid) {
  return pid > 0 && plat::ProcessExists(pid);
}

}  // namespace upd
