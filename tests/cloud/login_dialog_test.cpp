// The login dialog and the main window's login commands on the offscreen platform.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTimer>

#include "CloudTestUtil.h"
#include "FrmLogin.h"
#include "Ini.h"
#include "Pictures.h"
#include "VeskDESComp.h"

using cloudtest::CloudTest;
using cloudtest::kKeyNo;
using cloudtest::kPassword;
using cloudtest::kTaxNo;
using cloudtest::kUser;
using sim::CloudServer;

namespace {

// Fixture for the dialog and the window commands. It records two kinds of side effect for the
// tests to compare: the URLs the dialog asks to open, and each main-window hook call in order.
class LoginDialogTest : public CloudTest {
 protected:
  // The base set-up runs first. The program folder then points at the staged app so the dialog can
  // find its pictures; the last test moves it away to make construction fail. The program ini is
  // opened for the same context, and fixed registration and forgotten-password URLs are set for
  // CheckBoxesLinksAndTheEnterKey to expect.
  void SetUp() override {
    CloudTest::SetUp();
    cloudtest::EnsureApplication();
    ui::SetProgramFolder(TV_STAGE_APP);
    ini_ = std::make_unique<plat::TIniFile>(ProgramIniFile(ctx_));
    ctx_.m_regUrl = "https://example.invalid/reg";
    ctx_.m_forgetUrl = "https://example.invalid/forget";
    // The opener is set through TfrmLogin itself, not through one dialog, so it captures this
    // fixture and must be cleared in TearDown.
    TfrmLogin::SetUrlOpener([this](const std::string& url) { opened_.push_back(url); });
  }
  void TearDown() override {
    // Cleared before the base tear-down so no later dialog calls back into this fixture's opened_
    // vector.
    TfrmLogin::SetUrlOpener(nullptr);
    CloudTest::TearDown();
  }

  // Runs `act` on the login dialog once a modal run has shown it.
  void WhenDialogShows(std::function<void(TfrmLogin&)> act) {
    // The timer is made on the heap and polls every 10 ms because the modal run that shows the
    // dialog blocks the test's code. The tick then fires from that run's event loop, and the timer
    // frees itself with deleteLater.
    auto* timer = new QTimer();
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
      // frmLogin is the global the commands set while the dialog exists. Until it is non-null and
      // visible, the tick does nothing and polling goes on.
      if (!frmLogin || !frmLogin->isVisible()) return;
      // Stopping before act means act runs once only, even when act spins the event loop itself,
      // for example during a login that waits on the server.
      timer->stop();
      timer->deleteLater();
      act(*frmLogin);
    });
    timer->start(10);
  }

  // The window's side of the commands, recorded in order.
  TMainWindowHooks RecordingHooks() {
    // Each hook appends a tag, with a text argument after a colon and the batch-menu flag as 1 or
    // 0. A whole call order can then be compared as one vector; for example
    // setBatchMenuVisible(true) records "NPLKP:1".
    TMainWindowHooks h;
    h.setCaption = [this](const std::string& t) { calls_.push_back("caption:" + t); };
    h.stopWorkerTimer = [this] { calls_.push_back("stopWorkerTimer"); };
    h.showServiceStopped = [this] { calls_.push_back("serviceStopped"); };
    h.hideMain = [this] { calls_.push_back("hide"); };
    h.closeMain = [this] { calls_.push_back("close"); };
    h.startServiceTimer = [this] { calls_.push_back("tmStart"); };
    h.setNameLabel = [this](const std::string& t) { calls_.push_back("lblName:" + t); };
    h.setBatchMenuVisible = [this](bool v) { calls_.push_back(std::string("NPLKP:") + (v ? "1" : "0")); };
    h.startService = [this] { calls_.push_back("startService"); };
    h.setTerminalLabel = [this](const std::string& t) { calls_.push_back("lblZDBH:" + t); };
    h.showMain = [this] { calls_.push_back("show"); };
    return h;
  }

  // Opened on the same ini the dialog writes, so checks read what reached the disk.
  std::unique_ptr<plat::TIniFile> ini_;
  // URLs handed to the opener, in the order asked.
  std::vector<std::string> opened_;
  // Hook tags in call order; RefreshTimerSucceedsSilently clears it between its two runs.
  std::vector<std::string> calls_;
};

}  // namespace

