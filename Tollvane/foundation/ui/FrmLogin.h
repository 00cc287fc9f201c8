#pragma once
// The login dialog, and the main window's three login commands built on it: the 12-hour silent
// re-login (timer tmRefresh), 重新登录 (menu N16) and 退出登录 (menu N21). The window keeps its
// controls; it hands the commands what they must do to them through TMainWindowHooks.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <string>

#include "BaseForm.h"

struct AppContext;
class QKeyEvent;

class TfrmLogin : public TfrmBaseForm {
  Q_OBJECT

 public:
  // Throws ui::EPictureError when a base picture is missing (the dialog is not created).
  TfrmLogin(QWidget* owner, AppContext& ctx);
  ~TfrmLogin() override;

  QLabel* Label3 = nullptr;  // "纳税人识别号"
  QLineEdit* edtNSR = nullptr;
  QLabel* Label5 = nullptr;  // "Halvex账号"
  QLineEdit* edtFPName = nullptr;
  QLabel* Label6 = nullptr;  // "Halvex密码"
  QLineEdit* edtFPPwd = nullptr;
  QCheckBox* cbPWD = nullptr;
  QLabel* Label4 = nullptr;  // "记住账号名"
  QCheckBox* cbAuto = nullptr;
  QLabel* Label7 = nullptr;  // "自动登录"
  TMyButton* btnLogin = nullptr;
  QLabel* Label2 = nullptr;  // "注册账号"
  QLabel* Label1 = nullptr;  // "找回密码"
  TImage* Image1 = nullptr;

  // A login succeeded: the dialog ends with mrOk however it is closed.
  bool m_loginOk = false;

  void btnLoginClick();
  void cbPWDClick();
  void cbAutoClick();
  void Label2Click();
  void Label1Click();

  // How web pages are opened (the desktop's browser by default; tests record them).
  static void SetUrlOpener(std::function<void(const std::string& url)> opener);
  // The main window's login-button skin; by default the "images/btn_login*.bmp" pictures.
  static void SetLoginButtonSkinner(std::function<void(TMyButton& button)> skinner);

  void done(int result) override;

 protected:
  void FormCreate() override;
  // Enter logs in (from any control of the dialog); other keys do nothing.
  void FormKeyDown(QKeyEvent* event) override;

 private:
  AppContext& m_ctx;
};

// The dialog while it is shown (null otherwise).
extern TfrmLogin* frmLogin;

// What the login commands do to the main window. Every hook may be empty.
struct TMainWindowHooks {
  QWidget* owner = nullptr;                                 // owner of the login dialog
  std::function<void(const std::string&)> setCaption;       // the window caption
  std::function<void()> stopWorkerTimer;                    // frmZDKP's Timer1 off, when that form exists
  std::function<void()> showServiceStopped;                 // btnStartService shown, btnStopService hidden,
                                                            // lblServiceMsg "服务已停止...."
  std::function<void()> hideMain;
  std::function<void()> closeMain;                          // Close() (the close query applies)
  std::function<void()> startServiceTimer;                  // tmStart on
  std::function<void(const std::string&)> setNameLabel;     // lblName
  std::function<void(bool)> setBatchMenuVisible;            // menu item NPLKP
  std::function<void()> startService;                       // btnStartServiceClick
  std::function<void(const std::string&)> setTerminalLabel; // lblZDBH
  std::function<void()> showMain;
};

// Shows the login dialog modally (owner hooks.owner) and returns its modal result; rethrows what
// creating or showing it raised.
int ShowLoginDialog(AppContext& ctx, QWidget* owner);

// 重新登录 (N16Click): stops the service view, hides the window and shows the login dialog; a
// cancelled dialog closes the window without asking; after a login the service starts again and
// the window is shown. Returns the dialog's modal result (mrCancel after an exception).
int ReloginMenu(AppContext& ctx, const TMainWindowHooks& hooks);

// 退出登录 (N21Click): automatic login off in the program INI, then as ReloginMenu (the caption,
// the worker form and m_fromTray are left alone; NPLKP follows m_is_batch_kp).
int LogoutMenu(AppContext& ctx, const TMainWindowHooks& hooks);

// The 12-hour timer (tmRefreshTimer): silent re-login; success sets the caption to the program
// title and starts the service timer; failure says "与服务器通信异常，请重新登陆！" and runs
// ReloginMenu. True when the silent login succeeded.
bool RefreshTimer(AppContext& ctx, const TMainWindowHooks& hooks);
