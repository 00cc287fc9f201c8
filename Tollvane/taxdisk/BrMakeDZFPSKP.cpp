// Issuing, the job-file road and the raw road. The rule it keeps: the disk is asked to issue a
// request only after the attempt is recorded and synced (IssueAttempt.h), while this program holds
// the disk from the reading of the number it will give through the issue call, and only once every
// open attempt that could be told has been settled (IssueSettle.cpp); a serial the ledger or the
// table knows as issued is answered with its invoice, whichever road issued it.
#include "BrMakeDZFPSKP.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <stdexcept>
#include <utility>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "BrInvoice.h"
#include "BrLocalData.h"
#include "CallProof.h"
#include "Common.h"
#include "Gbk.h"
#include "InvoiceDocs.h"
#include "IssueAttempt.h"
#include "IssuedLedger.h"
#include "IssueShared.h"
#include "ResultFileRebuild.h"
#include "IssueLog.h"
#include "JobFiles.h"
#include "JobPlace.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "SKPMgr.h"
#include "TaxdiskLock.h"
#include "DocText.h"
#include "XmlEX.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace issueshared {

// Issuing takes its turn through this lock, across every caller of the process.
std::recursive_mutex& IssueMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The request as the result file keeps it: the disk and certificate passwords are not stored.
std::string WithoutPasswords(std::string text) {
  for (const char* name : {"skpkl", "keypwd"}) {
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    std::size_t pos = 0;
    while ((pos = text.find(open, pos)) != std::string::npos) {
      const std::size_t start = pos + open.size();
      const std::size_t end = text.find(close, start);
      if (end == std::string::npos) break;
      text.erase(start, end - start);
      pos = start;
    }
  }
  return text;
}

// The local time in a strftime format.
std::string LocalTime(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::string NowText() { return LocalTime("%Y-%m-%d %H:%M:%S"); }
std::string LocalTimeStamp() { return LocalTime("%Y%m%d%H%M%S"); }

// Line feeds removed, Base64-decoded, UTF-8 checked: the request; "" when it is no UTF-8 text.
std::string DecodePayload(const std::string& payload) {
  std::string joined;
  joined.reserve(payload.size());
  for (char c : payload)
    if (c != '\n') joined.push_back(c);
  std::string decoded = Base64Decode(joined);
  if (!plat::IsValidUtf8(decoded)) {
    WriteLog("开票数据不是有效的UTF-8文本");
    return {};
  }
  return decoded;
}

// The result file's text of an issued invoice.
std::string IssuedContent(const std::string& request, const std::string& diskRequest, const std::string& answer) {
  return "<nRet>0</nRet><data>" + Base64Encode(answer) + "</data><sSKInvoiceXml>" +
         Base64Encode(WithoutPasswords(diskRequest)) + "</sSKInvoiceXml><AIncData>" + Base64Encode(request) +
         "</AIncData>";
}

// The t_invoice row of an issued invoice, from its result file's text: the disk's answer and the
// incoming request are in it as they came.
__INVOICE RowOf(const IssuedRecord& record) {
  const std::string answer = Base64Decode(GetTagValue(record.content, "data", 0));
  const std::string request = Base64Decode(GetTagValue(record.content, "AIncData", 0));
  __INVOICE row;
  row.FPQQLSH = record.serial;
  row.FPLXDM = GetTagValue(answer, "fplxdm", 0);
  row.KPLX = GetTagValue(request, "KPLX", 0);
  row.SKP_NO = record.skpNo;
  row.XSF_NSRSBH = GetTagValue(request, "XSF_NSRSBH", 0);
  row.XSF_MC = GetTagValue(request, "XSF_MC", 0);
  row.FPDM = GetTagValue(answer, "fpdm", 0);
  row.FPHM = GetTagValue(answer, "fphm", 0);
  row.JYM = GetTagValue(answer, "skm", 0);
  row.KPRQ = GetTagValue(answer, "kprq", 0);
  row.BZ = GetTagValue(request, "BZ", 0);
  row.HYLX = GetTagValue(request, "HYLX", 0);
  row.DATA = record.content;
  return row;
}

// The ledger record of an issued invoice from its result file's text.
IssuedRecord RecordOf(const std::string& serial, const std::string& content, const std::string& skpNo) {
  const std::string answer = Base64Decode(GetTagValue(content, "data", 0));
  return IssuedRecord{serial,
                      GetTagValue(answer, "fplxdm", 0),
                      GetTagValue(answer, "fpdm", 0),
                      GetTagValue(answer, "fphm", 0),
                      GetTagValue(answer, "kprq", 0),
                      NowText(),
                      skpNo,
                      content,
                      true};
}

// What the issuer answers when the disk issued but what it issued is not yet all stored.
std::string NotStoredText(const IssuedRecord& record) {
  return InvoiceWords(record.fpdm, record.fphm) + "，本地记录保存未完成，请稍后重发该请求以确认开具结果";
}


}  // namespace issueshared

