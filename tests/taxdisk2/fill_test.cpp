// Title-fill requests for the invoicing component: the scanner text, the title JSON, the title
// text, the position fill and the WeChat title from the cloud stand-in.
#include <string>
#include <vector>

#include "Base64.h"
#include "BrLocalData.h"
#include "BrMakeDZFPSKP.h"
#include "CloudServer.h"
#include "FillRequest.h"
#include "Tdk2Support.h"
#include "XmlProtocol.h"

namespace tdk2 {
namespace {

const std::string kArrow = "→";

std::string Scanner(const std::string& n, const std::string& t, const std::string& a, const std::string& b) {
  return "11" + n + kArrow + "2" + t + kArrow + "3" + a + kArrow + "4" + b + kArrow;
}

class FillRequestTest : public Tdk2Test {
 public:
  void SetUp() override {
    Tdk2Test::SetUp();
    fill::SetFillComponent([this](const std::string& request, const std::string& code) {
      requests_.push_back(request);
      codes_.push_back(code);
      return answer_;
    });
    IssueLog::SetTraceSink([this](int code, const std::string& text, bool) {
      traces_.push_back(std::to_string(code) + ":" + text);
    });
  }
  void TearDown() override {
    fill::SetFillComponent(nullptr);
    Tdk2Test::TearDown();
  }

  static std::string Tag(const std::string& text, const std::string& name) { return skpsim::TagValue(text, name); }

  std::string answer_ = "<returncode>0</returncode><returnmsg>成功</returnmsg>";
  std::vector<std::string> requests_;
  std::vector<std::string> codes_;
  std::vector<std::string> traces_;
};

TEST(SplitScannedTitle, PartsOfAScannerText) {
  struct Case {
    std::string text;
    int result;
    __FPTITLE expected;  // name, taxpayer number, bank and account, address and telephone
  };
  const std::vector<Case> cases = {
      {Scanner("某某公司", " 91330100MA2K ", " 杭州市 0571-1 ", " 工行 123 "), 0,
       {"某某公司", "91330100MA2K", "工行 123", "杭州市 0571-1"}},
      // The name is not trimmed; a bank part over two lines becomes one line.
      {Scanner(" 名称 ", "T", "A", "工行\r\n6222"), 0, {" 名称 ", "T", "工行6222", "A"}},
      // Missing markers leave their parts empty.
      {"11名称" + kArrow + "2T" + kArrow, 0, {"名称", "", "T", ""}},
      {"11名称" + kArrow + "2T" + kArrow + "3A", 0, {"名称", "T", "", ""}},
      // Without "11" or without an arrow the text is no scanner text.
      {"名称" + kArrow + "2T" + kArrow, -1, {"old", "old", "old", "old"}},
      {"11名称 2T 3A", -1, {"old", "old", "old", "old"}},
  };
  for (const Case& c : cases) {
    __FPTITLE title{"old", "old", "old", "old"};
    EXPECT_EQ(BrMakeDZFPSKP::SplitScannedTitle(c.text, title), c.result) << c.text;
    EXPECT_EQ(title.name, c.expected.name) << c.text;
    EXPECT_EQ(title.nsrsbh, c.expected.nsrsbh) << c.text;
    EXPECT_EQ(title.bankAccount, c.expected.bankAccount) << c.text;
    EXPECT_EQ(title.addressPhone, c.expected.addressPhone) << c.text;
  }
}

TEST_F(FillRequestTest, ScannerTextBecomesOneFillRequestWithTheDailyCode) {
  BrMakeDZFPSKP maker(ctx_);
  ASSERT_EQ(maker.FillScannedTitle(Scanner("某某公司", "91330100MA2K", " 杭州市 ", " 工行 123 ")), 0);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0],
            "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"1002\" comment=\"发票开具填充\" ><body>"
            "<ghdwsbh>91330100MA2K</ghdwsbh><ghdwmc>某某公司</ghdwmc><ghdwdzdh>杭州市</ghdwdzdh>"
            "<ghdwyhzh>工行 123</ghdwyhzh></body></business>");
  EXPECT_EQ(codes_[0], GetDailyRequestKey());
  EXPECT_EQ(codes_[0].size(), 32u);
  ASSERT_GE(traces_.size(), 2u);
  EXPECT_EQ(traces_[0], "0:(通过身份证或扫描枪)请求组件:" + requests_[0]);
  EXPECT_EQ(traces_[1], "0:组件返回:" + answer_);
  EXPECT_NE(DayLog().find("请求组件:"), std::string::npos);
}

