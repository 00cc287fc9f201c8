// The title details window.
#include <QClipboard>
#include <QGuiApplication>

#include <algorithm>

#include "TitleInfo.h"
#include "TitlesTestUtil.h"

using namespace titletest;

namespace {

// SetQuarnelLibrary is static, so each test puts the library name back; a path set by one test
// would otherwise carry into the next.
class InfoTest : public TitlesTest {
 protected:
  void TearDown() override {
    TfrmTitleInfo::SetQuarnelLibrary("Quarnel.dll");
    TitlesTest::TearDown();
  }
};

// Without setting fillserver only the close button shows, at x 147; each tag of the record fills
// its read-only field, a missing tag leaves its field empty, and no settings module is loaded.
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

// Copying trims the blanks around the name before it reaches the clipboard.
TEST_F(InfoTest, CopyTakesTheTrimmedText) {
  TfrmTitleInfo form(ctx_, nullptr);
  form.m_titleText = "<ghdwmc>  甲公司 </ghdwmc>";
  form.show();
  form.btnCopyMCClick();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "甲公司");
  form.close();
}

// fillserver 1 shows the position fill and the settings button and moves the close button to 266;
// the special-ticket button follows zp_show, which is read when the form is shown.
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
  // btnSetClick loads the module and starts Timer1; on its tick the INI is read again, btnFillZP
  // appears and the timer stops, which ProcessUntil waits for.
  form.btnSetClick();
  EXPECT_TRUE(form.Timer1->isActive());
  ASSERT_TRUE(ProcessUntil([&] { return form.btnFillZP->isVisible(); }));
  EXPECT_FALSE(form.Timer1->isActive());

  form.btnFillPPClick();
  ASSERT_EQ(fillRequests_.size(), 1u);
  form.close();
  // Closing the form releases the settings module.
  EXPECT_FALSE(form.HasSettingsModule());
}

TEST_F(InfoTest, MissingSettingsModuleIsReported) {
  ctx_.m_fillserver = 1;
  // A library path that does not exist gives the missing-module message; no timer starts and the
  // window stays open.
  TfrmTitleInfo::SetQuarnelLibrary((dir_ / "none" / "libQuarnel.so").string());
  TfrmTitleInfo form(ctx_, nullptr);
  form.show();
  form.btnSetClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"设置模块不存在，请联系软件开发商！"});
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_TRUE(form.isVisible());
  form.close();
}

// Where the bottom buttons go: with fillserver 0 only "关闭" at 147; with fillserver 1 "关闭" at
// 266 beside "极速填充" and "设置", and "填充(石基专票)" too when zp_show is 1. The shown buttons
// never overlap, lie inside the window and are themselves what a click at their middle reaches.
struct PlacementCase {
  // Names the instance, both in failure output through PrintTo and in the test's name through the
  // generator lambda.
  const char* name;
  int fillserver;
  int zpShow;
  int closeLeft;
  std::vector<std::string> shown;
};
// Lets gtest print the case's name instead of dumping the struct's bytes.
void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class PlacementTest : public InfoTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementTest, ShownButtonsSitApartInsideTheWindow) {
  const PlacementCase& c = GetParam();
  ctx_.m_fillserver = c.fillserver;
  WriteIni("zp_show=" + std::to_string(c.zpShow) + "\r\n");
  TfrmTitleInfo::SetQuarnelLibrary(TV_FAKE_QUARNEL);
  TfrmTitleInfo form(ctx_, nullptr);
  form.m_titleText = "<ghdwmc>甲</ghdwmc>";
  form.show();
  EXPECT_EQ(form.btnClose->x(), c.closeLeft);
  std::vector<TMyButton*> shown;
  // Each of the four bottom buttons must be visible exactly when its objectName is listed in the
  // case.
  for (TMyButton* b : {form.btnFillPP, form.btnFillZP, form.btnset, form.btnClose}) {
    const std::string name = b->objectName().toStdString();
    const bool expected = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
    EXPECT_EQ(b->isVisible(), expected) << name;
    if (b->isVisible()) shown.push_back(b);
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QRect r = shown[i]->geometry();
    EXPECT_TRUE(form.rect().contains(r)) << shown[i]->objectName().toStdString();
    // childAt at the centre catches a shown button covered by another widget, which a plain
    // geometry check would miss.
    QWidget* hit = form.childAt(r.center());
    EXPECT_TRUE(hit == shown[i] || shown[i]->isAncestorOf(hit)) << shown[i]->objectName().toStdString();
    for (std::size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_FALSE(r.intersects(shown[j]->geometry()))
          << shown[i]->objectName().toStdString() << " / " << shown[j]->objectName().toStdString();
  }
  form.close();
}

// The last argument names each instance after PlacementCase::name, so a failure reads as
// FillByPosition and not as a number.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(PlacementCase{"FillByRequest", 0, 1, 147, {"btnClose"}},
                      PlacementCase{"FillByPosition", 1, 0, 266, {"btnFillPP", "btnset", "btnClose"}},
                      PlacementCase{"FillByPositionWithSpecialTicket", 1, 1, 266,
                                    {"btnFillPP", "btnFillZP", "btnset", "btnClose"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
