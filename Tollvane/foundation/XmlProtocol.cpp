/*
 * Builds cloud requests as XML, sends them over HTTP and turns the replies into a parsed document
 * that callers read values from. BeginRequest makes the REQUEST document, AddDataNode fills its
 * DATA, and SendRequest serializes it once into m_requestText and sends it through either
 * SendByIndy (a libcurl POST) or SendByWistrel (the Wistrel library), retrying up to three times.
 * Both paths end in ParseReply, which replaces the request document with the RESPONSE and points
 * m_dataNode at its DATA for GetDataValue. The timeouts, trace callback and digest seed are
 * process-wide and lock-guarded or atomic, so requests on several threads share them.
 */
#include "XmlProtocol.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <sstream>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "CurlLibrary.h"
#include "Gbk.h"
#include "LogFile.h"
#include "UiService.h"
#include "Wistrel.h"
#include "XmlWellFormed.h"

namespace {

// User texts: the first when a request fails without a more specific reason, the second for an
// empty reply, the third for a reply without RESPONSE or RESULT.
constexpr const char* kNetworkFailure = "网络访问发生错误，可能是您的网络不通或服务器异常.";
constexpr const char* kNoResponse = "服务无响应，可能是指定的服务不存在或服务参数不正确.";
constexpr const char* kBadFormat = "服务器返回数据格式不正确";

// Defaults of 30 s to connect and 180 s without traffic; atomic because SetCloudTimeouts may run
// while other threads are inside HttpPost.
std::atomic<int> g_connectMs{30000};
std::atomic<int> g_readMs{180000};

std::mutex g_traceMutex;
std::function<void(const std::string&)> g_trace;

std::mutex g_seedMutex;
// Guarded by g_seedMutex; every digest made by DailyDigest starts with this text.
std::string g_seed = "Trelmark.Mova.daily";

// Shows a modal information box with an OK button; BeginRequest uses it to report a request that
// could not be built.
void InfoBoxProgram(const std::string& text) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = "信息提示";
  request.icon = plat::BoxIcon::Information;
  request.buttons = plat::BoxButtons::Ok;
  request.style = plat::BoxStyle::Program;
  plat::UiService::ShowBox(request);
}

// ---- HTTP client ----------------------------------------------------------------------------

// The local time one day before now, in the Internet date form (names in English whatever the
// process locale is).
std::string ExpiresHeader() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // One day is subtracted so the Expires date is always in the past.
  const std::time_t t = std::time(nullptr) - 24 * 60 * 60;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "Expires: %s, %02d %s %04d %02d:%02d:%02d", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

struct HttpResult {
  // Set only when the transfer itself succeeded; `status` can still be anything other than 200.
  bool completed = false;  // a status line and body arrived
  long status = 0;
  std::string body;
  std::string error;  // the client's message when not completed
};

struct Transfer {
  std::string body;
  std::chrono::steady_clock::time_point last;
  // -1 means no progress report has been seen yet; OnProgress uses this to tell its first call
  // apart.
  curl_off_t seenDown = -1;
  curl_off_t seenUp = -1;
  int readMs = 0;
  int connectMs = 0;
  bool started = false;
  bool timedOut = false;
};

// libcurl treats a returned count other than `n` as an error, so returning 0 aborts the transfer
// once the body would pass 256 MiB.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  constexpr std::size_t kLimit = 256u * 1024u * 1024u;
  const std::size_t n = size * count;
  if (t->body.size() + n > kLimit) return 0;  // a reply this large is no cloud reply
  t->body.append(data, n);
  return n;
}

// The read time-out: no byte sent or received for readMs (before the first byte moved the connect
// time is allowed as well).
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any change in the byte counts is activity; the first report with both counts at zero only
  // records them without starting the clock.
  if (dlnow != t->seenDown || ulnow != t->seenUp) {
    const bool first = t->seenDown < 0;
    t->seenDown = dlnow;
    t->seenUp = ulnow;
    if (!first || dlnow > 0 || ulnow > 0) {
      t->last = now;
      t->started = true;
    }
    return 0;
  }
  // Example with the defaults: before any byte moves, 30000 + 180000 = 210000 ms may pass;
  // afterwards only 180000 ms since the last change.
  const long long allowed = t->started ? t->readMs : static_cast<long long>(t->readMs) + t->connectMs;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(now - t->last).count() > allowed) {
    t->timedOut = true;
    // A nonzero return makes libcurl abort; `timedOut` lets HttpPost report this as a read
    // time-out rather than a generic error.
    return 1;
  }
  return 0;
}

