#pragma once
// One update run of Upgrade, from the server's description to installed files, update scripts, the
// new version in Upgrade.xml and the restart of the main program, shown in four step rows of the
// update dialog. The dialog implements IUpdateView; the run itself needs no window.
#include <functional>
#include <string>

#include "UpdateEngine.h"
#include "UpgradeCommandLine.h"

namespace upd {

enum StepState { kStepIdle = 0, kStepRunning = 1, kStepDone = 2, kStepFailed = 3 };
enum StepRow { kRowFetch = 0, kRowDownload = 1, kRowInstall = 2, kRowFinish = 3 };

enum class BoxKind { Warning, Information, WarningOkCancel };

// Answers of ShowBox.
constexpr int kAnswerOk = 1;
constexpr int kAnswerCancel = 2;

// wParam values of the notification message sent to the window of hwnd.
constexpr int kNotifyChecked = 0;
constexpr int kNotifyFinished = 1;
constexpr int kNotifyExitNow = 2;

// Caption of the run's plain message boxes.
constexpr const char* kProgramCaption = "Upgrade";

class IUpdateView {
 public:
  virtual ~IUpdateView() = default;
  virtual void SetStep(int row, int state) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // Shows the dialog and stops an automatic run from hiding it.
  virtual void RevealWindow() = 0;
  virtual int ShowBox(const std::string& text, const std::string& caption, BoxKind kind) = 0;
  // Sends the notification message to the window of hwnd (only called when hwnd is not 0);
  // `version` is empty when there is none to hand over.
  virtual void Notify(long long hwnd, int wParam, const std::string& version) = 0;
};

class CUpdateRun {
 public:
  CUpdateRun(UpgradeSettings settings, CUpdateEngine& engine, IUpdateView& view);

  // The whole run and its follow-ups (restart, update log, notification). Returns kAnswerOk when
  // the dialog is to close with OK, kAnswerCancel when with Cancel.
  int Run();
  // 1 finished (or nothing newer), 0 failed, -6 the self-replacer was started.
  int RunUpdate();
  bool NeedsRestart() const;
  void ReadTips();
  void ShowMessageAndOpenUrl(const std::string& text);
  // The hidden settings command: reads what is at hand in UP_TEMP and runs the update scripts.
  void RunScriptsAtHand();

  const std::string& Tips() const { return m_tips; }
  const std::string& OpenUrl() const { return m_openurl; }
  const UpgradeSettings& Settings() const { return m_settings; }

  // The waits for the main program to end: the first pause and the pause between looks (ms).
  void SetWaitTimes(int firstMs, int pollMs) {
    m_firstWaitMs = firstMs;
    m_pollMs = pollMs;
  }

 private:
  int Install();
  void Sleep(int ms);

  UpgradeSettings m_settings;
  CUpdateEngine& m_engine;
  IUpdateView& m_view;
  CXMLParse m_xml;
  std::string m_tips;
  std::string m_openurl;
  int m_firstWaitMs = 1000;
  int m_pollMs = 1500;
};

// The window-less version check: up to six attempts with a pause after each failure. Returns the
// newer server version, or "" when the installation is up to date or the server cannot tell.
std::string PollServerVersion(CUpdateEngine& engine, const std::function<void(int ms)>& sleep);

// The 16-byte version buffer handed with the notification: zero bytes, into which the version is
// put in GBK, at most 16 bytes (15 keep the terminating zero).
std::string VersionBuffer(const std::string& version);

}  // namespace upd
