/*
 * Runs an HTTP server on a background thread that imitates the cloud service. POST /transfer.do
 * carries a form field xml holding Base64 of a UTF-8 REQUEST document. That document is decoded,
 * checked against the daily key and the token, and answered by a scripted reply or a per-ACTION
 * handler as a RESPONSE document. Tests seed accounts, devices, queues and titles, queue scripted
 * replies, and read back a journal of each /transfer.do and /upload request with the status and
 * result it got. All shared state lives in Impl behind one mutex. Handlers run without that mutex
 * held and take it themselves.
 */
#include "CloudServer.h"

#include <httplib.h>
#include <pugixml.hpp>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace sim {

namespace {

// Content type of every reply from /transfer.do and /upload, raw bodies and dropped replies
// included.
constexpr const char* kReplyType = "text/xml; charset=UTF-8";

// ASCII case-insensitive comparison for HTTP header names; strings of different length never
// match.
bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Value of one hexadecimal digit of either case, or -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decodes in into out; with plusIsSpace, a '+' becomes a blank. For example, "a+b%21"
// gives "a b!". Returns false when a '%' is not followed by two hex digits, leaving out partly
// filled.
bool Decode(const std::string& in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Fewer than two characters follow the '%', as in a trailing "%4".
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Eight digits giving year, month and day of the time in the local time zone; DeviceCode and
// DailyKey hash this text.
std::string YyyyMmDd(std::chrono::system_clock::time_point day) {
  const std::time_t t = std::chrono::system_clock::to_time_t(day);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buffer;
}

// A queued reply and how many more requests it answers.
struct Scripted {
  CloudServer::Reply reply;
  int remaining;  // -1: for ever
};

// Copies the front reply into reply. A positive count drops by one, and the entry leaves the queue
// when it reaches zero; -1 never runs out. Example: times 2 answers two requests, then the next
// entry or the normal path takes over. Returns false on an empty queue.
bool TakeScript(std::deque<Scripted>& queue, CloudServer::Reply& reply) {
  if (queue.empty()) return false;
  reply = queue.front().reply;
  if (queue.front().remaining > 0 && --queue.front().remaining == 0) queue.pop_front();
  return true;
}

}  // namespace

// ---- Request --------------------------------------------------------------------------------

std::string CloudServer::Request::Header(const std::string& name) const {
  // Compares names without case; the first match wins, and an absent header gives an empty string.
  for (const auto& [key, value] : headers)
    if (EqualNoCase(key, name)) return value;
  return {};
}

// Value of the first DATA child with exactly this name. Absent and empty both give "", which
// HasData tells apart.
std::string CloudServer::Request::Data(const std::string& name) const {
  for (const Field& f : data)
    if (f.name == name) return f.value;
  return {};
}

bool CloudServer::Request::HasData(const std::string& name) const {
  return std::any_of(data.begin(), data.end(), [&](const Field& f) { return f.name == name; });
}

// Names in document order, duplicates kept.
std::vector<std::string> CloudServer::Request::DataNames() const {
  std::vector<std::string> names;
  for (const Field& f : data) names.push_back(f.name);
  return names;
}

// ---- Impl -----------------------------------------------------------------------------------

struct CloudServer::Impl {
  httplib::Server server;
  std::thread thread;

  // Guards every field below and the handler map. Handlers are called without it, because
  // std::mutex is not recursive and handlers lock it again.
  mutable std::mutex mutex;
  std::condition_variable stopCv;
  // Set by Stop and cleared by Start; Delay waits on stopCv until it is set.
  bool stopping = false;

  // Keyed by ACTION; SetHandler replaces an entry.
  std::map<std::string, Handler> handlers;
  // Per-ACTION queues of scripted replies; the key "*" answers any action whose own queue is
  // absent or empty.
  std::map<std::string, std::deque<Scripted>> scripts;
  std::deque<Scripted> uploadScripts;
  // When true, every action except the two logins needs a TOKEN issued by NewToken and not yet
  // cleared by ExpireTokens.
  bool requireToken = true;
  std::set<std::string> tokens;
  std::string lastToken;
  // Counts issued tokens and gives each token its leading number.
  unsigned tokenCounter = 0;
  // Prefix hashed by DeviceCode and DailyKey; SetDigestSeed replaces it.
  std::string seed = "Trelmark.Mova.daily";

