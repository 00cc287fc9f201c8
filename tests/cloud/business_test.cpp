// The business methods against the cloud stand-in: what each sends, what it reads back, the
// automatic re-login, and the two methods that delete a file after success.
#include <gtest/gtest.h>

#include <functional>

#include "Base64.h"
#include "BrInvoice.h"
#include "CloudTestUtil.h"
#include "Gbk.h"

using cloudtest::CloudTest;
using cloudtest::kKeyNo;
using cloudtest::kPassword;
using cloudtest::kTaxNo;
using cloudtest::kUser;
using sim::CloudServer;

namespace {

// PushInvoiceData sends this document's returncode and returnmsg as CODE and MSG and the whole
// document in Base64 as INVOICE. GenPdfUrl builds FPQQLSH from fpdm followed by fphm (033001900111
// + 12345678 = 03300190011112345678), not from the fpqqlsh element.
const std::string kResultDoc =
    "<?xml version=\"1.0\" encoding=\"GBK\"?><business id=\"FPKJ\" comment=\"发票开具\"><body>"
    "<returncode>0</returncode><returnmsg>开具成功</returnmsg><fpqqlsh>LSH2026001</fpqqlsh>"
    "<fpdm>033001900111</fpdm><fphm>12345678</fphm><jym>11223344556677889900</jym></body></business>";

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields FieldsOf(const CloudServer::Request& r) {
  Fields out;
  for (const auto& f : r.data) out.emplace_back(f.name, f.value);
  return out;
}

}  // namespace

TEST_F(CloudTest, EachMethodSendsItsFieldsInOrder) {
  LogIn();
  const std::string deviceCode = MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime());
  struct Case {
    const char* action;
    std::function<void(BrInvoice&)> call;
    Fields data;
  };
  std::string s1, s2;
  int kind = 0;
  // vexaLogin sends the device code as its password, and getWaitTitle and addUserOperateTj take
  // the key number from the context with an empty SERIAL_NO. The search text with blanks and an
  // ampersand has to arrive intact.
  const std::vector<Case> cases = {
      {"UserLogin", [](BrInvoice& b) { b.UserLogin(kTaxNo, kUser, kPassword); },
       {{"TAX_REGISTER_NO", kTaxNo}, {"USER_LOGIN_NAME", kUser}, {"USER_PWD", kPassword}}},
      {"vexaLogin", [&](BrInvoice& b) { b.VexaLogin(kTaxNo, kKeyNo, deviceCode); },
       {{"TAX_REGISTER_NO", kTaxNo}, {"USER_LOGIN_NAME", kKeyNo}, {"USER_PWD", deviceCode}}},
      {"getWXTitle", [&](BrInvoice& b) { b.GetWXTitle(true, s1, s2, kind); }, {}},
      {"getWaitTitle", [&](BrInvoice& b) { b.GetWaitTitle(true, s1, s2); },
       {{"ATTACH", kKeyNo}, {"TYPE", "2"}, {"SERIAL_NO", ""}}},
      {"getHeaderByTaxNoAndCardId", [&](BrInvoice& b) { b.GetHeaderByTaxNoAndCardId(kTaxNo, "33010219900101123X", s1); },
       {{"TAX_REGISTER_NO", kTaxNo}, {"CARDID", "33010219900101123X"}}},
      {"searchTitles", [&](BrInvoice& b) { b.SearchTitles("杭州 & 公司", s1); }, {{"SEARCHVAL", "杭州 & 公司"}}},
      {"getDesEncrypt", [](BrInvoice& b) { b.GetDesEncrypt("TP77,1", "Rk3mQp8w"); },
       {{"ENCRYPT", "TP77,1"}, {"KEY", "Rk3mQp8w"}}},
      {"getInvoiceData", [&](BrInvoice& b) { b.GetInvoiceData(s1, true); }, {}},
      {"pushInvoiceData", [](BrInvoice& b) { b.PushInvoiceData("", kResultDoc, true); },
       {{"CODE", "0"}, {"MSG", "开具成功"}, {"INVOICE", Base64Encode(kResultDoc)}}},
      {"genpdfurl", [&](BrInvoice& b) { b.GenPdfUrl(kResultDoc, s1, s2); },
       {{"FPQQLSH", "03300190011112345678"},
        {"NSRSBH", kTaxNo},
        {"JYM", "11223344556677889900"},
        {"FPDM", "033001900111"},
        {"FPHM", "12345678"}}},
      {"getWXQRCode", [&](BrInvoice& b) { b.GetWXQRCode(kKeyNo, "西湖小店", s1); },
       {{"ATTACH", kKeyNo}, {"BIZ_NAME", "西湖小店"}}},
      {"addUserOperateTj", [](BrInvoice& b) { b.AddUserOperateTj("04"); },
       {{"NSRSBH", kTaxNo}, {"KEYNO", kKeyNo}, {"TYPE", "04"}, {"SERIAL_NO", ""}}},
      {"UploadInvoice", [](BrInvoice& b) { b.UploadInvoice("PFJFUVVFU1Q+"); }, {{"INVOICE", "PFJFUVVFU1Q+"}}},
      {"uploadpdf", [](BrInvoice& b) { b.UploadPdf(kTaxNo, kKeyNo, "033001900111", "12345678", "JVBERi0="); },
       {{"NSRSBH", kTaxNo}, {"JQBH", kKeyNo}, {"FP_DM", "033001900111"}, {"FP_HM", "12345678"}, {"PDF_CONTENT", "JVBERi0="}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    server_.ClearRequests();
    BrInvoice invoice(ctx_);
    c.call(invoice);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].action, c.action);
    EXPECT_EQ(requests[0].decodeError, "");
    EXPECT_EQ(requests[0].result, "0") << invoice.GetErrorMsg();
    EXPECT_EQ(FieldsOf(requests[0]), c.data);
  }
}

