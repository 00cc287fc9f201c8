// The page group of the main window as the window builds it, in this process on a copy of the
// staged tree: the settings page's server box and the fill page's search box, and pictures of both
// pages for a person to look at.
#include <gtest/gtest.h>

#include <QDir>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>

#include <algorithm>

#include "AppContext.h"
#include "Application.h"
#include "CloudLogin.h"
#include "FrmMain.h"
#include "ShellTestUtil.h"
#include "WindowOnly.h"
#include "TitlePage.h"

using namespace shelltest;

namespace {

class MainPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
    form_ = std::make_unique<WindowOnly>(nullptr, std::vector<std::string>{}, tree_.App());
    frmMain = form_.get();
  }
  void TearDown() override {
    form_.reset();
    Application.Reset();
  }
  // Makes one page of the page group the shown one, as the page buttons of the larger window do.
  // The window itself stays hidden: showing it would start the program's start-up steps.
  void ShowPage(QWidget* page) {
    form_->pnlbackground->show();
    page->show();
    QCoreApplication::processEvents();
  }

  TempTree tree_;
  std::unique_ptr<TfrmMain> form_;
};

TEST_F(MainPagesTest, SettingsPageHoldsTheServerBoxWithItsLabels) {
  auto* box = form_->pnl_setting->findChild<QGroupBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->title(), "服务器信息");
  QStringList labels;
  for (QLabel* l : box->findChildren<QLabel*>()) labels << l->text();
  std::sort(labels.begin(), labels.end());
  QStringList expected{"服务器地址：", "服务器端口：", "抄报地址："};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(labels, expected);
  for (QWidget* w : std::initializer_list<QWidget*>{form_->edtSJIP, form_->edtSJPort, form_->edtCBDZ, form_->btnSave,
                                                     form_->btnCancel, form_->btnUploadSJ}) {
    EXPECT_EQ(w->parentWidget(), box) << w->objectName().toStdString();
    EXPECT_TRUE(box->rect().contains(w->geometry())) << w->objectName().toStdString();
  }
  EXPECT_FALSE(form_->edtSJIP->isEnabled());
  EXPECT_EQ(form_->btnSave->Caption(), "编辑");
  EXPECT_FALSE(form_->btnCancel->isVisibleTo(box));
  // A stored address longer than the typing limit is shown whole.
  form_->edtSJIP->setText("fpsc.example-taxbureau.gov.cn");
  EXPECT_EQ(form_->edtSJIP->text(), "fpsc.example-taxbureau.gov.cn");
}

// The darkest pixel inside the painted edit: the colour of its text.
int DarkestInk(QLineEdit* edit) {
  edit->clearFocus();
  const QImage image = edit->grab().toImage();
  int darkest = 255;
  for (int y = 4; y < image.height() - 4; ++y)
    for (int x = 4; x < image.width() - 4; ++x) darkest = std::min(darkest, qGray(image.pixel(x, y)));
  return darkest;
}

TEST_F(MainPagesTest, SearchBoxStartsWithItsLongGreyHintAndTypedTextIsBlack) {
  ShowPage(form_->pnl_fill);
  QLineEdit* box = form_->edtSearch;
  EXPECT_EQ(box->text(), "请输入抬头名称/身份证号码/手机号码");
  EXPECT_GT(DarkestInk(box), 90);
  box->selectAll();
  for (const QChar ch : QStringLiteral("杭州")) {
    QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(box, &key);
  }
  EXPECT_EQ(box->text(), "杭州");
  EXPECT_LT(DarkestInk(box), 60);
}

// Pictures for a person to look at (not compared): build/screenshots/settings_page.png and
// main_fill_page.png. Under Xvfb they show what the desktop shows.
TEST_F(MainPagesTest, Screenshots) {
  const QString folder = QString(TV_BINARY_DIR) + "/screenshots";
  QDir().mkpath(folder);
  const fs::path ini = ProgramIniFile(form_->Context());
  SetIni(ini, "DEFAULT", "sj_ip", "fpsc.example-taxbureau.gov.cn");
  SetIni(ini, "DEFAULT", "sj_port", "8001");
  SetIni(ini, "DEFAULT", "sj_cbdz", "http://fpsc.example-taxbureau.gov.cn/cbdz/report.do");
  form_->LoadTaxServerSettings();
  EXPECT_EQ(form_->edtCBDZ->text(), "http://fpsc.example-taxbureau.gov.cn/cbdz/report.do");
  ShowPage(form_->pnl_setting);
  EXPECT_TRUE(form_->pnl_setting->grab().save(folder + "/settings_page.png"));
  emit form_->btnSave->clicked(form_->btnSave);  // 编辑
  QCoreApplication::processEvents();
  EXPECT_TRUE(form_->pnl_setting->grab().save(folder + "/settings_page_editing.png"));
  form_->pnl_setting->hide();
  ShowPage(form_->pnl_fill);
  form_->AddPendingTitle("杭州甲科技有限公司", "1号桌", "<ghdwmc>杭州甲科技有限公司</ghdwmc>", false);
  form_->AddPendingTitle("上海乙贸易有限公司", "", "<ghdwmc>上海乙贸易有限公司</ghdwmc>", false);
  QCoreApplication::processEvents();
  EXPECT_TRUE(form_->pnl_fill->grab().save(folder + "/main_fill_page.png"));
}

}  // namespace
