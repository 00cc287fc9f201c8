// Settling and crediting. An open attempt record means the disk may have issued that request and
// nobody knows yet; this file decides what became of it, and it keeps one rule: an invoice of the
// disk is credited to a request only when this program's own records prove it is that request's,
// never because it looks like it (amounts repeat all day, and the merchant's other software and the
// raw road issue on the same disk). Where the records prove the invoice is not the request's, the
// request may be issued anew; where nothing can tell, the request is held and shown, never credited
// and never issued again. What the disk issued for a request is kept (ledger, row, result file)
// before its record is closed.
#include "BrMakeDZFPSKP.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <zlib.h>

#include <ctime>

#include "AppContext.h"
#include "Base64.h"
#include "BrLocalData.h"
#include "CallProof.h"
#include "Common.h"
#include "IssueAttempt.h"
#include "IssueLog.h"
#include "IssueShared.h"
#include "IssuedLedger.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "ResultFileRebuild.h"
#include "SKPMgr.h"
#include "UploadedMarks.h"
#include "TaxdiskLock.h"

namespace fs = std::filesystem;
using namespace issueshared;

namespace {

// The most numbers a damaged ledger line is read through, one account of the disk each (kept while
// the program runs); a line that may hold more holds each request that reaches it until the
// merchant's line tells.
constexpr std::size_t kWidestSpan = 4096;
// Where only one side of a damaged line is known, the numbers next to it that it may hold.
constexpr long long kOneSidedSpan = 16;
// Damaged lines whose owners are kept at hand; past it the list is begun again (lines stay few, and
// keys of older stamps of the merchant's list go).
constexpr std::size_t kSettledLinesKept = 256;

// What the issuer answers when the disk could not tell what became of an earlier attempt.
constexpr const char* kUnresolvedText = "上次开具结果尚未确认（税控盘未应答），请稍后重试";
// ... when the record of an earlier attempt does not read (followed by the serial number).
constexpr const char* kUnreadableText = "开具记录无法读取，无法确认是否已开具，请人工核对：";
// ... when the number an earlier attempt recorded is not provably its own (followed by why).
constexpr const char* kHeldText = "上次开具的发票号码不能确认属于本流水号，请人工核对：";
// What a held request depends on, as the file system knows it: the merchant's list and the
// program's own ties, and for one held at a damaged ledger line the ledger too. Unchanged, asking
// the disk about the request again tells nothing new.
std::string CheckedStamp(const AppContext& ctx, bool byLedger) {
  if (!byLedger) return checked::Stamp(ctx);
  struct stat st {};
  const std::string ledger = ::stat(IssuedLedger::Path(ctx).c_str(), &st) != 0
                                 ? std::string("-")
                                 : std::to_string(st.st_ino) + ":" + std::to_string(st.st_size);
  return checked::Stamp(ctx) + ledger;
}

// Damaged ledger lines between two good ones whose every possible invoice is tied to an owner by a
// lasting record (a good ledger line, a row, the raw road's line, the list of checked invoices): the
// same answer for every request but those owners, so nobody else pays a disk call and a read of the
// journal for them again. Keyed by the line, its neighbours and the list of checked invoices as it
// stands, so a merchant's edit of that list asks again.
class SettledLines {
 public:
  static std::string Key(const AppContext& ctx, const DamagedLine& line) {
    return IssuedLedger::Path(ctx) + "|" + std::to_string(line.offset) + "|" + std::to_string(line.length) + "|" +
           line.before.serial + "|" + line.before.fpdm + line.before.fphm + "|" + line.after.serial + "|" +
           line.after.fpdm + line.after.fphm + "|" + checked::Stamp(ctx);
  }
  // True when the line was settled and `serial` is none of its owners.
  static bool OthersPass(const std::string& key, const std::string& serial) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = Settled().find(key);
    return it != Settled().end() && it->second.count(serial) == 0;
  }
  static void Store(const std::string& key, const std::set<std::string>& owners) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (Settled().size() > kSettledLinesKept) Settled().clear();
    Settled()[key] = owners;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, std::set<std::string>>& Settled() {
    static std::map<std::string, std::set<std::string>> settled;
    return settled;
  }
};

// What the window shows of the requests that wait and of the merchant's lines refused: the first line
// is what to do and where to look; one line per request follows (serial -> why, what releases it),
// then one per refused line.
std::string HeldDisplay(const AppContext& ctx, const std::map<std::string, std::pair<std::string, std::string>>& held,
                        const std::vector<std::string>& refused) {
  if (held.empty() && refused.empty()) return {};
  const std::string log = "当天日志" + LogFolderPath() + "log_" + LocalTime("%Y%m%d") + ".txt（GBK编码）";
  std::string text =
      held.empty()
          ? "已核对发票清单有" + std::to_string(refused.size()) + "行不予采用，见下，详见" + log
          : "有" + std::to_string(held.size()) + "个开票请求暂不开具（待人工核对的，请在税控盘开票软件中查询是否已开具），"
            "每个请求的处理方法见下，详见" + log;
  for (const auto& [serial, what] : held) text += "\n流水号" + serial + "：" + what.first + "。" + what.second;
  for (const std::string& line : refused) text += "\n" + line;
  return text;
}