  std::vector<Account> accounts;
  std::vector<Device> devices;
  // Request texts handed out oldest first by getInvoiceData.
  std::deque<std::string> invoices;
  struct WxTitle {
    std::string key, text;
    bool base64;
  };
  // Pending getWXTitle replies; base64 chooses between Base64 in 76-column lines and the text as
  // written.
  std::deque<WxTitle> wxTitles;
  // Key and payload pairs for getWaitTitle, fed by QueueWaitTitle and the /sim/waitTitle route.
  std::deque<std::pair<std::string, std::string>> waitTitles;
  std::vector<Title> titles;
  // Card id and title JSON pairs; getHeaderByTaxNoAndCardId returns every pair whose id matches.
  std::vector<std::pair<std::string, std::string>> cardTitles;
  // Invoice code plus number of each accepted uploadpdf, kept to refuse repeats.
  std::set<std::string> pdfs;

  // Each journaled request in arrival order, with the status and result it got.
  std::vector<Request> journal;

  // Builds "TK", then the counter padded to four digits, then 16 hex digits of a random number.
  // The token is recorded as valid and as the last one. It locks mutex itself, so callers must not
  // hold it.
  std::string NewToken() {
    std::lock_guard<std::mutex> lock(mutex);
    static std::mt19937_64 rng{std::random_device{}()};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "TK%04u%016llX", ++tokenCounter,
                  static_cast<unsigned long long>(rng()));
    lastToken = buffer;
    tokens.insert(lastToken);
    return lastToken;
  }

  // Waits, but not beyond Stop.
  void Delay(std::chrono::milliseconds delay) {
    // A zero or negative delay returns at once without touching the lock.
    if (delay.count() <= 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    // Returns after the delay or as soon as stopping is set, whichever comes first, so a long
    // scripted delay does not hold up Stop.
    stopCv.wait_for(lock, delay, [this] { return stopping; });
  }
};

// ---- life -----------------------------------------------------------------------------------

CloudServer::CloudServer() : impl_(std::make_unique<Impl>()) {
  // Accept in short slices so that a stop right after the start is always seen.
  impl_->server.set_idle_interval(0, 50000);
  // A client on a busy machine may not be scheduled for many seconds: the library's five-second
  // limits would cut its download or request short, which no real server does that quickly.
  impl_->server.set_read_timeout(60, 0);
  impl_->server.set_write_timeout(60, 0);
  // Shorthand the captured handlers use to build a success reply from a field list.
  auto ok = [](std::vector<Field> data) { return Ok(std::move(data)); };

  // Looks up the account by login name, the last added match winning. It then checks the password
  // and, where the account has one, the tax number. Success issues a new token.
  SetHandler("UserLogin", [this](const Request& r) {
    const std::string taxNo = r.Data("TAX_REGISTER_NO"), user = r.Data("USER_LOGIN_NAME"), pwd = r.Data("USER_PWD");
    std::optional<Account> found;
    {
      // The lock is dropped before NewToken, which takes it again.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      for (const Account& a : impl_->accounts)
        if (a.user == user) found = a;
    }
    if (!found || found->password != pwd) return Code(1002, "用户名或密码错误");
    if (!found->taxNo.empty() && found->taxNo != taxNo) return Code(1003, "纳税人识别号与账号不符");
    return Ok({{"TOKEN", impl_->NewToken()},
               {"TAXPAYER_NAME", found->taxpayerName},
               {"TAXPAYER_ID", found->taxpayerId},
               {"USER_ID", found->userId},
               {"IS_BATCH_KP", found->isBatchKp}});
  });

  // Accepts a password equal to the DeviceCode of this tax number and key number for today or
  // yesterday, so a code made just before midnight still passes. Taxpayer fields come from the
  // last added Device with this key number and a matching or empty tax number; with no match they
  // stay empty.
  SetHandler("vexaLogin", [this](const Request& r) {
    const std::string taxNo = r.Data("TAX_REGISTER_NO"), user = r.Data("USER_LOGIN_NAME"), pwd = r.Data("USER_PWD");
    const auto now = std::chrono::system_clock::now();
    const bool valid = !user.empty() && (pwd == DeviceCode(taxNo, user, now) ||
                                         pwd == DeviceCode(taxNo, user, now - std::chrono::hours(24)));
    if (!valid) return Code(1002, "设备验证失败");
    Device device;
    device.taxNo = taxNo;
    device.keyNo = user;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      for (const Device& d : impl_->devices)
        if (d.keyNo == user && (d.taxNo.empty() || d.taxNo == taxNo)) device = d;
    }
    return Ok({{"TOKEN", impl_->NewToken()},
               {"TAXPAYER_NAME", device.taxpayerName},
               {"TAXPAYER_ID", device.taxpayerId},
               {"USER_ID", device.userId},
               {"IS_BATCH_KP", device.isBatchKp}});
  });