HttpResult HttpPost(const std::string& url, const std::string& body, const std::vector<std::string>& headers,
                    const char* userAgent, const char* acceptEncoding) {
  HttpResult result;
  // On failure to load the library, net::Curl fills result.error and the result stays not
  // completed.
  const net::CurlApi* c = net::Curl(&result.error);
  if (!c) return result;
  CURL* curl = c->easy_init();
  if (!curl) {
    result.error = "无法创建网络连接";
    return result;
  }
  Transfer transfer;
  // Values below 1 ms are raised to 1 so a zero or negative setting cannot disable the limits.
  transfer.connectMs = std::max(1, g_connectMs.load());
  transfer.readMs = std::max(1, g_readMs.load());
  transfer.last = std::chrono::steady_clock::now();

  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = c->slist_append(list, h.c_str());
  // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting for
  // the server's go-ahead.
  list = c->slist_append(list, "Expect:");

  c->easy_setopt(curl, CURLOPT_URL, url.c_str());
  c->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string makes libcurl ignore proxy environment variables and connect directly.
  c->easy_setopt(curl, CURLOPT_PROXY, "");
  c->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  c->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  c->easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  c->easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so `body` must stay alive until easy_perform returns; the
  // caller's reference does that.
  c->easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  c->easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  c->easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  c->easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
  if (acceptEncoding) c->easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, acceptEncoding);
  c->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transfer.connectMs));
  c->easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  c->easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  c->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  c->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  c->easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode rc = c->easy_perform(curl);
  if (rc == CURLE_OK) {
    result.completed = true;
    c->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    result.body = std::move(transfer.body);
  } else if (transfer.timedOut) {
    result.error = "读取超时";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    result.error = "连接超时";
  } else {
    // The network library's own texts are English: its error number stands in their place.
    result.error = "网络错误（网络库错误码" + std::to_string(static_cast<int>(rc)) + "）";
  }
  // The header list and handle are freed on every path after the easy handle is created.
  c->slist_free_all(list);
  c->easy_cleanup(curl);
  return result;
}

// ---- numbers --------------------------------------------------------------------------------

// A whole number in 32 bits with an optional sign; false otherwise.
bool ParseWholeNumber(const std::string& text, int& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  // Examples: "+12" and "-7" succeed; "", "+", " 12" and "12x" fail, as does a value outside int
  // range (ec is then result_out_of_range).
  auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

std::string Md5Upper(const std::string& bytes) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                               QCryptographicHash::Md5);
  // 16 digest bytes become 32 uppercase hex characters.
  return digest.toHex().toUpper().toStdString();
}

}  // namespace

// ---- settings -------------------------------------------------------------------------------

void SetCloudTimeouts(const CloudTimeouts& timeouts) {
  // Stored as given; HttpPost clamps them to at least 1 ms when it reads them.
  g_connectMs = timeouts.connectMs;
  g_readMs = timeouts.readMs;
}

CloudTimeouts GetCloudTimeouts() { return CloudTimeouts{g_connectMs.load(), g_readMs.load()}; }

void SetCloudTrace(std::function<void(const std::string&)> trace) {
  std::lock_guard<std::mutex> lock(g_traceMutex);
  g_trace = std::move(trace);
}

void CloudTrace(const std::string& text) {
  std::function<void(const std::string&)> trace;
  {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // The callback is copied under the lock and called outside it, so a slow trace does not block
    // other threads and the trace may itself call SetCloudTrace without deadlocking.
    trace = g_trace;
  }
  if (trace) trace(MaskSecrets(text));
}

// ---- XmlProtocol ----------------------------------------------------------------------------

XmlProtocol::XmlProtocol(AppContext& ctx) : m_ctx(ctx) {}

XmlProtocol::~XmlProtocol() { Deactivate(); }

void XmlProtocol::Deactivate() {
  // The node handles point into m_doc, so they are cleared along with it.
  m_dataNode = pugi::xml_node();
  m_requestNode = pugi::xml_node();
  m_doc.reset();
  m_active = false;
}