TEST_F(FillRequestTest, TitleJsonInBase64ReadsNullWordsAndJoinsParts) {
  const std::string json =
      R"({"fkfMc":"NULL","fkfSbh":"null","fkfdz":"杭州市西湖区","telephone":"0571-888",)"
      R"("bankname":"工商银行","bankcount":6222001,"extra":{"a":1}})";
  std::string base64 = Base64Encode(json);
  base64.insert(10, "\n");  // line feeds of the cloud's form are removed first
  BrMakeDZFPSKP maker(ctx_);
  ASSERT_EQ(maker.FillScannedTitle(base64), 0);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(Tag(requests_[0], "ghdwmc"), "NULL");
  EXPECT_EQ(Tag(requests_[0], "ghdwsbh"), "");
  EXPECT_EQ(Tag(requests_[0], "ghdwdzdh"), "杭州市西湖区0571-888");
  EXPECT_EQ(Tag(requests_[0], "ghdwyhzh"), "工商银行6222001");
  EXPECT_EQ(requests_[0].find("htname"), std::string::npos);

  // A null or missing taxpayer number, and "NuLl" for the address, read as empty.
  requests_.clear();
  ASSERT_EQ(maker.FillScannedTitle(Base64Encode(R"({"fkfMc":"甲","fkfSbh":null,"fkfdz":"NuLl"})")), 0);
  EXPECT_EQ(Tag(requests_[0], "ghdwsbh"), "");
  EXPECT_EQ(Tag(requests_[0], "ghdwdzdh"), "");
}

TEST_F(FillRequestTest, TitlesWithoutNameAreNeverSent) {
  BrMakeDZFPSKP maker(ctx_);
  for (const std::string& text : {Base64Encode(R"({"fkfSbh":"T"})"), Base64Encode("not json"),
                                  Scanner("", "T", "A", "B"), std::string("plain words")}) {
    EXPECT_EQ(maker.FillScannedTitle(text), -1) << text;
  }
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(maker.GetErrorMsg(), "");
  ASSERT_FALSE(traces_.empty());
  EXPECT_EQ(traces_.back(), "-1:付款方名称不能为空");
}

TEST_F(FillRequestTest, RefusalsGiveTheComponentsMessage) {
  answer_ = "<returncode>1</returncode><returnmsg>开票界面未打开</returnmsg>";
  BrMakeDZFPSKP maker(ctx_);
  EXPECT_EQ(maker.FillScannedTitle(Scanner("N", "T", "A", "B")), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "开票界面未打开");
  EXPECT_EQ(maker.FillTitle("<ghdwmc>N</ghdwmc>"), -1);
  EXPECT_EQ(maker.FillTitlePosition("<ghdwmc>N</ghdwmc>", 1, 1, 30), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "开票界面未打开");
  // "00000000" is no success for the component.
  answer_ = "<returncode>00000000</returncode><returnmsg>x</returnmsg>";
  EXPECT_EQ(maker.FillTitle("<ghdwmc>N</ghdwmc>"), -1);

  // An unreachable component answers nothing, which is a refusal.
  fill::SetFillComponent(nullptr);
  BrMakeDZFPSKP other(ctx_);
  EXPECT_EQ(other.FillTitle("<ghdwmc>N</ghdwmc>"), -1);
  EXPECT_EQ(other.GetErrorMsg(), "");
  fill::SetFillComponent([](const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("pipe closed");
  });
  EXPECT_EQ(other.FillTitle("<ghdwmc>N</ghdwmc>"), -1);
}

