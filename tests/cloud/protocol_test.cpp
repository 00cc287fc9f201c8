// The request protocol against the cloud stand-in: what arrives on the wire, and how each kind of
// reply or fault ends on both roads (HTTP client and network library).
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "../foundation/XmlCases.h"
#include "Base64.h"
#include "CloudTestUtil.h"
#include "CurlLibrary.h"
#include "Gbk.h"

using cloudtest::CloudTest;
using sim::CloudServer;

namespace {

// A value whose request text has both "+" and "/" in its Base64 form (checked below).
const std::string kAwkward = "a+b/c=d&e <中文> ~?";

// Builds the exact text the protocol must produce. It has the fixed version and client, then token
// and action, then DATA with TEXT holding the already-escaped value and EMPTY written self-closed.
std::string ExpectedRequestText(const std::string& token, const std::string& action, const std::string& escapedValue) {
  return "<REQUEST><VERSION>1.0.3027</VERSION><CLIENT>Mova</CLIENT><TOKEN>" + token + "</TOKEN><ACTION>" + action +
         "</ACTION><DATA><TEXT>" + escapedValue + "</TEXT><EMPTY/></DATA></REQUEST>";
}

// Starts a request, adds TEXT with kAwkward and an empty EMPTY node, and sends with false. It
// returns the send's code, which callers expect to be 0.
int SendAwkward(AppContext& ctx, XmlProtocol& p, const std::string& action = "echo") {
  p.BeginRequest(action);
  p.AddDataNode({}, "TEXT", kAwkward);
  p.AddDataNode({}, "EMPTY", "");
  (void)ctx;
  return p.SendRequest(false);
}

}  // namespace

TEST_F(CloudTest, HttpRoadSendsTheRequestByteForByte) {
  // Tokens are not required here, so the test token is only carried, not checked.
  server_.SetRequireToken(false);
  server_.SetHandler("echo", [](const CloudServer::Request&) { return CloudServer::Ok(); });
  ctx_.m_token = "T0k-1";
  XmlProtocol p(ctx_);
  ASSERT_EQ(SendAwkward(ctx_, p), 0) << p.GetErrorMsg();

  // In the text, &, < and > become entities, while +, /, =, ~ and ? stay as they are.
  const std::string text = ExpectedRequestText("T0k-1", "echo", "a+b/c=d&amp;e &lt;中文&gt; ~?");
  EXPECT_EQ(p.GetRequestText(), text);
  const std::string base64 = CloudServer::Base64(text);
  ASSERT_NE(base64.find('+'), std::string::npos);
  ASSERT_NE(base64.find('/'), std::string::npos);
  std::string wire;
  // On the HTTP road each "+" of the Base64 arrives as %252B. The body escapes it as %2B and the
  // form encoding escapes that % again, as BodyForTheNetworkLibraryHasPlusEscapedOnce shows, while
  // "/" passes raw.
  for (char c : base64) wire += c == '+' ? std::string("%252B") : std::string(1, c);

  const auto requests = server_.Requests("echo");
  ASSERT_EQ(requests.size(), 1u);
  const CloudServer::Request& r = requests[0];
  // An empty decodeError means the server undid every layer and got back exactly the text above.
  EXPECT_EQ(r.decodeError, "");
  EXPECT_EQ(r.body, "xml=" + wire);
  EXPECT_EQ(r.xml, text);
  EXPECT_EQ(r.Data("TEXT"), kAwkward);
  EXPECT_TRUE(r.HasData("EMPTY"));
  EXPECT_EQ(r.token, "T0k-1");
  EXPECT_EQ(r.client, "Mova");
  EXPECT_EQ(r.version, "1.0.3027");
  EXPECT_EQ(r.httpVersion, "HTTP/1.0");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(r.Header("Accept"), "text/html, */*");
  // Only the presence of an Expires value is checked, not its content.
  EXPECT_FALSE(r.Header("Expires").empty());
}