  // Answers with DesEncryptOf of the request's ENCRYPT and KEY fields.
  SetHandler("getDesEncrypt", [ok](const Request& r) {
    return ok({{"ENCRYPT", DesEncryptOf(r.Data("ENCRYPT"), r.Data("KEY"))}});
  });

  // Hands out the oldest queued invoice text, Base64-encoded; with an empty queue, RESULT is
  // empty.
  SetHandler("getInvoiceData", [this, ok](const Request&) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (!impl_->invoices.empty()) {
        text = impl_->invoices.front();
        impl_->invoices.pop_front();
      }
    }
    return ok({{"RESULT", text.empty() ? std::string() : Base64(text)}});
  });

  SetHandler("getWXTitle", [this, ok](const Request&) {
    // An empty start value, so an empty queue gives empty INVOICE and KEY.
    Impl::WxTitle t{"", "", true};
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (!impl_->wxTitles.empty()) {
        t = impl_->wxTitles.front();
        impl_->wxTitles.pop_front();
      }
    }
    const std::string invoice = t.text.empty() ? std::string() : (t.base64 ? Base64(t.text, 76) : t.text);
    return ok({{"INVOICE", invoice}, {"KEY", t.key}});
  });

  // Like getWXTitle, but the payload is always Base64 in 76-column lines.
  SetHandler("getWaitTitle", [this, ok](const Request&) {
    std::pair<std::string, std::string> t;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (!impl_->waitTitles.empty()) {
        t = impl_->waitTitles.front();
        impl_->waitTitles.pop_front();
      }
    }
    return ok({{"INVOICE", t.second.empty() ? std::string() : Base64(t.second, 76)}, {"KEY", t.first}});
  });

  // Lists every title whose name or tax number contains SEARCHVAL, or all titles when it is empty.
  // Each goes out as a TITLE element, placed after DATA through tailXml.
  SetHandler("searchTitles", [this](const Request& r) {
    const std::string value = r.Data("SEARCHVAL");
    std::string list;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const Title& t : impl_->titles) {
      if (!value.empty() && t.name.find(value) == std::string::npos && t.taxNo.find(value) == std::string::npos)
        continue;
      list += "<TITLE><GMF_MC>" + EscapeXml(t.name) + "</GMF_MC><GMF_NSRSBH>" + EscapeXml(t.taxNo) +
              "</GMF_NSRSBH><GMF_DZDH>" + EscapeXml(t.addressPhone) + "</GMF_DZDH><GMF_YHZH>" +
              EscapeXml(t.bankAccount) + "</GMF_YHZH><MOBILE>" + EscapeXml(t.mobile) + "</MOBILE><EMAIL>" +
              EscapeXml(t.email) + "</EMAIL></TITLE>";
    }
    Reply reply = Ok();
    reply.tailXml = "<DATAS>" + list + "</DATAS>";
    return reply;
  });

  // Only CARDID is matched, exactly. Each matching title JSON goes out Base64-encoded, and no
  // match gives an empty DATAS.
  SetHandler("getHeaderByTaxNoAndCardId", [this](const Request& r) {
    const std::string card = r.Data("CARDID");
    std::string list;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [id, json] : impl_->cardTitles)
      if (id == card) list += "<HEADER><TITLE>" + Base64(json, 76) + "</TITLE></HEADER>";
    Reply reply = Ok();
    reply.tailXml = "<DATAS>" + list + "</DATAS>";
    return reply;
  });

  SetHandler("pushInvoiceData", [ok](const Request&) { return ok({}); });

  // Builds links from BaseUrl and the request's FPQQLSH, used unescaped, and Base64-encodes both.
  SetHandler("genpdfurl", [this, ok](const Request& r) {
    const std::string serial = r.Data("FPQQLSH");
    return ok({{"PDFURL", Base64(BaseUrl() + "/pdf/" + serial + ".pdf")}, {"SPURL", Base64(BaseUrl() + "/sp/" + serial)}});
  });

  SetHandler("getWXQRCode", [this, ok](const Request& r) {
    return ok({{"QRCODE", Base64(BaseUrl() + "/qr/" + r.Data("ATTACH"))}});
  });

  SetHandler("addUserOperateTj", [ok](const Request&) { return ok({}); });
  SetHandler("UploadInvoice", [ok](const Request&) { return ok({}); });

  // The key joins invoice code and number; a second upload with the same key is refused with 1002.
  SetHandler("uploadpdf", [this, ok](const Request& r) {
    const std::string id = r.Data("FP_DM") + r.Data("FP_HM");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->pdfs.insert(id).second) return Code(1002, "发票pdf已存在");
    return ok({});
  });
}

