// Entering automatic invoicing, the service buttons and closing the main window, in this process
// on a copy of the staged tree, with the companion programs' actions recorded.
#include <gtest/gtest.h>

#include "AppContext.h"
#include "Application.h"
#include "Config.h"
#include "FrmMain.h"
#include "FrmZDKP.h"
#include "Frmsetpwd.h"
#include "ShellTestUtil.h"
#include "WindowOnly.h"
#include "UiService.h"
#include "WinMsg.h"

#include <QDialog>
#include <QTimer>

using namespace shelltest;

namespace {

class AutoInvoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
    MakeForm();
  }
  void MakeForm() {
    form_ = std::make_unique<WindowOnly>(nullptr, std::vector<std::string>{}, tree_.App());
    frmMain = form_.get();
    ctx().m_keyno = std::string("661700000001");
    ctx().m_mqmode = 0;
    ctx().m_timelog = true;
    shell::CompanionOps ops;
    ops.isRunning = [](const std::string&) { return true; };
    ops.kill = [this](const std::string& exe) { actions_.push_back("kill " + exe); };
    ops.start = [this](const std::string& program) { actions_.push_back("start " + program); };
    form_->SetCompanionOps(ops);
    ErpServiceOptions options = form_->Erp().Options();
    options.port = 0;  // a free port
    options.bindAddress = "127.0.0.1";
    form_->Erp().SetOptions(options);
    plat::UiService::ClearRecorded();
    answer_ = plat::IDOK;
    plat::UiService::SetAnswerer([this](const plat::BoxRequest&) { return answer_; });
  }
  void TearDown() override {
    form_.reset();
    plat::UiService::SetAnswerer(nullptr);
    Application.Reset();
  }
  AppContext& ctx() { return form_->Context(); }
  std::string ZdkpPermin() {
    return plat::TIniFile(shell::ProgramIniPath(ctx())).ReadString("SETTING", "zdkp_permin", "");
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& box : plat::UiService::Recorded()) texts.push_back(box.text);
    return texts;
  }
  // Asks the window to close as its caption button does; true when it closed.
  bool TryClose() { return form_->close(); }

  TempTree tree_;
  std::unique_ptr<WindowOnly> form_;
  std::vector<std::string> actions_;
  int answer_ = plat::IDOK;
};

TEST_F(AutoInvoiceTest, ATaxControlDiskNotInitialisedIsRefusedAndNothingChanges) {
  ctx().m_keytype = std::string("0");
  ctx().m_IsIniSKP = false;
  const std::string before = ZdkpPermin();
  EXPECT_EQ(form_->StartAutoInvoice(), -1);
  EXPECT_FALSE(ctx().m_is_zdkp_permin);
  EXPECT_FALSE(form_->tmheart->isActive());
  EXPECT_FALSE(form_->Erp().Active());
  EXPECT_TRUE(actions_.empty());
  EXPECT_EQ(ZdkpPermin(), before);
}

TEST_F(AutoInvoiceTest, EnteringStartsTheServiceTheCompanionsAndTheWatchdog) {
  ctx().m_keytype = std::string("1");
  ctx().m_upload_pdf = 1;
  EXPECT_EQ(form_->StartAutoInvoice(), 0);
  EXPECT_EQ(form_->WindowCaption(), "金税盘661700000001");
  EXPECT_TRUE(form_->pdfItem->isVisible());
  EXPECT_TRUE(ctx().m_is_zdkp_permin);
  EXPECT_TRUE(form_->tmheart->isActive());
  EXPECT_EQ(form_->tmheart->interval(), 20000);
  EXPECT_EQ(ZdkpPermin(), "1");
  EXPECT_EQ(actions_, (std::vector<std::string>{"start Quellon.exe", "start SKPLib\\Wendle.exe"}));
  ASSERT_TRUE(form_->Erp().Active());
  const int port = form_->Erp().Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(ctx().m_mqttState, -1) << "mqmode 0 starts no push client";

  // Entering again (shown again with a golden tax disk): the companions start again, the open
  // service stays as it is.
  actions_.clear();
  EXPECT_EQ(form_->StartAutoInvoice(), 0);
  EXPECT_EQ(actions_.size(), 2u);
  EXPECT_TRUE(form_->Erp().Active());
  EXPECT_EQ(form_->Erp().Port(), port);

  // The service display; stopping leaves the TCP service, the watchdog and the state alone.
  form_->btnStartServiceClick();
  EXPECT_EQ(form_->lblServiceMsg->text().toStdString(), "服务已启动....");
  EXPECT_TRUE(ctx().m_is_fill_permin);
  ctx().m_busy = true;
  form_->btnStopServiceClick();
  EXPECT_EQ(form_->lblServiceMsg->text().toStdString(), "服务已停止....");
  EXPECT_FALSE(ctx().m_busy);
  EXPECT_TRUE(form_->Erp().Active());
  EXPECT_TRUE(form_->tmheart->isActive());
  EXPECT_TRUE(ctx().m_is_zdkp_permin);
}

