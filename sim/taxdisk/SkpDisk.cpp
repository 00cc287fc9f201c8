/*
 * Simulates a tax-control disk that answers one XML business request at a time against a DiskState
 * held in memory. HandleRequest reads the business id and runs the scripted faults that match it.
 * It then checks presence, lock and the disk password, and for typed requests also the certificate
 * password and identity. Only then does it dispatch to the query, upload, lookup or issue
 * handlers. Each reply is built with Answer, whose repeated values are clipped so the GBK answer
 * fits the caller's area, and ends in Fail or Succeed, which fill code, message and text. Handlers
 * change the state in place and set Outcome::stateChanged so the caller can persist it.
 */
#include "SkpDisk.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "Gbk.h"

namespace skpsim {
namespace {

// One supported business id with the comment attribute echoed in every answer to it.
struct RequestKind {
  const char* id;
  const char* comment;
  // When false (only SKPXXCX), the request skips the keypwd and identity checks and the stock
  // lookup by fplxdm.
  bool needsType;  // carries fplxdm, keypwd and the identity elements
};

// The order only matters to FindKind's linear search; ids are unique, so each id finds exactly one
// entry.
constexpr RequestKind kKinds[] = {
    {"SKPXXCX", "税控盘信息查询", false}, {"GPXXCX", "购票信息查询", true},
    {"JKSJCX", "监控数据查询", true},    {"FPCXWSC", "查询未上传发票数量", true},
    {"FPSC", "发票上传", true},          {"FPCX", "发票查询", true},
    {"FPKJ", "发票开具", true},
};

// Linear search by exact id; nullptr means HandleRequest answers "unsupported business type".
const RequestKind* FindKind(const std::string& id) {
  for (const auto& k : kKinds)
    if (id == k.id) return &k;
  return nullptr;
}

// Element values the disk repeats from the request or its state are cut so that no answer, however
// long the input, outgrows the caller's 1024-byte area. Counted in characters: at most two GBK
// bytes each.
constexpr size_t kMaxValueChars = 64;
// Upper bound in characters for returnmsg, which may carry the unknown id or a scripted message.
constexpr size_t kMaxMessageChars = 200;

// Walks UTF-8 lead bytes to count characters, so a cut never splits a character. A byte below
// 0xC0, including a stray continuation byte, counts as one character. A sequence that runs past
// the end of the string is dropped. For example, three 3-byte CJK characters with maxChars 2 give
// the first 6 bytes.
std::string ClipChars(const std::string& utf8, size_t maxChars) {
  size_t i = 0, chars = 0;
  while (i < utf8.size() && chars < maxChars) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    size_t len = 1;
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    // Stops at a truncated trailing sequence instead of copying half a character.
    if (i + len > utf8.size()) break;
    i += len;
    ++chars;
  }
  return utf8.substr(0, i);
}

// Accumulates output elements in order and wraps them in the business/body/output envelope only in
// Build, so handlers can add elements conditionally.
class Answer {
 public:
  explicit Answer(std::string id) : id_(std::move(id)) {}
  // Values go in unescaped; the clip bounds each element's length, and callers pass a larger
  // maxChars for long fields such as skm.
  Answer& Add(const std::string& name, const std::string& value, size_t maxChars = kMaxValueChars) {
    body_ += "<" + name + ">" + ClipChars(value, maxChars) + "</" + name + ">";
    return *this;
  }
  // An id not in kKinds still builds, with an empty comment attribute; this is how Fail answers
  // unsupported ids.
  std::string Build(const std::string& code, const std::string& msg) const {
    const RequestKind* k = FindKind(id_);
    std::string head = "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"";
    head += k ? k->comment : "";
    head += "\" id=\"" + ClipChars(id_, 16) + "\"><body yylxdm=\"1\"><output>";
    return head + body_ + "<returncode>" + ClipChars(code, 16) + "</returncode><returnmsg>" +
           ClipChars(msg, kMaxMessageChars) + "</returnmsg></output></body></business>";
  }