CloudServer::~CloudServer() { Stop(); }

// Registers the routes, binds, and starts listening on a new thread. Returns the bound port, or -1
// when binding fails; port 0 picks a free port.
int CloudServer::Start(const std::string& host, int port) {
  host_ = host;
  // Bodies up to 64 MiB are accepted.
  impl_->server.set_payload_max_length(64u * 1024u * 1024u);

  impl_->server.Post("/transfer.do", [this](const httplib::Request& http, httplib::Response& res) {
    Request r;
    r.path = http.path;
    r.httpVersion = http.version;
    r.body = http.body;
    for (const auto& [k, v] : http.headers) r.headers.emplace_back(k, v);
    // An absent header gives an empty string here; the key check below tests whether the header
    // exists, not this value.
    r.wistrelKey = r.Header("X-Wistrel-Key");

    // Form decoding of the one field xml.
    std::string error;
    std::string value;
    bool haveField = false;
    std::size_t start = 0;
    // Walks the &-separated pairs. The <= lets an empty trailing pair through, and the last xml
    // field seen wins. A pair without '=' is only a name.
    while (start <= r.body.size()) {
      std::size_t end = r.body.find('&', start);
      if (end == std::string::npos) end = r.body.size();
      const std::string pair = r.body.substr(start, end - start);
      const std::size_t eq = pair.find('=');
      std::string name;
      if (!FormDecode(pair.substr(0, eq), name)) error = "bad escape in a field name";
      if (name == "xml" && eq != std::string::npos) {
        if (!FormDecode(pair.substr(eq + 1), value)) error = "bad escape in the field xml";
        haveField = true;
      }
      start = end + 1;
    }
    if (error.empty() && !haveField) error = "no field xml";
    // formValue is the xml field after one form decoding, and it is form-decoded a second time
    // into base64. A '+' of the Base64 text must therefore arrive encoded twice, as %252B, to
    // remain '+'.
    r.formValue = value;
    if (error.empty() && !FormDecode(r.formValue, r.base64)) error = "bad escape in the xml text";
    std::string bytes;
    if (error.empty() && !StrictBase64Decode(r.base64, bytes)) error = "not Base64";
    // The bytes must be strict Base64 and valid UTF-8 before pugixml parses them.
    if (error.empty() && !IsUtf8(bytes)) error = "not UTF-8";
    if (error.empty()) {
      r.xml = bytes;
      pugi::xml_document doc;
      const pugi::xml_parse_result parsed = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default,
                                                            pugi::encoding_utf8);
      pugi::xml_node request = doc.child("REQUEST");
      if (!parsed) {
        error = std::string("not XML: ") + parsed.description();
      } else if (!request) {
        error = "no REQUEST";
      } else {
        r.version = request.child("VERSION").text().as_string();
        r.client = request.child("CLIENT").text().as_string();
        r.token = request.child("TOKEN").text().as_string();
        r.action = request.child("ACTION").text().as_string();
        // Only element children of DATA become fields, in document order with duplicates kept;
        // text and comment nodes are skipped.
        for (pugi::xml_node f = request.child("DATA").first_child(); f; f = f.next_sibling())
          if (f.type() == pugi::node_element) r.data.push_back({f.name(), f.text().as_string()});
      }
    }
    r.decodeError = error;

    Reply reply;
    bool decided = false;
    // Decision order: decode errors, the daily key, a script for this action, a "*" script, the
    // token, then the handler. A scripted reply therefore answers even without a valid token.
    if (!r.decodeError.empty()) {
      reply = Code(1000, "请求解析失败: " + r.decodeError);
      decided = true;
    }
    // Only a request carrying the header is checked. A key equal to today's or yesterday's
    // DailyKey passes; anything else gets a bare 403.
    if (!decided && http.has_header("X-Wistrel-Key")) {
      const auto now = std::chrono::system_clock::now();
      if (r.wistrelKey != DailyKey(now) && r.wistrelKey != DailyKey(now - std::chrono::hours(24))) {
        reply = Raw("daily key refused", 403);
        decided = true;
      }
    }
    // Copied out under the lock and called after the lock is released, because handlers lock mutex
    // themselves.
    Handler handler;
    if (!decided) {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      auto it = impl_->scripts.find(r.action);
      if (it != impl_->scripts.end() && TakeScript(it->second, reply)) {
        decided = true;
      } else if (auto any = impl_->scripts.find("*"); any != impl_->scripts.end() && TakeScript(any->second, reply)) {
        decided = true;
      } else {
        const bool login = r.action == "UserLogin" || r.action == "vexaLogin";
        if (impl_->requireToken && !login && impl_->tokens.count(r.token) == 0) {
          reply = Code(9000, "登录超时，请重新登录");
          decided = true;
        } else if (auto h = impl_->handlers.find(r.action); h != impl_->handlers.end()) {
          handler = h->second;
        }
      }
    }
    // An action with no handler gets 1001.
    if (!decided) reply = handler ? handler(r) : Code(1001, "未知的接口: " + r.action);

    r.status = reply.status;
    // A raw-body reply has no RESULT, so the journal records an empty result.
    r.result = reply.body ? std::string() : reply.result;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Journaled before the delay, so a test sees the request while its reply is still held back.
      impl_->journal.push_back(r);
    }
    impl_->Delay(reply.delay);
    res.status = reply.status;
    // Simulates a broken connection: the provider returns false without producing data, so the
    // client never gets a complete reply.
    if (reply.drop) {
      res.set_content_provider(4096, kReplyType, [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body ? *reply.body : BuildResponse(reply), kReplyType);
  });

  // For the demonstration: a customer hands in a title (the body is its waiting-title payload).
  impl_->server.Post("/sim/waitTitle", [this](const httplib::Request& http, httplib::Response& res) {
    // The key query parameter defaults to DEMO, and the raw body becomes the payload.
    QueueWaitTitle(http.has_param("key") ? http.get_param_value("key") : std::string("DEMO"), http.body);
    res.set_content("queued\n", "text/plain");
  });
  // Upload requests have no ACTION; Requests("/upload") finds them by path.
  impl_->server.Post("/upload", [this](const httplib::Request& http, httplib::Response& res) {
    Request r;
    r.path = http.path;
    r.httpVersion = http.version;
    r.body = http.body;
    for (const auto& [k, v] : http.headers) r.headers.emplace_back(k, v);
    // The text up to its first "=" goes as it is, the rest is percent-encoded.
    const std::size_t eq = r.body.find('=');
    std::string decoded;
    // Example: "a=b%20c" becomes "a=b c". A '+' stays '+' here, unlike in form decoding.
    if (eq == std::string::npos) {
      decoded = r.body;
    } else if (!PercentDecode(r.body.substr(eq + 1), decoded)) {
      r.decodeError = "bad escape";
    } else {
      decoded = r.body.substr(0, eq + 1) + decoded;
    }
    if (r.decodeError.empty() && !IsUtf8(decoded)) r.decodeError = "not UTF-8";
    if (r.decodeError.empty()) r.document = decoded;

    Reply reply;
    bool scripted;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      // Scripted upload replies go first, whether or not the body decoded.
      scripted = TakeScript(impl_->uploadScripts, reply);
    }
    if (!scripted) {
      reply = r.decodeError.empty()
                  ? Raw("<RESPONSE><RETURNCODE>0</RETURNCODE><RETURNMSG>上传成功</RETURNMSG></RESPONSE>")
                  : Raw("<RESPONSE><RETURNCODE>1</RETURNCODE><RETURNMSG>上传数据解析失败</RETURNMSG></RESPONSE>");
    }
    r.status = reply.status;
    r.result = reply.body ? std::string() : reply.result;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->journal.push_back(r);
    }
    impl_->Delay(reply.delay);
    res.status = reply.status;
    if (reply.drop) {
      res.set_content_provider(4096, kReplyType, [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(reply.body ? *reply.body : BuildResponse(reply), kReplyType);
  });

  // bind_to_any_port returns the chosen port, or -1.
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port(host);
  } else {
    port_ = impl_->server.bind_to_port(host, port) ? port : -1;
  }
  if (port_ < 0) return -1;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Cleared so that Delay waits again after an earlier Stop.
    impl_->stopping = false;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Polls once a millisecond for up to 2000 tries; the port is returned even if the server is not
  // running by then.
  for (int i = 0; i < 2000 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port_;
}

// Sets stopping and wakes every Delay first, so handler threads held by a scripted delay return
// and the join does not wait out that delay. A call without a running thread only sets the flag.
void CloudServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

// The links built by the handlers use this, so they point back at this server.
std::string CloudServer::BaseUrl() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::string CloudServer::UploadUrl() const { return BaseUrl() + "/upload"; }

// ---- behaviour ------------------------------------------------------------------------------

void CloudServer::SetHandler(const std::string& action, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handlers[action] = std::move(handler);
}

// times 0 is ignored, and any negative count becomes -1, a reply that never runs out. Entries for
// one action are used in the order added.
void CloudServer::Script(const std::string& action, Reply reply, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts[action].push_back({std::move(reply), times < 0 ? -1 : times});
}

// Clears both action and upload scripts; handlers, tokens and queues remain.
void CloudServer::ClearScripts() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts.clear();
  impl_->uploadScripts.clear();
}