// The ini is seeded before the dialog is built because AfterConstruction reads it. It sets the
// name, checks auto-login, leaves keep-password unchecked and copies scan time 9 into the context.
// It also leaves a fppwd2 value that a successful login must remove.
TEST_F(LoginDialogTest, LoginWritesTheAccountAndKeepsThePasswordEnciphered) {
  ini_->WriteStrings("SETTING", {{"fpname", "alice"}, {"autologin", "1"}, {"keeppwd", "0"}, {"scantime", "9"},
                                 {"fppwd2", "left-from-before"}});
  TfrmLogin dialog(nullptr, ctx_);
  dialog.AfterConstruction();
  EXPECT_EQ(dialog.Caption(), "登录");
  EXPECT_EQ(dialog.edtFPName->text().toStdString(), "alice");
  EXPECT_TRUE(dialog.edtFPPwd->text().isEmpty());
  EXPECT_EQ(dialog.edtFPPwd->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.edtFPName->maxLength(), 20);
  EXPECT_TRUE(dialog.cbAuto->isChecked());
  EXPECT_FALSE(dialog.cbPWD->isChecked());
  EXPECT_EQ(ctx_.m_scantime, 9);
  // The taxpayer field shows kTaxNo though the ini seeded none, and it is read-only unless editnsr
  // is set, as the next test shows.
  EXPECT_EQ(dialog.edtNSR->text().toStdString(), kTaxNo);
  EXPECT_TRUE(dialog.edtNSR->isReadOnly());

  // The padding checks that the login trims the name: the context and the ini both end up with
  // "alice".
  dialog.edtFPName->setText(" alice ");
  dialog.edtFPPwd->setText(QString::fromStdString(kPassword));
  // The login runs synchronously here. On success it sets m_loginOk, the dialog result mrOk and
  // the context's login flag.
  dialog.btnLoginClick();
  EXPECT_TRUE(dialog.m_loginOk);
  EXPECT_EQ(dialog.result(), mrOk);
  EXPECT_EQ(ctx_.m_fpname.get(), "alice");
  EXPECT_EQ(ctx_.m_fppwd.get(), kPassword);
  EXPECT_TRUE(ctx_.m_isLogin);

  EXPECT_EQ(ini_->ReadString("SETTING", "fpname", "?"), "alice");
  EXPECT_EQ(ini_->ReadString("SETTING", "fpnsr", "?"), kTaxNo);
  EXPECT_EQ(ini_->ReadString("SETTING", "keyno", "?"), kKeyNo);
  EXPECT_EQ(ini_->ReadString("SETTING", "nsrname", "?"), "杭州测试科技有限公司");
  // The stored password must be upper-case hex only and must decipher back to kPassword with the
  // DES helper and the key given. The last check confirms the plain password appears nowhere in
  // the ini file's bytes.
  const std::string stored = ini_->ReadString("SETTING", "fppwd", "");
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  TVeskDESComp des;
  EXPECT_EQ(des.DecryStrHex(stored, "kvbn@48207tallyx"), kPassword);
  // The login deleted the leftover value seeded above.
  EXPECT_FALSE(ini_->ValueExists("SETTING", "fppwd2"));
  EXPECT_EQ(cloudtest::ReadFile(ProgramIniFile(ctx_)).find(kPassword), std::string::npos);
}

