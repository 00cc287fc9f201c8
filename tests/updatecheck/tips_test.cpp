// The prompt TfrmUpgradeTips and the two checks that show it: the menu check and the start-up
// dialog's check.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QPointer>

#include "FrmInit.h"
#include "UpdateCheckTestSupport.h"
#include "UpdateServer.h"

namespace {

using shell::TfrmUpgradeTips;
using sim::UpdateServer;
using uctest::TipsAnswerer;
using uctest::WaitFor;

class TipsTest : public uctest::UpdateCheckTest {};

TEST_F(TipsTest, ShowsNotesAndMandatoryLine) {
  struct Case {
    std::string must;
    std::string content;
    std::string lines;
    bool mustShown;
  };
  const Case cases[] = {
      {"0", "", "1,修复部分问题", false},
      {"1", "修复打印+新增扫码", "修复打印\n新增扫码", true},
      {"", "一行", "一行", true},
      {"0", "a+", "a\n", false},
  };
  for (const auto& c : cases) {
    TfrmUpgradeTips tips(nullptr, &ctx_);
    tips.m_must = c.must;
    tips.m_content = c.content;
    tips.show();
    ASSERT_TRUE(WaitFor([&] { return tips.isVisible(); }));
    EXPECT_EQ(tips.mmInfo->toPlainText().toStdString(), c.lines) << c.content;
    EXPECT_TRUE(tips.mmInfo->isReadOnly());
    EXPECT_EQ(tips.lblMust->isVisible(), c.mustShown) << c.must;
    EXPECT_EQ(tips.Caption(), "升级提醒");
    tips.close();
  }
}

TEST_F(TipsTest, ButtonsGiveTheirResults) {
  struct Case {
    std::function<void(TfrmUpgradeTips&)> act;
    int result;
  };
  const Case cases[] = {
      {[](TfrmUpgradeTips& t) { emit t.btnOK->clicked(t.btnOK); }, 1},
      {[](TfrmUpgradeTips& t) { emit t.btnCancel->clicked(t.btnCancel); }, -1},
      {[](TfrmUpgradeTips& t) { t.reject(); }, mrCancel},
  };
  for (const auto& c : cases) {
    TipsAnswerer answer(c.act);
    EXPECT_EQ(shell::ShowUpgradeTips(nullptr, &ctx_, "0", "x"), c.result);
    EXPECT_EQ(answer.Shown(), 1);
  }
  EXPECT_TRUE(Pages().empty());
  EXPECT_EQ(exits_, 0);
}

TEST_F(TipsTest, DownloadButtonAndLinkOpenThePageAndEndTheProgram) {
  // In the program the button ends the process; here the recorded exit leaves the prompt open.
  TipsAnswerer answer([](TfrmUpgradeTips& t) {
    emit t.btndown->clicked(t.btndown);
    t.reject();
  });
  shell::ShowUpgradeTips(nullptr, &ctx_, "0", "");
  ASSERT_EQ(Pages().size(), 1u);
  EXPECT_EQ(Pages()[0], "https://www.halvex.example/dzfp-web/vexaInfo.html?vexa");
  EXPECT_EQ(exits_, 1);

  // The page is a setting; the label does the same as the button, also when the browser fails.
  plat::TIniFile(Ini()).WriteString("SETTING", "downurl", "https://mirror.halvex.example/dl.html?x");
  SetUrlOpener([](const std::string&) { return false; });
  TfrmUpgradeTips tips(nullptr, &ctx_);
  tips.show();
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(tips.Label1, &release);
  EXPECT_EQ(exits_, 2);
  EXPECT_EQ(shell::DownloadPageUrl(&ctx_), "https://mirror.halvex.example/dl.html?x");
}

// ---- the checks ----

class CheckTest : public uctest::UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    ctx_.m_upgradeUrl = server_.BaseUrl();
    InstallFakeUpgrade();
  }
  void TearDown() override {
    server_.Stop();
    UpdateCheckTest::TearDown();
  }
  void Publish(const std::string& version, const std::string& must, const std::string& mustver = "") {
    UpdateServer::Release release;
    release.version = version;
    release.must = must;
    release.mustver = mustver;
    server_.Publish(release);
  }
  std::string Ver() { return plat::TIniFile(Ini()).ReadString("INFO", "VER", "?"); }

  UpdateServer server_;
};