// The requests waiting for the merchant, with why: told once in the day log with what to do, and
// shown in the window for as long as they wait, each with the line that releases it, followed by
// the merchant's lines refused. Those held by an attempt record are forgotten when the record
// goes; those held by a damaged ledger line when the request passes or is credited.
class HeldAttempts {
 public:
  // `error` is what the request is answered while it waits; `needsRequest`: the request itself is
  // all that is missing (a re-send that brings it is taken up at once).
  static void Hold(AppContext& ctx, const std::string& serial, const std::string& why, bool byLedger = false,
                   const std::string& todo = {}, const std::string& error = {}, bool needsRequest = false) {
    const std::string what =
        todo.empty() ? "请在税控盘开票软件中查询该请求（金额、购方、备注）是否已开具发票：已开具的，不要重发，用该软件上传；"
                       "确认未开具的，删除" + IssueAttempt::Folder(ctx) + serial + ".att 后重发该请求"
                     : todo;
    std::string text;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const auto it = held.find(serial);
      known = it != held.end() && it->second.why == why;
      if (known) {
        it->second.stamp = CheckedStamp(ctx, byLedger);
        it->second.error = error;
      } else {
        held[serial] = {why, byLedger, CheckedStamp(ctx, byLedger), what, error, needsRequest};
      }
      text = Text(ctx, held);
    }
    if (known) {
      // The merchant's lines refused while it was asked about again are shown with it.
      Show(ctx, text);
      return;
    }
    WriteLog("开具请求待人工核对：流水号" + serial + "，" + why + "。" + what);
    Show(ctx, text);
  }
  // Shows a serial whose attempt cannot be told yet (the disk did not answer): nobody needs to act,
  // but other requests wait for it, and the window must not read as all well meanwhile. It is
  // asked about again by every pass.
  static void Waiting(AppContext& ctx, const std::string& serial, const std::string& why) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const auto it = held.find(serial);
      if (it != held.end() && (it->second.why == why || !it->second.stamp.empty())) return;
      held[serial] = {why, false, "", "税控盘应答后自动处理，无需操作；在此之前其他请求暂不开具", "", false};
      text = Text(ctx, held);
    }
    Show(ctx, text);
  }
  // Forgets the serials whose records are gone (settled elsewhere, or removed by the merchant).
  static void KeepOnly(AppContext& ctx, const std::vector<std::string>& open) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const std::size_t before = held.size();
      std::erase_if(held, [&](const auto& entry) {
        return !entry.second.byLedger && std::find(open.begin(), open.end(), entry.first) == open.end();
      });
      if (held.size() == before) return;
      text = Text(ctx, held);
    }
    Show(ctx, text);
  }
  // True when a serial shown as waiting for its record has no record any more.
  static bool Stale(const AppContext& ctx, const std::vector<std::string>& open) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& [serial, entry] : Of(ctx))
      if (!entry.byLedger && std::find(open.begin(), open.end(), serial) == open.end()) return true;
    return false;
  }
  static bool Waits(const AppContext& ctx, const std::string& serial) {
    std::lock_guard<std::mutex> lock(Mutex());
    return Of(ctx).count(serial) != 0;
  }
  // True when the serial waits and nothing the merchant answers with has changed since: asking the
  // disk about it again would tell nothing new. (Its record going, or its own re-send, still does.)
  static bool Unchanged(const AppContext& ctx, const std::string& serial) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto& held = Of(ctx);
    const auto it = held.find(serial);
    return it != held.end() && it->second.stamp == CheckedStamp(ctx, it->second.byLedger);
  }
  // The answer of a request that waits while nothing it depends on changed, for a re-send (with the
  // request when `withRequest`): nullopt when it is to be asked about again.
  static std::optional<std::string> Answer(const AppContext& ctx, const std::string& serial, bool byLedger,
                                           bool withRequest) {
    const std::string stamp = CheckedStamp(ctx, byLedger);
    std::lock_guard<std::mutex> lock(Mutex());
    const auto& held = Of(ctx);
    const auto it = held.find(serial);
    if (it == held.end() || it->second.byLedger != byLedger || it->second.stamp != stamp || it->second.error.empty() ||
        (withRequest && it->second.needsRequest))
      return std::nullopt;
    return it->second.error;
  }
  // Forgets a request that no longer waits (`byAttemptOnly`: only when its attempt record held it).
  // The window is told, also of the merchant's lines refused meanwhile.
  static void Release(AppContext& ctx, const std::string& serial, bool byAttemptOnly = false) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const auto it = held.find(serial);
      const bool erased = it != held.end() && !(byAttemptOnly && it->second.byLedger);
      if (erased) held.erase(it);
      if (!erased && checked::Refused(ctx).empty()) return;
      text = Text(ctx, held);
    }
    Show(ctx, text);
  }
  // Shows the merchant's lines refused as they stand now.
  static void Refresh(AppContext& ctx) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      text = Text(ctx, Of(ctx));
    }
    Show(ctx, text);
  }

 private:
  struct Entry {
    std::string why;
    bool byLedger = false;
    std::string stamp;  // what the request depends on when it was held
    std::string todo;   // what releases it
    std::string error;  // its answer while it waits
    bool needsRequest = false;
  };
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Serial -> why, for the installation whose records live in ctx's attempt folder.
  static std::map<std::string, Entry>& Of(const AppContext& ctx) {
    static std::map<std::string, std::map<std::string, Entry>> held;
    return held[IssueAttempt::Folder(ctx)];
  }
  static std::string Text(const AppContext& ctx, const std::map<std::string, Entry>& held) {
    std::map<std::string, std::pair<std::string, std::string>> shown;
    for (const auto& [serial, entry] : held) shown[serial] = {entry.why, entry.todo};
    return HeldDisplay(ctx, shown, checked::Refused(ctx));
  }
  static void Show(AppContext& ctx, const std::string& text) {
    if (ctx.ui.setHeldText) ctx.ui.setHeldText(text);
  }
};

// What the merchant does for a request held at a number nothing recorded can tie: name the owner.
std::string TieTodo(const AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm) {
  return checked::ReleaseWords(ctx, fpdm, fphm, serial);
}

// Reads the merchant's lines against the disk when the file changed: the current number of each
// invoice code they name, asked of the types the journal of asked numbers knows for the code, then
// of the common ones. Before any number is asked for an issue, so a line written before the disk
// gave a number is recorded as ahead of it.
void SightMerchantLines(AppContext& ctx) {
  const auto mgr = ctx.SkpMgr();
  std::optional<asked::Journal> journal;
  std::map<std::string, std::optional<std::pair<std::string, std::string>>> byType;  // type -> code, number
  checked::Sight(ctx, [&](const std::string& code, std::string& current) {
    if (!mgr) return false;
    TdkLock unit = mgr->Unit();
    if (!journal) journal = asked::Read(ctx);
    std::vector<std::string> types;
    for (const AskedLine& l : journal->lines)
      if (l.fpdm == code && std::find(types.begin(), types.end(), l.fplxdm) == types.end()) types.push_back(l.fplxdm);
    for (const char* common : {"026", "007", "004", "025", "028"})
      if (std::find(types.begin(), types.end(), common) == types.end()) types.emplace_back(common);
    bool asked = false;
    for (const std::string& type : types) {
      auto it = byType.find(type);
      if (it == byType.end()) {
        std::string c, n;
        it = byType.emplace(type, mgr->QueryCurrentNo(type, c, n) == 0 ? std::make_optional(std::make_pair(c, n))
                                                                       : std::nullopt).first;
      }
      if (!it->second) continue;
      asked = true;
      if (it->second->first == code) {
        current = it->second->second;
        return true;
      }
    }
    current.clear();
    return asked;  // a disk that answered no query told nothing
  });
}