TEST_F(LoginDialogTest, EmptyFieldsAreRefusedAndAFailedLoginKeepsTheDialogOpen) {
  // editnsr=1 makes the taxpayer field editable, and keeppwd=1 pre-checks the keep-password box.
  ini_->WriteStrings("SETTING", {{"editnsr", "1"}, {"keeppwd", "1"}});
  TfrmLogin dialog(nullptr, ctx_);
  dialog.AfterConstruction();
  EXPECT_FALSE(dialog.edtNSR->isReadOnly());
  EXPECT_TRUE(dialog.cbPWD->isChecked());

  struct Case {
    const char* nsr;
    const char* name;
    const char* pwd;
    const char* message;
  };
  // Each case blanks one of the three fields in turn. Each must raise exactly one box with its own
  // text under the fixed caption, and none may reach the server, as checked after the loop.
  for (const Case& c : {Case{"", "alice", "p", "纳税人不能为空"}, Case{kTaxNo.c_str(), "", "p", "用户名不能为空"},
                        Case{kTaxNo.c_str(), "alice", "", "用户密码不能为空"}}) {
    plat::UiService::ClearRecorded();
    dialog.edtNSR->setText(c.nsr);
    dialog.edtFPName->setText(c.name);
    dialog.edtFPPwd->setText(c.pwd);
    dialog.btnLoginClick();
    ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
    EXPECT_EQ(plat::UiService::Recorded()[0].text, c.message);
    EXPECT_EQ(plat::UiService::Recorded()[0].caption, "Trelmark");
  }
  EXPECT_TRUE(server_.Requests().empty());

  // One space passes the test and is sent trimmed.
  plat::UiService::ClearRecorded();
  // A lone space is not empty, so it passes the check. It is trimmed before sending, so the server
  // receives an empty TAX_REGISTER_NO and answers with the mismatch failure.
  dialog.edtNSR->setText(" ");
  dialog.edtFPName->setText("alice");
  dialog.edtFPPwd->setText(QString::fromStdString(kPassword));
  dialog.btnLoginClick();
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Data("TAX_REGISTER_NO"), "");
  // The failed login leaves the dialog open: the result stays 0, neither accepted nor rejected,
  // and no name is written to the ini.
  EXPECT_FALSE(dialog.m_loginOk);
  EXPECT_EQ(dialog.result(), 0);
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
  EXPECT_EQ(plat::UiService::Recorded()[0].text, "登录失败,纳税人识别号与账号不符");
  EXPECT_FALSE(ini_->ValueExists("SETTING", "fpname"));
}

TEST_F(LoginDialogTest, CheckBoxesLinksAndTheEnterKey) {
  TfrmLogin dialog(nullptr, ctx_);
  dialog.AfterConstruction();
  // With no seeded ini both boxes start unchecked. Each click toggles the box and writes its new
  // state at once, 1 then 0 for keep-password.
  dialog.cbPWD->click();
  EXPECT_EQ(ini_->ReadInteger("SETTING", "keeppwd", -1), 1);
  dialog.cbPWD->click();
  EXPECT_EQ(ini_->ReadInteger("SETTING", "keeppwd", -1), 0);
  dialog.cbAuto->click();
  EXPECT_EQ(ini_->ReadInteger("SETTING", "autologin", -1), 1);

  // Label2 opens the registration URL and Label1 the forgotten-password one, recorded in that
  // order.
  dialog.Label2Click();
  dialog.Label1Click();
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.invalid/reg", "https://example.invalid/forget"}));

  dialog.edtFPName->setText("alice");
  dialog.edtFPPwd->setText(QString::fromStdString(kPassword));
  // Return pressed in the password field runs the same login as the button: one UserLogin request,
  // and m_loginOk is set.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(dialog.edtFPPwd, &enter);
  EXPECT_TRUE(dialog.m_loginOk);
  EXPECT_EQ(server_.Count("UserLogin"), 1);
}