TEST_F(CheckTest, MenuCheckWithoutUpdateSaysTheVersionIsTheNewest) {
  Publish("1.0.3027", "0");
  QWidget main;
  shell::RunMenuUpdateCheck(ctx_, &main, 77);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"当前版本为1.0.3027，此版本已经是最新版本！"});
  EXPECT_FALSE(Application.Terminated());
}

TEST_F(CheckTest, MenuCheckAcceptedStartsTheUpdaterAndEnds) {
  Publish("1.0.3028", "0");
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnOKClick(); });
  QWidget main;
  shell::RunMenuUpdateCheck(ctx_, &main, 4242);
  EXPECT_EQ(answer.Shown(), 1);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(UpgradeRecord()); }));
  EXPECT_EQ(uctest::ReadFile(UpgradeRecord()), "action=update;hwnd=4242\nTV_SHOW=show\n");
  EXPECT_EQ(Ver(), "1.0.3027");
  EXPECT_TRUE(Application.Terminated());
  EXPECT_FALSE(Application.ShowMainForm);
}

TEST_F(CheckTest, MenuCheckDeclinedDoesNothingEvenWhenMandatory) {
  Publish("1.0.3028", "1");
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnCancelClick(); });
  QWidget main;
  main.show();
  shell::RunMenuUpdateCheck(ctx_, &main, 4242);
  EXPECT_EQ(answer.Shown(), 1);
  EXPECT_EQ(answer.Must(), "1");
  EXPECT_FALSE(Application.Terminated());
  EXPECT_TRUE(main.isVisible());
  EXPECT_FALSE(std::filesystem::exists(UpgradeRecord()));
  EXPECT_EQ(Ver(), "");
}

TEST_F(CheckTest, MenuCheckReportsAnUpdaterThatCannotStart) {
  Publish("1.0.3028", "0");
  std::filesystem::remove(ctx_.m_appPath + "Upgrade");
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnOKClick(); });
  QWidget main;
  main.show();
  shell::RunMenuUpdateCheck(ctx_, &main, 1);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"升级提示窗口出现异常！"});
  EXPECT_FALSE(main.isVisible());
  EXPECT_FALSE(Application.Terminated());
}

// The start-up dialog from its first timer to its end; its result.
int RunStartup(AppContext& ctx, plat::HWND* handle = nullptr) {
  TfrmInit init(nullptr, ctx);
  if (handle) *handle = init.Handle();
  return init.exec();
}

TEST_F(CheckTest, StartupCheckAcceptedHandsOverToTheUpdater) {
  Publish("1.0.3028", "0");
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnOKClick(); });
  plat::HWND handle = 0;
  EXPECT_NE(RunStartup(ctx_, &handle), mrOk);
  EXPECT_EQ(answer.Shown(), 1);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(UpgradeRecord()); }));
  EXPECT_EQ(uctest::ReadFile(UpgradeRecord()), "action=update;hwnd=" + std::to_string(handle) + "\nTV_SHOW=show\n");
  EXPECT_EQ(Ver(), "1.0.3027");
}

TEST_F(CheckTest, StartupCheckDeclinedEndsOnlyForAMandatoryUpdate) {
  struct Case {
    std::string must;
    std::string mustver;
    int result;
  };
  const Case cases[] = {
      {"0", "", mrOk},
      {"1", "", mrCancel},
      {"", "", mrCancel},              // must missing: mandatory
      {"0", "1.0.3027", mrCancel},      // our version must update
  };
  for (const auto& c : cases) {
    Publish("1.0.3028", c.must, c.mustver);
    if (c.must.empty()) {
      server_.SetFault("/upgradeinfo.xml", UpdateServer::Fault::Body("<content>x</content>"));
    } else {
      server_.ClearFaults();
    }
    TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnCancelClick(); });
    EXPECT_EQ(RunStartup(ctx_), c.result) << "must=" << c.must << " mustver=" << c.mustver;
    EXPECT_EQ(answer.Shown(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(UpgradeRecord()));
}

