// The main window in this process, built on a copy of the staged tree: what FormShow shows and
// writes, and a request from a second start.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <thread>

#include "AppContext.h"
#include "BrMakeDZFPSKP.h"
#include "Application.h"
#include "FrmMain.h"
#include "ShellTestUtil.h"
#include "WindowOnly.h"

using namespace shelltest;

namespace {

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
    form_ = std::make_unique<WindowOnly>(nullptr, std::vector<std::string>{}, tree_.App());
    frmMain = form_.get();
    ctx().m_keyno = std::string("661700000001");
    ctx().m_last_user = std::string("661700000001");
  }
  void TearDown() override {
    form_.reset();
    Application.Reset();
  }
  AppContext& ctx() { return form_->Context(); }
  // Shown, with the start-up steps (login box) it arms kept from running while the test lets
  // events through.
  void ShowWithoutStartUp() {
    form_->show();
    form_->Timer1->stop();
  }
  std::string Heartbeat() const { return plat::TIniFile(tree_.App() / "heart.ini").ReadString("SETTING", "time_main", ""); }

  TempTree tree_;
  std::unique_ptr<TfrmMain> form_;
};

TEST_F(MainWindowTest, ConstructionFixesTheProgramFolders) {
  const std::string app = tree_.App().string() + "/";
  EXPECT_EQ(ctx().m_appPath, app);
  EXPECT_EQ(ctx().m_caLibPath, app + "CALib/");
  EXPECT_EQ(ctx().m_skpLibPath, app + "SKPLib/");
  EXPECT_EQ(ctx().m_varnockFile, app + "CALib/Varnock.dll");
  EXPECT_EQ(fs::current_path(), tree_.App());
  EXPECT_EQ(ctx().m_mqttState, -1);
  EXPECT_TRUE(ctx().m_checkHeartTime);
  EXPECT_EQ(form_->WindowCaption(), "Trelmark");
  EXPECT_EQ(form_->m_curTab, form_->btnTab2);
}

TEST_F(MainWindowTest, FormShowPutsTheDiskKindIntoTheCaption) {
  struct Case {
    const char* keytype;
    int uploadPdf;
    const char* caption;
    bool pdfItem;
  };
  const Case cases[] = {
      {"0", 1, "税控盘661700000001", false},
      {"1", 1, "金税盘661700000001", true},
      {"1", 0, "金税盘661700000001", false},
      {"", 1, "税控盘661700000001", false},
  };
  for (const auto& c : cases) {
    ctx().m_keytype = std::string(c.keytype);
    ctx().m_upload_pdf = c.uploadPdf;
    form_->FormShow();
    EXPECT_EQ(form_->WindowCaption(), c.caption) << c.keytype;
    EXPECT_EQ(form_->lblKeyNo2->text().toStdString(), c.caption);
    EXPECT_EQ(form_->pdfItem->isVisible(), c.pdfItem) << c.keytype << c.uploadPdf;
  }
  EXPECT_EQ(form_->lblKeyNo->text().toStdString(), "盘号:661700000001");
  EXPECT_EQ(form_->lblName->text().toStdString(), "盘号:661700000001");
  EXPECT_TRUE(ctx().m_started);
  EXPECT_TRUE(ctx().m_askOnClose);
  EXPECT_TRUE(form_->Timer1->isActive());
  EXPECT_TRUE(form_->tmRefresh->isActive());
  EXPECT_EQ(form_->tmRefresh->interval(), 43200000);
  EXPECT_NE(Heartbeat(), "");
  EXPECT_FALSE(ctx().m_formsCreated);  // not logged in
}

TEST_F(MainWindowTest, AShowFromTheTrayLeavesTheReloginTimerAlone) {
  ctx().m_fromTray = true;
  ctx().m_nsrmc = std::string("测试纳税人有限公司");
  ctx().m_is_batch_kp = std::string("1");
  ctx().m_isLogin = true;
  form_->FormShow();
  EXPECT_FALSE(form_->tmRefresh->isActive());
  EXPECT_EQ(form_->lblName->text().toStdString(), "测试纳税人有限公司");
  EXPECT_TRUE(form_->NPLKP->isVisible());
  EXPECT_TRUE(ctx().m_formsCreated);  // logged in: the worker forms come before the start-up steps
}

TEST_F(MainWindowTest, ASecondStartRestoresTheMinimisedWindow) {
  form_->BringToFrontRequested();  // before the first showing: the start-up shows the window itself
  EXPECT_FALSE(form_->isVisible());

  form_->show();
  form_->showMinimized();
  ASSERT_TRUE(form_->isMinimized());
  form_->WndProc(plat::WinMessage{plat::WM_TV_BRINGTOFRONT, 0, 0, 0, std::nullopt});
  EXPECT_FALSE(form_->isMinimized());
  EXPECT_TRUE(form_->isVisible());
}