TEST_F(LoginDialogTest, ReloginMenuCancelledClosesTheWindowWithoutAsking) {
  // Both flags are set so the test can show that cancelling clears them.
  ctx_.m_fromTray = true;
  ctx_.m_busy = true;
  // reject() acts as the user's cancel once the modal dialog is up.
  WhenDialogShows([](TfrmLogin& d) { d.reject(); });
  EXPECT_EQ(ReloginMenu(ctx_, RecordingHooks()), mrCancel);
  // The cancel runs the window's stop sequence: caption reset, worker timer stopped,
  // service-stopped shown, then hide and close. m_askOnClose is cleared so the close does not
  // prompt, and the dialog global is reset.
  EXPECT_EQ(calls_, (std::vector<std::string>{"caption:Trelmark", "stopWorkerTimer", "serviceStopped", "hide", "close"}));
  EXPECT_FALSE(ctx_.m_fromTray);
  EXPECT_FALSE(ctx_.m_busy);
  EXPECT_FALSE(ctx_.m_askOnClose);
  EXPECT_EQ(frmLogin, nullptr);
}

TEST_F(LoginDialogTest, LogoutMenuLogsInAgainAndStartsTheService) {
  // autologin=1 is seeded to show that the logout turns auto-login off, even though the next login
  // succeeds.
  ini_->WriteInteger("SETTING", "autologin", 1);
  WhenDialogShows([](TfrmLogin& d) {
    d.edtFPName->setText("alice");
    d.edtFPPwd->setText(QString::fromStdString(kPassword));
    d.btnLoginClick();
  });
  EXPECT_EQ(LogoutMenu(ctx_, RecordingHooks()), mrOk);
  EXPECT_EQ(ini_->ReadInteger("SETTING", "autologin", -1), 0);
  // After the service stops and the window hides, the good login fills the name label with the
  // company name from the server. It then shows the batch menu, starts the service, sets the
  // terminal label prefix and shows the window.
  EXPECT_EQ(calls_, (std::vector<std::string>{"serviceStopped", "hide", "lblName:杭州测试科技有限公司", "NPLKP:1",
                                              "startService", "lblZDBH:当前开票终端：", "show"}));
  EXPECT_TRUE(ctx_.m_started);
  EXPECT_TRUE(ctx_.m_askOnClose);
}

TEST_F(LoginDialogTest, RefreshTimerSucceedsSilentlyOrFallsBackToTheDialog) {
  LogIn();
  // With a valid login, RefreshTimer renews silently: it only resets the caption and restarts the
  // service timer, and shows no box.
  EXPECT_TRUE(RefreshTimer(ctx_, RecordingHooks()));
  EXPECT_EQ(calls_, (std::vector<std::string>{"caption:Trelmark", "tmStart"}));
  EXPECT_TRUE(plat::UiService::Recorded().empty());

  calls_.clear();
  // A password the server refuses makes the silent renewal fail. RefreshTimer then shows one
  // communication-error box and opens the dialog; on reject it runs the relogin cancel's stop
  // sequence and returns false.
  ctx_.m_fppwd = "no-longer-valid";
  WhenDialogShows([](TfrmLogin& d) { d.reject(); });
  EXPECT_FALSE(RefreshTimer(ctx_, RecordingHooks()));
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
  EXPECT_EQ(plat::UiService::Recorded()[0].text, "与服务器通信异常，请重新登陆！");
  EXPECT_EQ(calls_, (std::vector<std::string>{"caption:Trelmark", "stopWorkerTimer", "serviceStopped", "hide", "close"}));
}

TEST_F(LoginDialogTest, ADialogThatCannotBeMadeIsReported) {
  // Without the pictures folder the dialog cannot be made. ReloginMenu shows one error box and
  // returns mrCancel, yet runs the stop sequence and then the start sequence with an empty name
  // label and no batch-menu call.
  ui::SetProgramFolder(dir_ / "no-pictures");
  EXPECT_EQ(ReloginMenu(ctx_, RecordingHooks()), mrCancel);
  ui::SetProgramFolder(TV_STAGE_APP);
  ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
  EXPECT_EQ(plat::UiService::Recorded()[0].text, "登陆窗口出现异常！");
  EXPECT_EQ(calls_, (std::vector<std::string>{"caption:Trelmark", "stopWorkerTimer", "serviceStopped", "hide", "close",
                                              "lblName:", "startService", "lblZDBH:当前开票终端：", "show"}));
}
