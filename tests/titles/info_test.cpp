// The title details window.
#include <QClipboard>
#include <QGuiApplication>

#include "TitleInfo.h"
#include "TitlesTestUtil.h"

using namespace titletest;

namespace {

class InfoTest : public TitlesTest {
 protected:
  void TearDown() override {
    TfrmTitleInfo::SetQuarnelLibrary("Quarnel.dll");
    TitlesTest::TearDown();
  }
};

TEST_F(InfoTest, FieldsOnlyWithoutPositionFill) {
  TfrmTitleInfo form(ctx_, nullptr);
  form.m_titleText = "<ghdwmc>甲公司</ghdwmc><ghdwsbh>91A</ghdwsbh><ghdwdzdh>路1号</ghdwdzdh>";
  form.show();
  EXPECT_EQ(form.edtMC->text(), "甲公司");
  EXPECT_EQ(form.edtMC->toolTip(), "甲公司");
  EXPECT_EQ(form.edtSBH->text(), "91A");
  EXPECT_EQ(form.edtDZDH->text(), "路1号");
  EXPECT_EQ(form.edtYHZH->text(), "");
  EXPECT_FALSE(form.edtMC->isEnabled());
  EXPECT_EQ(form.btnClose->x(), 147);
  EXPECT_FALSE(form.btnFillPP->isVisible());
  EXPECT_FALSE(form.btnFillZP->isVisible());
  EXPECT_FALSE(form.btnset->isVisible());
  EXPECT_FALSE(form.HasSettingsModule());
  form.close();
}

TEST_F(InfoTest, CopyTakesTheTrimmedText) {
  TfrmTitleInfo form(ctx_, nullptr);
  form.m_titleText = "<ghdwmc>  甲公司 </ghdwmc>";
  form.show();
  form.btnCopyMCClick();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "甲公司");
  form.close();
}

TEST_F(InfoTest, SpecialTicketFillAppearsAfterTheSettingsModuleRan) {
  ctx_.m_fillserver = 1;
  WriteIni("zp_show=0\r\nzp_title_x=4\r\n");
  TfrmTitleInfo::SetQuarnelLibrary(TV_FAKE_QUARNEL);
  TfrmTitleInfo form(ctx_, nullptr);
  form.m_titleText = "<ghdwmc>甲</ghdwmc>";
  form.show();
  EXPECT_EQ(form.btnClose->x(), 266);
  EXPECT_TRUE(form.btnFillPP->isVisible());
  EXPECT_TRUE(form.btnset->isVisible());
  EXPECT_FALSE(form.btnFillZP->isVisible());
  ASSERT_TRUE(form.HasSettingsModule());

  WriteIni("zp_show=1\r\n");
  EXPECT_FALSE(form.btnFillZP->isVisible()) << "the INI is read again only after 设置";
  form.btnSetClick();
  EXPECT_TRUE(form.Timer1->isActive());
  ASSERT_TRUE(ProcessUntil([&] { return form.btnFillZP->isVisible(); }));
  EXPECT_FALSE(form.Timer1->isActive());

  form.btnFillPPClick();
  ASSERT_EQ(fillRequests_.size(), 1u);
  form.close();
  EXPECT_FALSE(form.HasSettingsModule());
}

TEST_F(InfoTest, MissingSettingsModuleIsReported) {
  ctx_.m_fillserver = 1;
  TfrmTitleInfo::SetQuarnelLibrary((dir_ / "none" / "libQuarnel.so").string());
  TfrmTitleInfo form(ctx_, nullptr);
  form.show();
  form.btnSetClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"设置模块不存在，请联系软件开发商！"});
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_TRUE(form.isVisible());
  form.close();
}

}  // namespace
