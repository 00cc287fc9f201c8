/*
 * Builds the login dialog, its saved settings, and the main window's re-login and log-out
 * commands. FormCreate fills the dialog from the program's ini file. A login checks the three
 * fields, signs in through LoginToCloud and, on success, writes the account back with the password
 * kept only enciphered, then closes with mrOk. The URL opener and the login button skin are
 * process-wide hooks behind one mutex; each is copied under the lock and called outside it.
 * ReloginMenu, LogoutMenu and RefreshTimer act on the main window only through the optional
 * TMainWindowHooks callbacks: they hide it, run the dialog and then restart the service.
 */
#include "FrmLogin.h"

#include "UrlOpener.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QUrl>

#include <cstdio>
#include <mutex>

#include "../AppContext.h"
#include "../CloudLogin.h"
#include "../Common.h"
#include "../VeskDESComp.h"
#include "ButtonSkin.h"
#include "Ini.h"
#include "Pictures.h"
#include "UiService.h"

// Points at the dialog only while ShowLoginDialog runs it; both the guard there and the destructor
// reset it to null.
TfrmLogin* frmLogin = nullptr;

namespace {

std::mutex g_hookMutex;
std::function<void(const std::string&)> g_urlOpener;
std::function<void(TMyButton&)> g_loginSkinner;

constexpr unsigned kLoginColor = 16380651;

// The plain message box of the system, with the program title as caption.
void ShowMessage(const std::string& text) {
  // A System-style request, so the box does not go through the program's own presenter.
  plat::BoxRequest request;
  request.text = text;
  request.caption = kProgramTitle;
  request.icon = plat::BoxIcon::None;
  request.buttons = plat::BoxButtons::Ok;
  request.style = plat::BoxStyle::System;
  plat::UiService::ShowBox(request);
}

// Uses the installed opener when there is one, otherwise plat::OpenUrl. The hook is copied under
// the lock and called outside it.
void OpenUrl(const std::string& url) {
  std::function<void(const std::string&)> opener;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    opener = g_urlOpener;
  }
  if (opener) {
    opener(url);
    return;
  }
  plat::OpenUrl(url);
}

// If any picture fails to load, the throw leaves earlier pictures applied and the fonts unchanged;
// FormCreate reports the error.
void DefaultLoginSkin(TMyButton& button) {
  button.SetBg(ui::LoadPicture("images/btn_login.bmp"));
  button.SetActiveBg(ui::LoadPicture("images/btn_login_active.bmp"));
  button.SetHoverBg(ui::LoadPicture("images/btn_login_hover.bmp"));
  TMyFont font;
  font.font = ui::DesignFont(QStringLiteral("宋体"), 16);
  font.font.setPointSize(12);
  font.color = Qt::white;
  button.SetFont(font);
  button.SetHotFont(font);
}

TFormDesign LoginDesign() {
  TFormDesign design;
  design.caption = "登录";
  design.clientWidth = 422;
  design.clientHeight = 322;
  // The border icons include minimise and maximise, but FormCreate sets style 2 and hides them.
  design.borderIcons = biSystemMenu | biMinimize | biMaximize;
  return design;
}

QLabel* MakeLabel(QWidget* parent, const char* text, int x, int y) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setFont(ui::DesignFont(QStringLiteral("宋体"), 14));
  label->move(x, y);
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, int x, int y) {
  auto* edit = new QLineEdit(parent);
  // Each field takes at most 20 characters.
  edit->setMaxLength(20);
  edit->setFont(ui::DesignFont(QStringLiteral("宋体"), 16));
  edit->setGeometry(x, y, 220, 28);
  return edit;
}

QLabel* MakeLink(QWidget* parent, const char* text, int x, int y) {
  auto* label = new QLabel(parent);
  // The "#" target is never followed; clicks arrive through linkActivated and open the context's
  // URLs instead.
  label->setText(QStringLiteral("<a href=\"#\" style=\"color:#1E6FD9;\">%1</a>").arg(QString::fromUtf8(text)));
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  label->setCursor(Qt::PointingHandCursor);
  label->setFont(ui::DesignFont(QStringLiteral("宋体"), 13));
  label->move(x, y);
  label->adjustSize();
  return label;
}

std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

