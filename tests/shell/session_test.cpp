// The main window's session in this process, built by its real FormCreate from a copy of the
// staged tree, with the cloud stand-in, a real broker and the disk stand-in: log-out and a new
// login, a failed 12-hour re-login followed by a login through the dialog, each followed by a
// pushed invoice that is issued; and a second start of the program while the window is hidden.
#include <QAction>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include "Application.h"
#include "CloudLogin.h"
#include "FrmLogin.h"
#include "FrmMain.h"
#include "ProgramWorld.h"
#include "Registry.h"
#include "UiService.h"

using namespace shelltest;

namespace {

class SessionTest : public ProgramWorld {
 protected:
  void TearDown() override {
    form_.reset();
    frmMain = nullptr;
    plat::UiService::SetAnswerer(nullptr);
    SetProgramIniFile("");
    Application.Reset();
    ProgramWorld::TearDown();
  }

  // The program's start-up in this process: FormCreate with the start-up dialog and the automatic
  // login, then the window shown and its start-up steps run. The companions are recorded.
  void StartInProcess() {
    plat::UiService::SetAnswerer([this](const plat::BoxRequest& r) {
      boxes_.push_back(r.text);
      return plat::UiService::DefaultAnswer(r);
    });
    // The program INI of the copy, whatever this test program is called.
    SetProgramIniFile(Ini().string());
    form_ = std::make_unique<TfrmMain>(nullptr, std::vector<std::string>{}, tree_.App());
    frmMain = form_.get();
    shell::CompanionOps ops;
    ops.isRunning = [](const std::string&) { return true; };
    ops.kill = [this](const std::string& exe) { companions_.push_back("kill " + exe); };
    ops.start = [this](const std::string& program) { companions_.push_back("start " + program); };
    form_->SetCompanionOps(ops);
    form_->AfterConstruction();
    ASSERT_FALSE(Application.Terminated()) << DayLog();
    form_->show();
    ASSERT_TRUE(WaitFor([&] { return DayLogHas("m_is_fill_permin=1"); })) << DayLog() << Boxes();
  }
  std::string Boxes() const {
    std::string all;
    for (const auto& b : boxes_) all += "box: " + b + "\n";
    return all;
  }

  // Answers the login dialog, once it is shown, with the account's data.
  void LogInWhenAsked() {
    auto* timer = new QTimer();
    // Only inside the dialog's own modal loop: a click while it is still being shown would end it
    // before that loop runs.
    const int level = QThread::currentThread()->loopLevel();
    QObject::connect(timer, &QTimer::timeout, [timer, level] {
      if (!frmLogin || !frmLogin->isVisible() || QThread::currentThread()->loopLevel() <= level) return;
      timer->stop();
      timer->deleteLater();
      frmLogin->edtNSR->setText(QString::fromLatin1(kWorldTaxNo));
      frmLogin->edtFPName->setText(QString::fromLatin1(kWorldUser));
      frmLogin->edtFPPwd->setText(QString::fromLatin1(kWorldPassword));
      frmLogin->btnLoginClick();
    });
    timer->start(20);
  }

  QAction* MenuItem(const char* text) {
    for (QAction* action : form_->pmHome->actions())
      if (action->text() == QString::fromUtf8(text)) return action;
    return nullptr;
  }

  // A pushed invoice reaches the disk (the worker issues the stored job on message 1135).
  bool PushIsIssued(const std::string& serial) {
    const int before = DiskCalls("FPKJ");
    if (!Push(serial)) return false;
    const fs::path job = tree_.Root() / "fp_file" / "yun_file" / (serial + ".txt");
    auto lastPost = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return WaitFor([&] {
      if (fs::exists(job) && std::chrono::steady_clock::now() - lastPost >= std::chrono::seconds(1)) {
        plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
        lastPost = std::chrono::steady_clock::now();
      }
      return DiskCalls("FPKJ") == before + 1;
    }, std::chrono::seconds(60));
  }