TEST_F(CloudTest, LoginsFillTheContextAndOnlyTheAccountLoginTheLabels) {
  std::vector<std::string> shown;
  ctx_.ui.setUserText = [&](const std::string& t) { shown.push_back("user:" + t); };
  ctx_.ui.setTaxpayerName = [&](const std::string& t) { shown.push_back("name:" + t); };
  BrInvoice invoice(ctx_);
  ASSERT_EQ(invoice.UserLogin(kTaxNo, kUser, kPassword), 0) << invoice.GetErrorMsg();
  EXPECT_EQ(ctx_.m_token.get(), server_.LastToken());
  EXPECT_EQ(ctx_.m_nsrmc.get(), "杭州测试科技有限公司");
  EXPECT_EQ(ctx_.m_taxpayer_id.get(), "TP77");
  EXPECT_EQ(ctx_.m_user_id.get(), "U88");
  EXPECT_EQ(ctx_.m_is_batch_kp.get(), "1");
  EXPECT_EQ(shown, (std::vector<std::string>{"user:alice", "name:杭州测试科技有限公司"}));

  shown.clear();
  ASSERT_EQ(invoice.VexaLogin(kTaxNo, kKeyNo, MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime())), 0);
  EXPECT_EQ(ctx_.m_token.get(), server_.LastToken());
  EXPECT_TRUE(shown.empty());

  EXPECT_EQ(invoice.UserLogin(kTaxNo, kUser, "wrong"), 1002);
  EXPECT_EQ(invoice.GetErrorMsg(), "用户名或密码错误");
}

