/*
 * Builds each disk request as a GBK-declared XML envelope of input elements, sends it through
 * OperateDisk and reads the answer's tags back by plain text search. Every public operation takes
 * the recursive manager lock first, so operations can call one another (QueryMonitorData calls
 * QueryPurchaseInfo, KeepClock calls QueryClock) and a caller's Unit() can span several of them.
 * OperateDisk is the single place that reaches the library: it refuses calls once the program is
 * leaving, loads the library again if it was released, and converts UTF-8 to GBK and back. Answers
 * reduce to 0 or -1 through CodeToInt, and failures usually leave the disk's returnmsg in lastMsg_
 * for GetLastMsg. The last clock reading is kept in clock_ and carried forward with the steady
 * clock.
 */
#include "SKPMgr.h"
#include "DocText.h"

#include <atomic>
#include <initializer_list>
#include <utility>

#include "AppContext.h"
#include "IssueAttempt.h"
#include "Gbk.h"
#include "LogFile.h"

namespace {

constexpr const char* kNotInstalled = "插件没有安装";
constexpr const char* kBoxCaption = "提示";

using Elements = std::initializer_list<std::pair<const char*, std::string>>;

using doctext::Element;

// The request envelope; `inner` holds the input elements as they are joined.
std::string Envelope(const std::string& comment, const std::string& id, const std::string& inner) {
  // `comment` and `id` are pasted into the attributes as they stand, so the callers here pass
  // fixed texts for them.
  return "<?xml version=\"1.0\" encoding=\"gbk\" ?><business comment=\"" + comment + "\"  id=\"" + id +
         "\"><body yylxdm=\"1\"><input>" + inner + "</input></body></business>";
}

// Joins each name/value pair in list order through doctext::Element, with nothing between them.
std::string Join(Elements elements) {
  std::string out;
  for (const auto& [name, value] : elements) out += Element(name, value);
  return out;
}

}  // namespace

CSKPMgr::CSKPMgr(const std::string& libFolder, const AppContext& ctx)
    : ctx_(ctx), dll_(std::make_unique<COpDiskDll>(libFolder)), libFolder_(libFolder) {
  // A library that fails to load is only logged here: construction still succeeds, and each later
  // OperateDisk returns "" with the not-installed message.
  if (!dll_->IsUsable()) WriteLog("税控盘接口库不可用: " + dll_->LoadError());
}

CSKPMgr::~CSKPMgr() {
  // Taking the lock keeps the library from being released while another thread is inside a call on
  // it.
  TdkLock unit(mutex_);
  dll_.reset();
}

bool CSKPMgr::IsUsable() const {
  TdkLock unit(mutex_);
  return dll_ && dll_->IsUsable();
}

std::string CSKPMgr::GetLastMsg() const {
  TdkLock unit(mutex_);
  return lastMsg_;
}

// Takes no lock itself; every caller in this file already holds the manager's lock.
void CSKPMgr::SetLastMsg(const std::string& text) { lastMsg_ = text; }

// The disk's message of an answer. When the library is not installed there is no answer, and the
// message "插件没有安装" that the pass-through left is what the caller must see.
void CSKPMgr::SetLastMsgFrom(const std::string& answer) {
  // An empty answer from a usable library still sets the message to "", since no returnmsg tag is
  // found.
  if (answer.empty() && !(dll_ && dll_->IsUsable())) return;
  SetLastMsg(GetTagValue(answer, "returnmsg"));
}

namespace {
// Process-wide rather than per manager, so BeginLeaving affects every manager and is never reset.
std::atomic<bool> g_leaving{false};
}  // namespace

void CSKPMgr::BeginLeaving() { g_leaving.store(true); }
bool CSKPMgr::Leaving() { return g_leaving.load(); }

std::string CSKPMgr::OperateDisk(const std::string& request) {
  TdkLock unit(mutex_);
  // Checked after the lock is taken, so a thread that queued behind a running call is refused too;
  // the reply mimics a disk answer with code 4, which CodeToInt turns into -1.
  if (Leaving()) {
    SetLastMsg(kDiskLeavingText);
    return std::string("<returncode>4</returncode><returnmsg>") + kDiskLeavingText + "</returnmsg>";
  }
  // After dll_ was reset, the library is loaded again from libFolder_ before the call.
  if (!dll_) dll_ = std::make_unique<COpDiskDll>(libFolder_);
  if (!dll_->IsUsable()) {
    SetLastMsg(kNotInstalled);
    // The lock is held here, so ShowBoxWhenFree queues the box and shows it once this thread
    // releases its last TdkLock.
    ShowBoxWhenFree(kNotInstalled, kBoxCaption);
    return {};
  }
  std::string requestGbk;
  // A request holding a character that GBK cannot represent is never sent; the empty return reads
  // as code -1 to every caller.
  if (!plat::Utf8ToGbk(request, requestGbk)) {
    WriteLog("税控盘请求含有不能转换为GBK的字符，未发送");
    return {};
  }
  const std::string answerGbk = dll_->Call(requestGbk);
  std::string answer;
  if (!plat::GbkToUtf8(answerGbk, answer)) {
    WriteLog("税控盘返回的不是有效的GBK文本，长度" + std::to_string(answerGbk.size()));
    return {};
  }
  return answer;
}