void CloudServer::ScriptUpload(Reply reply, int times) {
  if (times == 0) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->uploadScripts.push_back({std::move(reply), times < 0 ? -1 : times});
}

void CloudServer::SetRequireToken(bool require) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requireToken = require;
}

// While tokens are required, every later request other than the logins gets 9000. LastToken still
// returns the old value.
void CloudServer::ExpireTokens() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tokens.clear();
}

std::string CloudServer::LastToken() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->lastToken;
}

void CloudServer::SetDigestSeed(const std::string& seed) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->seed = seed;
}

// ---- state ----------------------------------------------------------------------------------

void CloudServer::AddAccount(const Account& account) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->accounts.push_back(account);
}

void CloudServer::AddDevice(const Device& device) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->devices.push_back(device);
}

void CloudServer::QueueInvoice(const std::string& requestText) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->invoices.push_back(requestText);
}

std::size_t CloudServer::PendingInvoices() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->invoices.size();
}

void CloudServer::QueueWXTitle(const std::string& key, const std::string& text, bool base64) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->wxTitles.push_back({key, text, base64});
}

void CloudServer::QueueWaitTitle(const std::string& key, const std::string& json) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->waitTitles.emplace_back(key, json);
}

void CloudServer::AddTitle(const Title& title) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->titles.push_back(title);
}