  std::unique_ptr<TfrmMain> form_;
  std::vector<std::string> companions_;
  std::vector<std::string> boxes_;
};

TEST_F(SessionTest, PushesAreIssuedAfterLogOutAndAfterAFailedRelogin) {
  ASSERT_TRUE(PrepareWorld());
  StartInProcess();
  ASSERT_TRUE(WaitFor([&] { return DayLogHas("开票功能已启动"); })) << DayLog();
  ASSERT_TRUE(PushIsIssued("SESS0001")) << DayLog();

  // 退出登录, then a new login: the service display stops and starts, the push client keeps its
  // connection (no new connect).
  const auto connects = [&] {
    const std::string log = DayLog();
    int n = 0;
    for (std::size_t at = log.find("开始连接..."); at != std::string::npos; at = log.find("开始连接...", at + 1)) ++n;
    return n;
  };
  const int connectsBefore = connects();
  QAction* logout = MenuItem("退出登录");
  ASSERT_NE(logout, nullptr);
  LogInWhenAsked();
  logout->trigger();
  EXPECT_EQ(connects(), connectsBefore);
  EXPECT_EQ(form_->Context().m_mqttState, 0);
  EXPECT_TRUE(form_->isVisible());
  EXPECT_EQ(form_->lblServiceMsg->text().toStdString(), "服务已启动....");
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "autologin", ""), "0");
  EXPECT_TRUE(PushIsIssued("SESS0002")) << DayLog();

  // The 12-hour re-login fails (the cloud refuses the account once); the dialog logs in again.
  // (The start-up steps that the showing armed have run by then, as 12 hours after a showing.)
  ASSERT_TRUE(WaitFor([&] { return !form_->Timer1->isActive(); }));
  cloud_.Script("UserLogin", sim::CloudServer::Code(1002, "用户名或密码错误"), 1);
  LogInWhenAsked();
  form_->tmRefreshTimer();
  EXPECT_NE(std::find(boxes_.begin(), boxes_.end(), "与服务器通信异常，请重新登陆！"), boxes_.end());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(form_->Context().m_isLogin);
  EXPECT_EQ(connects(), connectsBefore);
  EXPECT_TRUE(PushIsIssued("SESS0003")) << DayLog();

  // The stop button ends the push client, the start button connects it again.
  form_->btnStopServiceClick();
  EXPECT_EQ(form_->Context().m_mqttState, -1);
  form_->btnStartServiceClick();
  EXPECT_EQ(form_->Context().m_mqttState, 0);
  EXPECT_TRUE(PushIsIssued("SESS0004")) << DayLog();
}

// On a golden tax disk every showing of the window runs the start-up steps, which start the
// companions again. A second start of the program only shows the hidden window.
TEST_F(SessionTest, ASecondStartShowsTheHiddenWindowWithoutTheStartUpSteps) {
  ASSERT_TRUE(PrepareWorld());
  SetIni(Ini(), "SETTING", "mqmode", "0");
  SetIni(tree_.App() / kWorldTaxNo / "set.ini", "SETTING", "keytype", "1");
  // The golden-tax-disk program's folder with its configuration, which the start-up completes.
  const fs::path hx = tree_.Root() / "hx";
  WriteFile(hx / "Config" / "Common" / "Config.xml",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Config>\r\n  <Other value=\"keep\" />\r\n</Config>\r\n");
  ASSERT_TRUE(plat::Registry::WriteString(plat::RegRoot::LocalMachine,
                                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe", "Path",
                                          hx.string()));
  StartInProcess();
  ASSERT_EQ(form_->WindowCaption(), "金税盘661700000001");
  ASSERT_EQ(std::count(companions_.begin(), companions_.end(), "start Quellon.exe"), 1);

  form_->TrayIcon1DblClick();  // hidden to the tray
  ASSERT_FALSE(form_->isVisible());
  companions_.clear();

  ProgramRun second(tree_);
  ASSERT_TRUE(second.Start());
  EXPECT_EQ(second.Finish(), 0) << second.Output();
  ASSERT_TRUE(WaitFor([&] { return form_->isVisible(); })) << "the second start did not show the window";
  // Time for the start-up timer (100 ms) had it been armed.
  WaitFor([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_TRUE(companions_.empty()) << companions_.front();
  EXPECT_EQ(form_->WindowCaption(), "金税盘661700000001");
}

}  // namespace