void XmlProtocol::BeginRequest(const std::string& action) {
  m_action = action;
  m_beginFailed = false;
  // Clears any earlier request or reply before the new document is built.
  Deactivate();

  const std::string version = m_ctx.m_version;
  const std::string token = m_ctx.m_token.get();
  // The text is parsed as UTF-8 even though it starts with the GBK declaration.
  const std::string text = std::string(kGbkDeclaration) + "<REQUEST><VERSION>" + version +
                           "</VERSION><CLIENT>Mova</CLIENT><TOKEN>" + token + "</TOKEN><ACTION>" + action +
                           "</ACTION><DATA></DATA></REQUEST>";
  const pugi::xml_parse_result parsed =
      m_doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8);
  std::string error;
  if (!parsed) {
    error = std::string(parsed.description()) + " (offset " + std::to_string(parsed.offset) + ")";
  } else if ((version + token + action).find_first_of("&<>") != std::string::npos) {
    // Markup in these values would either break the document or send another request than the
    // one asked for ("</TOKEN><ACTION>..."): such a request is not made.
    error = "请求头含有XML标记，请求无法生成";
  }
  if (!error.empty()) {
    m_doc.reset();
    // Lets SendRequest keep this reason instead of overwriting it with its own.
    m_beginFailed = true;
    m_errorText = error;
    InfoBoxProgram(error);
    return;
  }
  m_active = true;
  m_requestNode = m_doc.child("REQUEST");
  m_dataNode = m_requestNode.child("DATA");
}

pugi::xml_node XmlProtocol::AddDataNode(pugi::xml_node parent, const std::string& name, const std::string& value) {
  // A null parent means the request's DATA element; with no loaded request the result is an empty
  // node and nothing is added.
  pugi::xml_node under = parent ? parent : m_requestNode.child("DATA");
  if (!under) return pugi::xml_node();
  pugi::xml_node node = under.append_child(name.c_str());
  // An empty value leaves the element with no text child.
  if (!value.empty()) node.text().set(value.c_str());
  return node;
}

std::string XmlProtocol::GetDataValue(const std::string& name) const {
  // After BeginRequest this is the request's DATA, after a successful ParseReply the reply's DATA.
  if (!m_dataNode) return {};
  pugi::xml_node child = m_dataNode.child(name.c_str());
  if (!child) return {};
  return child.text().as_string();
}

int XmlProtocol::SendRequest(bool log) {
  if (!m_active || !m_requestNode) {
    // A request whose document did not load keeps the reason it did not.
    if (!m_beginFailed) m_errorText = "没有可发送的请求";
    return -1;
  }
  std::ostringstream out;
  m_requestNode.print(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // The serialized text is kept because every send path calls Deactivate; retries send this copy
  // rather than the now-cleared nodes.
  m_requestText = out.str();

  int result = -1;
  if (m_ctx.m_wistrel == 1) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = SendByWistrel(log);
      // Wistrel is retried only when it gave an empty returnitem (-9); the other path only on -1,
      // which also covers parse failures and a reply code of -1.
      if (result != -9) break;
    }
  } else {
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = SendByIndy(log);
      if (result != -1) break;
    }
  }
  return result;
}

int XmlProtocol::SendByIndy(bool log) {
  const std::string address = m_ctx.m_requrl + "/transfer.do";
  m_errorText.clear();
  if (log) {
    CloudTrace("请求URL:" + address);
    CloudTrace("请求xml:" + m_requestText);
    WriteLog(address, {}, "请求URL:");
    WriteLog(m_requestText, {}, "FP请求:");
  }

  // BuildRequestBody already turns '+' into "%2B"; FormEncodeLine then escapes that '%', so each
  // '+' travels as "%252B".
  const std::string body = FormEncodeLine(BuildRequestBody(m_requestText));
  const HttpResult http = HttpPost(address, body,
                                   {"Content-Type: application/x-www-form-urlencoded",
                                    "Accept: text/html, */*", ExpiresHeader()},
                                   "Mozilla/3.0 (compatible; Indy Library)", nullptr);
  bool ok = false;
  std::string reply;
  if (!http.completed) {
    m_errorText = "访问" + m_action + "错误: " + http.error;
  } else if (http.status != 200) {
    m_errorText = "访问" + m_action + "错误: http " + std::to_string(http.status);
  } else if (!plat::IsValidUtf8(http.body)) {
    // The reply is UTF-8 by agreement; bytes that are not are refused rather than guessed at.
    m_errorText = "访问" + m_action + "错误: 返回的数据不是有效的UTF-8文本";
    WriteLog("云端应答不是有效的UTF-8文本，不予采用（" + std::to_string(http.body.size()) + "字节）");
  } else {
    ok = true;
    reply = http.body;
  }

  // The request document is dropped before the reply is looked at, so on any failure the object
  // holds no document.
  Deactivate();
  if (!ok) {
    if (m_errorText.empty()) m_errorText = kNetworkFailure;
    if (log) {
      WriteLog(m_errorText, {}, "FP返回:");
      CloudTrace("FP返回:" + m_errorText);
    }
    return -1;
  }
  if (reply.empty()) {
    m_errorText = kNoResponse;
    if (log) {
      CloudTrace("返回:" + m_errorText);
      WriteLog(m_errorText, {}, "FP返回:");
    }
    return -2;
  }
  if (log) {
    WriteLog(reply, {}, "FP返回:");
    CloudTrace("FP返回:" + reply);
  }
  // A quick look at the raw text first: a failure code needs no parsing.
  const int quick = SafeStrToInt(TrimText(GetTagValue(reply, "RESULT")));
  // A nonzero RESULT read from the raw text returns at once with MSG as the error text; the
  // document stays unloaded.
  if (quick != 0) {
    m_errorText = GetTagValue(reply, "MSG");
    return quick;
  }
  return ParseReply(reply, log);
}

