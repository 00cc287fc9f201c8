/*
 * Drives one update through a CUpdateEngine and reports each stage to an IUpdateView. Run calls
 * RunUpdate; on success it may start the restart program, opens the update log, and notifies the
 * caller's window with the new version. RunUpdate returns 1 when done, 0 on failure and -6 when it
 * has handed over to the self replacer. In restart mode it resumes at the install stage from the
 * files already at hand. Otherwise it fetches the update info, downloads, waits for the running
 * application to exit and checks for a self-update before Install.
 */
#include "UpdateRun.h"

#include <chrono>
#include <thread>

#include "Gbk.h"
#include "Paths.h"
#include "UpdateShell.h"

namespace upd {

CUpdateRun::CUpdateRun(UpgradeSettings settings, CUpdateEngine& engine, IUpdateView& view)
    : m_settings(std::move(settings)), m_engine(engine), m_view(view) {}

void CUpdateRun::Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CUpdateRun::NeedsRestart() const {
  int cmp = m_engine.VersionComparison();
  // A release this start finished for an interrupted run is judged against what was there before.
  if (cmp == 0 && !m_settings.recoveredFrom.empty()) cmp = CompareVersion(m_settings.recoveredFrom, m_engine.ServerVersion());
  // Only a newer major or minor part (1 or 2) forces a restart; a build-only change (3) restarts
  // only when the settings ask for an update.
  return m_settings.update || cmp == 1 || cmp == 2;
}

void CUpdateRun::ReadTips() {
  // An empty child text keeps the tip or link read earlier.
  pugi::xml_node root = m_xml.Load(m_engine.AppFolder() / "Upgrade.xml", "info");
  if (!root) return;
  std::string tips = m_xml.GetChildText(root, "tips");
  if (!tips.empty()) m_tips = TrimText(tips);
  std::string url = m_xml.GetChildText(root, "openurl");
  if (!url.empty()) m_openurl = TrimText(url);
}

void CUpdateRun::ShowMessageAndOpenUrl(const std::string& text) {
  m_view.ShowBox(text, kProgramCaption, BoxKind::Warning);
  if (!m_openurl.empty()) ShellOpen(m_openurl);
}

int CUpdateRun::Run() {
  const int rc = RunUpdate();
  if (rc == 1) {
    if (NeedsRestart()) {
      const std::string program = plat::MapFileName(m_engine.RestartProgram());
      if (ShellStart(plat::JoinPath(m_engine.AppFolder(), program), "", {}) < 0) {
        // An update after which the main program cannot start is no success.
        UpdateLog("升级后无法启动主程序" + program);
        ShowMessageAndOpenUrl("启动程序" + m_engine.RestartProgram() + "发生错误，请检查安装目录。" + m_tips);
        return kAnswerCancel;
      }
      if (m_engine.HasUpdateLog()) ShellOpen((m_engine.AppFolder() / "UpdateLog.txt").string());
    }
    if (m_settings.hwnd != 0) m_view.Notify(m_settings.hwnd, kNotifyFinished, m_engine.ServerVersion());
    return kAnswerOk;
  }
  // A hand-over to the self replacer (-6) counts as success, though nothing is restarted and no
  // window is notified.
  return rc == -6 ? kAnswerOk : kAnswerCancel;
}

int CUpdateRun::RunUpdate() {
  ReadTips();
  // Restart mode marks fetch and download as done and rebuilds the state from Upgrade.xml and the
  // server files left from the earlier run, so nothing is downloaded.
  if (m_settings.restart) {
    m_view.SetStep(kRowFetch, kStepDone);
    m_view.SetStep(kRowDownload, kStepDone);
    m_view.SetStep(kRowInstall, kStepRunning);
    bool ok = m_engine.LoadLocalConfig() == 1;
    if (ok) ok = m_engine.ParseServerVersion() != 0;
    if (ok) ok = m_engine.ReadFileList() == 1;
    if (!ok) {
      m_view.SetStep(kRowInstall, kStepFailed);
      ShowMessageAndOpenUrl("获取更新信息失败。" + m_tips);
      return 0;
    }
    return Install();
  }

  m_view.SetStep(kRowFetch, kStepRunning);
  const int info = m_engine.FetchUpdateInfo();
  // For -8 the engine's message is shown and the run returns 1, so Run treats it as success.
  if (info == -8) {
    ShowMessageAndOpenUrl(m_engine.GetMessage() + m_tips);
    return 1;
  }
  if (info != 1) {
    m_view.SetStep(kRowFetch, kStepFailed);
    ShowMessageAndOpenUrl(m_engine.GetMessage() + m_tips);
    return 0;
  }
  m_view.SetCaption("升级 " + m_engine.LocalVersion() + " 到 " + m_engine.ServerVersion());
  m_view.SetStep(kRowFetch, kStepDone);
  m_view.SetStep(kRowDownload, kStepRunning);
  if (!m_engine.DownloadAll()) {
    m_view.SetStep(kRowDownload, kStepFailed);
    ShowMessageAndOpenUrl(m_engine.GetMessage() + m_tips);
    return 0;
  }
  m_view.SetStep(kRowDownload, kStepDone);
  m_view.SetStep(kRowInstall, kStepRunning);

  // Waiting only happens when a process id was passed and the update needs a restart.
  if (m_settings.pid > 0 && NeedsRestart()) {
    m_view.RevealWindow();
    if (m_settings.autoRun) {
      m_view.ShowBox("升级文件下载完毕,点击确定暂时退出应用程序并完成更新.", "更新", BoxKind::Information);
    }
    if (m_settings.hwnd != 0) m_view.Notify(m_settings.hwnd, kNotifyExitNow, {});
    Sleep(m_firstWaitMs);
    int counter = 0;
    const int pid = static_cast<int>(m_settings.pid);
    // counter rises by 2 per poll: from the 16th look (counter 30) the user is asked on every
    // poll, and at counter 52, after 26 polls of m_pollMs, the update gives up.
    while (IsAppRunning(pid)) {
      if (counter > 50) {
        ShowMessageAndOpenUrl("应用程序暂时无法退出,更新失败.");
        return 0;
      }
      if (counter >= 30) {
        int answer = m_view.ShowBox("应用程序暂时无法退出,请手动退出后点击确定继续完成更新.", "更新",
                                    BoxKind::WarningOkCancel);
        if (answer != kAnswerOk) return 0;
      }
      counter += 2;
      Sleep(m_pollMs);
    }
  }

  const int self = m_engine.CheckSelfUpdate();
  if (self == -7) {
    m_view.SetStep(kRowInstall, kStepFailed);
    ShowMessageAndOpenUrl(m_engine.GetMessage());
    return 0;
  }
  if (self == 1) {
    if (!m_engine.RunSelfReplacer(m_settings.commandLine)) {
      m_view.SetStep(kRowInstall, kStepFailed);
      ShowMessageAndOpenUrl("运行自升级程序发生错误,可能是自升级程序不存在");
      return 0;
    }
    return -6;
  }
  return Install();
}

int CUpdateRun::Install() {
  if (!m_engine.InstallFiles()) {
    m_view.SetStep(kRowInstall, kStepFailed);
    ShowMessageAndOpenUrl(m_engine.GetMessage());
    return 0;
  }
  m_view.SetStep(kRowInstall, kStepDone);
  m_view.SetStep(kRowFinish, kStepRunning);
  // The scripts' result is not checked; only failing to record the version fails the install.
  m_engine.RunUpdateScripts();
  if (!m_engine.SaveLocalVersion()) {
    m_view.SetStep(kRowFinish, kStepFailed);
    ShowMessageAndOpenUrl(m_engine.GetMessage() + m_tips);
    return 0;
  }
  m_view.SetStep(kRowFinish, kStepDone);
  return 1;
}

void CUpdateRun::RunScriptsAtHand() {
  // Scripts run even when the configuration cannot be loaded; the file list is read only after
  // both the configuration and the server version succeed.
  if (m_engine.LoadLocalConfig()) {
    if (m_engine.ParseServerVersion() != 0) m_engine.ReadFileList();
  }
  m_engine.RunUpdateScripts();
}

std::string PollServerVersion(CUpdateEngine& engine, const std::function<void(int ms)>& sleep) {
  // Six attempts with 2000 ms between them, including after the last; -8 stops at once with an
  // empty result.
  for (int attempt = 0; attempt < 6; ++attempt) {
    const int rc = engine.GetServerVersion();
    if (rc == 1) return engine.ServerVersion();
    if (rc == -8) return {};
    if (sleep) sleep(2000);
  }
  return {};
}

std::string VersionBuffer(const std::string& version) {
  // The result is always 16 bytes, padded with zeros; a 16-byte or longer text is cut to 16 bytes
  // and has no closing zero.
  std::string buffer(16, '\0');
  std::string ansi;
  // When the conversion to GBK fails, the UTF-8 bytes are used as they are.
  if (!plat::Utf8ToGbk(version, ansi)) ansi = version;
  std::copy_n(ansi.begin(), std::min<size_t>(16, ansi.size()), buffer.begin());
  return buffer;
}

}  // namespace upd