TEST_F(FillRequestTest, TitleTextAndPositionRequests) {
  const std::string title =
      "<ghdwmc>某某公司</ghdwmc><ghdwsbh>9133</ghdwsbh><ghdwdzdh>杭州 0571</ghdwdzdh><ghdwyhzh>工行 1</ghdwyhzh>";
  BrMakeDZFPSKP maker(ctx_);
  ASSERT_EQ(maker.FillTitle(title), 0);
  // Empty INI values htname and vkhead are sent as empty elements.
  EXPECT_EQ(requests_.back(),
            "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"1002\" comment=\"发票开具填充\" ><body>"
            "<ghdwsbh>9133</ghdwsbh><ghdwmc>某某公司</ghdwmc><ghdwdzdh>杭州 0571</ghdwdzdh>"
            "<ghdwyhzh>工行 1</ghdwyhzh><htname></htname><vkhead></vkhead></body></business>");
  ctx_.m_htname = "合同";
  ctx_.m_vkhead = "抬头";
  ASSERT_EQ(maker.FillTitle(title), 0);
  EXPECT_EQ(Tag(requests_.back(), "htname"), "合同");
  EXPECT_EQ(Tag(requests_.back(), "vkhead"), "抬头");

  ASSERT_EQ(maker.FillTitlePosition(title, 1, 1, 30), 0);
  EXPECT_EQ(requests_.back(),
            "<?xml version=\"1.0\" encoding=\"gbk\" ?><business id=\"1010\" comment=\"\" ><body>"
            "<ghdwsbh>9133</ghdwsbh><ghdwmc>某某公司</ghdwmc><ghdwdzdh>杭州 0571</ghdwdzdh>"
            "<ghdwyhzh>工行 1</ghdwyhzh><speed>2</speed><title_x>1</title_x><title_y>1</title_y>"
            "<offset_y>30</offset_y></body></business>");
  EXPECT_EQ(traces_.back(), "0:组件返回:" + answer_);

  // Text without a GBK form never reaches the component.
  const std::size_t before = requests_.size();
  EXPECT_EQ(maker.FillTitle("<ghdwmc>\xF0\x9F\x98\x80</ghdwmc>"), -1);
  EXPECT_EQ(requests_.size(), before);
}

class WxTitleFillTest : public FillRequestTest {
 public:
  void SetUp() override {
    FillRequestTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_version = "1.0.3027";
    ctx_.m_token = "T1";
    SetCloudTimeouts({3000, 5000});
  }
  void TearDown() override {
    server_.Stop();
    FillRequestTest::TearDown();
  }
  int Fill() {
    BrMakeDZFPSKP maker(ctx_);
    return maker.FillWXTitle(false, key_, lastKey_);
  }

  sim::CloudServer server_;
  std::string key_, lastKey_;
};

TEST_F(WxTitleFillTest, ATitleIsFilledOnceAndARefusedOneAgain) {
  const std::string json = R"({"fkfMc":"微信客户","fkfSbh":"9133","fkfdz":"杭州","telephone":"1"})";
  server_.QueueWXTitle("K1", json);
  EXPECT_EQ(Fill(), 0);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(Tag(requests_[0], "ghdwmc"), "微信客户");
  EXPECT_EQ(Tag(requests_[0], "ghdwdzdh"), "杭州1");
  EXPECT_EQ(key_, "K1");
  EXPECT_EQ(lastKey_, "");

  // The same KEY again: no request is built.
  server_.QueueWXTitle("K1", json);
  EXPECT_EQ(Fill(), -1);
  EXPECT_EQ(requests_.size(), 1u);

  // A refused title keeps its turn: the next call with the same KEY fills it again.
  answer_ = "<returncode>2</returncode><returnmsg>busy</returnmsg>";
  server_.QueueWXTitle("K2", json);
  EXPECT_EQ(Fill(), 0);  // handed over, whatever the answer
  EXPECT_EQ(key_, "K1");
  EXPECT_EQ(lastKey_, "K1");
  answer_ = "<returncode>0</returncode>";
  server_.QueueWXTitle("K2", json);
  EXPECT_EQ(Fill(), 0);
  EXPECT_EQ(requests_.size(), 3u);
  EXPECT_EQ(key_, "K2");
}

TEST_F(WxTitleFillTest, ScannerFormNamelessTitlesAndCloudFailures) {
  server_.QueueWXTitle("S1", Scanner("扫描客户", "T", "A", "B"), false);
  EXPECT_EQ(Fill(), 0);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(Tag(requests_[0], "ghdwmc"), "扫描客户");
  EXPECT_EQ(Tag(requests_[0], "ghdwyhzh"), "B");

  // Nothing waiting: no KEY, nothing changes.
  EXPECT_EQ(Fill(), -1);
  EXPECT_EQ(key_, "S1");

  // A title without a name is not sent, and not taken again.
  server_.QueueWXTitle("S2", R"({"fkfSbh":"T"})");
  EXPECT_EQ(Fill(), -1);
  EXPECT_EQ(key_, "S2");
  EXPECT_EQ(traces_.back(), "-1:付款方名称不能为空");

  // The cloud refuses: the keys stay as they were.
  sim::CloudServer::Reply refuse;
  refuse.result = "1";
  refuse.msg = "error";
  server_.Script("getWXTitle", refuse);
  server_.QueueWXTitle("S3", R"({"fkfMc":"X"})");
  EXPECT_EQ(Fill(), -1);
  EXPECT_EQ(key_, "S2");
  EXPECT_EQ(requests_.size(), 1u);
}

}  // namespace
}  // namespace tdk2