// Takes the first opening and the first closing tag. For example, "<returncode>0</returncode>"
// with name "returncode" gives from 0, start 12 and to 13, so the result is "0". A closing tag
// before the opening one, or a missing tag, gives "".
std::string CSKPMgr::GetTagValue(const std::string& answer, const std::string& name) {
  if (answer.empty()) return {};
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const std::size_t from = answer.find(open);
  const std::size_t to = answer.find(close);
  if (from == std::string::npos || to == std::string::npos) return {};
  const std::size_t start = from + open.size();
  if (to < start) return {};
  return answer.substr(start, to - start);
}

// An empty or missing code is -1, so every empty answer from OperateDisk counts as a failure.
int CSKPMgr::CodeToInt(const std::string& code) { return (code == "00000000" || code == "0") ? 0 : -1; }

int CSKPMgr::CheckKey(const std::string& skpkl, bool log) {
  TdkLock unit(mutex_);
  if (skpkl.empty()) {
    WriteLog("skpkl为空,不能正常进行钥匙检测!", "", "检测钥匙");
    return -1;
  }
  const std::string request = Envelope("税控盘信息查询", "SKPXXCX", Element("skpkl", skpkl));
  // The entry names the password that was tried; the password itself stays out of the log.
  if (log) WriteLog(MaskSecrets(skpkl, {skpkl}), "", "检测钥匙");
  const std::string answer = OperateDisk(request);
  if (log) WriteLog(answer, "", "返回");
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  SetLastMsgFrom(answer);
  return code;
}

int CSKPMgr::QueryClock(std::string& dqsz) {
  TdkLock unit(mutex_);
  dqsz.clear();
  // The password is read from the context at call time; without one, no disk call is made and dqsz
  // stays empty.
  const std::string skpkl = ctx_.m_skp_kl.get();
  if (skpkl.empty()) return -1;
  const std::string answer = OperateDisk(Envelope("税控盘信息查询", "SKPXXCX", Element("skpkl", skpkl)));
  WriteLog(answer, "", "查询税控盘时钟");
  // A successful answer without a dqsz tag still gives -1, so 0 always means a non-empty clock
  // text.
  if (CodeToInt(GetTagValue(answer, "returncode")) != 0) return -1;
  dqsz = GetTagValue(answer, "dqsz");
  return dqsz.empty() ? -1 : 0;
}

void CSKPMgr::KeepClock() {
  TdkLock unit(mutex_);
  // A previous attempt that got no clock is final until ForgetClock or NoteReading. A kept reading
  // is dropped only when the wall clock moved more than 2 s apart from the steady clock since the
  // reading was taken.
  if (clock_.tried) {
    if (!clock_.have) return;
    const auto steady = std::chrono::steady_clock::now() - clock_.steady;
    const auto wall = std::chrono::system_clock::now() - clock_.wall;
    const auto drift = std::chrono::duration_cast<std::chrono::milliseconds>(wall - steady);
    // For example, if 60 s passed on the steady clock and 63 s on the wall clock, the drift is
    // 3000 ms and the clock is read again; 61 s on the wall clock gives 1000 ms and the reading
    // stays.
    if (drift.count() <= 2000 && drift.count() >= -2000) return;
    WriteLog("计算机时钟已调整，重新读取税控盘时钟");
  }
  // Reset before asking, so a failed query leaves tried set and have false, which stops further
  // queries.
  clock_ = {};
  clock_.tried = true;
  std::string dqsz;
  long long seconds = 0;
  // QueryClock takes the recursive lock again on this thread; ClockSeconds must also turn the text
  // into seconds for the reading to count.
  if (QueryClock(dqsz) != 0 || !ClockSeconds(dqsz, seconds)) {
    WriteLog("税控盘没有提供时钟，开具失败的请求将待人工核对");
    return;
  }
  clock_.have = true;
  clock_.seconds = seconds;
  // Both time points are taken after the answer arrived, in keeping with the rule that the disk
  // read its clock at or before them.
  clock_.steady = std::chrono::steady_clock::now();
  clock_.wall = std::chrono::system_clock::now();
}

