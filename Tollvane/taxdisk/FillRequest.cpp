// The fill operations of BrMakeDZFPSKP and the road of their requests to the invoicing component.
#include "FillRequest.h"
#include "DocText.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <sstream>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "BrLocalData.h"
#include "BrMakeDZFPSKP.h"
#include "Common.h"
#include "Gbk.h"
#include "IssueLog.h"
#include "LogFile.h"
#include "XmlProtocol.h"
#include "Paths.h"

namespace fill {
namespace {

// Every request opens with this declaration. HasGbkForm checks that the whole request converts to
// GBK before it is sent.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"gbk\" ?>";
// The separator of a scanner's title text (GBK A1 FA).
constexpr const char* kArrow = "→";

// Guards g_component. CallFillComponent copies the component under the lock and calls the copy
// outside it, so the lock is never held while the component runs, and a SetFillComponent during a
// call only affects later calls.
std::mutex g_componentMutex;
FillComponent g_component;

using doctext::Element;

// Each byte goes through unsigned char, so bytes of a multibyte character reach toupper as values
// 128 to 255 rather than negative values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A JSON member as text; objects and arrays give "".
std::string MemberText(const Json::Value& object, const char* key, bool nullWord) {
  // Absent, null, object and array members all give "", and so does a value asString rejects (the
  // catch), so a malformed member only empties its own field.
  if (!object.isMember(key)) return {};
  const Json::Value& v = object[key];
  if (v.isNull() || v.isObject() || v.isArray()) return {};
  std::string text;
  try {
    text = v.asString();
  } catch (const std::exception&) {
    return {};
  }
  // With nullWord, "null", "Null" and "NULL" count as absent. ReadTitleJson passes false only for
  // the payer name, so a name reading "null" is kept.
  if (nullWord && Upper(text) == "NULL") return {};
  return text;
}

// Removes every CR LF pair.
std::string WithoutCrLf(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("\r\n", pos)) != std::string::npos) text.erase(pos, 2);
  return text;
}

// The length of the UTF-8 character that starts at text[pos] (1 for a stray byte).
std::size_t CharLength(const std::string& text, std::size_t pos) {
  const unsigned char c = static_cast<unsigned char>(text[pos]);
  std::size_t n = 1;
  // A lead byte 0xE2 gives 3 and 0xC3 gives 2. Continuation bytes 0x80 to 0xBF and ASCII count as
  // 1.
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  // The clamp keeps a cut-off character inside the string: size 5, pos 4 and lead 0xE0 give min(3,
  // 1) = 1.
  return std::min(n, text.size() - pos);
}

// The text between the first "<name>" and the first "</name>" of an answer (plain search).
std::string AnswerTag(const std::string& answer, const std::string& name) { return GetTagValue(answer, name); }

}  // namespace

std::string GetDailyAccessCode() { return GetDailyRequestKey(); }

void SetFillComponent(FillComponent component) {
  std::lock_guard<std::mutex> lock(g_componentMutex);
  g_component = std::move(component);
}

// Gives "" when no component is set or the call throws. AnswerTag then finds no "0" returncode, so
// every caller treats the attempt as refused.
std::string CallFillComponent(const std::string& request) {
  FillComponent component;
  {
    std::lock_guard<std::mutex> lock(g_componentMutex);
    component = g_component;
  }
  // The request is logged before the component check, so the log shows what was asked even when
  // nothing could answer it.
  WriteLog(request, "", "请求组件:");
  if (!component) {
    WriteLog("没有可用的开票组件", "", "组件返回:");
    return {};
  }
  std::string answer;
  try {
    answer = component(request, GetDailyAccessCode());
  } catch (const std::exception& e) {
    WriteLog("开票组件调用失败: " + plat::ExceptionWords(e), "", "组件返回:");
    return {};
  } catch (...) {
    WriteLog("开票组件调用失败", "", "组件返回:");
    return {};
  }
  WriteLog(answer, "", "组件返回:");
  return answer;
}

std::string BuildFillRequest(const FillTitleValues& title, bool withHeader, const std::string& htname,
                             const std::string& vkhead) {
  // Business 1002 carries the four buyer fields. htname and vkhead are added only when withHeader
  // is set, which only FillTitle does.
  std::string r = std::string(kDeclaration) + "<business id=\"1002\" comment=\"发票开具填充\" ><body>";
  r += Element("ghdwsbh", title.ghdwsbh) + Element("ghdwmc", title.ghdwmc) + Element("ghdwdzdh", title.ghdwdzdh) +
       Element("ghdwyhzh", title.ghdwyhzh);
  if (withHeader) r += Element("htname", htname) + Element("vkhead", vkhead);
  r += "</body></business>";
  return r;
}