TEST_F(AutoInvoiceTest, APortInUseIsReportedAndNothingIsHalfStarted) {
  ErpService other(ctx(), form_->Erp().Options());
  ASSERT_EQ(other.Activate(), 0);
  ErpServiceOptions options = form_->Erp().Options();
  options.port = other.Port();
  form_->Erp().SetOptions(options);

  ctx().m_keytype = std::string("0");
  ctx().m_IsIniSKP = true;
  const std::string before = ZdkpPermin();
  EXPECT_EQ(form_->StartAutoInvoice(), -2);
  EXPECT_FALSE(form_->Erp().Active());
  EXPECT_FALSE(ctx().m_is_zdkp_permin);
  EXPECT_FALSE(form_->tmheart->isActive());
  EXPECT_TRUE(actions_.empty());
  EXPECT_EQ(ZdkpPermin(), before);
  const auto boxes = BoxTexts();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find(std::to_string(other.Port())), std::string::npos) << boxes[0];

  // Once the port is free, the next entry opens it.
  other.Deactivate();
  EXPECT_EQ(form_->StartAutoInvoice(), 0);
  EXPECT_TRUE(form_->Erp().Active());
}

struct CloseCase {
  const char* name;
  bool busy;
  bool deviceChange;
  int answer;
  int killmode;
  bool closes;
  std::vector<std::string> boxes;
  std::vector<std::string> kills;
  const char* zdkpPermin;
};

TEST_F(AutoInvoiceTest, ClosingTheWindow) {
  const std::string question = "是否要关闭开票软件？";
  const CloseCase cases[] = {
      {"ok", false, false, plat::IDOK, 0, true, {question}, {"kill Quellon.exe", "kill Wendle.exe"}, "0"},
      {"ok with killmode 1", false, false, plat::IDOK, 1, true, {question},
       {"kill Quellon.exe", "kill Wendle.exe", "kill Ombrel.exe"}, "0"},
      {"cancel", false, false, plat::IDCANCEL, 1, false, {question}, {}, "1"},
      {"while busy", true, false, plat::IDOK, 1, false, {"开票过程中请不要关闭本窗口"}, {}, "1"},
      {"after a device change", false, true, plat::IDOK, 1, true, {}, {}, "1"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window each time: a closed window has freed its services.
    form_.reset();
    Application.Reset();
    MakeForm();
    ctx().m_keytype = std::string("0");
    ctx().m_IsIniSKP = true;
    ctx().m_started = true;
    ctx().m_killmode = c.killmode;
    ASSERT_EQ(form_->StartAutoInvoice(), 0);
    ASSERT_EQ(ZdkpPermin(), "1");
    form_->btnStartServiceClick();
    actions_.clear();
    form_->show();  // FormShow: the next close asks
    form_->Timer1->stop();  // the start-up steps are not part of this test
    ctx().m_busy = c.busy;
    answer_ = c.answer;
    if (c.deviceChange) {
      // The device change reaches the window as a message; the disk check it starts finds no disk
      // manager and asks nothing.
      plat::WinMessage message;
      message.msg = plat::WM_DEVICECHANGE;
      message.wParam = plat::DBT_DEVNODES_CHANGED;
      form_->WndProc(message);
      EXPECT_FALSE(ctx().m_askOnClose);
    }
    EXPECT_EQ(TryClose(), c.closes);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(actions_, c.kills);
    EXPECT_EQ(ZdkpPermin(), c.zdkpPermin);
    EXPECT_EQ(form_->Erp().Active(), !c.closes) << "the port closes with the window";
    if (c.closes) {
      EXPECT_EQ(ctx().SkpMgr(), nullptr);
      EXPECT_TRUE(Application.Terminated());
    } else {
      EXPECT_EQ(form_->lblServiceMsg->text().toStdString(), "服务已启动....");
    }
    if (c.answer == plat::IDOK && !c.busy && !c.deviceChange) {
      EXPECT_EQ(form_->lblServiceMsg->text().toStdString(), "服务已停止....");
    }
  }
}

}  // namespace