TEST_F(CloudTest, ReplyFieldsAreDecoded) {
  LogIn();
  // A title JSON long enough for the stand-in to break its Base64 with line feeds.
  const std::string json = R"({"fkfMc":"杭州西湖区某某科技有限公司","fkfSbh":"91330106MA2TEST99Y","fkfdz":"杭州市西湖区文三路100号 0571-88888888"})";
  // Queued titles come back first in, first out; the flag given when queueing decides whether kind
  // comes back as 1 (JSON) or 2 (plain text).
  server_.QueueWXTitle("K-1", json, true);
  server_.QueueWXTitle("K-2", "杭州某某公司，地址电话", false);
  BrInvoice invoice(ctx_);
  std::string key, text;
  int kind = 0;
  ASSERT_EQ(invoice.GetWXTitle(false, key, text, kind), 0);
  EXPECT_EQ(key, "K-1");
  EXPECT_EQ(text, json);
  EXPECT_EQ(kind, 1);
  ASSERT_EQ(invoice.GetWXTitle(false, key, text, kind), 0);
  EXPECT_EQ(key, "K-2");
  EXPECT_EQ(text, "杭州某某公司，地址电话");
  EXPECT_EQ(kind, 2);

  server_.QueueWaitTitle("S-9", R"({"datas":[{"fkfMc":"某某"}]})");
  ASSERT_EQ(invoice.GetWaitTitle(false, key, text), 0);
  EXPECT_EQ(key, "S-9");
  EXPECT_EQ(text, R"({"datas":[{"fkfMc":"某某"}]})");

  const std::string request = "<REQUEST_COMMON_FPKJ><FPQQLSH>Q1</FPQQLSH><XSF_MC>销方</XSF_MC></REQUEST_COMMON_FPKJ>";
  server_.QueueInvoice(request);
  std::string pending;
  // The pending request comes back still Base64-encoded. With the queue empty, the call still
  // returns 0 but gives an empty string.
  ASSERT_EQ(invoice.GetInvoiceData(pending, false), 0);
  EXPECT_EQ(Base64Decode(pending), request);
  ASSERT_EQ(invoice.GetInvoiceData(pending, false), 0);
  EXPECT_EQ(pending, "");

  std::string pdf = "unchanged", sp = "unchanged";
  ASSERT_EQ(invoice.GenPdfUrl(kResultDoc, pdf, sp), 0);
  EXPECT_EQ(pdf, server_.BaseUrl() + "/pdf/03300190011112345678.pdf");
  EXPECT_EQ(sp, server_.BaseUrl() + "/sp/03300190011112345678");
  server_.Script("genpdfurl", CloudServer::Ok({{"PDFURL", CloudServer::Base64("http://p/1.pdf")}, {"SPURL", ""}}));
  // A scripted reply with an empty SPURL leaves sp at the value the previous call put there
  // instead of clearing it.
  ASSERT_EQ(invoice.GenPdfUrl(kResultDoc, pdf, sp), 0);
  EXPECT_EQ(pdf, "http://p/1.pdf");
  EXPECT_EQ(sp, server_.BaseUrl() + "/sp/03300190011112345678");

  std::string qr;
  ASSERT_EQ(invoice.GetWXQRCode(kKeyNo, "", qr), 0);
  EXPECT_EQ(qr, server_.BaseUrl() + "/qr/" + kKeyNo);

  server_.AddTitle({"杭州某某公司", "91330100X", "文三路 1 号", "工行 123", "138", "a@b.c"});
  std::string xml;
  ASSERT_EQ(invoice.SearchTitles("杭州", xml), 0);
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"GBK\" ?><RESPONSE><RESULT>0</RESULT>", 0), 0u);
  EXPECT_NE(xml.find("<DATAS><TITLE><GMF_MC>杭州某某公司</GMF_MC>"), std::string::npos);

  // The second upload of the same PDF also returns 0; only the error text reports that it was
  // already there.
  EXPECT_EQ(invoice.UploadPdf(kTaxNo, kKeyNo, "0330", "1", "JVBE"), 0);
  EXPECT_EQ(invoice.UploadPdf(kTaxNo, kKeyNo, "0330", "1", "JVBE"), 0);  // already there counts as done
  EXPECT_EQ(invoice.GetErrorMsg(), "发票pdf已存在");
}

// ---- re-login -------------------------------------------------------------------------------