// Which line of the ledger a damaged one is, in words: by the serials of the good lines around it.
std::string LineWords(const DamagedLine& line) {
  if (line.before.present && line.after.present)
    return "开具台账中流水号" + line.before.serial + "之后、流水号" + line.after.serial + "之前的一行";
  if (line.before.present) return "开具台账中流水号" + line.before.serial + "之后的一行";
  if (line.after.present) return "开具台账中流水号" + line.after.serial + "之前的一行";
  return "开具台账中的一行（台账中没有可读的行）";
}

}  // namespace

bool BrMakeDZFPSKP::Tied(const std::string& fpdm, const std::string& fphm, const std::string& serial) {
  if (fpdm.empty() || fphm.empty()) return true;
  // The program's own record of the tie; a line of the merchant's does not count here (the proof
  // that got here outranks it, and a contradicting one was refused on the way).
  const checked::List ties = checked::Read(ctx_);
  if (const auto it = ties.own.find(fpdm + "," + fphm); it != ties.own.end()) return it->second == serial;
  return checked::Tie(ctx_, fpdm, fphm, serial) == 0;
}

bool BrMakeDZFPSKP::WasIssued(const AppContext& ctx, const std::string& serial) {
  return IssueAttempt::Exists(ctx, serial);
}

namespace {
// The merchant's list as last shown: a change is read and shown by the next settling pass, so a line
// that does not read is shown also while nothing waits.
std::string& ShownListStamp(const AppContext& ctx) {
  static std::map<std::string, std::string> stamps;
  return stamps[IssueAttempt::Folder(ctx)];
}
std::mutex& ShownListMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

bool BrMakeDZFPSKP::HasOpenAttempts(const AppContext& ctx) {
  {
    std::lock_guard<std::mutex> lock(ShownListMutex());
    if (ShownListStamp(ctx) != checked::Stamp(ctx)) return true;
  }
  const std::vector<std::string> open = IssueAttempt::OpenSerials(ctx);
  for (const std::string& serial : open)
    if (!HeldAttempts::Unchanged(ctx, serial)) return true;
  return HeldAttempts::Stale(ctx, open);
}

int BrMakeDZFPSKP::StoreIssued(const std::string& serial, const std::string& request,
                               const std::string& diskRequest, const std::string& answer, bool log, bool late) {
  const std::string content = IssuedContent(request, diskRequest, answer);
  IssueLog::Trace(0, answer, true);
  IssueLog::LogIf("OperateAPIDll return:" + answer, log);
  IssueLog::LogIf("fplxdm:" + GetTagValue(diskRequest, "fplxdm", 0), log);
  IssueLog::LogIf("nRet:0", log);
  IssuedRecord record = RecordOf(serial, content, ctx_.m_keyno.get());
  record.late = late;
  return KeepIssued(record);
}

int BrMakeDZFPSKP::KeepIssued(const IssuedRecord& record) {
  const std::string& serial = record.serial;
  // The ledger first: from here on this serial is known as issued, whatever becomes of the rest.
  IssuedRecord known;
  const IssuedLedger::Found found = IssuedLedger::FindBySerial(ctx_, serial, &known);
  bool kept = found == IssuedLedger::Found::Yes && known.fpdm == record.fpdm && known.fphm == record.fphm;
  if (found == IssuedLedger::Found::Yes && !kept)
    WriteLog("开具台账：流水号" + serial + "已有" + InvoiceWords(known.fpdm, known.fphm) + "，又开具了" + InvoiceWords(record.fpdm, record.fphm));
  if (!kept) kept = IssuedLedger::Append(ctx_, record) == 0;

  BrLocalData local(ctx_);
  std::string data;
  std::string fpdm;
  std::string fphm;
  bool stored = local.ReadIssued(serial, data, fpdm, fphm) == 0 && data == record.content;
  if (!stored) {
    const __INVOICE row = RowOf(record);
    stored = local.SaveInvoice(row) == 0;
    if (!stored) {
      WriteLog("发票记录保存失败，再保存一次:" + serial);
      stored = local.SaveInvoice(row) == 0;
      if (!stored) WriteLog("发票记录保存失败:" + serial);
    }
  }

  // The result file comes last: once it is there the upload may take it at any moment, so it is
  // written only when nothing else remains to be done and the attempt can be closed right after.
  bool written = false;
  if (kept && stored) {
    const fs::path file = fs::path(ctx_.m_skFilePath) / (serial + ".sk");
    std::string existing;
    try {
      std::error_code ec;
      if (fs::exists(file, ec)) existing = LoadTextFile(file.string());
    } catch (...) {
      existing.clear();
    }
    while (!existing.empty() && (existing.back() == '\n' || existing.back() == '\r')) existing.pop_back();
    written = existing == record.content ||
              WriteFileAtomic(ctx_.m_skFilePath, serial + ".sk", record.content, true, true) == 0;
    if (!written) WriteLog("开票结果文件写入失败:" + ctx_.m_skFilePath + serial + ".sk");
  }
  if (kept && stored && written) {
    IssueAttempt::Clear(ctx_, serial);
    return 0;
  }
  // The attempt stays open: the retry worker, the next start or a re-send finishes what is missing.
  error_ = NotStoredText(record);
  WriteLog("开具结果未全部保存（台账" + std::string(kept ? "已" : "未") + "保存，记录" + (stored ? "已" : "未") +
           "保存，结果文件" + (written ? "已" : "未") + "写入），保留开具记录:" + serial);
  return 4;
}

int BrMakeDZFPSKP::CompleteRecorded(const std::string& serial) {
  IssuedRecord record;
  const IssuedLedger::Found found = IssuedLedger::FindBySerial(ctx_, serial, &record);
  if (found != IssuedLedger::Found::Yes) {
    std::string data;
    std::string fpdm;
    std::string fphm;
    if (BrLocalData(ctx_).ReadIssued(serial, data, fpdm, fphm) != 0 || data.empty())
      return found == IssuedLedger::Found::Unreadable ? -1 : 0;
    record = RecordOf(serial, data, ctx_.m_keyno.get());
  }
  WriteLog("开具记录核对：" + serial + "已开具，" + InvoiceWords(record.fpdm, record.fphm) + "，补存未保存的部分");
  return KeepIssued(record) == 0 ? 1 : -1;
}


namespace {

bool Digits(const std::string& t) {
  return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
}

// What the disk reported of an issued invoice (its invoice query), kept while the program runs: an
// issued invoice's account does not change, so a request held at a damaged line is compared with it
// again without a disk call.
bool QueryAccount(const AppContext& ctx, CSKPMgr& mgr, const std::string& fplxdm, const std::string& code,
                  const std::string& fphm, __FPINFO& info, std::string& fpcx) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<__FPINFO, std::string>> known;
  const std::string key = IssueAttempt::Folder(ctx) + "|" + fplxdm + "|" + code + "|" + fphm;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (const auto it = known.find(key); it != known.end()) {
      info = it->second.first;
      fpcx = it->second.second;
      return true;
    }
  }
  if (mgr.QueryInvoice(fplxdm, code, fphm, info, fpcx) != 0) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (known.size() > 8192) known.clear();
  known[key] = {info, fpcx};
  return true;
}