void CSKPMgr::ForgetClock() {
  TdkLock unit(mutex_);
  clock_ = {};
}

void CSKPMgr::NoteReading(bool have, long long seconds, std::chrono::steady_clock::time_point answered) {
  TdkLock unit(mutex_);
  clock_ = {};
  clock_.tried = true;
  if (!have) return;
  clock_.have = true;
  clock_.seconds = seconds;
  clock_.steady = answered;
  // The wall time is set back by the time elapsed since `answered`, so steady and wall mark the
  // same moment and the next KeepClock sees no false drift.
  clock_.wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - answered);
}

std::string CSKPMgr::ClockAt(std::chrono::steady_clock::time_point at) const {
  TdkLock unit(mutex_);
  if (!clock_.have) return {};
  // floor rounds toward the past: a reading of S seconds with `at` 2.7 s later gives S+2, and with
  // `at` 0.3 s before the reading gives S-1, never a later second than the disk can show.
  return ClockText(clock_.seconds + std::chrono::floor<std::chrono::seconds>(at - clock_.steady).count());
}

int CSKPMgr::QueryCurrentNo(const std::string& fplxdm, std::string& fpdm, std::string& fphm,
                            std::string* answerOut) {
  TdkLock unit(mutex_);
  const std::string request =
      Envelope("购票信息查询", "GPXXCX",
               Join({{"nsrsbh", ctx_.m_nsrsbh.get()}, {"skpbh", ctx_.m_keyno.get()},
                     {"skpkl", ctx_.m_skp_kl.get()}, {"keypwd", ctx_.m_skp_keypwd.get()}, {"fplxdm", fplxdm}}));
  WriteLog(request, "", "查询当前未开票号");
  const std::string answer = OperateDisk(request);
  WriteLog(answer, "", "返回");
  // The raw answer is handed out before the code is checked, so callers see it on failure too.
  if (answerOut) *answerOut = answer;
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  if (code == 0) {
    // The code and number are set only on success; on failure the outputs keep their previous
    // values.
    fpdm = GetTagValue(answer, "dqfpdm");
    fphm = GetTagValue(answer, "dqfphm");
  }
  return code;
}

int CSKPMgr::QueryPurchaseInfo(const __SKPINFO& info, std::string& zsyfs) {
  TdkLock unit(mutex_);
  // Both passwords must be present; otherwise the result is -1, with no disk call and no message.
  if (info.skpkl.empty() || info.keypwd.empty()) return -1;
  const std::string request =
      Envelope("购票信息查询", "GPXXCX",
               Join({{"nsrsbh", info.nsrsbh}, {"skpbh", info.skpbh}, {"skpkl", info.skpkl},
                     {"keypwd", info.keypwd}, {"fplxdm", info.fplxdm}}));
  WriteLog(request, "", "购票信息查询");
  const std::string answer = OperateDisk(request);
  WriteLog(answer, "", "返回");
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  // lastMsg_ is changed only on failure, while zsyfs is read either way and is "" when the tag is
  // absent.
  if (code != 0) SetLastMsgFrom(answer);
  zsyfs = GetTagValue(answer, "zsyfs");
  return code;
}

int CSKPMgr::QueryMonitorData(const __SKPINFO& info) {
  TdkLock unit(mutex_);
  if (info.skpkl.empty() || info.keypwd.empty()) return -1;
  const std::string request =
      Envelope("监控数据查询", "JKSJCX",
               Join({{"nsrsbh", info.nsrsbh}, {"skpbh", info.skpbh}, {"skpkl", info.skpkl},
                     {"keypwd", info.keypwd}, {"fplxdm", info.fplxdm}}));
  WriteLog(request, "", "监控数据查询");
  const std::string answer = OperateDisk(request);
  WriteLog(answer, "", "返回");
  if (CodeToInt(GetTagValue(answer, "returncode")) == 0) return 0;

  const std::string message = GetTagValue(answer, "returnmsg");
  SetLastMsgFrom(answer);
  // For this one failure, the remaining count for the invoice type is fetched and appended to the
  // disk's message. The nested query runs under the same lock, so no other request comes between
  // the two.
  if (message.find("选取税控设备发票类型时异常") != std::string::npos) {
    std::string zsyfs;
    if (QueryPurchaseInfo(info, zsyfs) == 0) {
      SetLastMsg(message + "发票类型" + info.fplxdm + ",总剩余份数：" + zsyfs);
      return -1;
    }
  }
  // Reached when the purchase query also failed (it sets its own message) or on any other failure:
  // the monitor answer's message is set again, replacing the one the purchase query left.
  SetLastMsgFrom(answer);
  return -1;
}