 private:
  std::string id_;
  std::string body_;
};


// Sets returncode and returnmsg beside the answer because the journal and the FPKJ fault check
// read them from the Outcome, not from the XML.
void Fail(Outcome& o, const std::string& code, const std::string& msg) {
  o.returncode = code;
  o.returnmsg = msg;
  o.answer = Answer(o.id).Build(code, msg);
}

// The success code comes from the state, so the FPKJ post-issue fault check compares against
// s.successCode instead of a fixed value.
void Succeed(Outcome& o, const Answer& a, const DiskState& s) {
  o.returncode = s.successCode;
  o.returnmsg = "成功";
  o.answer = a.Build(o.returncode, o.returnmsg);
}

// A count of zero never matches. A negative count matches forever, because Consume never brings it
// to zero. issue_then_fail applies only to FPKJ. An empty id list or a "*" entry matches every id.
bool FaultMatches(const Fault& f, const std::string& id) {
  if (f.count == 0) return false;
  if (f.kind == "issue_then_fail" && id != "FPKJ") return false;
  if (f.ids.empty()) return true;
  for (const auto& x : f.ids)
    if (x == "*" || x == id) return true;
  return false;
}

// Removes the entry once its count reaches zero, which shifts later indexes down by one; callers
// iterating by index must account for that. A negative count is left untouched, so that fault
// stays.
void Consume(DiskState& s, size_t index) {
  Fault& f = s.faults[index];
  if (f.count > 0) --f.count;
  if (f.count == 0) s.faults.erase(s.faults.begin() + static_cast<std::ptrdiff_t>(index));
}

bool IsDigits(const std::string& t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts only text that strtod consumes completely and that is finite. "12.50" gives 12.5, while
// "12.5x", "" and "inf" give nullopt.
std::optional<double> ParseAmount(const std::string& t) {
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Left-pads with zeros to width; Pad(42, 8) gives "00000042". A width of 0 or less, or a number
// already that long, is returned as is.
std::string Pad(long long n, int width) {
  std::string s = std::to_string(n);
  if (width > 0 && static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
  return s;
}

// The disk's clock, "yyyyMMddHHmmss".
std::string DiskClock(const DiskState& s, std::time_t now) {
  // A fixed clock must be exactly 14 digits to be used; anything else falls back to machine time
  // shifted by the configured offset, in local time.
  if (s.clockFixed.size() == 14 && IsDigits(s.clockFixed)) return s.clockFixed;
  const std::time_t t = now + static_cast<std::time_t>(s.clockOffsetSeconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Day of the month's deadline after the disk date (the 15th of the next month), "yyyyMMdd".
std::string NextMonthDay(const std::string& clock, int day) {
  // Only the year and month of the clock are read. Month 12 rolls over to month 1 of the next
  // year. The day is clamped to 1..31 but not checked against the month's length.
  int y = std::atoi(clock.substr(0, 4).c_str());
  int m = std::atoi(clock.substr(4, 2).c_str()) + 1;
  if (m > 12) {
    m = 1;
    ++y;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", std::clamp(y, 0, 9999), m, std::clamp(day, 1, 31));
  return buf;
}

// Hashes each byte by xor then multiply, so equal seeds always give equal start values for
// MakeText.
std::uint64_t Fnv(const std::string& t) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : t) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Advances x by a fixed step and mixes the result, so successive calls yield a fixed sequence for
// a given seed.
std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Deterministic stand-ins for the disk's cipher text and check code: the same invoice always
// gets the same texts, and they never hold "<" or "&", which would upset the plain tag search.
std::string MakeText(const std::string& seed, size_t len, const char* alphabet) {
  // Each output character is one alphabet entry chosen by the next mixed value modulo the alphabet
  // size, so the text depends only on seed and len.
  std::uint64_t x = Fnv(seed);
  const size_t n = std::char_traits<char>::length(alphabet);
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) out += alphabet[SplitMix(x) % n];
  return out;
}

// Collects each group inside the first fyxm element. A group whose closing tag lies past </fyxm>
// or is missing ends at the fyxm end. A missing </fyxm> extends the search to the end of the
// request. Without fyxm the list is empty.
std::vector<InvoiceLine> ReadLines(const std::string& req) {
  std::vector<InvoiceLine> lines;
  const size_t start = req.find("<fyxm");
  if (start == std::string::npos) return lines;
  size_t stop = req.find("</fyxm>", start);
  if (stop == std::string::npos) stop = req.size();
  size_t pos = start;
  while (true) {
    const size_t g = req.find("<group", pos);
    if (g == std::string::npos || g >= stop) break;
    size_t ge = req.find("</group>", g);
    if (ge == std::string::npos || ge > stop) ge = stop;
    const std::string grp = req.substr(g, ge - g);
    InvoiceLine l;
    l.spmc = TagValue(grp, "spmc");
    l.spsl = TagValue(grp, "spsl");
    l.dj = TagValue(grp, "dj");
    l.je = TagValue(grp, "je");
    l.sl = TagValue(grp, "sl");
    l.se = TagValue(grp, "se");
    lines.push_back(std::move(l));
    // Moving one past the group end ensures the next search cannot find the same <group again.
    pos = ge + 1;
  }
  return lines;
}

// Check order matters: clock fault, empty stock, amount limit, then red-invoice origin. Only a
// request passing all four takes a number and changes state.
void HandleFpkj(DiskState& s, InvoiceStock& st, const std::string& type, const std::string& req,
                std::time_t now, Outcome& o) {
  if (s.clockFault) return Fail(o, kCodeClock, "税控设备时钟异常");
  if (st.next > st.last) return Fail(o, kCodeRefused, "税控盘中没有可用的发票");
  const std::string hjje = TagValue(req, "hjje");
  // The limit compares the absolute amount, so a red invoice of -10000.00 passes a limit of 10000
  // while 10000.01 is refused. A hjje that does not parse skips the check entirely.
  if (auto v = ParseAmount(hjje); v && std::fabs(*v) > st.limit + 1e-9)
    return Fail(o, kCodeRefused, "开票金额超过单张发票开票限额");
  const std::string kplx = TagValue(req, "kplx");
  if (kplx == "1" && (TagValue(req, "yfpdm").empty() || TagValue(req, "yfphm").empty()))
    return Fail(o, kCodeRefused, "红字发票的原发票代码和号码不能为空");

  IssuedInvoice inv;
  inv.fplxdm = type;
  inv.fpdm = st.code;
  inv.fphm = Pad(st.next, st.width);
  inv.kplx = kplx;
  inv.kprq = DiskClock(s, now);
  inv.hjje = hjje;
  inv.hjse = TagValue(req, "hjse");
  inv.jshj = TagValue(req, "jshj");
  inv.ghdwsbh = TagValue(req, "ghdwsbh");
  inv.ghdwmc = TagValue(req, "ghdwmc");
  inv.xhdwsbh = TagValue(req, "xhdwsbh");
  inv.bz = TagValue(req, "bz");
  inv.yfpdm = TagValue(req, "yfpdm");
  inv.yfphm = TagValue(req, "yfphm");
  // The seed combines disk, number, time and total, so reissuing at another second or with another
  // total changes both skm and jym.
  const std::string seed = s.skpbh + inv.fpdm + inv.fphm + inv.kprq + inv.jshj;
  inv.skm = MakeText(seed + "skm", 108, "0123456789+-*/");
  inv.jym = MakeText(seed + "jym", 20, "0123456789");
  inv.lines = ReadLines(req);
  // The number is taken only after the invoice is fully built; unuploaded grows with it so FPCXWSC
  // and FPSC see the new invoice.
  ++st.next;
  ++st.unuploaded;
  s.issued.push_back(inv);
  o.stateChanged = true;

  Answer a(o.id);
  a.Add("fplxdm", type).Add("fpdm", inv.fpdm).Add("fphm", inv.fphm).Add("kprq", inv.kprq);
  a.Add("hjje", inv.hjje, 32).Add("hjse", inv.hjse, 32).Add("jshj", inv.jshj, 32);
  a.Add("skm", inv.skm, 128).Add("jym", inv.jym);
  // The ewm text joins fixed fields, code, number, clipped amount, the date part (first 8
  // characters) of kprq and jym, with a trailing comma.
  a.Add("ewm", "01,10," + inv.fpdm + "," + inv.fphm + "," + ClipChars(inv.hjje, 32) + "," +
                   inv.kprq.substr(0, 8) + "," + inv.jym + ",",
        160);
  Succeed(o, a, s);
}

void HandleFpsc(DiskState& s, InvoiceStock& st, const std::string& type, const std::string& req,
                Outcome& o) {
  // Only checks that the server address and port are present; nothing is sent.
  if (TagValue(req, "svrIp").empty() || TagValue(req, "svrPort").empty())
    return Fail(o, kCodeRefused, "税局服务器地址或端口为空");
  const std::string fpzs = TagValue(req, "fpzs");
  // At most 9 digits keeps stoll in range; an empty or non-numeric count is refused.
  if (!IsDigits(fpzs) || fpzs.size() > 9) return Fail(o, kCodeRefused, "上传发票张数错误");
  long long want = std::stoll(fpzs);
  // Normal invoices are counted first, then voided ones take what is left of the request. With
  // want 5, unuploaded 3 and voided 4, this gives 3 normal and 2 voided, so sczs is 5.
  const long long normal = std::min(want, st.unuploaded);
  const long long voided = std::min(want - normal, st.unuploadedVoided);
  st.unuploaded -= normal;
  st.unuploadedVoided -= voided;
  long long mark = normal;
  // Marks the first `normal` unuploaded invoices of this type as uploaded. The scan starts at
  // uploadedBelow, because every invoice before that index is already uploaded.
  for (size_t i = std::min(s.uploadedBelow, s.issued.size()); i < s.issued.size() && mark > 0; ++i) {
    IssuedInvoice& inv = s.issued[i];
    if (inv.fplxdm == type && !inv.uploaded) {
      inv.uploaded = true;
      --mark;
    }
  }
  if (normal + voided > 0) o.stateChanged = true;
  Answer a(o.id);
  a.Add("fplxdm", type).Add("sczs", std::to_string(normal + voided));
  Succeed(o, a, s);
}

// cxtj: invoice code followed by the first and the last number of the range, of equal length.
void HandleFpcx(const DiskState& s, const std::string& type, const std::string& req, Outcome& o) {
  // Returns the first issued invoice, in issue order, that matches type, code prefix and number
  // range.
  const std::string cxtj = TagValue(req, "cxtj");
  const IssuedInvoice* found = nullptr;
  for (const auto& inv : s.issued) {
    if (inv.fplxdm != type || inv.fpdm.empty()) continue;
    // cxtj must start with the invoice's code; the rest is split into two equal halves. For a code
    // followed by "0000000100000010", the range is 00000001..00000010. An odd-length or empty rest
    // skips that invoice.
    if (cxtj.compare(0, inv.fpdm.size(), inv.fpdm) != 0) continue;
    const std::string rest = cxtj.substr(inv.fpdm.size());
    if (rest.empty() || rest.size() % 2 != 0) continue;
    const std::string from = rest.substr(0, rest.size() / 2);
    const std::string to = rest.substr(rest.size() / 2);
    // Limiting from to 18 digits keeps stoll in range. to is limited only by having the same
    // length, since both halves have equal length.
    if (!IsDigits(from) || !IsDigits(to) || !IsDigits(inv.fphm) || from.size() > 18) continue;
    const long long n = std::stoll(inv.fphm);
    if (n >= std::stoll(from) && n <= std::stoll(to)) {
      found = &inv;
      break;
    }
  }
  if (!found) return Fail(o, kCodeRefused, "未查询到符合条件的发票");
  Answer a(o.id);
  a.Add("fplxdm", found->fplxdm).Add("fpdm", found->fpdm).Add("fphm", found->fphm);
  a.Add("kprq", found->kprq).Add("skpbh", s.skpbh).Add("skm", found->skm, 128).Add("jym", found->jym);
  a.Add("kplx", found->kplx).Add("hjje", found->hjje, 32).Add("hjse", found->hjse, 32);
  a.Add("jshj", found->jshj, 32).Add("zfbz", "0").Add("scbz", found->uploaded ? "1" : "0");
  Succeed(o, a, s);
}

}  // namespace

// Models an issue by other software. The stock entry is "026" if present, otherwise the map's
// first entry. Buyer, amounts and lines are copied from the last invoice of that type. It returns
// false without change when there is no stock or no number left.
bool IssueForOther(DiskState& s, const std::string& remark, std::time_t now) {
  if (s.stock.empty()) return false;
  auto it = s.stock.find("026");
  if (it == s.stock.end()) it = s.stock.begin();
  InvoiceStock& st = it->second;
  if (st.next > st.last) return false;
  IssuedInvoice inv;
  // Searches from the newest invoice backwards, so the copy takes the most recent issue of the
  // chosen type.
  for (auto last = s.issued.rbegin(); last != s.issued.rend(); ++last)
    if (last->fplxdm == it->first) {
      inv = *last;
      break;
    }
  // With no earlier invoice of the type, or one with an empty jshj, fixed sample amounts and the
  // disk's own tax number are filled in.
  if (inv.jshj.empty()) {
    inv.kplx = "0";
    inv.hjje = "100.00";
    inv.hjse = "6.00";
    inv.jshj = "106.00";
    inv.ghdwmc = "个人";
    inv.xhdwsbh = s.nsrsbh;
  }
  inv.fplxdm = it->first;
  inv.fpdm = st.code;
  inv.fphm = Pad(st.next, st.width);
  inv.kprq = DiskClock(s, now);
  inv.bz = remark;
  // The copied invoice may have been uploaded; the new one has not, so the flag is reset.
  inv.uploaded = false;
  const std::string seed = s.skpbh + inv.fpdm + inv.fphm + inv.kprq + inv.jshj;
  inv.skm = MakeText(seed + "skm", 108, "0123456789+-*/");
  inv.jym = MakeText(seed + "jym", 20, "0123456789");
  ++st.next;
  ++st.unuploaded;
  s.issued.push_back(std::move(inv));
  return true;
}

// The id attribute of the business element, read as XML reads an attribute: either quote, blanks
// around "=".
std::string BusinessId(const std::string& req) {
  // Looks only at the first "<business" and its tag up to the next '>'; the 9 skipped bytes are
  // the length of "<business".
  const size_t b = req.find("<business");
  if (b == std::string::npos) return "";
  const size_t end = req.find('>', b);
  if (end == std::string::npos) return "";
  const std::string tag = req.substr(b + 9, end - b - 9);
  size_t pos = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Parses name="value" pairs one by one, with blanks allowed around '='. For <business
  // comment="x" id = 'FPKJ'> the loop skips comment and returns FPKJ. Any malformed attribute
  // before id makes the whole result empty.
  while (pos < tag.size()) {
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    const size_t nameStart = pos;
    while (pos < tag.size() && tag[pos] != '=' && !blank(tag[pos])) ++pos;
    const std::string name = tag.substr(nameStart, pos - nameStart);
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    if (pos >= tag.size() || tag[pos] != '=') return "";
    ++pos;
    while (pos < tag.size() && blank(tag[pos])) ++pos;
    if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) return "";
    const char quote = tag[pos++];
    const size_t close = tag.find(quote, pos);
    if (close == std::string::npos) return "";
    if (name == "id") return tag.substr(pos, close - pos);
    pos = close + 1;
  }
  return "";
}

std::string ErrorAnswer(const std::string& id, const std::string& code, const std::string& msg) {
  return Answer(id).Build(code, msg);
}

// Fills to 1023 bytes by cycling the junk table after the fixed text, so the answer always has the
// same length.
std::string GarbageAnswerGbk() {
  std::string g =
      "Exception EAccessViolation in module Korrand_SKPC.dll at 0001A2F3. "
      "Access violation at address 1001A2F3. Read of address 00000000.\r\n";
  static const char junk[] = {'\xFF', '\x81', '\x7F', '<', 'r', 'e', 't', 'u', 'r', 'n', '\x01', '\xFE'};
  size_t k = 0;
  while (g.size() < 1023) g += junk[k++ % sizeof junk];
  return g;
}

// Empty or unreadable requests fail before the fault list is touched, so they never consume a
// scripted fault.
Outcome HandleRequest(DiskState& s, const std::string& req, std::time_t now) {
  Outcome o;
  if (req.empty()) {
    Fail(o, kCodeBadRequest, "请求报文为空");
    return o;
  }
  o.id = BusinessId(req);
  if (o.id.empty()) {
    Fail(o, kCodeBadRequest, "请求报文格式错误");
    return o;
  }

  // Delays from matching faults add to the state's base delay; negative values count as zero.
  o.delayMs = std::max(0, s.delayMs);
  std::optional<size_t> issueFault;
  // Scans faults in list order. Faults that only add effects (skipped, other) continue the scan. A
  // delay, or an issue fault held for FPKJ, stops the scan and the request proceeds. Every other
  // kind ends the request here with its own answer.
  for (size_t i = 0; i < s.faults.size(); ++i) {
    if (!FaultMatches(s.faults[i], o.id)) continue;
    // A pending skip lets this matching request pass untouched and counts the skip down; the fault
    // applies from a later matching request.
    if (s.faults[i].skip > 0) {
      --s.faults[i].skip;
      o.stateChanged = true;
      continue;
    }
    // Copied because Consume may erase the entry that f refers to.
    const Fault f = s.faults[i];
    o.delayMs += std::max(0, f.delayMs);
    if (f.kind == "other") {
      // Another program's call, served right before or right after this one.
      const std::string remark = f.remark.empty() ? "outside" : f.remark;
      if (f.at == "after") {
        o.otherAfter = remark;
        o.otherAfterSet = true;
      } else {
        // An "other" fault without at "after" issues immediately, so this request's answer already
        // sees that invoice.
        IssueForOther(s, remark, now);
      }
      const size_t before = s.faults.size();
      Consume(s, i);
      // At index 0 the unsigned decrement wraps and the loop's ++i brings it back to 0, which is
      // well defined.
      if (s.faults.size() < before) --i;  // the entry went: the next one took its place
      o.stateChanged = true;
      continue;
    }
    // The fault is only recorded here; it is applied and consumed after HandleFpkj succeeds, so a
    // refused FPKJ leaves it pending.
    if (f.kind == "issue_then_fail" || (f.kind == "crash" && f.at == "after_issue")) {
      issueFault = i;  // used up only when the invoice is really issued
      if (f.leadMs > 0) {
        // The disk works that long before it dates and records the invoice.
        std::this_thread::sleep_for(std::chrono::milliseconds(f.leadMs));
        // Re-reading the clock makes kprq reflect the time after the lead delay.
        now = std::time(nullptr);
      }
      break;
    }
    // Crash and exit end the request before any check or state change except consuming the fault;
    // the caller acts on the flags.
    if (f.kind == "crash" || f.kind == "exit") {
      Consume(s, i);
      o.stateChanged = true;
      o.fault = f.kind;
      (f.kind == "crash" ? o.crashBefore : o.exitBefore) = true;
      return o;
    }
    o.fault = f.kind;
    Consume(s, i);
    o.stateChanged = true;
    // Consumed before returning, so one garbage fault with count 1 affects exactly one answer.
    if (f.kind == "garbage") {
      o.rawGbk = true;
      o.answer = GarbageAnswerGbk();
      return o;
    }
    if (f.kind == "raw") {
      std::string gbk;
      if (!plat::Utf8ToGbk(f.answer, gbk)) {
        Fail(o, kCodeBadRequest, "脚本应答不能转换为GBK");
        return o;
      }
      o.rawGbk = true;
      // The scripted reply is passed through in GBK and clipped to 1023 bytes at a character
      // boundary. Code and message are read from the UTF-8 script text for the journal.
      o.answer = ClipGbk(gbk, 1023);
      o.returncode = TagValue(f.answer, "returncode");
      o.returnmsg = TagValue(f.answer, "returnmsg");
      return o;
    }
    // A delay fault is consumed and only adds its delay; the request then runs normally.
    if (f.kind == "delay") break;
    Fail(o, f.returncode, f.returnmsg);  // "refuse" and any kind this disk does not know
    return o;
  }

  if (!s.present) {
    Fail(o, kCodeNoDevice, "没有USB设备");
    return o;
  }
  if (s.locked) {
    Fail(o, kCodeLocked, "税控盘口令错误次数超限，税控盘已锁定");
    return o;
  }
  const RequestKind* kind = FindKind(o.id);
  if (!kind) {
    Fail(o, kCodeBadRequest, "不支持的业务类型：" + o.id);
    return o;
  }

  // Every business, including SKPXXCX, needs the disk password; a missing tag reads as "" and
  // matches only an empty password.
  if (TagValue(req, "skpkl") != s.skpkl) {
    o.skpklOk = false;
    ++s.wrongSkpkl;
    o.stateChanged = true;
    // With lockAfter 3, the first two wrong attempts answer with 2 and then 1 tries left, and the
    // third locks the disk. A lockAfter of 0 never locks and always reports 0 left.
    if (s.lockAfter > 0 && s.wrongSkpkl >= s.lockAfter) {
      s.locked = true;
      Fail(o, kCodeLocked,
           "税控盘口令错误" + std::to_string(s.wrongSkpkl) + "次，税控盘已锁定");
    } else {
      const int left = s.lockAfter > 0 ? s.lockAfter - s.wrongSkpkl : 0;
      Fail(o, kCodeWrongPassword, "税控盘口令错误，还可尝试" + std::to_string(left) + "次");
    }
    return o;
  }
  o.skpklOk = true;
  // A correct password resets the wrong-attempt counter; writing state only when the counter was
  // non-zero keeps successful calls from marking state changed.
  if (s.wrongSkpkl != 0) {
    s.wrongSkpkl = 0;
    o.stateChanged = true;
  }

  if (kind->needsType) {
    if (TagValue(req, "keypwd") != s.keypwd) {
      o.keypwdOk = false;
      ++s.wrongKeypwd;
      o.stateChanged = true;
      Fail(o, kCodeWrongCertPassword, "数字证书密码错误");
      return o;
    }
    o.keypwdOk = true;
    if (s.wrongKeypwd != 0) {
      s.wrongKeypwd = 0;
      o.stateChanged = true;
    }
    // Identity is compared only for tags that are present, so a request omitting nsrsbh or skpbh
    // passes this check.
    if (s.checkIdentity) {
      if (HasTag(req, "nsrsbh") && TagValue(req, "nsrsbh") != s.nsrsbh) {
        Fail(o, kCodeIdentity, "纳税人识别号与税控盘不一致");
        return o;
      }
      if (HasTag(req, "skpbh") && TagValue(req, "skpbh") != s.skpbh) {
        Fail(o, kCodeIdentity, "税控盘编号不一致");
        return o;
      }
    }
  }

  // fplxdms lists the stock's types comma-separated in map iteration order; dqsz appears only when
  // the clock is set to be shown.
  if (!kind->needsType) {  // SKPXXCX
    std::string types;
    for (const auto& [t, st] : s.stock) types += (types.empty() ? "" : ",") + t;
    Answer a(o.id);
    a.Add("skpbh", s.skpbh).Add("nsrsbh", s.nsrsbh).Add("nsrmc", s.nsrmc);
    if (s.clockShown) a.Add("dqsz", DiskClock(s, now));
    a.Add("kpjh", "0").Add("fplxdms", types);
    Succeed(o, a, s);
    return o;
  }

  const std::string type = TagValue(req, "fplxdm");
  auto it = s.stock.find(type);
  if (it == s.stock.end()) {
    Fail(o, kCodeNoType, "选取税控设备发票类型时异常");
    return o;
  }
  InvoiceStock& st = it->second;
  // Remaining numbers, clamped at zero: next 101 and last 100 give 0.
  const long long left = std::max(0LL, st.last - st.next + 1);

  if (o.id == "GPXXCX") {
    Answer a(o.id);
    a.Add("fplxdm", type).Add("dqfpdm", left > 0 ? st.code : "");
    a.Add("dqfphm", left > 0 ? Pad(st.next, st.width) : "").Add("zsyfs", std::to_string(left));
    Succeed(o, a, s);
  } else if (o.id == "JKSJCX") {
    const std::string clock = DiskClock(s, now);
    char limit[64];
    std::snprintf(limit, sizeof limit, "%.2f", st.limit);
    Answer a(o.id);
    // kpjzsj is the 15th of the month after the disk clock; zxbsrq is the first day of the clock's
    // month.
    a.Add("fplxdm", type).Add("kpjzsj", NextMonthDay(clock, 15)).Add("zxbsrq", clock.substr(0, 6) + "01");
    a.Add("dzkpxe", limit).Add("lxkpsc", "72").Add("zsyfs", std::to_string(left));
    Succeed(o, a, s);
  } else if (o.id == "FPCXWSC") {
    Answer a(o.id);
    a.Add("fplxdm", type).Add("wscfpzs", std::to_string(st.unuploaded));
    a.Add("wsczffpzs", std::to_string(st.unuploadedVoided));
    Succeed(o, a, s);
  } else if (o.id == "FPSC") {
    HandleFpsc(s, st, type, req, o);
  } else if (o.id == "FPCX") {
    HandleFpcx(s, type, req, o);
  } else if (o.id == "FPKJ") {
    HandleFpkj(s, st, type, req, now, o);
    // The held fault is used only on a successful issue. A crash keeps the success answer and sets
    // crashAfter. Any other kind replaces the answer with a failure, although the invoice stays
    // issued and stateChanged stays true.
    if (issueFault && o.returncode == s.successCode) {
      const Fault f = s.faults[*issueFault];
      Consume(s, *issueFault);
      o.fault = f.kind;
      if (f.kind == "crash") o.crashAfter = true;
      else Fail(o, f.returncode, f.returnmsg.empty() ? "税控设备写发票明细时异常" : f.returnmsg);
    }
  }
  return o;
}

}  // namespace skpsim
