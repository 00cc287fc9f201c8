// Stand-in for the maker's network library Wistrel: the one export HttpSend posts a request body
// to the cloud service and wraps the service's reply for the caller:
//   <returncode>0</returncode><returnmsg></returnmsg><returnitem>REPLY</returnitem>
// or, when the service could not be reached or did not answer with status 200, a non-zero
// returncode with the reason in returnmsg. Texts cross the export as GBK.
//
// The address is the caller's unless one is configured: the environment variable TV_WISTREL_URL,
// else [SETTING] url of Wistrel.ini beside the library (a base address; "/transfer.do" is added
// when it does not end in ".do"). Time-outs: [SETTING] connect_ms and read_ms (30000 / 180000), or
// TV_WISTREL_CONNECT_MS and TV_WISTREL_READ_MS.
//
// The body is sent as a form: the field's value is form-encoded once more, and the per-day key
// goes along in the header X-Wistrel-Key for the service to check.
#include <dlfcn.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Gbk.h"
#include "Ini.h"

namespace {

struct Settings {
  std::string url;
  int connectMs = 30000;
  int readMs = 180000;
};

std::filesystem::path OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  int value = def;
  return plat::ParseIniInteger(v, value) ? value : def;
}

Settings LoadSettings() {
  Settings s;
  const std::filesystem::path ini = OwnFolder() / "Wistrel.ini";
  std::error_code ec;
  if (std::filesystem::exists(ini, ec)) {
    plat::TIniFile file(ini);
    s.url = file.ReadString("SETTING", "url", "");
    s.connectMs = file.ReadInteger("SETTING", "connect_ms", s.connectMs);
    s.readMs = file.ReadInteger("SETTING", "read_ms", s.readMs);
  }
  if (const char* env = std::getenv("TV_WISTREL_URL"); env && *env) s.url = env;
  s.connectMs = EnvInt("TV_WISTREL_CONNECT_MS", s.connectMs);
  s.readMs = EnvInt("TV_WISTREL_READ_MS", s.readMs);
  return s;
}

std::string FormEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Answer(int code, const std::string& msgUtf8, const std::string& itemUtf8) {
  std::string gbk;
  std::string item;
  if (!plat::Utf8ToGbk(itemUtf8, item)) {
    code = 3;
    item.clear();
    plat::Utf8ToGbk("服务器返回的文本无法转换", gbk);
  } else {
    plat::Utf8ToGbk(msgUtf8, gbk);
  }
  return "<returncode>" + std::to_string(code) + "</returncode><returnmsg>" + gbk + "</returnmsg><returnitem>" +
         item + "</returnitem>";
}

std::string Send(const std::string& urlGbk, const std::string& body, const std::string& key) {
  const Settings s = LoadSettings();
  std::string url = plat::GbkToUtf8(urlGbk);
  if (!s.url.empty()) {
    url = s.url;
    if (url.size() < 3 || url.compare(url.size() - 3, 3, ".do") != 0) url += "/transfer.do";
  }
  // http://host[:port]/path
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return Answer(4, "只支持http地址: " + url, "");
  const std::size_t slash = url.find('/', scheme.size());
  const std::string origin = slash == std::string::npos ? url : url.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);

  std::string form = body;
  const std::size_t eq = body.find('=');
  if (eq != std::string::npos) form = body.substr(0, eq + 1) + FormEncode(body.substr(eq + 1));

  httplib::Client client(origin);
  client.set_connection_timeout(s.connectMs / 1000, (s.connectMs % 1000) * 1000);
  client.set_read_timeout(s.readMs / 1000, (s.readMs % 1000) * 1000);
  client.set_write_timeout(s.readMs / 1000, (s.readMs % 1000) * 1000);
  httplib::Headers headers{{"X-Wistrel-Key", key}, {"User-Agent", "Wistrel/1.0"}};
  auto res = client.Post(path.c_str(), headers, form, "application/x-www-form-urlencoded");
  if (!res) return Answer(2, "连接服务器失败: " + httplib::to_string(res.error()), "");
  if (res->status != 200) return Answer(1, "服务器返回 http " + std::to_string(res->status), "");
  return Answer(0, "", res->body);
}

// The answer stays the calling thread's until its next call. Static TLS (initial-exec): the
// library is loaded with dlopen, and thread-local blocks allocated on first use there are not
// always found by the leak checker of the sanitizer builds, which then reads at random.
__attribute__((tls_model("initial-exec"))) thread_local std::string t_answer;

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* HttpSend(const char* url, const char* body,
                                                                         const char* key) {
  try {
    t_answer = Send(url ? url : "", body ? body : "", key ? key : "");
  } catch (const std::exception& e) {
    t_answer = Answer(5, std::string("网络模块异常: ") + e.what(), "");
  }
  return t_answer.c_str();
}