int XmlProtocol::SendByWistrel(bool log) {
  const std::string address = m_ctx.m_requrl + "/transfer.do";
  if (log) {
    CloudTrace("请求URL:" + address);
    CloudTrace("请求xml:" + m_requestText);
    WriteLog(address, {}, "请求URL:");
    WriteLog(m_requestText, {}, "FP请求:");
  }
  const std::shared_ptr<TWistrel> wistrel = m_ctx.Wistrel();
  if (!wistrel || !wistrel->IsLoaded() || !wistrel->HttpSend) {
    m_errorText = "网络模块Wistrel.dll不存在!";
    if (log) CloudTrace("网络模块Wistrel.dll不存在");
    return -1;
  }

  std::string addressGbk;
  // When the address has no GBK form, its UTF-8 bytes are passed unchanged.
  if (!plat::Utf8ToGbk(address, addressGbk)) addressGbk = address;
  // Unlike SendByIndy, the body is not form-encoded here.
  const std::string body = BuildRequestBody(m_requestText);
  const std::string key = GetDailyRequestKey();
  const char* answer = wistrel->HttpSend(addressGbk.c_str(), body.c_str(), key.c_str());
  // The answer is copied at once because its storage belongs to the library.
  const std::string answerGbk = answer ? std::string(answer) : std::string();  // the library owns it
  std::string reply;
  if (!plat::GbkToUtf8(answerGbk, reply)) {
    Deactivate();
    m_errorText = "网络模块返回的文本无效";
    WriteLog("网络库应答不是有效的GBK文本，不予采用（" + std::to_string(answerGbk.size()) + "字节）");
    if (log) CloudTrace("FP返回:" + m_errorText);
    return -1;
  }

  if (GetTagValue(reply, "returncode") != "0") {
    m_errorText = GetTagValue(reply, "returnmsg");
    if (m_errorText.empty()) m_errorText = kNetworkFailure;
    if (log) {
      CloudTrace("FP返回:" + m_errorText);
      WriteLog(m_errorText, {}, "FP返回:");
    }
    return -1;
  }
  const std::string item = GetTagValue(reply, "returnitem");
  Deactivate();
  if (log) {
    WriteLog(item, {}, "FP返回:");
    CloudTrace("FP返回:" + item);
  }
  // An empty item is reported as -9, which SendRequest retries.
  if (item.empty()) return -9;
  return ParseReply(item, log);
}