TfrmLogin::TfrmLogin(QWidget* owner, AppContext& ctx) : TfrmBaseForm(owner, LoginDesign()), m_ctx(ctx) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowOpacity(0.97);  // alpha blending

  Image1 = new TImage(this);
  Image1->setGeometry(30, 44, 362, 6);
  Label3 = MakeLabel(this, "纳税人识别号", 40, 66);
  edtNSR = MakeEdit(this, 150, 60);
  Label5 = MakeLabel(this, "Halvex账号", 40, 110);
  edtFPName = MakeEdit(this, 150, 104);
  Label6 = MakeLabel(this, "Halvex密码", 40, 154);
  edtFPPwd = MakeEdit(this, 150, 148);
  edtFPPwd->setEchoMode(QLineEdit::Password);

  cbPWD = new QCheckBox(this);
  cbPWD->move(150, 192);
  Label4 = MakeLabel(this, "记住账号名", 172, 193);
  cbAuto = new QCheckBox(this);
  cbAuto->move(280, 192);
  Label7 = MakeLabel(this, "自动登录", 302, 193);
  // The automatic-login box stays hidden, but FormCreate still reads its setting and cbAutoClick
  // still writes it.
  cbAuto->hide();
  Label7->hide();

  btnLogin = new TMyButton(this);
  btnLogin->setObjectName(QStringLiteral("btnLogin"));
  btnLogin->setGeometry(150, 226, 220, 40);
  btnLogin->SetText("登录");
  btnLogin->SetTextAlign(alTextOnRight);  // without an alignment the caption is not drawn

  Label2 = MakeLink(this, "注册账号", 150, 282);
  Label1 = MakeLink(this, "找回密码", 312, 282);

  // Button clicks, check-box clicks and link activations each go to their handler.
  connect(btnLogin, &TMyButton::clicked, this, [this](TMyButton*) { btnLoginClick(); });
  connect(cbPWD, &QCheckBox::clicked, this, [this](bool) { cbPWDClick(); });
  connect(cbAuto, &QCheckBox::clicked, this, [this](bool) { cbAutoClick(); });
  connect(Label2, &QLabel::linkActivated, this, [this](const QString&) { Label2Click(); });
  connect(Label1, &QLabel::linkActivated, this, [this](const QString&) { Label1Click(); });
}

TfrmLogin::~TfrmLogin() {
  // Clears the global only while it still points at this dialog.
  if (frmLogin == this) frmLogin = nullptr;
}

void TfrmLogin::SetUrlOpener(std::function<void(const std::string&)> opener) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_urlOpener = std::move(opener);
}

void TfrmLogin::SetLoginButtonSkinner(std::function<void(TMyButton&)> skinner) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_loginSkinner = std::move(skinner);
}

void TfrmLogin::FormCreate() {
  m_style = 2;  // no minimise or maximise button
  HideMinMaxForStyle();
  {
    std::function<void(TMyButton&)> skinner;
    {
      std::lock_guard<std::mutex> lock(g_hookMutex);
      skinner = g_loginSkinner;
    }
    // A failed skin is reported and the dialog still opens.
    try {
      if (skinner) skinner(*btnLogin);
      else DefaultLoginSkin(*btnLogin);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "login button: %s\n", e.what());
    }
  }

  // Reads the remembered account, check boxes and scan interval from the program's ini file; the
  // scan interval defaults to 5.
  plat::TIniFile ini(ProgramIniFile(m_ctx));
  edtFPName->setText(QString::fromStdString(ini.ReadString("SETTING", "fpname", "")));
  // The stored password is not put into the box: the box asks for it every time.
  cbAuto->setChecked(ini.ReadInteger("SETTING", "autologin", 0) == 1);
  cbPWD->setChecked(ini.ReadInteger("SETTING", "keeppwd", 0) == 1);
  m_ctx.m_scantime = ini.ReadInteger("SETTING", "scantime", 5);
  if (!cbPWD->isChecked()) edtFPPwd->clear();
  edtNSR->setText(QString::fromStdString(m_ctx.m_nsrsbh.get()));
  // The tax number can be edited when the ini's editnsr is 1 or m_checkkey is 0; otherwise it is
  // read-only.
  const bool editable = ini.ReadInteger("SETTING", "editnsr", 0) == 1 || m_ctx.m_checkkey == 0;
  edtNSR->setReadOnly(!editable);
}

void TfrmLogin::cbPWDClick() {
  // Each click writes to the ini at once, not at login.
  plat::TIniFile(ProgramIniFile(m_ctx)).WriteInteger("SETTING", "keeppwd", cbPWD->isChecked() ? 1 : 0);
}

void TfrmLogin::cbAutoClick() {
  plat::TIniFile(ProgramIniFile(m_ctx)).WriteInteger("SETTING", "autologin", cbAuto->isChecked() ? 1 : 0);
}

void TfrmLogin::Label2Click() { OpenUrl(m_ctx.m_regUrl); }

void TfrmLogin::Label1Click() { OpenUrl(m_ctx.m_forgetUrl); }

// Enter logs in from any field; other keys are ignored so they pass on.
void TfrmLogin::FormKeyDown(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    btnLoginClick();
    return;
  }
  event->ignore();
}

