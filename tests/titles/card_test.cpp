// The identity-card title search and its chooser.
#include "Base64.h"
#include "CardSearch.h"
#include "TitlesTestUtil.h"

using namespace titletest;

namespace {

// The identity number most searches here use; one test passes it with blanks around it to show
// that the form trims it before the cloud request.
const std::string kCard = "33010219900101123X";

// Fixture over TitlesTest; tests drive the title input form and read back server_ counts and
// requests, BoxTexts and fillRequests_.
class CardTest : public TitlesTest {
 protected:
  // Types into the card box and presses OK as the merchant would, so btnOKClick's own check, cloud
  // call and fill all run.
  void Search(TfrmInputTitle& form, const std::string& number) {
    form.edtSFZ->setText(QString::fromStdString(number));
    form.btnOKClick();
  }
};

// A number of blanks counts as empty: the refusal is the only box and the cloud counter stays at
// zero, so the check comes before any request.
TEST_F(CardTest, BlankNumberIsRefusedWithoutACloudCall) {
  TfrmInputTitle form(ctx_, nullptr);
  Search(form, "   ");
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"身份证号码不能为空！"});
  EXPECT_EQ(server_.Count("getHeaderByTaxNoAndCardId"), 0);
}

// One scripted refusal, then a stored title: the form asks again, the second request carries the
// trimmed number, and a single title is filled at once.
TEST_F(CardTest, OneTitleIsFilledAtOnceAfterARetriedAnswer) {
  server_.AddCardTitle(kCard, R"({"fkfMc":"甲公司","fkfSbh":"91A","fkfdz":"路1号","telephone":"0571"})");
  server_.Script("getHeaderByTaxNoAndCardId", sim::CloudServer::Code(9003, "稍后"));
  TfrmInputTitle form(ctx_, nullptr);
  bool chooserShown = false;
  // The hook replaces the modal chooser; the flag shows it is never reached when only one title
  // comes back.
  form.runChooser = [&](TfrmWXTitleList&) { chooserShown = true; return 0; };
  Search(form, " " + kCard + " ");
  EXPECT_EQ(server_.Count("getHeaderByTaxNoAndCardId"), 2);
  EXPECT_EQ(server_.Requests("getHeaderByTaxNoAndCardId")[1].Data("CARDID"), kCard);
  EXPECT_FALSE(chooserShown);
  ASSERT_EQ(fillRequests_.size(), 1u);
  EXPECT_NE(fillRequests_[0].find("甲公司"), std::string::npos);
  EXPECT_EQ(form.lblTips->text(), "抬头填充成功");
}

TEST_F(CardTest, TwoRefusalsAreAFailure) {
  // The count 2 refuses both attempts, so two calls is where the form gives up; the box and the
  // tip label then carry the same failure text.
  server_.Script("getHeaderByTaxNoAndCardId", sim::CloudServer::Code(9003, "稍后"), 2);
  TfrmInputTitle form(ctx_, nullptr);
  Search(form, kCard);
  EXPECT_EQ(server_.Count("getHeaderByTaxNoAndCardId"), 2);
  ASSERT_EQ(BoxTexts().size(), 1u);
  // rfind at position 0 is a starts-with check; the box may carry more text after the failure
  // prefix.
  EXPECT_EQ(BoxTexts()[0].rfind("抬头信息查找失败！", 0), 0u);
  EXPECT_EQ(form.lblTips->text().toStdString(), BoxTexts()[0]);
  EXPECT_TRUE(fillRequests_.empty());
}

// Two titles open the chooser; the hook records columns 1 to 4 of each row, picks row 1 and
// confirms, returning chosen only when the dialog was accepted.
TEST_F(CardTest, ChooserShowsNullRulesAndFillsTheChosenTitle) {
  server_.AddCardTitle(kCard, R"({"fkfMc":"NULL","bankname":"Null","bankcount":"622","fkfdz":"路","telephone":"1"})");
  server_.AddCardTitle(kCard, R"({"fkfMc":"乙公司","fkfSbh":"91B"})");
  TfrmInputTitle form(ctx_, nullptr);
  std::vector<std::vector<QString>> shown;
  form.runChooser = [&](TfrmWXTitleList& chooser) {
    chooser.show();
    for (int i = 0; i < chooser.lvTitleList->topLevelItemCount(); ++i) {
      auto* it = chooser.lvTitleList->topLevelItem(i);
      shown.push_back({it->text(1), it->text(2), it->text(3), it->text(4)});
    }
    chooser.lvTitleList->setCurrentItem(chooser.lvTitleList->topLevelItem(1));
    chooser.btnConfirmClick();
    return chooser.result() == QDialog::Accepted ? chooser.chosen : 0;
  };
  Search(form, kCard);
  ASSERT_EQ(shown.size(), 2u);
  // For the first title the name "NULL" is shown as sent, the bank name "Null" shows empty, and
  // column 4 joins the address and the phone, "路" and "1" giving "路1".
  EXPECT_EQ(shown[0], (std::vector<QString>{"NULL", "", "622", "路1"}));
  ASSERT_EQ(fillRequests_.size(), 1u);
  EXPECT_NE(fillRequests_[0].find("乙公司"), std::string::npos);
  EXPECT_EQ(form.lblTips->text(), "抬头填充成功");

  // Closing without a choice fills nothing.
  fillRequests_.clear();
  // Returning 0 stands for a chooser closed without a choice: the tip reports a wrong choice and
  // no fill is sent.
  form.runChooser = [](TfrmWXTitleList&) { return 0; };
  Search(form, kCard);
  EXPECT_TRUE(fillRequests_.empty());
  EXPECT_EQ(form.lblTips->text(), "选择抬头错误！");
}

TEST_F(CardTest, FailingFillShowsTheBuildersText) {
  server_.AddCardTitle(kCard, R"({"fkfMc":"甲"})");
  // A returncode of -1 makes the fill fail; the tip label puts the answer's returnmsg after its
  // own failure prefix.
  fillAnswer_ = "<returncode>-1</returncode><returnmsg>未打开开票界面</returnmsg>";
  TfrmInputTitle form(ctx_, nullptr);
  Search(form, kCard);
  EXPECT_EQ(form.lblTips->text(), "抬头填充失败!未打开开票界面");
}

}  // namespace