// The HTTP client library is loaded on first use (or ahead, by the start-up): requests made on
// several threads while it is still loading each wait for that one load and go through.
TEST_F(CloudTest, RequestsOnSeveralThreadsWhileTheHttpClientLoads) {
  server_.SetRequireToken(false);
  server_.SetHandler("echo", [](const CloudServer::Request&) { return CloudServer::Ok(); });
  // PreloadCurl is the start-up's ahead-of-time load. All four sends must still succeed and reach
  // the server, and Curl afterwards returns a handle with no error.
  net::PreloadCurl();
  // Atomic because the four threads increment it at once.
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, &sent] {
      XmlProtocol p(ctx_);
      if (SendAwkward(ctx_, p) == 0) ++sent;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(sent.load(), 4);
  EXPECT_EQ(server_.Requests("echo").size(), 4u);
  std::string error;
  EXPECT_NE(net::Curl(&error), nullptr) << error;
}

TEST_F(CloudTest, NetworkLibraryRoadCarriesTheSameRequestAndTheDailyKey) {
  // On the library road the same request text arrives and a Chinese reply field is read back
  // intact.
  UseWistrel();
  server_.SetRequireToken(false);
  server_.SetHandler("echo", [](const CloudServer::Request&) { return CloudServer::Ok({{"ECHO", "好"}}); });
  ctx_.m_token = "T0k-2";
  XmlProtocol p(ctx_);
  ASSERT_EQ(SendAwkward(ctx_, p), 0) << p.GetErrorMsg();
  EXPECT_EQ(p.GetDataValue("ECHO"), "好");

  const auto requests = server_.Requests("echo");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].decodeError, "");
  EXPECT_EQ(requests[0].xml, ExpectedRequestText("T0k-2", "echo", "a+b/c=d&amp;e &lt;中文&gt; ~?"));
  EXPECT_EQ(requests[0].Data("TEXT"), kAwkward);
  // The library road adds the daily key, which must match both the client's GetDailyRequestKey and
  // the server's own result for the current time.
  EXPECT_EQ(requests[0].wistrelKey, GetDailyRequestKey());
  EXPECT_EQ(requests[0].wistrelKey, server_.DailyKey(std::chrono::system_clock::now()));
}

TEST(CloudEncoding, BodyForTheNetworkLibraryHasPlusEscapedOnce) {
  // The body is "xml=" plus the Base64 with each "+" escaped once as %2B and "/" left raw.
  // Form-encoding that body then yields %252B.
  const std::string body = BuildRequestBody("<REQUEST>>>?</REQUEST>");  // Base64 holds "+" and "/"
  const std::string base64 = Base64Encode(std::string("<REQUEST>>>?</REQUEST>"));
  ASSERT_NE(base64.find('+'), std::string::npos);
  std::string expected = "xml=";
  for (char c : base64) expected += c == '+' ? std::string("%2B") : std::string(1, c);
  EXPECT_EQ(body, expected);
  EXPECT_EQ(FormEncodeLine(body).find("%252B") != std::string::npos, true);
}

TEST(CloudEncoding, FormEncodingKeepsTheTextBeforeTheFirstEqualsSign) {
  // Text up to and including the first "=" is kept. After it, the space, < and > are escaped and
  // the Chinese character's three UTF-8 bytes become %E4%B8%AD, while quotes and "/" stay.
  EXPECT_EQ(FormEncodeLine("<REQUEST_COMMON_FPSC CLASS=\"A B\"><X>中</X>"),
            "<REQUEST_COMMON_FPSC CLASS=\"A%20B\"%3E%3CX%3E%E4%B8%AD%3C/X%3E");
  // With no "=" the line is returned unchanged.
  EXPECT_EQ(FormEncodeLine("no equals sign <here>"), "no equals sign <here>");
  // After "=", the characters * # % [ ] are escaped and ! ~ kept. The lone bytes 0x7F and 0x80
  // pass unchanged, while 0x1F becomes %1F.
  EXPECT_EQ(FormEncodeLine("k=*#%[]!~\x7F\x80\x1F"), "k=%2A%23%25%5B%5D!~\x7F\x80%1F");
}