TEST_F(CloudTest, ExpiredTokenLogsInAgainWithTheStoredAccount) {
  // Both transports are tried, each with both expiry codes, and LogIn runs again for every pass.
  // The failed call returns the expiry code and leaves its output arguments untouched.
  for (const bool library : {false, true}) {
    if (library) UseWistrel();
    for (const int code : {9000, 9015}) {
      SCOPED_TRACE(std::string(library ? "network library " : "HTTP client ") + std::to_string(code));
      LogIn();
      const std::string oldToken = ctx_.m_token.get();
      server_.Script("getWaitTitle", CloudServer::Code(code, "令牌失效"));
      BrInvoice invoice(ctx_);
      std::string key = "key before", text = "text before";
      EXPECT_EQ(invoice.GetWaitTitle(false, key, text), code);
      EXPECT_EQ(key, "key before");
      EXPECT_EQ(text, "text before");
      // Over the HTTP client every send starts with an empty error text, so a re-login that
      // worked leaves none; the network library keeps the failed call's message.
      EXPECT_EQ(invoice.GetErrorMsg(), library ? "令牌失效" : "");
      const auto requests = server_.Requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].action, "UserLogin");
      EXPECT_EQ(requests[1].Data("TAX_REGISTER_NO"), kTaxNo);
      EXPECT_EQ(requests[1].Data("USER_LOGIN_NAME"), kUser);
      EXPECT_EQ(requests[1].Data("USER_PWD"), kPassword);
      EXPECT_NE(ctx_.m_token.get(), oldToken);
      EXPECT_EQ(invoice.GetWaitTitle(false, key, text), 0);  // the caller's next try works
    }
  }
}

// Actions without the expiry check pass the code straight through: GetDesEncrypt returns an empty
// string, GenPdfUrl returns 9003, and no UserLogin is sent.
TEST_F(CloudTest, MethodsWithoutTheCheckDoNotLogInAgain) {
  LogIn();
  server_.Script("getDesEncrypt", CloudServer::Code(9015, "令牌失效"));
  BrInvoice invoice(ctx_);
  EXPECT_EQ(invoice.GetDesEncrypt("x", "y"), "");
  EXPECT_EQ(invoice.GetErrorMsg(), "令牌失效");
  EXPECT_EQ(server_.Count("UserLogin"), 0);

  server_.Script("genpdfurl", CloudServer::Code(9003, "稍后再试"));
  std::string pdf, sp;
  EXPECT_EQ(invoice.GenPdfUrl(kResultDoc, pdf, sp), 9003);
  EXPECT_EQ(server_.Count("UserLogin"), 0);
}

// A device login through LoginToCloud leaves m_isLogin false. When the token expires, the renewal
// goes through vexaLogin with a freshly made device code and never through UserLogin.
TEST_F(CloudTest, DeviceLoginRenewsItselfThroughTheDeviceAction) {
  ASSERT_TRUE(LoginToCloud(ctx_, MakeLoginInfo(kKeyNo, ctx_.m_deviceCode, kTaxNo), false)) << LastLoginError();
  EXPECT_FALSE(ctx_.m_isLogin);
  server_.ExpireTokens();
  server_.ClearRequests();

  BrInvoice invoice(ctx_);
  EXPECT_EQ(invoice.AddUserOperateTj("02"), 9000);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].action, "vexaLogin");
  EXPECT_EQ(requests[1].Data("USER_LOGIN_NAME"), kKeyNo);
  EXPECT_EQ(requests[1].Data("USER_PWD"), MakeDeviceCode(kTaxNo, kKeyNo, NowDateTime()));
  EXPECT_EQ(requests[1].result, "0");
  EXPECT_EQ(server_.Count("UserLogin"), 0);
  EXPECT_EQ(invoice.AddUserOperateTj("02"), 0);
}

// ---- files ----------------------------------------------------------------------------------