std::string BuildPositionRequest(const FillTitleValues& title, int x, int y, int offset) {
  std::string r = std::string(kDeclaration) + "<business id=\"1010\" comment=\"\" ><body>";
  r += Element("ghdwsbh", title.ghdwsbh) + Element("ghdwmc", title.ghdwmc) + Element("ghdwdzdh", title.ghdwdzdh) +
       Element("ghdwyhzh", title.ghdwyhzh);
  // The speed is fixed at "2". The coordinates and offset are sent as decimal text.
  r += Element("speed", "2") + Element("title_x", SafeIntToStr(x)) + Element("title_y", SafeIntToStr(y)) +
       Element("offset_y", SafeIntToStr(offset));
  r += "</body></business>";
  return r;
}

bool ReadTitleJson(const std::string& json, FillTitleValues& title) {
  // The title is cleared first, so a false return leaves every field empty. Callers then stop at
  // the empty payer name.
  title = {};
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(json);
  if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return false;
  title.ghdwmc = MemberText(root, "fkfMc", false);
  title.ghdwsbh = MemberText(root, "fkfSbh", true);
  // The parts are joined with no separator: fkfdz "Road 1" and telephone "555" give "Road 1555".
  // The bank fields below are joined the same way.
  title.ghdwdzdh = MemberText(root, "fkfdz", true) + MemberText(root, "telephone", true);
  title.ghdwyhzh = MemberText(root, "bankname", true) + MemberText(root, "bankcount", true);
  return true;
}

}  // namespace fill

namespace {

fill::FillTitleValues FromScanned(const __FPTITLE& t) {
  fill::FillTitleValues v;
  v.ghdwmc = t.name;
  v.ghdwsbh = t.nsrsbh;
  v.ghdwdzdh = t.addressPhone;
  v.ghdwyhzh = t.bankAccount;
  return v;
}

// A request that has no GBK form cannot reach the component: it is logged and not sent.
bool HasGbkForm(const std::string& request) {
  std::string gbk;
  if (plat::Utf8ToGbk(request, gbk)) return true;
  WriteLog("填充请求含有不能转换为GBK的字符，未发送");
  return false;
}

}  // namespace

// For "11ACME→2TAX→3ADDR→4BANK→", name is "ACME", nsrsbh "TAX", addressPhone "ADDR" and
// bankAccount "BANK". The function returns -1 only when "11" or an arrow is absent. Any other
// missing part stays empty and still returns 0.
int BrMakeDZFPSKP::SplitScannedTitle(const std::string& text, __FPTITLE& title) {
  const std::size_t p11 = text.find("11");
  const std::size_t arrow = text.find(fill::kArrow);
  if (p11 == std::string::npos || arrow == std::string::npos) return -1;
  const std::size_t arrowLen = std::string(fill::kArrow).size();

  __FPTITLE out;
  // An arrow at or before the end of "11" leaves the name empty instead of taking a negative
  // length.
  if (arrow > p11 + 2) out.name = text.substr(p11 + 2, arrow - p11 - 2);
  // After the first arrow and the marker character that follows it ("→2").
  std::size_t start = arrow + arrowLen;
  if (start < text.size()) start += fill::CharLength(text, start);
  std::string rest = start < text.size() ? text.substr(start) : std::string();

  // When a marker is absent, the part stays empty and rest is unchanged, so the next marker is
  // searched in the same text.
  const auto cut = [&rest](const std::string& marker, std::string& part) {
    const std::size_t pos = rest.find(marker);
    if (pos == std::string::npos) return;
    part = TrimText(rest.substr(0, pos));
    rest = rest.substr(pos + marker.size());
  };
  cut(std::string(fill::kArrow) + "3", out.nsrsbh);
  cut(std::string(fill::kArrow) + "4", out.addressPhone);
  // Without a closing arrow, the bank account stays empty.
  const std::size_t end = rest.find(fill::kArrow);
  if (end != std::string::npos) out.bankAccount = TrimText(rest.substr(0, end));
  out.bankAccount = fill::WithoutCrLf(out.bankAccount);
  title = out;
  return 0;
}

