#pragma once
// The state of one update: the local configuration Upgrade.xml, the server's Version.xml and
// FileList.xml, the working folder UP_TEMP, and the steps that download, check and install files.
//
// Every file is checked against its MD5 from FileList.xml before it is installed or run, and a file
// or folder name from the server that could lead outside the program folder is refused.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "HttpDownLoad.h"
#include "InstallJournal.h"
#include "UpdateProgress.h"
#include "XMLParse.h"

namespace upd {

// One entry of FileList.xml.
struct TFileInfo {
  std::string name;     // as the list names it ("Tollvane.exe")
  std::string md;       // expected MD5 text of the unpacked file
  std::string path;     // "\"-separated folder below the program folder, ending with "\" unless empty
  std::string urlPath;  // path with every "\" replaced by "/"

  // This system's name of the file ("Tollvane.exe" -> "Tollvane", "X.dll" -> "libX.so").
  std::string LocalName() const;
};

// 1, 2 or 3 when `candidate` is newer than `installed` in the major, minor or build part; else 0.
int CompareVersion(const std::string& installed, const std::string& candidate);

// True when a name or folder from the server stays inside the folder it is put in: no absolute
// path, no drive, no "." or ".." part; a name holds no separator at all.
bool IsSafeFileName(const std::string& name);
bool IsSafeFolderPath(const std::string& path);

// What Upgrade and Mendpost do first at every start: an install that was interrupted in appDir is
// finished or undone, and one that was finished ends like a run that was not interrupted. Returns
// the version Upgrade.xml named before, when a release was finished and recorded here; else "".
std::string RecoverInterruptedUpdate(const std::filesystem::path& appDir, const std::string& ownName);

class CUpdateEngine : public CXMLParse {
 public:
  static constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:18090/";
  static constexpr const char* kSelfReplacer = "Mendpost.exe";
  static constexpr const char* kDefaultProgram = "Main.exe";

  // appDir: the folder to update (the running program's folder by default); ownName: the running
  // updater's file name in that folder.
  explicit CUpdateEngine(std::filesystem::path appDir = {}, std::string ownName = {});

  int LoadLocalConfig();
  int GetServerVersion();
  int ParseServerVersion();
  int FetchUpdateInfo();
  int ReadFileList();
  int SaveLocalVersion();

  // Refuses the whole list, before any download, when a listed file could never take its place.
  int DownloadAll();
  int CheckSelfUpdate();
  // Installs every listed file in one step (all or none, see InstallJournal.h), after the same
  // check of their places.
  int InstallFiles();
  // Installs one entry the same way.
  int CopyUpdateFile(const TFileInfo& entry);
  int RunUpdateScripts();
  int RunSelfReplacer(const std::string& commandLine);
  // Ends the run of `release` whose install an earlier start finished: its update scripts run when
  // its file list is still at hand, and Upgrade.xml names the release. 0 with the message set when
  // Upgrade.xml cannot be written.
  int FinishRecoveredInstall(const InstalledRelease& release);

  std::string GetMessage() const { return m_message; }

  void SetProgress(IUpdateProgress* progress) { m_progress = progress; }
  void SetShowProgress(bool show) { m_showProgress = show; }

  const std::filesystem::path& AppFolder() const { return m_appDir; }
  const std::filesystem::path& TempFolder() const { return m_tempDir; }
  const std::string& OwnName() const { return m_ownName; }
  const std::string& BaseUrl() const { return m_baseUrl; }
  const std::string& ProgramName() const { return m_programName; }
  const std::string& RestartProgram() const { return m_restartProgram; }
  const std::string& LocalVersion() const { return m_localVersion; }
  const std::string& ServerVersion() const { return m_serverVersion; }
  int VersionComparison() const { return m_compare; }
  bool HasUpdateLog() const { return m_updateLog; }
  const std::vector<TFileInfo>& FileList() const { return m_files; }

  // Where a listed file lies in the program folder and in UP_TEMP.
  std::filesystem::path InstalledPath(const TFileInfo& entry) const;
  std::filesystem::path TempPath(const TFileInfo& entry) const;

  // How long RunUpdateScripts waits between looks at a running script (ms).
  void SetScriptPollMs(int ms) { m_scriptPollMs = ms; }

 private:
  // False with the message set when a listed file could not be put in its place: a folder has its
  // name, or a file has the name of one of its folders.
  bool CheckInstallPlaces();
  bool Md5Matches(const std::filesystem::path& file, const std::string& md) const;
  // Checks one entry's file in UP_TEMP and adds it to the files to switch in, unless the installed
  // file already matches; false with the message set.
  bool PrepareInstall(const TFileInfo& entry, std::vector<InstallItem>& items);
  const TFileInfo* FindEntry(const std::string& path, const std::string& localName) const;
  void ShowLabel(const std::string& text);
  void HideProgress();

  std::string m_message;
  IUpdateProgress* m_progress = nullptr;
  CHttpDownLoad m_download;
  std::vector<TFileInfo> m_files;
  bool m_showProgress = false;
  std::filesystem::path m_appDir;
  std::filesystem::path m_tempDir;
  std::string m_ownName;
  std::string m_baseUrl = kDefaultBaseUrl;
  std::string m_selfReplacer = kSelfReplacer;
  std::string m_programName = kDefaultProgram;
  std::string m_restartProgram = kDefaultProgram;
  std::string m_localVersion;
  std::string m_serverVersion;
  int m_compare = 0;
  bool m_updateLog = false;
  int m_scriptPollMs = 100;
};

// True when a process with this id runs.
bool IsAppRunning(int pid);

}  // namespace upd