TEST_F(CheckTest, StartupGoesOnWithoutOfferSwitchOrUpdater) {
  // Nothing newer.
  Publish("1.0.3027", "1");
  EXPECT_EQ(RunStartup(ctx_), mrOk);
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);

  // The check switched off: the server is not asked.
  Publish("1.0.3028", "1");
  server_.ClearRequests();
  ctx_.m_checkup = 0;
  EXPECT_EQ(RunStartup(ctx_), mrOk);
  EXPECT_EQ(server_.Requests().size(), 0u);

  // No updater in the program folder: not asked either.
  ctx_.m_checkup = 1;
  std::filesystem::remove(ctx_.m_appPath + "Upgrade");
  EXPECT_EQ(RunStartup(ctx_), mrOk);
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(CheckTest, StartupDialogKeepsRespondingWhileTheServerIsSlow) {
  // The server files arrive late; the dialog goes on handling events meanwhile, and the check
  // still decides on what arrived (a mandatory update that is declined ends the start-up).
  Publish("1.0.3028", "1");
  // Long enough that the dialog's first painting, slow on a loaded machine under a sanitizer, is
  // over well before the file arrives.
  server_.SetFault("/Version.xml", UpdateServer::Fault::Delay(std::chrono::milliseconds(2000)));
  int ticks = 0;  // events handled while Version.xml was on its way
  QTimer ticker;
  ticker.setInterval(20);
  std::string seen;  // per tick: milliseconds since the start, then the two request counts
  const auto t0 = std::chrono::steady_clock::now();
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const int version = server_.CountRequests("/Version.xml");
    const int info = server_.CountRequests("/upgradeinfo.xml");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    seen += std::to_string(ms.count()) + ":" + std::to_string(version) + std::to_string(info) + " ";
    if (version == 1 && info == 0) ++ticks;
  });
  ticker.start();
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnCancelClick(); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunStartup(ctx_), mrCancel);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  EXPECT_EQ(answer.Shown(), 1);
  EXPECT_GE(ticks, 5) << seen;
  EXPECT_EQ(server_.CountRequests("/Version.xml"), 1);
  EXPECT_EQ(server_.CountRequests("/upgradeinfo.xml"), 1);
}

TEST_F(CheckTest, StartupGoesOnWhenTheVersionCannotBeRecorded) {
  Publish("1.0.3028", "0");
  // The program INI lies in a folder that does not exist: nothing is started, the start-up goes on.
  SetProgramIniFile((dir_ / "missing" / "Tollvane.INI").string());
  TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnOKClick(); });
  EXPECT_EQ(RunStartup(ctx_), mrOk);
  EXPECT_EQ(answer.Shown(), 1);
  EXPECT_FALSE(std::filesystem::exists(UpgradeRecord()));
}

// An accepted update whose updater cannot be started (the file is there but cannot run): the user
// is told; an optional update lets the program start with the version it has, a mandatory one
// ends the start-up as declining it does.
TEST_F(CheckTest, StartupWithAnUpdaterThatCannotStart) {
  namespace fs = std::filesystem;
  const fs::path upgrade = dir_ / "app" / "Upgrade";
  fs::remove(upgrade);
  uctest::WriteFile(upgrade, "not a program");
  fs::permissions(upgrade, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const struct {
    const char* must;
    int result;
  } cases[] = {{"0", mrOk}, {"1", mrCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.must);
    Publish("1.0.3028", c.must);
    plat::UiService::ClearRecorded();
    TipsAnswerer answer([](TfrmUpgradeTips& t) { t.btnOKClick(); });
    EXPECT_EQ(RunStartup(ctx_), c.result);
    EXPECT_EQ(answer.Shown(), 1);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{shell::kUpdaterNotStarted});
    EXPECT_FALSE(std::filesystem::exists(UpgradeRecord()));
  }
}

}  // namespace