using namespace issueshared;

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"gbk\" ?>";

using doctext::Element;

bool SameFolder(const fs::path& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, fs::path(b), ec);
}

// ".txt" in any letter case, as the folder scan takes job files.
bool IsJobFileName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.size() <= 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".txt";
}

// The serial a job file stands for: its name without ".txt", and without the ".." + n the program
// adds when the serial's own name was taken by another request's job (JobPlace.h). An ERP program
// may name its file otherwise, and cutting four bytes off such a name would give a wrong serial,
// or half a character.
std::string JobSerial(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (!IsJobFileName(path)) return name;
  std::string stem = name.substr(0, name.size() - 4);
  const std::size_t dots = stem.rfind("..");
  if (dots != std::string::npos && dots > 0 && dots + 2 < stem.size() &&
      std::all_of(stem.begin() + static_cast<std::ptrdiff_t>(dots) + 2, stem.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    stem.erase(dots);
  return stem;
}

// The name a report about a job goes under: the job's serial, or the time when that serial cannot
// name a file.
std::string ReportName(const std::string& serial) {
  return !serial.empty() && serial.size() <= kMaxSerialNameBytes && IsSafeFileName(serial + ".txt") ? serial
                                                                                                     : LocalTimeStamp();
}

// The business id of a raw disk request, read from the business element's id attribute as XML
// reads it (either quote, blanks around "="); "" when there is none.
std::string RequestId(const std::string& request) {
  std::size_t at = 0;
  while ((at = request.find("<business", at)) != std::string::npos) {
    std::size_t pos = at + 9;
    at = pos;
    if (pos < request.size() && !std::isspace(static_cast<unsigned char>(request[pos])) && request[pos] != '>' &&
        request[pos] != '/')
      continue;  // another element whose name begins with "business"
    auto skipBlanks = [&] {
      while (pos < request.size() && std::isspace(static_cast<unsigned char>(request[pos]))) ++pos;
    };
    while (true) {
      skipBlanks();
      if (pos >= request.size() || request[pos] == '>' || request[pos] == '/') return {};
      const std::size_t nameStart = pos;
      while (pos < request.size() && request[pos] != '=' && request[pos] != '>' &&
             !std::isspace(static_cast<unsigned char>(request[pos])))
        ++pos;
      const std::string name = request.substr(nameStart, pos - nameStart);
      skipBlanks();
      if (pos >= request.size() || request[pos] != '=') return {};
      ++pos;
      skipBlanks();
      if (pos >= request.size() || (request[pos] != '"' && request[pos] != '\'')) return {};
      const char quote = request[pos++];
      const std::size_t close = request.find(quote, pos);
      if (close == std::string::npos) return {};
      const std::string value = request.substr(pos, close - pos);
      pos = close + 1;
      if (name != "id") continue;
      if (value.find('&') == std::string::npos) return value;
      // Character and entity references are read as XML reads them.
      pugi::xml_document attribute;
      if (!attribute.load_string(("<a v=" + std::string(1, quote) + value + std::string(1, quote) + "/>").c_str()))
        return {};
      return attribute.child("a").attribute("v").value();
    }
  }
  return {};
}

// An FPKJ answer of this program's own for a raw issue request that was not passed to the disk.
std::string IssueRefusal(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\">"
         "<output><returncode>" +
         code + "</returncode><returnmsg>" + message + "</returnmsg></output></body></business>";
}

}  // namespace

BrMakeDZFPSKP::BrMakeDZFPSKP(AppContext& ctx, int mode) : ctx_(ctx), mode_(mode) {}

std::string BrMakeDZFPSKP::GetTagValue(const std::string& text, const std::string& tag, int decode) const {
  return ::GetTagValue(text, tag, decode);
}

std::string BrMakeDZFPSKP::GetChildValue(const pugi::xml_node& node, const std::string& child,
                                         const std::string& attribute) {
  const pugi::xml_node found = node.child(child.c_str());
  if (!found) return {};
  if (!attribute.empty()) return found.attribute(attribute.c_str()).value();
  std::string text;
  for (pugi::xml_node part = found.first_child(); part; part = part.next_sibling()) {
    if (part.type() == pugi::node_element) throw std::runtime_error("element " + child + " holds elements");
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
  }
  return text;
}

int BrMakeDZFPSKP::ReadDZFPFromXml(const std::string& request, std::string& diskRequest) {
  try {
    std::string out = std::string(kDeclaration) + "<business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\"><input>";
    out += Element("skpbh", ctx_.m_keyno.get());
    out += Element("skpkl", ctx_.m_skp_kl.get());
    out += Element("keypwd", ctx_.m_skp_keypwd.get());

    XmlEX xml(std::string(kDeclaration) + request);
    if (!xml.GetErrorMsg().empty()) {
      error_ = "xml数据格式解析错误！";
      return -1;
    }
    const pugi::xml_node root = xml.Document().child("REQUEST_COMMON_FPKJ");
    if (!root) {
      error_ = "xml数据格式内容错误！";
      return -1;
    }
    const pugi::xml_node items = root.child("COMMON_FPKJ_XMXXS");

    const std::string serial = GetChildValue(root, "FPQQLSH");
    std::string type = GetChildValue(root, "FPLXDM");
    if (type.empty()) type = "026";
    out += Element("fplxdm", type) + "<tspz>00</tspz>";
    if (serial.empty()) {
      error_ = "FPQQLSH不能为空！";
      return -1;
    }

    auto head = [&](const char* name, const char* from) { out += Element(name, GetChildValue(root, from)); };
    head("kplx", "KPLX");
    out += "<tspz>00</tspz>";
    head("xhdwsbh", "XSF_NSRSBH");
    head("xhdwmc", "XSF_MC");
    head("xhdwdzdh", "XSF_DZDH");
    head("xhdwyhzh", "XSF_YHZH");
    head("ghdwsbh", "GMF_NSRSBH");
    head("ghdwmc", "GMF_MC");
    head("ghdwdzdh", "GMF_DZDH");
    head("ghdwyhzh", "GMF_YHZH");
    out += "<bmbbbh>10.0</bmbbbh><hsslbs>0</hsslbs>";

    if (!items) throw std::runtime_error("no COMMON_FPKJ_XMXXS");
    int count = 0;
    for (pugi::xml_node line = items.first_child(); line; line = line.next_sibling())
      if (line.type() == pugi::node_element) ++count;
    out += "<fyxm count=\"" + std::to_string(count) + "\">";
    int k = 0;
    for (pugi::xml_node line = items.first_child(); line; line = line.next_sibling()) {
      if (line.type() != pugi::node_element) continue;
      auto value = [&](const char* name) { return GetChildValue(line, name); };
      const std::string name = value("XMMC");
      std::string yhzcbs = value("YHZCBS");
      if (yhzcbs.empty()) yhzcbs = "0";
      out += "<group xh=\"" + std::to_string(++k) + "\">";
      out += Element("fphxz", value("FPHXZ"));
      out += Element("spmc", name);
      out += Element("spsm", name);
      out += Element("ggxh", value("GGXH"));
      out += Element("dw", value("DW"));
      out += Element("spsl", value("XMSL"));
      out += Element("dj", value("XMDJ"));
      out += Element("je", value("XMJE"));
      out += Element("sl", value("SL"));
      out += Element("se", value("SE"));
      out += "<hsbz>0</hsbz>";
      out += Element("spbm", value("SPBM"));
      out += Element("zxbm", value("ZXBM"));
      out += Element("yhzcbs", yhzcbs);
      out += Element("lslbs", value("LSLBS"));
      out += Element("zzstsgl", value("ZZSTSGL"));
      out += "</group>";
    }
    out += "</fyxm>";
    head("hjje", "HJJE");
    head("hjse", "HJSE");
    head("jshj", "JSHJ");
    head("kce", "KCE");
    head("bz", "BZ");
    head("skr", "SKR");
    head("fhr", "FHR");
    head("kpr", "KPR");
    out += "<qdbz>0</qdbz><tzdbh></tzdbh>";
    head("yfpdm", "YFP_DM");
    head("yfphm", "YFP_HM");
    out += "<qmcs></qmcs></input></body></business>";

    // The disk reads GBK only; a request it could not receive whole is refused here.
    std::string gbk;
    if (!plat::Utf8ToGbk(out, gbk)) {
      error_ = "xml数据含有不能转换为GBK的字符！";
      return -1;
    }
    diskRequest = std::move(out);
    return 0;
  } catch (...) {
    return -1;
  }
}

int BrMakeDZFPSKP::IssueInvoice(const std::string& request, bool log) {
  TdkLock issueTurn(IssueMutex());
  passingFault_.clear();
  const std::string serial = GetTagValue(request, "FPQQLSH", 0);
  if (log) {
    WriteLog("getInvoiceData(fpqqlsh):" + serial);
    IssueLog::Trace(0, "getInvoiceData(fpqqlsh):" + serial, log);
  }
  IssueLog::LogIf("start ReadDZFPFromXml", log);
  IssueLog::Trace(0, "start ReadDZFPFromXml", log);
  std::string diskRequest;
  if (ReadDZFPFromXml(request, diskRequest) != 0) return -1;

  // The serial number names the result file: it must stay a plain name inside sk_file.
  if (!IsSafeFileName(serial + ".sk")) {
    WriteLog("流水号不能用作文件名，拒绝开具:" + VisibleText(serial));
    error_ = "FPQQLSH不合法！";
    return -1;
  }
  if (serial.size() > kMaxSerialNameBytes) {
    WriteLog("流水号过长，拒绝开具:" + serial);
    error_ = "FPQQLSH过长！";
    return -1;
  }

  IssueLog::LogIf("start OperateAPIDll", log);
  IssueLog::Trace(0, "start OperateAPIDll", log);

  const auto mgr = ctx_.SkpMgr();
  std::optional<TdkLock> unit;
  if (mgr) unit.emplace(mgr->Unit());

  // Settles this request's open attempt: 0 once its invoice is stored, 4 while nothing final can be
  // said, nothing when the disk may be asked.
  const auto settleOwn = [&]() -> std::optional<int> {
    switch (SettleOpenAttempt(serial, log, &request, &diskRequest)) {
      case Settled::Stored:
        return 0;
      case Settled::None:
      case Settled::NotIssued:
        return std::nullopt;
      default:
        return 4;
    }
  };
  // An earlier attempt of this request that ended without an answer comes first, then those of
  // every other request: a number is credited to an attempt only while nothing else can have
  // taken it.
  if (const auto settled = settleOwn()) return *settled;
  if (!SettleOtherAttempts(serial, log)) return 4;
  // A ledger line that does not read may hold this very request.
  if (const auto settled = SettleDamagedLedger(serial, request, diskRequest, mgr.get())) return *settled;

  const std::string type = GetTagValue(diskRequest, "fplxdm", 0);
  std::string answer;
  std::string code;
  bool unrecorded = false;
  auto attempt = [&](const char* reqTitle, const char* catchTitle, const char* codeTitle) {
    IssueLog::LogIf(reqTitle + diskRequest, log);
    answer.clear();
    try {
      if (!mgr) throw std::runtime_error("税控盘管理对象不存在");
      // The number the disk will give is recorded, and synced, before the disk is asked to issue.
      std::string fpdm;
      std::string fphm;
      std::string query;
      if (mgr->QueryCurrentNo(type, fpdm, fphm, &query) != 0) {
        answer = query;  // the disk refused even the query: nothing was asked to issue
      } else if (fpdm.empty() || fphm.empty()) {
        answer = "<returncode>1</returncode><returnmsg>税控盘中没有可用的发票</returnmsg>";
      } else {
        // The disk's clock as carried, for a person reading the records: it proves nothing. What
        // the call issued is told by the clock read after it (CallProof.h).
        mgr->KeepClock();
        const std::string clock = mgr->ClockAt(std::chrono::steady_clock::now());
        IssueAttempt record{serial, "issue", type, fpdm, fphm, NowText(), clock, request, WithoutPasswords(diskRequest)};
        if (record.Save(ctx_) != 0) {
          unrecorded = true;  // the disk was not asked
        } else if (asked::Append(ctx_, {"ask", serial, "issue", type, fpdm, fphm, clock}) != 0) {
          // Without its ask line the call must not go out; the record says nothing then.
          IssueAttempt::Clear(ctx_, serial);
          unrecorded = true;
        } else {
          const auto sent = std::chrono::steady_clock::now();
          answer = mgr->OperateDisk(diskRequest);
          const auto returned = std::chrono::steady_clock::now();
          live_ = {serial, callproof::EndCall(ctx_, *mgr, record, answer, sent, returned)};
        }
      }
    } catch (const std::exception& e) {
      answer.clear();
      IssueLog::LogIf(catchTitle + plat::ExceptionWords(e), log);
    } catch (...) {
      answer.clear();
      IssueLog::LogIf(catchTitle, log);
    }
    code = GetTagValue(answer, "returncode", 0);
    IssueLog::LogIf(codeTitle + code, log);
  };

  for (int round = 1; round <= 2; ++round) {
    if (round == 1) {
      attempt("OperateAPIDll req:", "OperateAPIDll catch:", "OperateAPIDll Returncode:");
    } else {
      IssueLog::LogIf("开具失败 再次执行一次", log);
      attempt("OperateAPIDll req2:", "OperateAPIDll catch2:", "OperateAPIDll2 Returncode:");
    }
    // Without its record the request was not sent: that is no answer of the disk, only a "not yet".
    if (unrecorded) {
      error_ = kRecordFailedText;
      return 4;
    }
    const bool success = CSKPMgr::CodeToInt(code) == 0;
    if (success && !GetTagValue(answer, "fpdm", 0).empty() && !GetTagValue(answer, "fphm", 0).empty())
      return StoreIssued(serial, request, diskRequest, answer, log);
    // A refusal, or a success that names no invoice: the disk tells what it issued, if anything.
    if (success) IssueLog::LogIf("开具成功 发票代码或者发票号码为空,查询", log);
    if (const auto settled = settleOwn()) return *settled;
    if (success && round == 2) {
      // Twice "issued" and twice no invoice behind it: nothing final can be said to anyone.
      error_ = kNoInvoiceText;
      return 4;
    }
  }

  const std::string message = GetTagValue(answer, "returnmsg", 0);
  // A disk that is away or whose clock is wrong will be asked again by the next scan.
  if (message == "没有USB设备" || Contains(message, "税控设备时钟异常")) {
    passingFault_ = message;
    return 4;
  }
  // The program is leaving: the request is asked again after its next start.
  if (message == kDiskLeavingText) {
    error_ = message;
    return 4;
  }
  answer = MakeFPKJResult(ctx_, serial, "<returncode>" + code + "</returncode><returnmsg>" + message + "</returnmsg>",
                          "", "");
  const std::string content = "<nRet>-99</nRet><data>" + Base64Encode(answer) + "</data><sSKInvoiceXml>" +
                              Base64Encode(WithoutPasswords(diskRequest)) + "</sSKInvoiceXml><AIncData>" +
                              Base64Encode(request) + "</AIncData>";
  IssueLog::Trace(0, answer, true);
  IssueLog::LogIf("OperateAPIDll return:" + answer, log);
  IssueLog::LogIf("fplxdm:" + type, log);
  IssueLog::LogIf("nRet:-99", log);
  if (WriteFileAtomic(ctx_.m_skFilePath, serial + ".sk", content, true, true) != 0)
    WriteLog("开票结果文件写入失败:" + ctx_.m_skFilePath + serial + ".sk");
  return -99;
}

void BrMakeDZFPSKP::SetJobFileCheck(NamedFileCheck check, bool callerRemoves) {
  jobCheck_ = std::move(check);
  callerRemoves_ = callerRemoves;
}

NamedFile BrMakeDZFPSKP::TakeConsumed() { return std::exchange(consumed_, NamedFile{}); }

// What becomes of a consumed job file, as the log says it: where the caller deletes it once the
// reply reached its client, it is not deleted yet, and the caller logs what happened.
std::string BrMakeDZFPSKP::DelfileWords(const std::string& tag) const {
  return (callerRemoves_ ? "回复送达后删除本地缓存" : "删除本地缓存") + tag;
}

void BrMakeDZFPSKP::Consume(const NamedFile& job) {
  if (callerRemoves_) {
    consumed_ = job;
    return;
  }
  if (!RemoveNamedFile(job)) WriteLog("开具文件已被换成另一个文件或发送方已无权删除，不删除:" + job.path);
}

int BrMakeDZFPSKP::IssueFromFile(const std::string& pathText, bool log) {
  TdkLock issueTurn(IssueMutex());
  error_.clear();
  std::string path = pathText;
  for (char& c : path)
    if (c == '\\') c = '/';

  // A file that cannot be read, or whose content does not decode, is kept and reported: it may be
  // a request nobody issued yet, and only a file that really is empty is answered as such.
  auto keep = [&](const std::string& why) {
    WriteLog("开具文件无法读取或解析，保留文件:" + path + " (" + why + ")");
    error_ = "开具文件无法读取或解析：" + why;
    return -1;
  };
  // A job whose set-aside a kill or power cut stopped halfway (JobPlace.h) was reported already:
  // its set-aside is finished, not reported again.
  if (SameFolder(fs::path(path).parent_path(), ctx_.m_yunFilePath) && FinishJobSetAside(path)) {
    WriteLog("开具文件已通知过云端，删除重复的文件:" + path + " (上次移走时中断)");
    error_ = "开具文件无法开具，已通知过云端";
    return -1;
  }
  // The file is opened once and read through that descriptor (NamedFile.h); what is not a plain
  // job file of bounded size is refused and left as it is.
  NamedFile job;
  std::string why;
  switch (ReadNamedFile(path, job, why, jobCheck_)) {
    case NamedFileResult::Read:
      // A job file the ERP side wrote: what follows is the program's own work on it.
      MarkLogWork();
      break;
    case NamedFileResult::Missing: {
      // Another caller that held the same file (the push road's worker) may have issued and removed
      // it while this one waited: the serial the file was named after is answered as it stands.
      IssueLog::RunLog(ctx_, "开具文件不存在，不开具:" + path);
      error_ = "开具文件不存在";
      const std::string named = JobSerial(path);
      if (named.empty() || !IsSafeFileName(named + ".txt")) return -1;
      IssuedRecord record;
      std::string data;
      std::string fpdm;
      std::string fphm;
      if (IssuedLedger::FindBySerial(ctx_, named, &record) == IssuedLedger::Found::Yes) {
        error_ = "该流水号已开具发票，" + InvoiceWords(record.fpdm, record.fphm);
      } else if (BrLocalData(ctx_).ReadIssued(named, data, fpdm, fphm) == 0 && !fpdm.empty()) {
        error_ = "该流水号已开具发票，" + InvoiceWords(fpdm, fphm);
      } else if (IssueAttempt::Exists(ctx_, named)) {
        error_ = "该流水号正在开具或待核对，结果尚未确认，请稍后重发";
        return 4;
      }
      return -1;
    }
    case NamedFileResult::Refused:
      WriteLog("开具文件被拒绝，不开具，文件保留:" + path + " (" + why + ")");
      error_ = "文件名无效：" + path + " ," + why;
      return -1;
    default:
      return keep(why);
  }
  std::string text;
  try {
    text = DecodeTextFile(std::move(job.bytes), path);
  } catch (const std::exception& e) {
    return keep(plat::ExceptionWords(e));
  }

  // Only a job file (named serial + ".txt") is consumed as an empty job: any other empty file
  // (a lock, a marker) is nobody's invoice request and stays as it is.
  if (text.empty() && !IsJobFileName(path)) {
    WriteLog("开具文件为空且不是.txt开票文件，不处理，文件保留:" + path);
    error_ = "开具文件为空";
    return -1;
  }
  if (text.empty()) {
    IssueLog::RunLog(ctx_, "开具文件为空，" + DelfileWords("(delfile)") + path);
    const std::string serial = JobSerial(path);
    const std::string document = MakeFPKJResult(
        ctx_, serial, "<returncode>-2</returncode><returnmsg>接受到的开票文件为空</returnmsg>", "", "");
    // The answer for the cloud is safe before the file goes.
    IssueLog::LogIf("开具文件为空,开始保存到本地 st_cloud", log);
    if (SaveSuccessFile(ctx_, "", document, ReportName(serial), kJobUploadCloud) == 0) Consume(job);
    error_ = "接受到的开票文件为空";
    return -1;
  }

  // A queued job whose content can never be issued is told to the cloud once, as a failed issue,
  // and put aside: left where it is, every scan of the folder would try it again, for ever.
  const std::string stem = JobSerial(path);
  auto reject = [&](const std::string& why, const std::string& requestSerial) {
    if (!SameFolder(fs::path(path).parent_path(), ctx_.m_yunFilePath)) {
      WriteLog("开具文件无法开具，保留文件:" + path + " (" + why + ")");
      error_ = why;
      return -1;
    }
    // The same job again (the push client hands a message over again when a power cut took the
    // journal's note that its job file was written): the cloud was told already.
    const fs::path reported = fs::path(path).parent_path() / "bad" / fs::path(path).filename();
    std::error_code ec;
    std::string before;
    try {
      if (fs::is_regular_file(fs::symlink_status(reported, ec))) before = LoadTextFile(reported.string());
    } catch (...) {
      before.clear();
    }
    if (!before.empty() && before == text) {
      WriteLog("开具文件已通知过云端，删除重复的文件:" + path + " (" + why + ")");
      Consume(job);
      error_ = why;
      return -1;
    }
    const std::string serial = requestSerial.empty() ? stem : requestSerial;
    const std::string document = MakeFPKJResult(
        ctx_, serial, "<returncode>-3</returncode><returnmsg>开票数据格式错误：" + why + "</returnmsg>", "", "");
    // The report is safe before the job goes; a report that cannot be written keeps the job.
    if (WriteJobFile(ctx_, kJobUploadCloud, ReportName(stem), document) != 0) {
      error_ = why;
      return -1;
    }
    WriteLog("开具文件无法开具，已通知云端并移走:" + path + " (" + why + ")");
    SetJobAside(path, LocalTimeStamp());
    error_ = why;
    return -1;
  };

  const std::string payload = GetTagValue(text, "data", 0);
  if (payload.empty()) return reject("开具文件无法读取或解析：没有开票数据(data)", "");
  const std::string request = DecodePayload(payload);
  if (request.empty()) return reject("开具文件无法读取或解析：开票数据不是有效的Base64编码的UTF-8文本", "");

  const std::string serial = GetTagValue(request, "FPQQLSH", 0);
  if (!serial.empty()) {
    // The ledger is the memory of what was issued; the row is asked as well, for invoices it
    // holds that the ledger was not told of.
    IssuedRecord record;
    const IssuedLedger::Found inLedger = IssuedLedger::FindBySerial(ctx_, serial, &record);
    std::string data;
    std::string fpdm;
    std::string fphm;
    const bool hasRow = BrLocalData(ctx_).ReadIssued(serial, data, fpdm, fphm) == 0;
    if (inLedger == IssuedLedger::Found::Unreadable && !hasRow) {
      WriteLog("开具台账无法读取，无法确认流水号是否已开具，保留文件:" + path);
      error_ = "开具台账无法读取，暂不开具，请稍后重发";
      return 4;
    }
    // An issued serial whose attempt is still open: what is missing of it is stored now, and the
    // answer is the one the first request should have had.
    if ((inLedger == IssuedLedger::Found::Yes || hasRow) && IssueAttempt::Exists(ctx_, serial)) {
      const int completed = CompleteRecorded(serial);
      if (completed == 1) {
        Consume(job);
        IssueLog::RunLog(ctx_, "本地文件开票成功，" + DelfileWords("(delfile)") + path);
        return 0;
      }
      if (completed == -1) {
        IssueLog::RunLog(ctx_, "本地文件开票结果未保存完成，本地文件保留");
        return 4;
      }
    }
    if ((inLedger == IssuedLedger::Found::Yes || hasRow) && !IssueAttempt::Exists(ctx_, serial)) {
      if (inLedger == IssuedLedger::Found::Yes) {
        fpdm = record.fpdm;
        fphm = record.fphm;
        if (!hasRow && BrLocalData(ctx_).SaveInvoice(RowOf(record)) == 0)
          WriteLog("按开具台账补存发票记录:" + serial);
      } else if (!data.empty() && !fpdm.empty() && !fphm.empty()) {
        IssuedLedger::Append(ctx_, RecordOf(serial, data, ctx_.m_keyno.get()));
      }
      IssueLog::RunLog(ctx_, "流水号 " + serial + "重复，" + DelfileWords("( checklsh delfile)") + path);
      Consume(job);
      error_ = "该流水号已开具发票，" + InvoiceWords(fpdm, fphm);
      return -1;
    }
  }

  IssueLog::RunLog(ctx_, "流水号唯一 " + serial);
  const int result = IssueInvoice(request, log);
  switch (result) {
    case 0:
      Consume(job);
      IssueLog::RunLog(ctx_, "本地文件开票成功，" + DelfileWords("(delfile)") + path);
      break;
    case -99:
      Consume(job);
      IssueLog::RunLog(ctx_, "本地文件开票失败（执行接口api开具失败），" + DelfileWords("(delfile)") + path);
      break;
    case 4:
      // Each answer 4 is logged with its own reason: only a missing disk is "没有usb设备".
      if (passingFault_ == "没有USB设备")
        IssueLog::RunLog(ctx_, "本地文件开票失败（没有usb设备），本地文件保留");
      else if (!passingFault_.empty())
        IssueLog::RunLog(ctx_, "本地文件开票失败（" + passingFault_ + "），本地文件保留");
      else
        IssueLog::RunLog(ctx_, "本地文件暂不开具（" + (error_.empty() ? std::string("开具结果尚未确认") : error_) +
                                   "），本地文件保留");
      break;
    case -1:
      // Only the request itself makes the issuer refuse it this way (it cannot be converted, or its
      // serial number cannot name a file): no later scan would do better.
      return reject(error_.empty() ? std::string("xml数据格式内容错误！") : error_, serial);
    default:
      break;
  }
  return result;
}

int BrMakeDZFPSKP::StartSKPDzfp(bool log, std::atomic<bool>* jobSaveBusy) {
  std::string result;
  {
    BrInvoice invoice(ctx_);
    if (invoice.GetInvoiceData(result, log) != 0) {
      error_ = "getInvoiceData 接口获取失败！";
      IssueLog::Trace(-1, error_, log);
      return -1;
    }
  }
  if (result.empty()) {
    error_ = "getInvoiceData 接口返回数据为空！";
    IssueLog::Trace(-1, error_, log);
    return -1;
  }

  std::string serial = GetTagValue(DecodePayload(result), "FPQQLSH", 0);
  IssueLog::RunLog(ctx_, "StartSKPDzfp start ");
  if (!serial.empty() && (!IsSafeFileName(serial + ".txt") || serial.size() > kMaxSerialNameBytes)) {
    // Kept under a name of its own: the request is not lost, and the issuer refuses the serial.
    WriteLog("流水号不能用作文件名，改用时间命名:" + serial);
    serial.clear();
  }
  if (serial.empty()) serial = LocalTimeStamp();

  if (jobSaveBusy) *jobSaveBusy = true;
  const int saved = SaveSuccessFile(ctx_, "<data>" + result + "</data>", "", serial, kJobYunFile);
  if (jobSaveBusy) *jobSaveBusy = false;
  if (saved != 0) {
    error_ = "开票数据保存失败！";
    return -1;
  }
  return 0;
}

std::string BrMakeDZFPSKP::SKPOperateAPI(const std::string& fplxdm, const std::string& request, bool) {
  try {
    const auto mgr = ctx_.SkpMgr();
    if (!mgr) throw std::runtime_error("税控盘管理对象不存在");
    // Raw issue requests take their turn with the other issues; the request, the disk's own
    // queries after it and their reading belong together.
    TdkLock issueTurn(IssueMutex());
    TdkLock unit = mgr->Unit();
    auto log = [](const std::string& text) { IssueLog::LogIf(text, true); };

    // A raw issue request is recorded with the number the disk will give, like every issue, so
    // that a fault after it is settled by that number and never by another request's invoice. It
    // is an issue when the disk reads it as one, whatever quotes or blanks its id attribute has.
    const bool isIssue = RequestId(request) == "FPKJ";
    std::optional<IssueAttempt> record;
    if (isIssue) {
      MarkLogWork();
      // Open attempts are settled before anything else is issued.
      if (!SettleOtherAttempts("", false)) {
        log("开具记录核对未完成，不开具:" + error_);
        return IssueRefusal("4", error_);
      }
      std::string fpdm;
      std::string fphm;
      std::string query;
      if (mgr->QueryCurrentNo(fplxdm, fpdm, fphm, &query) != 0) {
        // The disk refused even the query (its own answer goes back), or could not be asked at all.
        if (query.empty()) return {};
        return IssueRefusal(GetTagValue(query, "returncode", 0), GetTagValue(query, "returnmsg", 0));
      }
      if (fpdm.empty() || fphm.empty()) return IssueRefusal("1", "税控盘中没有可用的发票");
      static std::atomic<unsigned> counter{0};
      mgr->KeepClock();
      const std::string clock = mgr->ClockAt(std::chrono::steady_clock::now());
      IssueAttempt attempt{"raw_" + LocalTimeStamp() + "_" + std::to_string(::getpid()) + "_" +
                               std::to_string(counter.fetch_add(1)),
                           "raw", fplxdm, fpdm, fphm, NowText(), clock, WithoutPasswords(request), WithoutPasswords(request)};
      if (attempt.Save(ctx_) != 0) return IssueRefusal("4", kRecordFailedText);
      if (asked::Append(ctx_, {"ask", attempt.serial, "raw", fplxdm, fpdm, fphm, clock}) != 0) {
        IssueAttempt::Clear(ctx_, attempt.serial);
        return IssueRefusal("4", kRecordFailedText);
      }
      record = attempt;
    }

    const auto sent = std::chrono::steady_clock::now();
    std::string answer = mgr->OperateDisk(request);
    const auto returned = std::chrono::steady_clock::now();
    // The call's end, with the disk's clock read after a faulted one, before anything is settled.
    if (record) callproof::EndCall(ctx_, *mgr, *record, answer, sent, returned);
    const std::string code = GetTagValue(answer, "returncode", 0);
    const std::string message = GetTagValue(answer, "returnmsg", 0);
    const bool success = CSKPMgr::CodeToInt(code) == 0;
    // The raw road's invoice is recorded as that road's before its record goes: no request may
    // ever be offered it.
    auto keepRaw = [&](const std::string& fpdm, const std::string& fphm, const std::string& kprq) {
      if (!record || fpdm.empty() || fphm.empty()) return true;
      if (asked::Append(ctx_, {"got", record->serial, "raw", fplxdm, fpdm, fphm, kprq}) == 0) return true;
      WriteLog("原始报文开具的发票未能记录，保留开具记录:" + record->serial + "，" + InvoiceWords(fpdm, fphm));
      return false;
    };

    if (!success && (record || message == "没有USB设备" || Contains(message, "税控设备写发票明细时异常") ||
                     Contains(message, "选取税控设备发票类型时异常"))) {
      log(message + ",查询");
      std::string found;
      std::string why;
      std::string fpcx;
      const AttemptState state =
          record ? ResolveAttempt(ctx_, *mgr, *record, found, why, &fpcx) : AttemptState::Unknown;
      const bool kept = state != AttemptState::Issued ||
                        keepRaw(GetTagValue(fpcx, "fpdm", 0), GetTagValue(fpcx, "fphm", 0), GetTagValue(fpcx, "kprq", 0));
      if (state != AttemptState::Unknown && record && kept) IssueAttempt::Clear(ctx_, record->serial);
      if (state == AttemptState::Unknown) {
        log("查询失败！" + (why.empty() ? mgr->GetLastMsg() : why));
      } else if (state == AttemptState::Issued) {
        log("本地发票代码校验成功！");
        log("查询成功！");
        answer = MakeFPKJShortResult(fpcx, fplxdm, "0", "开具成功");
      } else {
        log("本地发票代码校验失败！" + why);
      }
    } else if (success && record) {
      // Completing an answer without the invoice is for issue requests only: any other request
      // has no invoice to look for.
      if (!GetTagValue(answer, "fpdm", 0).empty() && !GetTagValue(answer, "fphm", 0).empty()) {
        if (keepRaw(GetTagValue(answer, "fpdm", 0), GetTagValue(answer, "fphm", 0), GetTagValue(answer, "kprq", 0)))
          IssueAttempt::Clear(ctx_, record->serial);
        return answer;
      }
      log("开具成功 发票代码或者发票号码为空,查询");
      std::string found;
      std::string why;
      std::string fpcx;
      const AttemptState state = ResolveAttempt(ctx_, *mgr, *record, found, why, &fpcx);
      const bool kept = state != AttemptState::Issued ||
                        keepRaw(GetTagValue(fpcx, "fpdm", 0), GetTagValue(fpcx, "fphm", 0), GetTagValue(fpcx, "kprq", 0));
      if (state != AttemptState::Unknown && kept) IssueAttempt::Clear(ctx_, record->serial);
      if (state == AttemptState::Issued) {
        log("查询成功！");
        answer = MakeFPKJShortResult(fpcx, fplxdm, "", "");
      } else if (state == AttemptState::NotIssued) {
        // The disk said "issued" but gives the same next number: no invoice came of it.
        log("查询失败！" + std::string(kNoInvoiceText));
        answer = IssueRefusal("4", kNoInvoiceText);
      } else {
        log("查询失败！" + (why.empty() ? mgr->GetLastMsg() : why));
      }
    }
    return answer;
  } catch (...) {
    IssueLog::RunLog(ctx_, "OperateAPIDll catch 开具异常:");
    return {};
  }
}