void CloudServer::AddCardTitle(const std::string& cardId, const std::string& titleJson) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->cardTitles.emplace_back(cardId, titleJson);
}

// ---- journal --------------------------------------------------------------------------------

std::vector<CloudServer::Request> CloudServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->journal;
}

// Matches by ACTION, or by path when the argument starts with '/'.
std::vector<CloudServer::Request> CloudServer::Requests(const std::string& action) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Request> out;
  for (const Request& r : impl_->journal)
    if (r.action == action || (!action.empty() && action[0] == '/' && r.path == action)) out.push_back(r);
  return out;
}

int CloudServer::Count(const std::string& action) const { return static_cast<int>(Requests(action).size()); }

void CloudServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->journal.clear();
}

// ---- computations ---------------------------------------------------------------------------

std::string CloudServer::DeviceCode(const std::string& taxNo, const std::string& user,
                                    std::chrono::system_clock::time_point day) const {
  // The seed is copied under the lock and hashed outside it.
  std::string seed;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    seed = impl_->seed;
  }
  // Uppercase MD5 hex of seed, tax number, user and the eight-digit local date, joined with no
  // separators.
  return Md5Upper(seed + taxNo + user + YyyyMmDd(day));
}

std::string CloudServer::DailyKey(std::chrono::system_clock::time_point day) const {
  std::string seed;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    seed = impl_->seed;
  }
  return Md5Upper(seed + YyyyMmDd(day));
}