int CSKPMgr::QueryUnuploadedCount(const std::string& fplxdm, std::string& count, std::string& voidedCount,
                                  bool log) {
  TdkLock unit(mutex_);
  // Each missing input is refused before any disk call: it is logged, put into lastMsg_, and the
  // call returns -1.
  if (fplxdm.empty()) {
    WriteLog("AFPLXDM 为空");
    SetLastMsg("FPLXDM 为空");
    return -1;
  }
  const std::string skpkl = ctx_.m_skp_kl.get();
  const std::string keypwd = ctx_.m_skp_keypwd.get();
  if (skpkl.empty()) {
    WriteLog(fplxdm + "skpkl 为空");
    SetLastMsg(fplxdm + "skpkl 为空");
    return -1;
  }
  if (keypwd.empty()) {
    WriteLog(fplxdm + "keypwd 为空");
    SetLastMsg(fplxdm + "keypwd 为空");
    return -1;
  }
  const std::string request =
      Envelope("查询未上传发票数量", "FPCXWSC",
               Join({{"nsrsbh", ctx_.m_nsrsbh.get()}, {"skpbh", ctx_.m_keyno.get()}, {"skpkl", skpkl},
                     {"fplxdm", fplxdm}, {"keypwd", keypwd}}));
  if (log) WriteLog(request, "", "查询未上传发票数量");
  const std::string answer = OperateDisk(request);
  if (log) WriteLog(answer, "", "返回");
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  if (code != 0) SetLastMsgFrom(answer);
  // Both counts are copied as text even on failure, and are "" when the answer lacks the tags.
  count = GetTagValue(answer, "wscfpzs");
  voidedCount = GetTagValue(answer, "wsczffpzs");
  return code;
}

int CSKPMgr::UploadInvoices(const std::string& svrIp, const std::string& svrPort, const std::string& fplxdm,
                            const std::string& count, bool log) {
  TdkLock unit(mutex_);
  if (fplxdm.empty()) {
    WriteLog("AFPLXDM 为空");
    SetLastMsg("AFPLXDM 为空");
    return -1;
  }
  const std::string skpkl = ctx_.m_skp_kl.get();
  const std::string keypwd = ctx_.m_skp_keypwd.get();
  if (skpkl.empty()) {
    WriteLog(fplxdm + "skpkl 为空");
    SetLastMsg(fplxdm + "skpkl 为空");
    return -1;
  }
  if (keypwd.empty()) {
    WriteLog(fplxdm + "keypwd 为空");
    SetLastMsg(fplxdm + "keypwd 为空");
    return -1;
  }
  const std::string inner =
      Join({{"nsrsbh", ctx_.m_nsrsbh.get()}, {"skpbh", ctx_.m_keyno.get()}, {"skpkl", skpkl},
            {"keypwd", keypwd}, {"svrIp", svrIp}, {"svrPort", svrPort}}) +
      " " + Join({{"fplxdm", fplxdm}, {"fpzs", count}, {"czlx", ""}});
  const std::string request = Envelope("发票上传", "FPSC", inner);
  if (log) WriteLog(request, "", "发票上传到税局");
  const std::string answer = OperateDisk(request);
  if (log) WriteLog(answer, "", "返回");
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  if (code != 0) SetLastMsgFrom(answer);
  return code;
}

int CSKPMgr::QueryInvoice(const std::string& fplxdm, const std::string& fpdm, const std::string& fphm,
                          __FPINFO& info, std::string& answer) {
  TdkLock unit(mutex_);
  const std::string request =
      Envelope("发票查询", "FPCX",
               Join({{"nsrsbh", ctx_.m_nsrsbh.get()}, {"skpbh", ctx_.m_keyno.get()},
                     {"skpkl", ctx_.m_skp_kl.get()}, {"keypwd", ctx_.m_skp_keypwd.get()}, {"fplxdm", fplxdm},
                     {"cxfs", "0"}, {"cxtj", fpdm + fphm + fphm}, {"cxlx", "0"}}));
  WriteLog(request, "", "发票查询 发票代码号码");
  answer = OperateDisk(request);
  WriteLog(answer, "", "返回");
  const int code = CodeToInt(GetTagValue(answer, "returncode"));
  // These fields of info are set only on success: fplxdm is the type that was asked for, and the
  // rest come from the answer.
  if (code == 0) {
    info.fplxdm = fplxdm;
    info.fpdm = GetTagValue(answer, "fpdm");
    info.fphm = GetTagValue(answer, "fphm");
    info.kprq = GetTagValue(answer, "kprq");
    info.skpbh = GetTagValue(answer, "skpbh");
    info.skm = GetTagValue(answer, "skm");
    info.jym = GetTagValue(answer, "jym");
  }
  return code;
}