// Where a damaged ledger line lies in number order.
struct LineSpan {
  std::string fplxdm, code;
  std::size_t width = 0;
  long long lo = 0, hi = -1;
  bool bounded = true;
  bool sameRoll = false;  // between two good lines of one roll, both written in their turn
};

// The span of numbers a damaged line may hold: between its neighbours written in their turn (the
// ledger skips the lines written late), and after the last of them up to the disk's current number.
// `current` is asked for the disk's current number only where the span needs it; false when the
// disk could not tell.
bool SpanOf(const DamagedLine& line, const std::string& type,
            const std::function<bool(const std::string& fplxdm, std::string& code, std::string& number)>& current,
            LineSpan& span) {
  const bool afterInTurn = line.after.present;
  span.sameRoll = line.before.present && afterInTurn && line.before.fpdm == line.after.fpdm &&
                  Digits(line.before.fphm) && Digits(line.after.fphm) &&
                  std::stoll(line.after.fphm) > std::stoll(line.before.fphm);
  span.fplxdm = line.before.present ? line.before.fplxdm : line.after.present ? line.after.fplxdm : type;
  span.code = line.before.present ? line.before.fpdm : line.after.present ? line.after.fpdm : "";
  span.width = line.before.present ? line.before.fphm.size() : line.after.present ? line.after.fphm.size() : 0;
  if (span.sameRoll) {
    span.lo = std::stoll(line.before.fphm) + 1;
    span.hi = std::stoll(line.after.fphm) - 1;
    return true;
  }
  std::string curCode, curNo;
  if (!current(span.fplxdm, curCode, curNo) || !Digits(curNo)) return false;
  if (span.code.empty()) span.code = curCode;
  if (span.width == 0) span.width = curNo.size();
  const long long now = span.code == curCode ? std::stoll(curNo) : -1;
  if (line.before.present && Digits(line.before.fphm)) {
    span.lo = std::stoll(line.before.fphm) + 1;
    span.hi = now > 0 ? now - 1 : span.lo + kOneSidedSpan - 1;
  } else if (afterInTurn && Digits(line.after.fphm)) {
    span.hi = std::stoll(line.after.fphm) - 1;
    span.lo = span.hi - (kOneSidedSpan - 1);
  } else if (now > 0) {
    span.hi = now - 1;
    span.lo = span.hi - (kOneSidedSpan - 1);
  } else {
    span.bounded = false;  // nothing says where the line lies
  }
  span.lo = std::max(span.lo, 1LL);
  if (now > 0) span.hi = std::min(span.hi, now - 1);  // a number the disk has not given holds no invoice
  return true;
}

// The numbers a damaged line may hold. Every invoice this program issued for a request since the
// journal began was asked for in it: once the line before was (the journal spans the damaged one),
// the line can hold only a number asked for, whatever other software issued between. Without the
// journal, every number of the span, up to `widest` of them (more: false, nothing can be said).
bool NumbersOf(const DamagedLine& line, const LineSpan& span, const asked::Journal& journal, bool journalWhole,
               std::size_t widest, std::vector<std::string>& numbers) {
  numbers.clear();
  if (!span.bounded) return false;
  if (journalWhole && line.before.present && journal.LastAsk(line.before.fpdm, line.before.fphm)) {
    std::set<std::string> asked;
    for (const AskedLine& l : journal.lines) {
      if (l.what != "ask" || l.fpdm != span.code || !Digits(l.fphm)) continue;
      const long long n = std::stoll(l.fphm);
      if (n >= span.lo && n <= span.hi) asked.insert(l.fphm);
    }
    numbers.assign(asked.begin(), asked.end());
    return numbers.size() <= widest;
  }
  if (span.hi - span.lo + 1 > static_cast<long long>(widest)) return false;
  for (long long n = span.lo; n <= span.hi; ++n) {
    std::string fphm = std::to_string(n);
    if (fphm.size() < span.width) fphm.insert(0, span.width - fphm.size(), '0');
    numbers.push_back(std::move(fphm));
  }
  return true;
}

// The owner the journal of asked numbers proves for an invoice: the last request asked for that
// number owns it when its call's clean answer named it, or the disk gave it certainly inside that
// call (its "span" line, CallProof.h). Given to a request that asked again later at another number (its call here was
// settled as not issued), or never asked for since the journal began, it is none of this program's
// requests ("-", only with the journal whole). A call the program died in, an issue time before or
// after the call, ties nothing ("").
std::string JournalOwner(const asked::Journal& journal, bool journalWhole, long long journalSince,
                         const std::string& code, const std::string& fphm, const __FPINFO& info) {
  long long issued = 0;
  const bool dated = ClockSeconds(info.kprq, issued);
  const AskedLine* last = journal.readable ? journal.LastAsk(code, fphm) : nullptr;
  if (last) {
    // A time after the call proves nothing; a later call of the same request at another number does.
    const AskedLine* end = journal.EndOf(last);
    if (journal.LastAskOf(last->serial) != last) return journalWhole ? "-" : "";
    if ((end && end->what == "won") || callproof::PlaceInCall(end, info.kprq) == callproof::CallPlace::Inside)
      return last->serial;
    return {};
  }
  if (journalWhole && dated && issued > journalSince + 2) return "-";
  return {};
}