namespace {

// The disk set-up check: which settings show the set-up dialog, and what a cancelled dialog does.
// The dialog is cancelled as soon as it is up (the user pressing Cancel).
class SetupCheckTest : public AutoInvoiceTest {
 protected:
  void SetUp() override {
    AutoInvoiceTest::SetUp();
    ctx().m_nsrsbh = std::string("91330100MA2KTEST01");
    std::filesystem::create_directories(tree_.App() / "91330100MA2KTEST01");
    setIni_ = tree_.App() / "91330100MA2KTEST01" / "set.ini";
  }
  // Runs the check; how many dialogs were shown (each cancelled).
  int CheckCancelling(bool force, bool keepOpen) {
    int dialogs = 0;
    QTimer cancel;
    cancel.setInterval(20);
    QObject::connect(&cancel, &QTimer::timeout, [&] {
      if (frmsetpwd && frmsetpwd->isVisible()) {
        ++dialogs;
        frmsetpwd->btnCancelClick();
      }
    });
    cancel.start();
    form_->show();
    form_->Timer1->stop();
    form_->CheckSKPSettings(force, keepOpen);
    return dialogs;
  }
  std::filesystem::path setIni_;
};

TEST_F(SetupCheckTest, NoDiskKindChosenShowsTheDialogAndCancelEndsTheProgram) {
  EXPECT_EQ(CheckCancelling(false, false), 1);
  EXPECT_FALSE(ctx().m_askOnClose) << "the program ends without the close question";
  EXPECT_TRUE(Application.Terminated());
  EXPECT_TRUE(actions_.empty());
  EXPECT_TRUE(form_->tmcheckKPSoft->isActive());
}

TEST_F(SetupCheckTest, FromTheMenuACancelledDialogKeepsTheProgramRunning) {
  SetIni(setIni_, "SETTING", "keytype", "0");
  SetIni(setIni_, "SETTING", "skp_kl", "88888888");
  SetIni(setIni_, "SETTING", "skp_keypwd", "12345678");
  ctx().m_IsIniSKP = true;
  EXPECT_EQ(CheckCancelling(true, true), 1);  // force: the dialog whatever set.ini says
  EXPECT_FALSE(Application.Terminated());
  EXPECT_TRUE(form_->isVisible());
}

TEST_F(SetupCheckTest, WithoutADiskManagerTheInitialisationFailsWithoutCallingIt) {
  SetIni(setIni_, "SETTING", "keytype", "0");
  SetIni(setIni_, "SETTING", "skp_kl", "88888888");
  SetIni(setIni_, "SETTING", "skp_keypwd", "12345678");
  ASSERT_EQ(ctx().SkpMgr(), nullptr);
  EXPECT_NE(form_->InitSKP("88888888", "12345678"), 0);
  EXPECT_FALSE(ctx().m_IsIniSKP);
  // The check then shows the dialog; cancelling it ends the program.
  EXPECT_EQ(CheckCancelling(false, false), 1);
  EXPECT_TRUE(Application.Terminated());
}

}  // namespace