void TfrmLogin::btnLoginClick() {
  // These checks use the untrimmed text, so a field of only spaces passes here and is trimmed only
  // afterwards.
  if (edtNSR->text().isEmpty()) {
    ShowMessage("纳税人不能为空");
    edtNSR->setFocus();
    return;
  }
  if (edtFPName->text().isEmpty()) {
    ShowMessage("用户名不能为空");
    edtFPName->setFocus();
    return;
  }
  if (edtFPPwd->text().isEmpty()) {
    ShowMessage("用户密码不能为空");
    edtFPPwd->setFocus();
    return;
  }
  const std::string user = TrimText(Text(edtFPName));
  const std::string password = TrimText(Text(edtFPPwd));
  const std::string taxNo = TrimText(Text(edtNSR));
  // The context holds the plain account before the login is attempted.
  m_ctx.m_fpname = user;
  m_ctx.m_fppwd = password;
  std::string enciphered;
  {
    TVeskDESComp local;
    // Uses the context's cipher object when one exists; otherwise a local one serves this call
    // only.
    TVeskDESComp& des = m_ctx.m_Des ? *m_ctx.m_Des : local;
    enciphered = des.EncryStrHex(password, DesPasswordKey());
  }

  // A failed login returns with the dialog still open and nothing written to the ini.
  if (!LoginToCloud(m_ctx, MakeLoginInfo(user, password, taxNo), true)) return;

  // Set before done, so the override below closes the dialog with mrOk.
  m_loginOk = true;
  plat::TIniFile ini(ProgramIniFile(m_ctx));
  // The password is kept only enciphered; a plain copy an older version left is removed.
  ini.WriteStrings("SETTING", {{"fpname", user},
                               {"fppwd", enciphered},
                               {"fpnsr", taxNo},
                               {"keyno", m_ctx.m_keyno.get()},
                               {"nsrname", m_ctx.m_nsrmc.get()}});
  ini.DeleteKey("SETTING", "fppwd2");
  done(mrOk);
}

// After a successful login every close reports mrOk; before that the given result stands, such as
// mrCancel from closing.
void TfrmLogin::done(int result) { TfrmBaseForm::done(m_loginOk ? static_cast<int>(mrOk) : result); }

// ---- the main window's commands -------------------------------------------------------------

int ShowLoginDialog(AppContext& ctx, QWidget* owner) {
  TfrmLogin dialog(owner, ctx);
  frmLogin = &dialog;
  // The guard clears frmLogin on every way out of exec, including an exception.
  struct Clear {
    ~Clear() { frmLogin = nullptr; }
  } clear;
  return dialog.exec();
}

namespace {

// Every TMainWindowHooks member is optional; an unset hook is skipped.
template <class F, class... A>
void Call(const F& hook, A&&... args) {
  if (hook) hook(std::forward<A>(args)...);
}

// Steps shared by both menus once the window is hidden: the dialog, then the service again.
int LoginAgain(AppContext& ctx, const TMainWindowHooks& hooks, bool logout) {
  // If the dialog throws, the error is reported, the main window is closed, the restart steps
  // below still run and mrCancel is returned. If the dialog closes normally without mrOk,
  // m_askOnClose is cleared, the main window is closed and that result is returned at once.
  int result = mrCancel;
  bool failed = false;
  try {
    result = ShowLoginDialog(ctx, hooks.owner);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login dialog: %s\n", e.what());
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    ShowMessage("登陆窗口出现异常！");
    Call(hooks.closeMain);
  } else if (result != mrOk) {
    ctx.m_askOnClose = false;
    Call(hooks.closeMain);
    return result;
  }
  Call(hooks.setNameLabel, ctx.m_nsrmc.get());
  // Only after a log-out is the batch menu's visibility refreshed; it is shown when m_is_batch_kp
  // is "1".
  if (logout) Call(hooks.setBatchMenuVisible, ctx.m_is_batch_kp.get() == "1");
  Call(hooks.startService);
  // Set after the start hook has run.
  ctx.m_started = true;
  Call(hooks.setTerminalLabel, std::string("当前开票终端："));
  Call(hooks.showMain);
  return failed ? static_cast<int>(mrCancel) : result;
}

}  // namespace

// Stops the worker timer and shows the service as stopped before hiding the window; m_askOnClose
// stays set while the dialog runs.
int ReloginMenu(AppContext& ctx, const TMainWindowHooks& hooks) {
  ctx.m_fromTray = false;
  Call(hooks.setCaption, std::string(kProgramTitle));
  Call(hooks.stopWorkerTimer);
  Call(hooks.showServiceStopped);
  ctx.m_busy = false;
  Call(hooks.hideMain);
  ctx.m_askOnClose = true;
  return LoginAgain(ctx, hooks, false);
}

// Log-out first turns automatic login off in the ini, then follows the same path as ReloginMenu.
int LogoutMenu(AppContext& ctx, const TMainWindowHooks& hooks) {
  plat::TIniFile(ProgramIniFile(ctx)).WriteInteger("SETTING", "autologin", 0);
  Call(hooks.showServiceStopped);
  ctx.m_busy = false;
  Call(hooks.hideMain);
  ctx.m_askOnClose = true;
  return LoginAgain(ctx, hooks, true);
}

// A silent relogin restarts the service timer and returns true. Otherwise the user is told and the
// full re-login runs, and the call returns false whatever that re-login gives.
bool RefreshTimer(AppContext& ctx, const TMainWindowHooks& hooks) {
  if (SilentRelogin(ctx)) {
    Call(hooks.setCaption, std::string(kProgramTitle));
    Call(hooks.startServiceTimer);
    return true;
  }
  ShowMessage("与服务器通信异常，请重新登陆！");
  ReloginMenu(ctx, hooks);
  return false;
}
