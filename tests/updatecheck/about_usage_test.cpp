// The About dialog, usage events reaching the cloud stand-in, and the web links.
#include <gtest/gtest.h>

#include "Base64.h"
#include "CloudServer.h"
#include "FrmAbout.h"
#include "UpdateCheckTestSupport.h"
#include "Usage.h"
#include "VeskDESComp.h"

namespace {

using uctest::WaitFor;

class AboutTest : public uctest::UpdateCheckTest {};

// Each case builds a fresh dialog from the shared context. With an empty taxpayer number the label
// shows only its caption with no colon, and a number is appended after a colon.
TEST_F(AboutTest, ShowsVersionAndTaxpayerNumber) {
  struct Case {
    std::string nsrsbh;
    std::string line;
  };
  const Case cases[] = {{"", "税号"}, {"91330100MA2TEST01X", "税号:91330100MA2TEST01X"}};
  for (const auto& c : cases) {
    // The version text is shown exactly as given, suffix included, after the label's prefix.
    ctx_.m_version = "1.0.3027 beta";
    ctx_.m_nsrsbh = c.nsrsbh;
    // The third argument becomes lblInfo's text, yet that label stays hidden, as does Image1.
    TfrmAbout about(nullptr, ctx_, "税控盘661234");
    about.show();
    ASSERT_TRUE(WaitFor([&] { return about.isVisible(); }));
    EXPECT_EQ(about.Caption(), "关于");
    EXPECT_EQ(about.lblVersion->text().toStdString(), "版本号：1.0.3027 beta");
    EXPECT_EQ(about.lblNSRSBH->text().toStdString(), c.line);
    EXPECT_EQ(about.lblInfo->text().toStdString(), "税控盘661234");
    EXPECT_FALSE(about.lblInfo->isVisible());
    EXPECT_FALSE(about.Image1->isVisible());
    EXPECT_FALSE(about.lblCopyright->text().isEmpty());
    // Only the close button of the base form is shown; minimise and maximise are hidden.
    EXPECT_FALSE(about.baseForm_btnMin->isVisible());
    EXPECT_FALSE(about.baseForm_btnMax->isVisible());
    EXPECT_TRUE(about.baseForm_btnClose->isVisible());
    about.close();
  }
}

class UsageTest : public uctest::UpdateCheckTest {
 protected:
  void SetUp() override {
    UpdateCheckTest::SetUp();
    ASSERT_GT(cloud_.Start(), 0);
    cloud_.SetRequireToken(false);
    ctx_.m_requrl = cloud_.BaseUrl();
    ctx_.m_nsrsbh = "91330100MA2TEST01X";
    ctx_.m_keyno = "661234567890";
    SetCloudTimeouts({3000, 5000});
  }
  void TearDown() override {
    WaitForUsageEvents();
    cloud_.Stop();
    UpdateCheckTest::TearDown();
  }
  sim::CloudServer cloud_;
};

TEST_F(UsageTest, EventsReachTheCloudInTheBackground) {
  // SendUsageEvent returns without waiting, so the requests can only be counted after
  // WaitForUsageEvents.
  for (const char* code : {"02", "03", "04", "05", "06", "07"}) SendUsageEvent(ctx_, code);
  WaitForUsageEvents();
  const auto requests = cloud_.Requests("addUserOperateTj");
  ASSERT_EQ(requests.size(), 6u);
  // A multiset compares the types regardless of arrival order, and a duplicated or lost code still
  // shows as a difference.
  std::multiset<std::string> types;
  for (const auto& r : requests) {
    types.insert(r.Data("TYPE"));
    EXPECT_EQ(r.Data("NSRSBH"), "91330100MA2TEST01X");
    EXPECT_EQ(r.Data("KEYNO"), "661234567890");
  }
  EXPECT_EQ(types, (std::multiset<std::string>{"02", "03", "04", "05", "06", "07"}));
}

TEST_F(UsageTest, LostEventIsSilent) {
  // The scripted failure is never served, because the server is stopped first; either way a lost
  // event must raise no message box.
  cloud_.Script("addUserOperateTj", sim::CloudServer::Code(9001, "失败"));
  cloud_.Stop();
  SendUsageEvent(ctx_, "02");
  WaitForUsageEvents();
  EXPECT_TRUE(BoxTexts().empty());
}

// ---- web links ----

std::string DecodeRecordCode(const std::string& code) {
  // Reverses the record code: the hex text is deciphered with RecordPageKey, then Base64-decoded
  // into the plain comma-joined fields.
  return Base64Decode(TVeskDESComp().DecryStrHex(code, RecordPageKey()));
}

TEST_F(UsageTest, RecordPageAddressCarriesTheAccountEnciphered) {
  ctx_.m_buyurl = "http://www.halvex.example/dzfp-wx";
  ctx_.m_fpname = "张三";
  // The password holds characters that carry meaning in URLs and in Base64; only hex digits reach
  // the address.
  ctx_.m_fppwd = "p+w/=?&";
  const std::string prefix = "http://www.halvex.example/dzfp-wx/third.do?method=vexaEnt&code=";
  const std::string url = GetRecordPageUrl(ctx_, "003");
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string code = url.substr(prefix.size());
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos) << code;
  // The plain text joins taxpayer number, name, password and page code with commas.
  EXPECT_EQ(DecodeRecordCode(code), "91330100MA2TEST01X,张三,p+w/=?&,003");
  // Without the key the code tells nothing: its Base64 reading holds no part of the account.
  EXPECT_EQ(Base64Decode(code).find("p+w"), std::string::npos);

  ctx_.m_fppwd = "";
  // Empty fields keep their places, so two empty fields leave "A,B,,".
  EXPECT_EQ(DecodeRecordCode(BuildRecordPageCode(ctx_, "A", "B", "")), "A,B,,");
}

// Each opener call is recorded by the fixture's URL opener, in call order.
TEST_F(UsageTest, LinksOpenTheirPages) {
  ctx_.m_buyurl = "http://b.example/w";
  ctx_.m_faqUrl = "https://www.halvex.example/dzfp-web/helptheme-422.html";
  ctx_.m_shopUrl = "http://b.example/w/smqgm.do?method=gm&code=";
  ctx_.m_regUrl = "https://www.halvex.example/dzfp-web/u-reg.html";
  OpenRecordPage(ctx_, "003");
  OpenHelpPage(ctx_);
  OpenScannerShopLink(ctx_, "2");
  OpenRegisterPage(ctx_);
  const auto pages = Pages();
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(pages[0], GetRecordPageUrl(ctx_, "003"));
  EXPECT_EQ(pages[1], ctx_.m_faqUrl);
  // "&by=" and the given code are appended to the shop address as it stands, even though it
  // already ends in "code=".
  EXPECT_EQ(pages[2], "http://b.example/w/smqgm.do?method=gm&code=&by=2");
  EXPECT_EQ(pages[3], ctx_.m_regUrl);
}

// No fixture is needed; the code must equal the request key and be 32 uppercase hex digits.
TEST(DailyAccessCode, IsTheDailyRequestKey) {
  const std::string code = GetDailyAccessCode();
  EXPECT_EQ(code, GetDailyRequestKey());
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