TEST_F(CloudTest, PushInvoiceDataReadsAndDeletesItsFile) {
  LogIn();
  BrInvoice invoice(ctx_);
  const std::string missing = (dir_ / "none.txt").string();
  // A missing file is reported as -1 with its path in the message, and nothing is sent.
  EXPECT_EQ(invoice.PushInvoiceData(missing, "", false), -1);
  EXPECT_EQ(invoice.GetErrorMsg(), "文件名： " + missing + " ,不存在或者为空");
  EXPECT_EQ(server_.Requests().size(), 0u);

  // From a GBK file: sent as UTF-8 lines ended by CR LF, deleted after success.
  const auto file = dir_ / "result.txt";
  cloudtest::WriteFile(file, plat::Utf8ToGbk("<business><body><returncode>0</returncode><returnmsg>好</returnmsg>\n"
                                             "<fpqqlsh>L1</fpqqlsh></body></business>"));
  // The GBK file with an LF line end is sent as UTF-8, with CR LF after every line including the
  // last. MSG is taken from returnmsg, and the file is deleted only because this push succeeded.
  ASSERT_EQ(invoice.PushInvoiceData(file.string(), "", true), 0) << invoice.GetErrorMsg();
  EXPECT_FALSE(std::filesystem::exists(file));
  const auto pushed = server_.Requests("pushInvoiceData");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].Data("MSG"), "好");
  EXPECT_EQ(CloudServer::DecodeField(pushed[0].Data("INVOICE")),
            "<business><body><returncode>0</returncode><returnmsg>好</returnmsg>\r\n"
            "<fpqqlsh>L1</fpqqlsh></body></business>\r\n");

  // A failure keeps the file; a text with no path deletes nothing.
  cloudtest::WriteFile(file, plat::Utf8ToGbk(kResultDoc));
  server_.Script("pushInvoiceData", CloudServer::Code(1001, "格式错误"));
  EXPECT_EQ(invoice.PushInvoiceData(file.string(), "", false), 1001);
  EXPECT_TRUE(std::filesystem::exists(file));
  // With an empty path, the text argument is sent instead, and the file left from the failed push
  // stays.
  EXPECT_EQ(invoice.PushInvoiceData("", kResultDoc, false), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(CloudTest, UploadToThePlainAddressKeepsTheFileUnlessAccepted) {
  struct Case {
    const char* name;
    std::optional<CloudServer::Reply> reply;
    int code;
    std::string error;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"accepted", std::nullopt, 0, "", true},
      {"refused", CloudServer::Raw("<RETURNCODE>2</RETURNCODE><RETURNMSG>重复上传</RETURNMSG>"), 2, "重复上传", false},
      {"no RETURNCODE", CloudServer::Raw("<RETURNMSG>?</RETURNMSG>"), -1, "?", false},
      {"RETURNCODE not a number", CloudServer::Raw("<RETURNCODE>abc</RETURNCODE>"), -1, "", false},
      {"http 500", CloudServer::Raw("", 500), -1, "http 500 错误", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "upload.txt";
    // The file is rewritten for every case because the accepted case deletes it.
    cloudtest::WriteFile(file, plat::Utf8ToGbk("<REQUEST_COMMON_FPSC CLASS=\"X\"><NAME>杭州</NAME></REQUEST_COMMON_FPSC>"));
    server_.ClearScripts();
    if (c.reply) server_.ScriptUpload(*c.reply);
    BrInvoice invoice(ctx_);
    EXPECT_EQ(invoice.DZFPUpload(file.string(), ""), c.code);
    EXPECT_EQ(invoice.GetErrorMsg(), c.error);
    EXPECT_EQ(std::filesystem::exists(file), !c.deleted);
  }
  const auto uploads = server_.Requests("/upload");
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads[0].document, "<REQUEST_COMMON_FPSC CLASS=\"X\"><NAME>杭州</NAME></REQUEST_COMMON_FPSC>");

  BrInvoice invoice(ctx_);
  // As with PushInvoiceData, a missing file gives -1 and the same message naming the path.
  EXPECT_EQ(invoice.DZFPUpload((dir_ / "gone.txt").string(), ""), -1);
  EXPECT_EQ(invoice.GetErrorMsg(), "文件名： " + (dir_ / "gone.txt").string() + " ,不存在或者为空");
}
