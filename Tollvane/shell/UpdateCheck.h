#pragma once
// The update check of the main program: Version.xml and upgradeinfo.xml from the update server,
// the decision whether a newer version is offered, the prompt TfrmUpgradeTips, and the start of the
// updater Upgrade. Used by the start-up dialog and by the main window's menu.
#include <QLabel>
#include <QTextEdit>

#include <functional>
#include <memory>
#include <string>

#include "BaseForm.h"
#include "MyButton.h"
#include "WinMsg.h"

struct AppContext;

namespace shell {

// ---- fetch ----

// Time-outs of the update check's HTTP client, in milliseconds (15 s each by default).
struct UpdateCheckTimeouts {
  int connectMs = 15000;
  int readMs = 15000;
};
void SetUpdateCheckTimeouts(const UpdateCheckTimeouts& timeouts);

// The HTTP client of one update check (GET only, plain HTTP).
class UpdateHttpClient {
 public:
  UpdateHttpClient();
  ~UpdateHttpClient();
  UpdateHttpClient(const UpdateHttpClient&) = delete;
  UpdateHttpClient& operator=(const UpdateHttpClient&) = delete;

  // GET of url with "Expires" set to one day ago. Up to two attempts: a body ends them; an answer
  // "404 Not Found" ends them with ""; any other failure (no connection, other status, time-out)
  // makes the next attempt; "" after two failed attempts.
  std::string Get(const std::string& url);
  // The failure of the last attempt ("" after success).
  const std::string& LastError() const { return m_lastError; }

 private:
  bool GetOnce(const std::string& url, std::string& body, long& status);
  std::string m_lastError;
};

// The two server files as the check read them; "" when they could not be read. upgradeinfo.xml is
// UTF-8 on the server and here; bytes that are not UTF-8 are refused (logged, read as "").
struct UpdateFiles {
  std::string versionXml;
  std::string upgradeInfo;
};
UpdateFiles FetchUpdateFiles(UpdateHttpClient& client, const std::string& upgradeUrl);

// ---- decide ----

// Newer means: greater when compared as texts byte by byte (a text that is a prefix of the other is
// the smaller). No numeric comparison: "10.0" is not newer than "9.0". <0, 0, >0 as strcmp.
int CompareVersionText(const std::string& a, const std::string& b);

struct UpdateDecision {
  bool offer = false;
  std::string serverVersion;
  std::string must;     // "0": may be refused; anything else (also ""): mandatory
  std::string content;  // the notes, lines separated by "+"
};
UpdateDecision DecideUpdate(const std::string& programVersion, const UpdateFiles& files);

// ---- the prompt ----

class TfrmUpgradeTips : public TfrmBaseForm {
  Q_OBJECT

 public:
  // `ctx` gives the program INI the download button reads (none: the built-in page). Throws
  // ui::EPictureError when a base picture or a button picture is missing.
  explicit TfrmUpgradeTips(QWidget* owner, const AppContext* ctx = nullptr);

  QLabel* Label2 = nullptr;
  QTextEdit* mmInfo = nullptr;
  QLabel* lblMust = nullptr;
  TMyButton* btnOK = nullptr;
  TMyButton* btnCancel = nullptr;
  TMyButton* btndown = nullptr;
  QLabel* Label1 = nullptr;

  std::string m_must;
  std::string m_content;

  // Result 1 (btnOK), -1 (btnCancel), mrCancel when closed otherwise.
  void btnOKClick();
  void btnCancelClick();
  // Opens the download page and ends the program (see SetDownloadExitHook).
  void btndownClick();

 protected:
  void FormCreate() override;
  void FormShow() override;
  void FormPaint(QPainter& canvas) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const AppContext* m_ctx;
};

// Shows the prompt modally and returns its result.
int ShowUpgradeTips(QWidget* owner, const AppContext* ctx, const std::string& must, const std::string& content);

// The download page: program INI [SETTING] downurl, by default the maker's page
// kBuiltinSiteUrl + "/dzfp-web/vexaInfo.html?vexa".
std::string DownloadPageUrl(const AppContext* ctx);

// What the download button does after opening the page: by default it ends this process at once
// when its program file is Tollvane; tests install a recorder. nullptr restores the default.
void SetDownloadExitHook(std::function<void()> hook);

// ---- the updater ----

// "Upgrade.exe" + " action=update;hwnd=" + the window handle in decimal.
std::string UpgradeCommandLine(plat::HWND hwnd);
// [INFO] VER := m_version in the program INI; false when it could not be written.
bool WriteRunningVersion(const AppContext& ctx);
// What the start-up tells the user when an accepted update cannot start Upgrade.
inline constexpr char kUpdaterNotStarted[] = "升级程序无法启动，请到网站下载最新版本！";
// Starts Upgrade from the program folder, shown; the process id, or -1.
int StartUpgradeProcess(const AppContext& ctx, plat::HWND hwnd);

// The menu check ("检测更新"): fetch, decide, prompt; "当前版本为…，此版本已经是最新版本！" when nothing
// is offered; on acceptance records the version, starts Upgrade with the main window's handle and
// ends the application. An error while prompting or starting Upgrade shows "升级提示窗口出现异常！"
// and closes the main window.
void RunMenuUpdateCheck(AppContext& ctx, QWidget* mainWindow, plat::HWND mainHandle);

}  // namespace shell