// The serials that result files waiting in sk_file name for their invoices ("code,number" -> serial).
std::map<std::string, std::string> ResultFileOwners(const AppContext& ctx) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  int looked = 0;
  for (fs::directory_iterator it(ctx.m_skFilePath, ec), end; !ec && it != end && looked < 2000; it.increment(ec)) {
    if (it->path().extension() != ".sk") continue;
    ++looked;
    std::string content;
    try {
      content = LoadTextFile(it->path().string());
    } catch (...) {
      continue;
    }
    if (GetTagValue(content, "nRet", 0) != "0") continue;
    const std::string answer = Base64Decode(GetTagValue(content, "data", 0));
    const std::string serial = GetTagValue(Base64Decode(GetTagValue(content, "AIncData", 0)), "FPQQLSH", 0);
    if (!serial.empty() && serial + ".sk" == it->path().filename().string())
      out[GetTagValue(answer, "fpdm", 0) + "," + GetTagValue(answer, "fphm", 0)] = serial;
  }
  return out;
}

}  // namespace

std::optional<int> BrMakeDZFPSKP::SettleDamagedLedger(const std::string& serial, const std::string& request,
                                                      const std::string& diskRequest, CSKPMgr* mgr) {
  const checked::List ties = checked::Read(ctx_);
  std::vector<DamagedLine> damaged;
  // A good line whose invoice the program's ties or the merchant's lines give an owner was written
  // late by an earlier version (it carries no mark): it bounds nothing.
  const auto tiedLate = [&](const IssuedRecord& r) { return ties.Owner(r.fpdm, r.fphm) != nullptr; };
  if (!IssuedLedger::DamagedLines(ctx_, damaged, tiedLate)) {
    error_ = "开具台账无法读取，暂不开具，请稍后重发";
    return 4;
  }
  if (damaged.empty()) return std::nullopt;
  // Held at a damaged line, and nothing it depends on changed since: nothing is asked again.
  if (const auto held = HeldAttempts::Answer(ctx_, serial, true, false)) {
    error_ = *held;
    return 4;
  }
  if (!mgr) {
    error_ = "开具台账有损坏的行，税控盘不可用，暂不开具，请稍后重发";
    return 4;
  }
  const std::string type = GetTagValue(diskRequest, "fplxdm", 0);
  // The journal is read only for a line not settled before (a year of it is tens of MB).
  std::optional<asked::Journal> journalRead;
  long long journalSince = 0;
  bool journalWhole = false;
  const auto journalOf = [&]() -> const asked::Journal& {
    if (!journalRead) {
      journalRead = asked::Read(ctx_);
      journalWhole = journalRead->exists && journalRead->readable && journalRead->damaged == 0 &&
                     !journalRead->since.empty() && ClockSeconds(journalRead->sinceClock, journalSince);
    }
    return *journalRead;
  };
  std::optional<std::map<std::string, std::string>> resultFiles;
  const IssueAttempt probe{serial, "issue", type, "", "", NowText(), "", request, WithoutPasswords(diskRequest)};
  const auto current = [&](const std::string& fplxdm, std::string& code, std::string& number) {
    return mgr->QueryCurrentNo(fplxdm, code, number) == 0;
  };
  const auto hold = [&](const std::string& why, const std::string& todo) {
    WriteLog(why + "，流水号" + serial + "暂不开具");
    error_ = "暂不开具，请人工核对：" + why + "。" + todo;
    HeldAttempts::Hold(ctx_, serial, why, true, todo, error_);
    return 4;
  };
  bool refused = false;

  // An invoice that the program's ties or the merchant's line give to this very request is its own,
  // wherever the damaged lines lie: stored, and nothing is issued. The merchant's line only where
  // the records do not contradict it.
  for (const auto& owned : ties.OwnedBy(serial)) {
    const std::string& key = owned.first;
    const auto& line = owned.second;
    const std::string code = key.substr(0, key.find(','));
    const std::string fphm = key.substr(key.find(',') + 1);
    const std::string number = InvoiceWords(code, fphm);
    const auto refuse = [&](const std::string& why) {
      if (line) refused |= checked::RefuseLine(ctx_, *line, why);
    };
    std::string owner;
    if (!RecordedOwner(ctx_, serial, code, fphm, owner, nullptr, &journalOf())) {
      error_ = "开具台账有损坏的行，无法查询" + number + "的归属，暂不开具，请稍后重发";
      return 4;
    }
    if (!owner.empty()) {
      refuse(number + "已属于" + owner);
      continue;
    }
    __FPINFO info;
    std::string fpcx;
    if (!QueryAccount(ctx_, *mgr, type, code, fphm, info, fpcx)) {
      error_ = "开具台账有损坏的行，" + number + "查询失败，暂不开具，请稍后重发";
      return 4;
    }
    if (line) {
      const asked::Journal& journal = journalOf();
      const std::string proven = JournalOwner(journal, journalWhole, journalSince, code, fphm, info);
      if (!proven.empty() && proven != "-" && proven != serial) {
        refuse("开具请求记录证明" + number + "是流水号" + proven + "的发票");
        continue;
      }
      if (const std::string differs = AttemptDisagreement(probe, fpcx); !differs.empty()) {
        refuse(number + "与流水号" + serial + "的请求不符（" + differs + "）");
        continue;
      }
    }
    if (refused) HeldAttempts::Refresh(ctx_);
    return StoreFromDamagedLine(serial, request, diskRequest, LineWords(damaged.front()), code, fphm, info, fpcx);
  }
  // Why the merchant's "-,-,serial" cannot stand: the records show the request owns an invoice.
  const auto ownsOne = [&]() -> std::string {
    if (!ties.OwnedBy(serial).empty()) return "清单或本程序的记录已写明流水号" + serial + "的发票";
    if (std::string other = OwnsAnother(ctx_, serial, "", ""); !other.empty()) return other;
    const asked::Journal& journal = journalOf();
    if (const AskedLine* ask = journal.readable ? journal.LastAskOf(serial) : nullptr) {
      const AskedLine* end = journal.EndOf(ask);
      if (end && end->what == "won")
        return "开具请求记录证明流水号" + serial + "已开具" + InvoiceWords(end->fpdm, end->fphm);
    }
    if (!resultFiles) resultFiles = ResultFileOwners(ctx_);
    for (const auto& [invoice, owner] : *resultFiles)
      if (owner == serial) return "开票结果文件记载流水号" + serial + "已开具";
    if (uploaded::Load(ctx_).serials.count(serial)) return "上传记录记载流水号" + serial + "的发票已上传";
    return {};
  };

  for (const DamagedLine& line : damaged) {
    LineSpan span;
    if (!SpanOf(line, type, current, span)) {
      error_ = "开具台账有损坏的行，税控盘当前发票号码查询失败，暂不开具，请稍后重发";
      return 4;
    }
    // A line between two good ones whose every possible invoice was tied to its owner by a lasting
    // record concerns only those owners: nobody else is asked about it again.
    const std::string settledKey = span.sameRoll ? SettledLines::Key(ctx_, line) : std::string();
    if (!settledKey.empty() && SettledLines::OthersPass(settledKey, serial)) continue;
    const asked::Journal& journal = journalOf();
    const std::string where = LineWords(line);
    // Neither the serial nor the number the line seems to show is believed. A wide span is read
    // through the disk's account of each number (once: it is kept), so that only the requests it
    // does not rule out wait.
    std::vector<std::string> numbers;
    if (!NumbersOf(line, span, journal, journalWhole, kWidestSpan, numbers)) {
      if (const auto it = ties.released.find(serial); it != ties.released.end()) {
        if (const std::string owns = ownsOne(); !owns.empty()) {
          refused |= checked::RefuseLine(ctx_, it->second, owns);
        } else {
          WriteLog(where + "已损坏，按已核对发票清单，流水号" + serial + "未开具，开具");
          continue;
        }
      }
      if (refused) HeldAttempts::Refresh(ctx_);
      return hold(where + "已损坏，其前后的发票号码相距过远，无法确认它记的是哪张发票",
                  checked::ReleaseWords(ctx_, "", "", serial));
    }
    std::set<std::string> owners;  // of the numbers tied by a lasting record
    bool allTied = true;
    for (const std::string& fphm : numbers) {
      const std::string number = InvoiceWords(span.code, fphm);
      const checked::MerchantLine* merchantLine = nullptr;
      const std::string* said = ties.Owner(span.code, fphm, &merchantLine);
      // A merchant's line that contradicts a record of the program's is refused and shown.
      const auto contradicts = [&](const std::string& proven, const std::string& why) {
        if (merchantLine && *said != proven) refused |= checked::RefuseLine(ctx_, *merchantLine, why);
      };
      // Tied by a record of its own: a good ledger line, a row, the raw road's line, an open attempt.
      std::string owner;
      bool byAttempt = false;
      if (!RecordedOwner(ctx_, "", span.code, fphm, owner, &byAttempt, &journal)) {
        error_ = "开具台账有损坏的行，无法查询" + number + "的归属，暂不开具，请稍后重发";
        return 4;
      }
      if (!owner.empty()) {
        // An open attempt's number is no lasting tie: the attempt may yet prove not issued.
        if (byAttempt) allTied = false;
        else contradicts(owner, number + "已属于" + owner);
        owners.insert(owner);
        continue;
      }
      // Tied by the program's own ties, by a result file waiting, or by the journal of asked numbers.
      if (said && !merchantLine) owner = *said;
      if (owner.empty()) {
        if (!resultFiles) resultFiles = ResultFileOwners(ctx_);
        if (const auto it = resultFiles->find(span.code + "," + fphm); it != resultFiles->end()) owner = it->second;
      }
      __FPINFO info;
      std::string fpcx;
      const auto account = [&] { return QueryAccount(ctx_, *mgr, span.fplxdm, span.code, fphm, info, fpcx); };
      bool queried = false;
      if (owner.empty()) {
        if (!account()) {
          error_ = "开具台账有损坏的行，" + number + "查询失败，暂不开具，请稍后重发";
          return 4;
        }
        queried = true;
        const std::string proven = JournalOwner(journal, journalWhole, journalSince, span.code, fphm, info);
        if (!proven.empty() && proven != "-") {
          contradicts(proven, "开具请求记录证明" + number + "是流水号" + proven + "的发票");
          owner = proven;
        } else if (merchantLine) {
          // The merchant's word, where the records cannot tell: not a serial that owns another invoice.
          const std::string other = OwnsAnother(ctx_, *said, span.code, fphm);
          if (other.empty()) owner = *said;
          else refused |= checked::RefuseLine(ctx_, *merchantLine, other);
        }
        if (owner.empty()) owner = proven;
        if (!owner.empty() && !merchantLine) checked::Tie(ctx_, span.code, fphm, owner);
      } else {
        contradicts(owner, "本程序的记录证明" + number + (owner == "-" ? std::string("不属于本程序的请求") : "属于流水号" + owner));
      }
      if (!owner.empty() && owner != serial) {
        owners.insert(owner);
        continue;
      }
      if (owner == serial) {
        if (!queried && !account()) {
          error_ = "开具台账有损坏的行，" + number + "查询失败，暂不开具，请稍后重发";
          return 4;
        }
        return StoreFromDamagedLine(serial, request, diskRequest, where, span.code, fphm, info, fpcx);
      }
      // Nothing ties it: only a request that the disk's account of it does not rule out waits.
      allTied = false;
      if (const std::string differs = AttemptDisagreement(probe, fpcx); !differs.empty()) continue;
      if (refused) HeldAttempts::Refresh(ctx_);
      return hold(where + "已损坏，可能记的是" + number + "，该发票与此请求相符，本程序的记录无法确认它属于哪个流水号",
                  TieTodo(ctx_, serial, span.code, fphm));
    }
    if (span.sameRoll && allTied) SettledLines::Store(settledKey, owners);
  }
  if (refused) HeldAttempts::Refresh(ctx_);
  HeldAttempts::Release(ctx_, serial);
  return std::nullopt;
}