// wxTitleKey and wxTitleLastKey are the caller's state across runs. The function returns -1 for no
// title, a repeated key, an empty payer name or a request without GBK form. It returns 0 once the
// component was called, whatever it answered.
int BrMakeDZFPSKP::FillWXTitle(bool log, std::string& wxTitleKey, std::string& wxTitleLastKey) {
  std::string key, text;
  // Only kind 1 is read as JSON. Any other value, this default included, is split as scanned text.
  int kind = 2;
  {
    BrInvoice invoice(ctx_);
    invoice.GetWXTitle(log, key, text, kind);
  }
  if (key.empty()) return -1;

  if (wxTitleKey.empty()) {
    // On the first title there is no earlier key to fall back to.
    wxTitleLastKey.clear();
  } else {
    if (key == wxTitleKey) return -1;  // the same title came again
    wxTitleLastKey = wxTitleKey;
  }
  wxTitleKey = key;

  fill::FillTitleValues title;
  if (kind == 1) {
    fill::ReadTitleJson(text, title);
  } else {
    __FPTITLE scanned;
    SplitScannedTitle(text, scanned);
    title = FromScanned(scanned);
  }
  if (title.ghdwmc.empty()) {
    IssueLog::Trace(-1, "付款方名称不能为空", true);
    return -1;
  }

  const std::string request = fill::BuildFillRequest(title, false);
  if (!HasGbkForm(request)) return -1;
  IssueLog::Trace(0, "请求组件:" + request, true);
  const std::string answer = fill::CallFillComponent(request);
  // A refused title is taken again on the next run.
  if (fill::AnswerTag(answer, "returncode") != "0") wxTitleKey = wxTitleLastKey;
  IssueLog::Trace(0, "组件返回:" + answer, true);
  return 0;
}

int BrMakeDZFPSKP::FillScannedTitle(const std::string& text) {
  fill::FillTitleValues title;
  __FPTITLE scanned;
  // If the text does not split, it is read as Base64 of JSON with newlines removed. Decoded bytes
  // that are not valid UTF-8 leave the title empty, and the call fails at the name check.
  if (SplitScannedTitle(text, scanned) == 0) {
    title = FromScanned(scanned);
  } else {
    std::string base64 = text;
    base64.erase(std::remove(base64.begin(), base64.end(), '\n'), base64.end());
    const std::string json = Base64Decode(base64);
    if (plat::IsValidUtf8(json)) fill::ReadTitleJson(json, title);
  }
  if (title.ghdwmc.empty()) {
    IssueLog::Trace(-1, "付款方名称不能为空", true);
    return -1;
  }

  const std::string request = fill::BuildFillRequest(title, false);
  if (!HasGbkForm(request)) {
    error_ = "抬头含有不能转换为GBK的字符";
    return -1;
  }
  IssueLog::Trace(0, "(通过身份证或扫描枪)请求组件:" + request, true);
  const std::string answer = fill::CallFillComponent(request);
  IssueLog::Trace(0, "组件返回:" + answer, true);
  // A refusal is reported through error_ with the component's returnmsg.
  if (fill::AnswerTag(answer, "returncode") != "0") {
    error_ = fill::AnswerTag(answer, "returnmsg");
    return -1;
  }
  return 0;
}

namespace {

fill::FillTitleValues FromTitleText(const std::string& text) {
  fill::FillTitleValues v;
  v.ghdwsbh = GetTagValue(text, "ghdwsbh");
  v.ghdwmc = GetTagValue(text, "ghdwmc");
  v.ghdwdzdh = GetTagValue(text, "ghdwdzdh");
  v.ghdwyhzh = GetTagValue(text, "ghdwyhzh");
  return v;
}

}  // namespace

// The buyer fields come from the tags of titleText. The header values come from ctx_. The answer
// is traced only when returncode is "0".
int BrMakeDZFPSKP::FillTitle(const std::string& titleText) {
  const std::string request =
      fill::BuildFillRequest(FromTitleText(titleText), true, ctx_.m_htname, ctx_.m_vkhead);
  if (!HasGbkForm(request)) {
    error_ = "抬头含有不能转换为GBK的字符";
    return -1;
  }
  IssueLog::Trace(0, "请求组件:" + request, true);
  const std::string answer = fill::CallFillComponent(request);
  if (fill::AnswerTag(answer, "returncode") != "0") {
    error_ = fill::AnswerTag(answer, "returnmsg");
    return -1;
  }
  IssueLog::Trace(0, "组件返回:" + answer, true);
  return 0;
}

// Takes the same steps as FillTitle, but sends business 1010 with the position and no header
// values.
int BrMakeDZFPSKP::FillTitlePosition(const std::string& titleText, int x, int y, int offset) {
  const std::string request = fill::BuildPositionRequest(FromTitleText(titleText), x, y, offset);
  if (!HasGbkForm(request)) {
    error_ = "抬头含有不能转换为GBK的字符";
    return -1;
  }
  IssueLog::Trace(0, "请求组件:" + request, true);
  const std::string answer = fill::CallFillComponent(request);
  if (fill::AnswerTag(answer, "returncode") != "0") {
    error_ = fill::AnswerTag(answer, "returnmsg");
    return -1;
  }
  IssueLog::Trace(0, "组件返回:" + answer, true);
  return 0;
}