TEST_F(CloudTest, UploadPostArrivesFormEncodedAndIsReadBack) {
  std::string error;
  // The document has leading spaces and a trailing CRLF. The server's decoded document equals
  // TrimText of it, so the post sends the trimmed text.
  const std::string doc = "  <REQUEST_COMMON_FPSC CLASS=\"REQUEST_COMMON_FPSC\"><FPDM>0330</FPDM><NAME>杭州 公司</NAME></REQUEST_COMMON_FPSC>\r\n";
  const std::string reply = HttpPostText(ctx_, doc, "", error);
  EXPECT_EQ(error, "");
  EXPECT_NE(reply.find("<RETURNCODE>0</RETURNCODE>"), std::string::npos);
  const auto uploads = server_.Requests("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  // The body starts at the root with its quote kept, not as %22, and the city name's UTF-8 bytes
  // and the space arrive percent-encoded.
  EXPECT_EQ(uploads[0].body.rfind("<REQUEST_COMMON_FPSC CLASS=%22", 0), std::string::npos);
  EXPECT_EQ(uploads[0].body.rfind("<REQUEST_COMMON_FPSC CLASS=\"REQUEST_COMMON_FPSC\"%3E%3CFPDM%3E0330", 0), 0u);
  EXPECT_NE(uploads[0].body.find("%E6%9D%AD%E5%B7%9E%20"), std::string::npos);
  EXPECT_EQ(uploads[0].document, TrimText(doc));
  // The upload carries its own User-Agent and Accept-Language values, unlike the request road.
  EXPECT_EQ(uploads[0].Header("User-Agent"), "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)");
  EXPECT_EQ(uploads[0].Header("Accept-Language"), "zh-CN");
  EXPECT_EQ(uploads[0].httpVersion, "HTTP/1.0");

  // A 503 reply makes the post return empty text, with the status in the error.
  server_.ScriptUpload(CloudServer::Raw("oops", 503));
  EXPECT_EQ(HttpPostText(ctx_, doc, "", error), "");
  EXPECT_EQ(error, "http 503 错误");
}

// ---- replies and faults on both roads ---------------------------------------------------------

namespace {

// One reply or fault with the expected code, error text and server call count for each road. A
// count of 3 means the server saw the request three times.
struct FaultCase {
  const char* name;
  CloudServer::Reply reply;
  int httpCode;
  std::optional<std::string> httpError;  // nullopt: only checked to start with "访问echo错误: "
  int httpCalls;
  int libCode;
  // nullopt: the library's message is only checked to be non-empty.
  std::optional<std::string> libError;
  int libCalls;
};

// The 5 s delay exceeds the 1500 ms read time-out the loop sets for both roads.
CloudServer::Reply Delayed() {
  CloudServer::Reply r = CloudServer::Ok();
  r.delay = std::chrono::milliseconds(5000);
  return r;
}

// The server drops the connection instead of answering.
CloudServer::Reply Dropped() {
  CloudServer::Reply r = CloudServer::Ok();
  r.drop = true;
  return r;
}

std::vector<FaultCase> FaultCases() {
  const std::string badFormat = "服务器返回数据格式不正确";
  // Result codes pass through with their MSG after one call on both roads. The HTTP road reaches
  // the server three times on the status 500, missing RESULT, wrong root, drop and time-out cases,
  // and the library road on the empty body. A non-numeric RESULT gives -9 with the raw MSG on
  // HTTP, but -1 with a conversion message on the library.
  return {
      {"result 9015", CloudServer::Code(9015, "令牌已过期"), 9015, "令牌已过期", 1, 9015, "令牌已过期", 1},
      {"result 9000", CloudServer::Code(9000, "登录超时"), 9000, "登录超时", 1, 9000, "登录超时", 1},
      {"result 9003", CloudServer::Code(9003, "服务繁忙"), 9003, "服务繁忙", 1, 9003, "服务繁忙", 1},
      {"result 1002", CloudServer::Code(1002, "用户名或密码错误"), 1002, "用户名或密码错误", 1, 1002,
       "用户名或密码错误", 1},
      {"http 500", CloudServer::Raw("Internal Server Error", 500), -1, "访问echo错误: http 500", 3, -1,
       "服务器返回 http 500", 1},
      {"empty body", CloudServer::Raw(""), -2, "服务无响应，可能是指定的服务不存在或服务参数不正确.", 1, -9, "", 3},
      {"result not a number", CloudServer::Raw("<RESPONSE><RESULT>abc</RESULT><MSG>m&amp;n</MSG><DATA/></RESPONSE>"),
       -9, "m&amp;n", 1, -1, "'abc' is not a valid integer value", 1},
      {"no RESULT", CloudServer::Raw("<RESPONSE><MSG>x</MSG><DATA/></RESPONSE>"), -1, badFormat, 3, -1, badFormat, 1},
      // The quick check finds RESULT 0, the parse finds no RESPONSE.
      {"not RESPONSE", CloudServer::Raw("<ANSWER><RESULT>0</RESULT></ANSWER>"), -1, badFormat, 3, -1, badFormat, 1},
      {"dropped connection", Dropped(), -1, std::nullopt, 3, -1, std::nullopt, 1},
      {"delay beyond the read time-out", Delayed(), -1, "访问echo错误: 读取超时", 3, -1, std::nullopt, 1},
  };
}

}  // namespace

TEST_F(CloudTest, ScriptedRepliesOnBothRoads) {
  server_.SetRequireToken(false);
  server_.SetHandler("echo", [](const CloudServer::Request&) { return CloudServer::Ok(); });
  // 1500 ms matches the library read time-out set through the environment, so the delayed reply
  // times out on both roads.
  SetCloudTimeouts({3000, 1500});
  setenv("TV_WISTREL_READ_MS", "1500", 1);
  // UseWistrel switches the context for the rest of the test, so the HTTP-client pass must come
  // first.
  for (const bool library : {false, true}) {
    if (library) UseWistrel();
    for (const FaultCase& c : FaultCases()) {
      SCOPED_TRACE(std::string(library ? "network library: " : "HTTP client: ") + c.name);
      // Clearing scripts and the request log makes each count cover this case only.
      server_.ClearScripts();
      server_.ClearRequests();
      server_.Script("echo", c.reply, -1);
      XmlProtocol p(ctx_);
      p.BeginRequest("echo");
      const int code = p.SendRequest(false);
      const std::optional<std::string>& error = library ? c.libError : c.httpError;
      EXPECT_EQ(code, library ? c.libCode : c.httpCode);
      if (error) {
        EXPECT_EQ(p.GetErrorMsg(), *error);
      } else if (!library) {
        EXPECT_EQ(p.GetErrorMsg().rfind("访问echo错误: ", 0), 0u) << p.GetErrorMsg();
      } else {
        EXPECT_FALSE(p.GetErrorMsg().empty());
      }
      EXPECT_EQ(server_.Count("echo"), library ? c.libCalls : c.httpCalls);
      // No reply field is readable after any fault.
      EXPECT_EQ(p.GetDataValue("ANY"), "");
    }
  }
}

// Replies with RESULT 0 that the XML parser alone would walk as valid: each is refused as no
// well-formed reply (-1 after the three calls of the HTTP road, one call of the library road),
// and no field of it is read.
TEST_F(CloudTest, RepliesThatAreNotWellFormedAreRefusedOnBothRoads) {
  server_.SetRequireToken(false);
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"bare ampersand", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>x & y</A></DATA></RESPONSE>"},
      {"undefined entity", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>&nbsp;</A></DATA></RESPONSE>"},
      {"duplicate attribute", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A k=\"1\" k=\"2\">v</A></DATA></RESPONSE>"},
      {"'<' in an attribute", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A k=\"<\">v</A></DATA></RESPONSE>"},
      {"text after the root", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>v</A></DATA></RESPONSE>tail"},
      {"second root", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>v</A></DATA></RESPONSE><RESPONSE/>"},
      {"character reference to NUL", "<RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>&#0;</A></DATA></RESPONSE>"},
      {"document type declaration",
       "<!DOCTYPE RESPONSE [<!ENTITY e \"v\">]><RESPONSE><RESULT>0</RESULT><MSG/><DATA><A>&e;</A></DATA></RESPONSE>"},
  };
  for (const bool library : {false, true}) {
    if (library) UseWistrel();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(library ? "network library: " : "HTTP client: ") + c.name);
      server_.ClearScripts();
      server_.ClearRequests();
      server_.Script("echo", CloudServer::Raw(c.body), -1);
      XmlProtocol p(ctx_);
      p.BeginRequest("echo");
      // Each body carries RESULT 0, yet each must end as -1 with a message and field A left
      // unread.
      EXPECT_EQ(p.SendRequest(false), -1);
      EXPECT_FALSE(p.GetErrorMsg().empty());
      EXPECT_EQ(p.GetDataValue("A"), "");
      EXPECT_EQ(server_.Count("echo"), library ? 1 : 3);
    }
  }
}

// The conformance kinds as replies: the HTTP road reads UTF-8, the network library GBK, both are
// converted before the checks, so each fault is refused on both and each counterpart is read.
TEST_F(CloudTest, ConformanceCasesOnBothRoads) {
  server_.SetRequireToken(false);
  // Turns a case document into a reply by replacing the first <r> and the last </r>, so the
  // document's content becomes the DATA children.
  const auto asReply = [](std::string doc) {
    doc.replace(doc.find("<r>"), 3, "<RESPONSE><RESULT>0</RESULT><MSG/><DATA>");
    doc.replace(doc.rfind("</r>"), 4, "</DATA></RESPONSE>");
    return doc;
  };
  // Counts the library cases actually run, so a GBK filter that skipped nearly everything fails
  // the final check of at least 30.
  int libraryCases = 0;
  for (const bool library : {false, true}) {
    if (library) UseWistrel();
    for (const xmlcases::Pair& c : xmlcases::NotWellFormed()) {
      SCOPED_TRACE(std::string(library ? "network library: " : "HTTP client: ") + c.name);
      // The library hands over GBK: a reply with a character GBK lacks never reaches the parser.
      std::string gbk;
      // Only whether both texts convert matters; the converted bytes in gbk are not used.
      if (library && !(plat::Utf8ToGbk(c.bad, gbk) && plat::Utf8ToGbk(c.good, gbk))) continue;
      if (library) ++libraryCases;
      for (const bool wellFormed : {false, true}) {
        server_.ClearScripts();
        server_.ClearRequests();
        server_.Script("echo", CloudServer::Raw(asReply(wellFormed ? c.good : c.bad)), -1);
        XmlProtocol p(ctx_);
        p.BeginRequest("echo");
        const int code = p.SendRequest(false);
        if (wellFormed) {
          // The good counterpart must succeed and leave a DATA node.
          EXPECT_EQ(code, 0) << p.GetErrorMsg();
          EXPECT_TRUE(p.GetDataNode());
          continue;
        }
        EXPECT_EQ(code, -1);
        EXPECT_FALSE(p.GetErrorMsg().empty());
        EXPECT_FALSE(p.GetDataNode());
        // A refused fault costs three calls on the HTTP road and one on the library road.
        EXPECT_EQ(server_.Count("echo"), library ? 1 : 3);
      }
    }
  }
  EXPECT_GE(libraryCases, 30);
}

TEST_F(CloudTest, ReplyFieldsAndTheKeptResponse) {
  server_.SetRequireToken(false);
  // A field holding "<" and a Chinese field come back decoded, and a missing field reads empty.
  server_.Script("echo", CloudServer::Ok({{"A", "x<y"}, {"B", "中文"}}));
  XmlProtocol p(ctx_);
  p.BeginRequest("echo");
  ASSERT_EQ(p.SendRequest(false), 0);
  EXPECT_EQ(p.GetDataValue("A"), "x<y");
  EXPECT_EQ(p.GetDataValue("B"), "中文");
  EXPECT_EQ(p.GetDataValue("C"), "");
  // The kept response has a GBK declaration, the empty MSG written as a start and end tag, and "<"
  // escaped again.
  EXPECT_EQ(p.GetResponseXml(),
            "<?xml version=\"1.0\" encoding=\"GBK\" ?><RESPONSE><RESULT>0</RESULT><MSG></MSG><DATA><A>x&lt;y</A><B>中文</B></DATA></RESPONSE>");

  // A reply without DATA: every field reads empty.
  server_.Script("echo", CloudServer::Raw("<RESPONSE><RESULT> 0 </RESULT><MSG/></RESPONSE>"));
  // Spaces around RESULT 0 are accepted. Without DATA there is no node, so every field reads
  // empty.
  p.BeginRequest("echo");
  EXPECT_EQ(p.SendRequest(false), 0);
  EXPECT_FALSE(p.GetDataNode());
  EXPECT_EQ(p.GetDataValue("A"), "");
}

TEST_F(CloudTest, MarkupInTheHeaderValuesStopsTheRequest) {
  // One token holds a bare ampersand; the other closes TOKEN and opens an ACTION. BeginRequest
  // refuses both and shows one box with the reason under the info caption. The send then returns
  // -1 with that same reason, and the server sees no request.
  for (const std::string token : {"a&b", "x</TOKEN><ACTION>UserLogin</ACTION><TOKEN>"}) {
    SCOPED_TRACE(token);
    plat::UiService::ClearRecorded();
    ctx_.m_token = token;
    XmlProtocol p(ctx_);
    p.BeginRequest("getWXTitle");
    const std::string reason = p.GetErrorMsg();
    EXPECT_FALSE(reason.empty());
    ASSERT_EQ(plat::UiService::Recorded().size(), 1u);
    EXPECT_EQ(plat::UiService::Recorded()[0].text, reason);
    EXPECT_EQ(plat::UiService::Recorded()[0].caption, "信息提示");
    EXPECT_EQ(p.SendRequest(true), -1);
    EXPECT_EQ(p.GetErrorMsg(), reason);
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(CloudTest, NetworkLibraryMissingOrWithoutTheExport) {
  // m_wistrel=1 picks the library road with no library set, so the send fails with the
  // module-missing message.
  ctx_.m_wistrel = 1;
  XmlProtocol p(ctx_);
  p.BeginRequest("echo");
  EXPECT_EQ(p.SendRequest(true), -1);
  EXPECT_EQ(p.GetErrorMsg(), "网络模块Wistrel.dll不存在!");

  // A path that does not exist leaves the library unloaded with no HttpSend.
  auto missing = std::make_shared<TWistrel>((dir_ / "nothere" / "Wistrel.dll").string());
  EXPECT_FALSE(missing->IsLoaded());
  EXPECT_EQ(missing->HttpSend, nullptr);

  // TV_NOEXPORT_LIB exports only SomethingElse, so it loads but HttpSend stays null. Sending
  // through it gives the same message as having no library, and nothing reaches the server.
  auto noExport = std::make_shared<TWistrel>(std::string(TV_NOEXPORT_LIB));
  EXPECT_TRUE(noExport->IsLoaded());
  EXPECT_EQ(noExport->HttpSend, nullptr);
  ctx_.SetWistrel(noExport);
  p.BeginRequest("echo");
  EXPECT_EQ(p.SendRequest(false), -1);
  EXPECT_EQ(p.GetErrorMsg(), "网络模块Wistrel.dll不存在!");
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(CloudTest, NetworkLibraryFollowsItsConfiguredAddress) {
  UseWistrel();
  server_.SetRequireToken(false);
  server_.SetHandler("echo", [](const CloudServer::Request&) { return CloudServer::Ok(); });
  ctx_.m_requrl = "http://127.0.0.1:9";  // nothing listens there; the library is told better
  // The library takes its target from TV_WISTREL_URL, so the request reaches the server even
  // though m_requrl points elsewhere. The variable is unset again afterwards.
  setenv("TV_WISTREL_URL", server_.BaseUrl().c_str(), 1);
  XmlProtocol p(ctx_);
  p.BeginRequest("echo");
  EXPECT_EQ(p.SendRequest(false), 0) << p.GetErrorMsg();
  unsetenv("TV_WISTREL_URL");
  EXPECT_EQ(server_.Count("echo"), 1);
}

TEST(CloudDailyKey, SameAllDayAndDifferentNextDay) {
  const TDateTime morning = EncodeDateTime(2026, 3, 9, 0, 0, 1);
  const TDateTime evening = EncodeDateTime(2026, 3, 9, 23, 59, 59);
  const TDateTime next = EncodeDateTime(2026, 3, 10, 0, 0, 0);
  // The key is 32 upper-case hex characters. It is the same at the first and last second of one
  // day and differs at the next midnight.
  const std::string key = GetDailyRequestKey(morning);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(GetDailyRequestKey(evening), key);
  EXPECT_NE(GetDailyRequestKey(next), key);
  // The device code changes with its second argument but stays the same all day.
  EXPECT_NE(MakeDeviceCode("A", "B", morning), MakeDeviceCode("A", "C", morning));
  EXPECT_EQ(MakeDeviceCode("A", "B", morning), MakeDeviceCode("A", "B", evening));

  // The stand-in computes the same texts on its own.
  sim::CloudServer server;
  // A fresh server object computes the key and the device code by itself, and both must agree with
  // the client's.
  EXPECT_EQ(server.DailyKey(morning), key);
  EXPECT_EQ(server.DeviceCode("A", "B", morning), MakeDeviceCode("A", "B", morning));
}