int BrMakeDZFPSKP::StoreFromDamagedLine(const std::string& serial, const std::string& request,
                                        const std::string& diskRequest, const std::string& where,
                                        const std::string& code, const std::string& fphm, const __FPINFO& info,
                                        const std::string& fpcx) {
  // This request's own invoice: recorded again, and nothing is issued.
  IssueAttempt own{serial, "issue", GetTagValue(diskRequest, "fplxdm", 0), code, fphm, NowText(), "", request,
                   WithoutPasswords(diskRequest)};
  const IssuedRecord record =
      RecordOf(serial, IssuedContent(request, diskRequest, AttemptIssuedAnswer(own, info, fpcx)), ctx_.m_keyno.get());
  WriteLog(where + "已损坏，按本程序的记录，" + InvoiceWords(code, fphm) + "是流水号" + serial +
           "的发票，补存台账和发票记录，不再开具");
  if (!Tied(code, fphm, serial) || IssuedLedger::Append(ctx_, record) != 0) {
    error_ = NotStoredText(record);
    return 4;
  }
  if (BrLocalData(ctx_).SaveInvoice(RowOf(record)) != 0) WriteLog("发票记录保存失败，按开具台账补存:" + serial);
  // Its upload: the result file, unless it is waiting already or went up before.
  std::error_code ec;
  const uploaded::Marks marks = uploaded::Load(ctx_);
  if (!fs::exists(fs::path(ctx_.m_skFilePath) / (serial + ".sk"), ec) && !marks.Done(serial, record.time))
    WriteFileAtomic(ctx_.m_skFilePath, serial + ".sk", record.content, true, true);
  HeldAttempts::Release(ctx_, serial);
  return 0;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::SettleOpenAttempt(const std::string& serial, bool log,
                                                        const std::string* request, const std::string* diskRequest) {
  SightMerchantLines(ctx_);
  IssueAttempt open;
  const IssueAttempt::Read read = IssueAttempt::ReadRecord(ctx_, serial, open);
  if (read == IssueAttempt::Read::None) {
    HeldAttempts::Release(ctx_, serial, true);
    return Settled::None;
  }
  // Held, and nothing it depends on changed since: the disk is not asked again (a pushed request is
  // scanned every few seconds).
  if (const auto held = HeldAttempts::Answer(ctx_, serial, false, request != nullptr)) {
    error_ = *held;
    return Settled::Held;
  }
  // What the ledger or the row says was issued is completed without asking the disk (also when
  // the record no longer reads: the row or the ledger line says which invoice it got).
  switch (CompleteRecorded(serial)) {
    case 1:
      HeldAttempts::Release(ctx_, serial);
      return Settled::Stored;
    case -1:
      if (error_.empty()) error_ = kUnresolvedText;
      return Settled::Unknown;
    default:
      break;
  }
  if (read == IssueAttempt::Read::Unreadable) {
    // The record lost, its own ask line in the journal says which number the call was for, and
    // whether it went out at all; the request comes back with a re-send or from its queued job.
    const asked::Journal journal = asked::Read(ctx_);
    const AskedLine* own = journal.readable ? journal.LastAskOf(serial) : nullptr;
    std::string why = "开具记录无法读取";
    if (!journal.readable) {
      error_ = std::string(kUnresolvedText) + "（开具请求记录无法读取）";
      return Settled::Unknown;
    }
    if (own) {
      IssueAttempt probe{serial, own->kind, own->fplxdm, own->fpdm, own->fphm, NowText(), own->clock,
                         request ? *request : std::string(),
                         diskRequest ? WithoutPasswords(*diskRequest) : std::string()};
      std::string answer;
      std::string found;
      const AttemptState state = AskDisk(probe, answer, found);
      if (state == AttemptState::NotIssued) {
        WriteLog("开具记录核对：" + serial + "未开具（" + InvoiceWords(own->fpdm, own->fphm) + "不是它的发票）");
        return Conclude(probe, state, answer, found, log);
      }
      if (state == AttemptState::Unknown) return Conclude(probe, state, answer, found, log);
      if (state == AttemptState::Issued && probe.kind != "issue") return Conclude(probe, state, answer, found, log);
      if (state == AttemptState::Issued && !probe.request.empty()) {
        WriteLog("开具记录核对：" + serial + "已开具，" + InvoiceWords(own->fpdm, own->fphm) + "，补存记录和结果文件");
        return Conclude(probe, state, answer, found, log);
      }
      if (state == AttemptState::Issued) {
        // Its own invoice, proven by its ask line; only the request is missing to store it.
        why = "已开具（" + InvoiceWords(own->fpdm, own->fphm) + "），开具记录无法读取";
        error_ = std::string(kUnreadableText) + serial + "，" + why + "，重发该请求即可补存";
        HeldAttempts::Hold(ctx_, serial, why, false,
                           "重发该请求即可补存其发票记录和结果文件（不会再次开具）；推送的请求在下次启动时自动补存", error_,
                           true);
        return Settled::Unreadable;
      }
      why = "开具记录无法读取，" + found;
      error_ = std::string(kUnreadableText) + serial + "，" + why;
      HeldAttempts::Hold(ctx_, serial, why, false, TieTodo(ctx_, serial, own->fpdm, own->fphm), error_);
      return Settled::Unreadable;
    } else {
      // A missing ask line proves nothing: the journal may have been lost or begun again since.
      why += "，开具请求记录" +
             std::string(!journal.exists ? "不存在" : journal.damaged > 0 ? "有损坏的行" : "中没有该请求") +
             "，无法确认是否已开具";
    }
    error_ = std::string(kUnreadableText) + serial + "，" + why;
    HeldAttempts::Hold(ctx_, serial, why, false, {}, error_);
    return Settled::Unreadable;
  }
  std::string answer;
  std::string why;
  const AttemptState state = AskDisk(open, answer, why);
  if (state == AttemptState::Issued)
    WriteLog("开具记录核对：" + serial + "已开具，" + InvoiceWords(open.fpdm, open.fphm) + "，补存记录和结果文件");
  if (state == AttemptState::NotIssued) WriteLog("开具记录核对：" + serial + "未开具");
  if (state != AttemptState::Held) return Conclude(open, state, answer, why, log);
  if (open.kind != "issue") {
    // Nobody sends a raw request again under its record: there is nothing left to hold.
    IssueAttempt::Clear(ctx_, serial);
    return Settled::NotIssued;
  }
  error_ = std::string(kHeldText) + why;
  HeldAttempts::Hold(ctx_, serial, why, false,
                     open.fpdm.empty() || open.fphm.empty() ? std::string() : TieTodo(ctx_, serial, open.fpdm, open.fphm),
                     error_);
  return Settled::Held;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::Conclude(const IssueAttempt& attempt, AttemptState state,
                                               const std::string& answer, const std::string& why, bool log) {
  switch (state) {
    case AttemptState::Issued:
      if (attempt.kind == "issue") {
        // Credited by settling after this object's own call, its ledger line is written in its turn;
        // credited later, it may come after lines of later numbers.
        // A number after the recorded one is tied too: no ask line names it.
        const bool inTurn = live_.first == attempt.serial && !live_.second.empty() &&
                            GetTagValue(answer, "fphm", 0) == attempt.fphm;
        if (!inTurn && !Tied(GetTagValue(answer, "fpdm", 0), GetTagValue(answer, "fphm", 0), attempt.serial)) {
          error_ = kUnresolvedText;
          return Settled::Unknown;
        }
        if (StoreIssued(attempt.serial, attempt.request, attempt.diskRequest, answer, log, !inTurn) != 0)
          return Settled::Unknown;
      } else {
        // A raw request has no road of its own after its answer; its invoice is that road's.
        if (asked::Append(ctx_, {"got", attempt.serial, "raw", attempt.fplxdm, GetTagValue(answer, "fpdm", 0),
                                 GetTagValue(answer, "fphm", 0), GetTagValue(answer, "kprq", 0)}) != 0) {
          error_ = kUnresolvedText;
          return Settled::Unknown;
        }
        IssueAttempt::Clear(ctx_, attempt.serial);
      }
      HeldAttempts::Release(ctx_, attempt.serial);
      return Settled::Stored;
    case AttemptState::NotIssued:
      IssueAttempt::Clear(ctx_, attempt.serial);
      HeldAttempts::Release(ctx_, attempt.serial);
      return Settled::NotIssued;
    default:
      error_ = std::string(kUnresolvedText) + (why.empty() ? "" : "（" + why + "）");
      return Settled::Unknown;
  }
}

AttemptState BrMakeDZFPSKP::AskDisk(const IssueAttempt& attempt, std::string& answer, std::string& why) {
  why.clear();
  const auto mgr = ctx_.SkpMgr();
  if (!mgr) return AttemptState::Unknown;
  TdkLock unit = mgr->Unit();
  return ResolveAttempt(ctx_, *mgr, attempt, answer, why);
}

bool BrMakeDZFPSKP::SettleOtherAttempts(const std::string& serial, bool log) {
  SightMerchantLines(ctx_);
  for (const std::string& other : IssueAttempt::OpenSerials(ctx_)) {
    if (other == serial || HeldAttempts::Unchanged(ctx_, other)) continue;
    const Settled settled = SettleOpenAttempt(other, log);
    if (settled == Settled::Unknown) {
      WriteLog("开具记录核对：" + other + "暂时无法确认，" + serial + "暂不开具");
      HeldAttempts::Waiting(ctx_, other, error_);
      error_ = "流水号" + other + "的" + error_;
      return false;
    }
  }
  error_.clear();
  return true;
}

bool BrMakeDZFPSKP::QueuedRequest(const std::string& serial, std::string& request, std::string& diskRequest) {
  if (!IsSafeFileName(serial + ".txt")) return false;
  std::string text;
  try {
    text = LoadTextFile(ctx_.m_yunFilePath + serial + ".txt");
  } catch (...) {
    return false;
  }
  request = DecodePayload(GetTagValue(text, "data", 0));
  return !request.empty() && GetTagValue(request, "FPQQLSH", 0) == serial && ReadDZFPFromXml(request, diskRequest) == 0;
}

void BrMakeDZFPSKP::SettleOpenAttempts(AppContext& ctx, bool startup, bool rebuildRows) {
  try {
    TdkLock issueTurn(IssueMutex());
    // What a crash left half-written is dropped; the attempts say what has to be done again.
    for (const std::string& folder : {ctx.m_skFilePath, IssueAttempt::Folder(ctx), ctx.m_yunFilePath,
                                      ctx.m_dzfpUploadPath, ctx.m_uploadCloudPath, ctx.m_genCloudPath})
      RemoveStaleTempFiles(folder);
    // A long journal of asked numbers (one of an earlier version, never begun again) is begun again
    // first, so that settling reads only what can still matter.
    if (startup) asked::RollIfLong(ctx);
    // A database that was lost or replaced gets back the rows of what was issued.
    if (startup && rebuildRows) RebuildFromLedger(ctx);
    // A result folder that was lost gets back the files of what was issued and not uploaded.
    if (startup) RebuildResultFiles(ctx);
    // The disk's clock is read once here and carried on: an issue pays no call for it.
    if (const auto mgr = startup ? ctx.SkpMgr() : nullptr) mgr->KeepClock();
    // The earlier version's ties in the merchant's file become the program's own, once.
    if (startup) checked::Adopt(ctx);
    SightMerchantLines(ctx);
    BrMakeDZFPSKP maker(ctx);
    {
      std::lock_guard<std::mutex> lock(ShownListMutex());
      ShownListStamp(ctx) = checked::Stamp(ctx);
    }
    checked::Read(ctx);  // logs and shows the lines that do not read
    HeldAttempts::Refresh(ctx);
    HeldAttempts::KeepOnly(ctx, IssueAttempt::OpenSerials(ctx));
    for (const std::string& serial : IssueAttempt::OpenSerials(ctx)) {
      if (!startup && HeldAttempts::Unchanged(ctx, serial)) continue;
      // A pushed request still queued brings back what a record that no longer reads has lost.
      std::string request;
      std::string diskRequest;
      const bool queued = startup && maker.QueuedRequest(serial, request, diskRequest);
      const Settled settled = maker.SettleOpenAttempt(serial, ctx.m_timelog, queued ? &request : nullptr,
                                                      queued ? &diskRequest : nullptr);
      if (settled == Settled::Unknown) {
        WriteLog("开具记录核对：" + serial + "暂时无法确认，保留记录");
        HeldAttempts::Waiting(ctx, serial, maker.error_);
      }
    }
  } catch (...) {
    WriteLog("开具记录核对异常");
  }
}