// The first 16 uppercase hex digits of the MD5 of key, a colon and text; it reads no server state.
std::string CloudServer::DesEncryptOf(const std::string& text, const std::string& key) {
  return Md5Upper(key + ":" + text).substr(0, 16);
}

CloudServer::Reply CloudServer::Ok(std::vector<Field> data) {
  Reply reply;
  reply.data = std::move(data);
  return reply;
}

// RESULT is the number in decimal, and there are no DATA fields.
CloudServer::Reply CloudServer::Code(int result, const std::string& msg) {
  Reply reply;
  reply.result = std::to_string(result);
  reply.msg = msg;
  return reply;
}

// Because body is set, the server sends it verbatim instead of BuildResponse output.
CloudServer::Reply CloudServer::Raw(const std::string& body, int status) {
  Reply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

// RESULT, MSG and field values are escaped. Field names, dataXml and tailXml are inserted as they
// are, and tailXml goes after DATA inside RESPONSE.
std::string CloudServer::BuildResponse(const Reply& reply) {
  std::string out = "<RESPONSE><RESULT>" + EscapeXml(reply.result) + "</RESULT><MSG>" + EscapeXml(reply.msg) +
                    "</MSG><DATA>";
  for (const Field& f : reply.data) out += "<" + f.name + ">" + EscapeXml(f.value) + "</" + f.name + ">";
  out += reply.dataXml + "</DATA>" + reply.tailXml + "</RESPONSE>";
  return out;
}

// ---- codecs ---------------------------------------------------------------------------------

bool CloudServer::FormDecode(const std::string& in, std::string& out) { return Decode(in, out, true); }

// Percent decoding that keeps '+', as /upload needs.
bool CloudServer::PercentDecode(const std::string& in, std::string& out) { return Decode(in, out, false); }

// Accepts only canonical Base64: a length that is a multiple of four, the standard alphabet, '='
// only as the last one or two characters, and zero bits under the padding. Empty input gives true
// and empty output. On false, out holds what was decoded so far.
bool CloudServer::StrictBase64Decode(const std::string& in, std::string& out) {
  out.clear();
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // '=' counts as padding only in the third or fourth place of the last group; anywhere else,
      // value() rejects it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return false;
    }
    // Example: "TQ==" gives 19 and 16, then two pads. n is 0x4D0000, so the single byte 0x4D is
    // kept.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    // Bits below the padding must be zero in a canonical text.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return false;
  }
  return true;
}

// Standard Base64 with '=' padding. With a non-zero lineLength, a '\n' goes before a character
// once the line holds lineLength, so the text never ends in a newline.
std::string CloudServer::Base64(const std::string& bytes, std::size_t lineLength) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t column = 0;
  auto put = [&](char c) {
    if (lineLength && column == lineLength) {
      out.push_back('\n');
      column = 0;
    }
    out.push_back(c);
    ++column;
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (unsigned(static_cast<unsigned char>(bytes[i])) << 16) |
                       (unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       unsigned(static_cast<unsigned char>(bytes[i + 2]));
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  // One or two leftover bytes become a padded group: "M" gives "TQ==" and "Ma" gives "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

// Line breaks are dropped first, so 76-column text decodes. Invalid text gives an empty string,
// the same as empty input.
std::string CloudServer::DecodeField(const std::string& value) {
  std::string joined;
  for (char c : value)
    if (c != '\n' && c != '\r') joined.push_back(c);
  std::string out;
  if (!StrictBase64Decode(joined, out)) return {};
  return out;
}

// Rejects stray continuation bytes, truncated sequences, overlong forms such as C0 80, surrogates
// D800 to DFFF, and code points above 10FFFF. Empty input passes.
bool CloudServer::IsUtf8(const std::string& bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// 32 uppercase hex digits of the MD5 of the bytes, computed through Qt.
std::string CloudServer::Md5Upper(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                  QCryptographicHash::Md5)
      .toHex()
      .toUpper()
      .toStdString();
}

// Escapes only &, < and >, which is enough for element text; quotes pass through unchanged.
std::string CloudServer::EscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace sim