int XmlProtocol::ParseReply(const std::string& reply, bool log) {
  // The reply is kept with the GBK declaration prefixed but is still parsed as UTF-8;
  // m_lastResponse keeps that text.
  m_lastResponse = std::string(kGbkDeclaration) + reply;
  Deactivate();
  const pugi::xml_parse_result parsed = m_doc.load_buffer(m_lastResponse.data(), m_lastResponse.size(),
                                                          pugi::parse_default | pugi::parse_declaration,
                                                          pugi::encoding_utf8);
  if (!parsed) {
    m_doc.reset();
    m_errorText = std::string(parsed.description()) + " (offset " + std::to_string(parsed.offset) + ")";
    return -1;
  }
  // What the parser lets pass (a bare "&", an undefined entity, a duplicate attribute, ...) is no
  // well-formed reply either: its values would be read wrongly.
  const XmlCheckResult check = CheckXmlWellFormed(m_lastResponse);
  if (!check.ok) {
    m_doc.reset();
    m_errorText = check.reason + " (offset " + std::to_string(check.offset) + ")";
    return -1;
  }
  pugi::xml_node response = m_doc.child("RESPONSE");
  // Example: a RESULT of " 0 " gives "0" after TrimText and then code 0; a missing or blank RESULT
  // is a format error.
  const std::string resultText = response ? TrimText(response.child("RESULT").text().as_string()) : std::string();
  if (!response || resultText.empty()) {
    m_doc.reset();
    m_errorText = kBadFormat;
    if (log) CloudTrace(std::string("返回:") + kBadFormat);
    return -1;
  }
  int code = 0;
  if (!ParseWholeNumber(resultText, code)) {
    m_doc.reset();
    // Rejects values ParseWholeNumber refuses, such as "1.5" or one too large for int.
    m_errorText = "'" + resultText + "' is not a valid integer value";
    return -1;
  }
  // The document counts as active for any integer code; on a nonzero code MSG becomes the error
  // text while DATA can still be read.
  m_active = true;
  if (code != 0) m_errorText = response.child("MSG").text().as_string();
  m_dataNode = response.child("DATA");
  return code;
}

// ---- free functions -------------------------------------------------------------------------

std::string BuildRequestBody(std::string_view requestText) {
  const std::string base64 = Base64Encode(requestText);
  std::string body = "xml=";
  // The extra capacity covers the two characters each "%2B" adds over a '+'.
  body.reserve(base64.size() + base64.size() / 8 + 8);
  for (char c : base64) {
    if (c == '+') body += "%2B";
    else body.push_back(c);
  }
  return body;
}

std::string FormEncodeLine(std::string_view line) {
  const std::size_t eq = line.find('=');
  // Only the part after the first '=' is escaped; a line without '=' is returned unchanged.
  if (eq == std::string_view::npos) return std::string(line);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(line.substr(0, eq + 1));
  out.reserve(line.size() + line.size() / 4);
  for (std::size_t i = eq + 1; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    const bool listed = b == '*' || b == '#' || b == '%' || b == '<' || b == '>' || b == ' ' || b == '[' || b == ']';
    // Example: a space (0x20) becomes "%20" and '<' becomes "%3C"; control bytes and bytes above
    // 128 are escaped the same way.
    if (listed || b < 33 || b > 128) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string HttpPostText(const AppContext& ctx, const std::string& text, std::string url, std::string& error) {
  // An empty url means the context's upload address.
  if (url.empty()) url = ctx.m_upurl;
  const std::string body = FormEncodeLine(TrimText(text));
  const HttpResult http = HttpPost(url, body,
                                   {"Content-Type: application/x-www-form-urlencoded",
                                    "Accept: text/html, application/xhtml+xml, */*", "Accept-Language: zh-CN",
                                    ExpiresHeader()},
                                   "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", "gzip, deflate");
  if (!http.completed) {
    error = http.error;
    return {};
  }
  if (http.status != 200) {
    error = "http " + std::to_string(http.status) + " 错误";
    return {};
  }
  // The upload address answers in UTF-8; older installations answered in GBK.
  if (plat::IsValidUtf8(http.body)) return http.body;
  std::string utf8;
  if (plat::GbkToUtf8(http.body, utf8)) return utf8;
  error = "上传地址返回的文本无效";
  WriteLog("上传应答既非UTF-8也非GBK文本，不予采用（" + std::to_string(http.body.size()) + "字节）");
  return {};
}

void SetDailyDigestSeed(const std::string& seed) {
  std::lock_guard<std::mutex> lock(g_seedMutex);
  g_seed = seed;
}

std::string DailyDigestSeed() {
  std::lock_guard<std::mutex> lock(g_seedMutex);
  return g_seed;
}

// The seed and text are joined with no separator and hashed into 32 uppercase hex characters.
std::string DailyDigest(std::string_view text) { return Md5Upper(DailyDigestSeed() + std::string(text)); }

// The key depends only on the seed and the calendar day, so it changes once per day.
std::string GetDailyRequestKey(TDateTime day) { return DailyDigest(FormatYyyymmdd(day)); }

std::string GetDailyRequestKey() { return GetDailyRequestKey(NowDateTime()); }

std::string MakeDeviceCode(std::string_view nsrsbh, std::string_view user, TDateTime day) {
  // The tax number, user and day are joined without separators before hashing.
  return DailyDigest(std::string(nsrsbh) + std::string(user) + FormatYyyymmdd(day));
}