// An attempt whose record no longer reads waits for the merchant: the settling shows its serial in
// the window, and takes it away once the record is gone.
TEST_F(MainWindowTest, AHeldRequestIsShownUntilItsRecordIsGone) {
  const fs::path data = tree_.Root() / "data";
  ctx().m_dataPath = data.string() + "/";
  ctx().m_skFilePath = (tree_.Root() / "fp_file" / "sk_file").string() + "/";
  fs::create_directories(data / "attempt");
  WriteFile(data / "attempt" / "WIN1.att", "");
  ShowWithoutStartUp();
  EXPECT_FALSE(form_->lblHeld->isVisible());

  BrMakeDZFPSKP::SettleOpenAttempts(ctx());
  QCoreApplication::processEvents();
  EXPECT_TRUE(form_->lblHeld->isVisible());
  const std::string text = form_->lblHeld->text().toStdString();
  EXPECT_NE(text.find("待人工核对"), std::string::npos) << text;
  EXPECT_NE(text.find("流水号WIN1：开具记录无法读取"), std::string::npos) << text;
  // Nothing the timer need do while the only open record waits for the merchant.
  EXPECT_FALSE(BrMakeDZFPSKP::HasOpenAttempts(ctx()));

  fs::remove(data / "attempt" / "WIN1.att");
  EXPECT_TRUE(BrMakeDZFPSKP::HasOpenAttempts(ctx()));
  BrMakeDZFPSKP::SettleOpenAttempts(ctx());
  QCoreApplication::processEvents();
  EXPECT_FALSE(form_->lblHeld->isVisible());
  EXPECT_FALSE(BrMakeDZFPSKP::HasOpenAttempts(ctx()));
}

// Three held requests with long reasons and a refused line: the window shows every line whole,
// wrapped (the line to add included), without a tooltip to hover for, and scrolls where it is long.
TEST_F(MainWindowTest, TheHeldTextIsShownWholeWithoutATooltip) {
  ShowWithoutStartUp();
  std::string text = "有3个开票请求暂不开具，每个请求的处理方法见下";
  for (const char* serial : {"HOLD-A-0001", "HOLD-B-0002", "HOLD-C-0003"})
    text += std::string("\n流水号") + serial +
            "：开具台账中流水号FSA00之后的一行已损坏，可能记的是发票代码:050003521100,发票号码:00000007。在/x/ledger.checked中写入一行“050003521100,00000007," +
            serial + "”；不是的，写入一行“050003521100,00000007,-”";
  text += "\n已核对发票清单第2行“050003521100,00000099,-”不予采用：尚未开具<b>";
  ctx().ui.setHeldText(text);
  QCoreApplication::processEvents();
  QLabel* label = form_->lblHeld;
  ASSERT_TRUE(label->isVisible());
  EXPECT_EQ(label->text().toStdString(), text);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(label->toolTip().isEmpty());
  // Laid out at the box's width, nothing is cut: the label is as tall as its wrapped text.
  const QFontMetrics fm(label->font());
  const QRect need = fm.boundingRect(QRect(0, 0, label->contentsRect().width(), 100000), Qt::TextWordWrap, label->text());
  EXPECT_GE(label->height(), need.height());
  EXPECT_LE(label->width(), form_->scrHeld->viewport()->width());
  ctx().ui.setHeldText("");
  QCoreApplication::processEvents();
  EXPECT_FALSE(label->isVisible());
}

// Why issuing waits for the local database is shown in red for as long as it waits; the hook is
// called from whichever thread met the damage.
TEST_F(MainWindowTest, AWaitForTheDatabaseIsShownInRedUntilItEnds) {
  ShowWithoutStartUp();
  EXPECT_FALSE(form_->lblDbState->isVisible());
  std::thread([&] { ctx().ui.setDatabaseText("本地发票数据库损坏，开具暂停，正在另存重建（详见日志）"); }).join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(form_->lblDbState->isVisible());
  EXPECT_NE(form_->lblDbState->text().toStdString().find("开具暂停"), std::string::npos);
  EXPECT_NE(form_->lblDbState->styleSheet().indexOf(QStringLiteral("#c00000")), -1);
  // The whole text fits: nothing of it is cut off.
  EXPECT_LE(form_->lblDbState->fontMetrics().horizontalAdvance(form_->lblDbState->text()),
            form_->lblDbState->width());
  ctx().ui.setDatabaseText("");
  QCoreApplication::processEvents();
  EXPECT_FALSE(form_->lblDbState->isVisible());
}

// A box nobody answers fails its test and is closed, instead of holding the run until its limit.
TEST(ModalWatch, AnUnansweredBoxFailsItsTestInsteadOfHangingTheRun) {
  App();
  tvtest::SetModalPatience(std::chrono::milliseconds(300));
  int result = -1;
  EXPECT_NONFATAL_FAILURE(
      {
        QDialog dialog;
        dialog.setWindowTitle("nobody answers");
        result = dialog.exec();
      },
      "nobody answers");
  tvtest::SetModalPatience(std::chrono::seconds(30));
  EXPECT_EQ(result, QDialog::Rejected);
}

}  // namespace
