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

// What the issuer answers when the disk could not tell what became of an earlier attempt.
constexpr const char* kUnresolvedText = "上次开具结果尚未确认（税控盘未应答），请稍后重试";
// ... when the record of an earlier attempt does not read (followed by the serial number).
constexpr const char* kUnreadableText = "开具记录无法读取，无法确认是否已开具，请人工核对：";
// ... when the number an earlier attempt recorded is not provably its own (followed by why).
constexpr const char* kHeldText = "上次开具的发票号码不能确认属于本流水号，请人工核对：";
// The list of checked invoices as the file system knows it (inode, size, change time).
std::string CheckedStamp(const AppContext& ctx) {
  struct stat st {};
  if (::stat(checked::Path(ctx).c_str(), &st) != 0) return "-";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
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
           line.after.fpdm + line.after.fphm + "|" + CheckedStamp(ctx);
  }
  // True when the line was settled and `serial` is none of its owners.
  static bool OthersPass(const std::string& key, const std::string& serial) {
    std::lock_guard<std::mutex> lock(Mutex());
    const auto it = Settled().find(key);
    return it != Settled().end() && it->second.count(serial) == 0;
  }
  static void Store(const std::string& key, const std::set<std::string>& owners) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (Settled().size() > 256) Settled().clear();  // lines stay few; keys of old list stamps go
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

// The requests waiting for the merchant, with why: told once in the day log with what to do, and
// shown in the window for as long as they wait. Those held by an attempt record are forgotten
// when the record goes; those held by a damaged ledger line when the request passes or is credited.
class HeldAttempts {
 public:
  static void Hold(AppContext& ctx, const std::string& serial, const std::string& why, bool byLedger = false,
                   const std::string& todo = {}) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const auto it = held.find(serial);
      if (it != held.end() && it->second.why == why) {
        it->second.stamp = CheckedStamp(ctx);
        return;
      }
      held[serial] = {why, byLedger, CheckedStamp(ctx)};
      text = Text(held);
    }
    WriteLog("开具请求待人工核对：流水号" + serial + "，" + why + "。" +
             (todo.empty() ? "请在税控盘开票软件中查询该请求（金额、购方、备注）是否已开具发票：已开具的，不要重发，用该软件上传；"
                             "确认未开具的，删除" + IssueAttempt::Folder(ctx) + serial + ".att 后重发该请求"
                           : todo));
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
      text = Text(held);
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
    const std::string stamp = CheckedStamp(ctx);
    std::lock_guard<std::mutex> lock(Mutex());
    const auto& held = Of(ctx);
    const auto it = held.find(serial);
    return it != held.end() && it->second.stamp == stamp;
  }
  static void Release(AppContext& ctx, const std::string& serial) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      if (held.erase(serial) == 0) return;
      text = Text(held);
    }
    Show(ctx, text);
  }

 private:
  struct Entry {
    std::string why;
    bool byLedger = false;
    std::string stamp;  // the list of checked invoices when the serial was held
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
  // The first line is what to do and where to look (the window never cuts it off); one line per
  // request follows.
  static std::string Text(const std::map<std::string, Entry>& held) {
    if (held.empty()) return {};
    std::string text = "有" + std::to_string(held.size()) +
                       "个开票请求待人工核对，暂不开具：请在税控盘开票软件中查询是否已开具，处理方法见当天日志";
    for (const auto& [serial, entry] : held) text += "\n流水号" + serial + "：" + entry.why;
    return text;
  }
  static void Show(AppContext& ctx, const std::string& text) {
    if (ctx.ui.setHeldText) ctx.ui.setHeldText(text);
  }
};

// What the merchant does for a request held at a number nothing recorded can tie: name the owner.
std::string TieTodo(const AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm) {
  return "请在税控盘开票软件中查询" + InvoiceWords(fpdm, fphm) + "（购方、金额、备注）：是流水号" + serial + "的发票的，在" +
         checked::Path(ctx) + "中写入一行“" + fpdm + "," + fphm + "," + serial + "”；不是的，写入一行“" + fpdm + "," + fphm +
         ",-”。之后重发该请求即可（推送的请求自动重新核对）";
}

// Which line of the ledger a damaged one is, in words: by the serials of the good lines around it.
std::string LineWords(const DamagedLine& line) {
  if (line.before.present && line.after.present)
    return "开具台账中流水号" + line.before.serial + "之后、流水号" + line.after.serial + "之前的一行";
  if (line.before.present) return "开具台账中流水号" + line.before.serial + "之后的一行";
  if (line.after.present) return "开具台账中流水号" + line.after.serial + "之前的一行";
  return "开具台账中的一行（台账中没有可读的行）";
}

// The serial that a result file waiting in sk_file names for an invoice ("" when none does).
std::string ResultFileOwner(const AppContext& ctx, const std::string& fpdm, const std::string& fphm) {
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
    if (GetTagValue(answer, "fpdm", 0) != fpdm || GetTagValue(answer, "fphm", 0) != fphm) continue;
    const std::string serial = GetTagValue(Base64Decode(GetTagValue(content, "AIncData", 0)), "FPQQLSH", 0);
    if (!serial.empty() && serial + ".sk" == it->path().filename().string()) return serial;
  }
  return {};
}

}  // namespace

bool BrMakeDZFPSKP::Tied(const std::string& fpdm, const std::string& fphm, const std::string& serial) {
  if (fpdm.empty() || fphm.empty()) return true;
  const auto ties = checked::Read(ctx_);
  if (const auto it = ties.find(fpdm + "," + fphm); it != ties.end()) return it->second == serial;
  checked::Add(ctx_, fpdm, fphm, serial);
  return checked::Read(ctx_).count(fpdm + "," + fphm) != 0;
}

bool BrMakeDZFPSKP::WasIssued(const AppContext& ctx, const std::string& serial) {
  return IssueAttempt::Exists(ctx, serial);
}

bool BrMakeDZFPSKP::HasOpenAttempts(const AppContext& ctx) {
  const std::vector<std::string> open = IssueAttempt::OpenSerials(ctx);
  for (const std::string& serial : open)
    if (!HeldAttempts::Unchanged(ctx, serial)) return true;
  return HeldAttempts::Stale(ctx, open);
}

int BrMakeDZFPSKP::StoreIssued(const std::string& serial, const std::string& request,
                               const std::string& diskRequest, const std::string& answer, bool log) {
  const std::string content = IssuedContent(request, diskRequest, answer);
  IssueLog::Trace(0, answer, true);
  IssueLog::LogIf("OperateAPIDll return:" + answer, log);
  IssueLog::LogIf("fplxdm:" + GetTagValue(diskRequest, "fplxdm", 0), log);
  IssueLog::LogIf("nRet:0", log);
  return KeepIssued(RecordOf(serial, content, ctx_.m_keyno.get()));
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


std::optional<int> BrMakeDZFPSKP::SettleDamagedLedger(const std::string& serial, const std::string& request,
                                                      const std::string& diskRequest, CSKPMgr* mgr) {
  std::vector<DamagedLine> damaged;
  if (!IssuedLedger::DamagedLines(ctx_, damaged)) {
    error_ = "开具台账无法读取，暂不开具，请稍后重发";
    return 4;
  }
  if (damaged.empty()) return std::nullopt;
  if (!mgr) {
    error_ = "开具台账有损坏的行，税控盘不可用，暂不开具，请稍后重发";
    return 4;
  }
  const std::string type = GetTagValue(diskRequest, "fplxdm", 0);
  std::map<std::string, std::string> checked = checked::Read(ctx_);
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
  const IssueAttempt probe{serial, "issue", type, "", "", NowText(), "", request, WithoutPasswords(diskRequest)};
  auto digits = [](const std::string& t) {
    return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string::npos;
  };

  for (const DamagedLine& line : damaged) {
    // The good line after bounds the damaged one only when it was written in its turn. Lines written
    // late (an invoice credited by settling, after others were issued) carry an older number, and
    // each is in the list of checked invoices (Tied): such a line may hold a number below the
    // damaged line's, and bounds nothing.
    const bool afterInTurn = line.after.present && checked.count(line.after.fpdm + "," + line.after.fphm) == 0;
    const bool sameRoll = line.before.present && afterInTurn && line.before.fpdm == line.after.fpdm &&
                          digits(line.before.fphm) && digits(line.after.fphm) &&
                          std::stoll(line.after.fphm) > std::stoll(line.before.fphm);
    // A line between two good ones whose every possible invoice was tied to its owner by a lasting
    // record concerns only those owners: nobody else is asked about it again.
    const std::string settledKey = sameRoll ? SettledLines::Key(ctx_, line) : std::string();
    if (!settledKey.empty() && SettledLines::OthersPass(settledKey, serial)) continue;
    const asked::Journal& journal = journalOf();
    const std::string where = LineWords(line);
    // The numbers the line may hold. Neither the serial nor the number the line seems to show is
    // believed.
    std::string fplxdm = line.before.present ? line.before.fplxdm : line.after.present ? line.after.fplxdm : type;
    std::string code = line.before.present ? line.before.fpdm : line.after.present ? line.after.fpdm : "";
    std::string curCode;
    std::string curNo;
    if (mgr->QueryCurrentNo(fplxdm, curCode, curNo) != 0 || !digits(curNo)) {
      error_ = "开具台账有损坏的行，税控盘当前发票号码查询失败，暂不开具，请稍后重发";
      return 4;
    }
    if (code.empty()) code = curCode;
    const std::size_t width = line.before.present ? line.before.fphm.size()
                              : line.after.present ? line.after.fphm.size() : curNo.size();
    const long long current = code == curCode ? std::stoll(curNo) : -1;
    // Between its good neighbours, and after the last good line up to the disk's current number.
    // The line after bounds it only when it comes after in number too: a line written again later
    // (an invoice tied or completed after others) may carry an older number.
    long long lo = 0;
    long long hi = -1;
    bool bounded = true;
    if (sameRoll) {
      lo = std::stoll(line.before.fphm) + 1;
      hi = std::stoll(line.after.fphm) - 1;
    } else if (line.before.present && digits(line.before.fphm)) {
      lo = std::stoll(line.before.fphm) + 1;
      hi = current > 0 ? current - 1 : lo + 15;
    } else if (afterInTurn && digits(line.after.fphm)) {
      hi = std::stoll(line.after.fphm) - 1;
      lo = hi - 15;
    } else if (current > 0) {
      hi = current - 1;
      lo = hi - 15;
    } else {
      bounded = false;  // nothing says where the line lies: it holds
    }
    lo = std::max(lo, 1LL);
    if (current > 0) hi = std::min(hi, current - 1);  // a number the disk has not given holds no invoice
    // Every invoice this program issued for a request since the journal began was asked for in it:
    // once the line before was (the journal spans the damaged one), the line can hold only a number
    // asked for, whatever other software issued between.
    std::vector<std::string> numbers;
    const bool spans = journalWhole && line.before.present && journal.LastAsk(line.before.fpdm, line.before.fphm);
    if (spans) {
      std::set<std::string> asked;
      for (const AskedLine& l : journal.lines) {
        if (l.what != "ask" || l.fpdm != code || !digits(l.fphm)) continue;
        const long long n = std::stoll(l.fphm);
        if (n >= lo && n <= hi) asked.insert(l.fphm);
      }
      numbers.assign(asked.begin(), asked.end());
    } else if (hi - lo + 1 <= 64) {
      for (long long n = lo; n <= hi; ++n) {
        std::string fphm = std::to_string(n);
        if (fphm.size() < width) fphm.insert(0, width - fphm.size(), '0');
        numbers.push_back(std::move(fphm));
      }
    }
    if (!bounded || numbers.size() > 64 || (!spans && hi - lo + 1 > 64)) {
      const std::string why = where + "已损坏，其前后的发票号码相距过远，无法确认它记的是哪张发票";
      const std::string todo = "请在税控盘开票软件中查询该请求（金额、购方、备注）是否已开具发票：已开具的，不要重发；"
                               "未开具的，请联系技术支持处理" + IssuedLedger::Path(ctx_) + "中损坏的行";
      WriteLog(why + "，流水号" + serial + "暂不开具，待人工核对");
      error_ = why + "，暂不开具，请人工核对";
      HeldAttempts::Hold(ctx_, serial, why, true, todo);
      return 4;
    }
    std::set<std::string> owners;  // of the numbers tied by a lasting record
    bool allTied = true;
    for (const std::string& fphm : numbers) {
      const std::string number = InvoiceWords(code, fphm);
      // Tied by a record of its own: a good ledger line, a row, the raw road's line, an open attempt.
      std::string owner;
      bool byAttempt = false;
      if (!RecordedOwner(ctx_, "", code, fphm, owner, &byAttempt, &journal)) {
        error_ = "开具台账有损坏的行，无法查询" + number + "的归属，暂不开具，请稍后重发";
        return 4;
      }
      if (!owner.empty()) {
        // An open attempt's number is no lasting tie: the attempt may yet prove not issued.
        if (byAttempt) allTied = false;
        owners.insert(owner);
        continue;
      }
      // Tied by the merchant or earlier by this check.
      if (const auto it = checked.find(code + "," + fphm); it != checked.end()) owner = it->second;
      if (owner.empty()) owner = ResultFileOwner(ctx_, code, fphm);
      __FPINFO info;
      std::string fpcx;
      bool queried = false;
      if (owner.empty()) {
        if (mgr->QueryInvoice(fplxdm, code, fphm, info, fpcx) != 0) {
          error_ = "开具台账有损坏的行，" + number + "查询失败，暂不开具，请稍后重发";
          return 4;
        }
        queried = true;
        // Tied by the journal of asked numbers: the last request asked for that number owns it when
        // its call's clean answer named it, or the disk gave it inside that call (its "ret" line).
        // Given to a request that asked again later at another number (its call here was settled as
        // not issued), or never asked for since the journal began, it is none of this program's
        // requests. A call the program died in, an issue time before or after the call, ties
        // nothing.
        long long issued = 0;
        const bool dated = ClockSeconds(info.kprq, issued);
        const AskedLine* last = journal.readable ? journal.LastAsk(code, fphm) : nullptr;
        if (last) {
          // A time after the call proves nothing; a later call of the same request at another
          // number does (its call here was settled as not issued).
          const AskedLine* end = journal.EndOf(last);
          if (journal.LastAskOf(last->serial) != last) {
            if (journalWhole) owner = "-";
          } else if ((end && end->what == "won") ||
                     PlaceInCall(*last, end, nullptr, info.kprq) == CallPlace::Inside) {
            owner = last->serial;
          }
        } else if (!last && journalWhole && dated && issued > journalSince + 2) {
          owner = "-";
        }
        if (!owner.empty()) checked::Add(ctx_, code, fphm, owner);
      }
      if (!owner.empty() && owner != serial) {
        owners.insert(owner);
        continue;
      }
      if (owner == serial) {
        // This request's own invoice: recorded again, and nothing is issued.
        if (!queried && mgr->QueryInvoice(fplxdm, code, fphm, info, fpcx) != 0) {
          error_ = "开具台账有损坏的行，" + number + "查询失败，暂不开具，请稍后重发";
          return 4;
        }
        IssueAttempt own = probe;
        own.fpdm = code;
        own.fphm = fphm;
        const IssuedRecord record =
            RecordOf(serial, IssuedContent(request, diskRequest, AttemptIssuedAnswer(own, info, fpcx)), ctx_.m_keyno.get());
        WriteLog(where + "已损坏，按本程序的记录，" + number + "是流水号" + serial + "的发票，补存台账和发票记录，不再开具");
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
      // Nothing ties it: only a request that the disk's account of it does not rule out waits.
      allTied = false;
      if (const std::string differs = AttemptDisagreement(probe, fpcx); !differs.empty()) continue;
      const std::string why = where + "已损坏，可能记的是" + number + "，该发票与此请求相符，本程序的记录无法确认它属于哪个流水号";
      const std::string todo = "请在税控盘开票软件中查询" + number + "属于哪个请求，然后在" + checked::Path(ctx_) +
                               "中写入一行“" + code + "," + fphm + ",流水号”（不属于本程序的任何请求时流水号写-），再重发该请求";
      WriteLog(why + "，流水号" + serial + "暂不开具");
      error_ = "暂不开具，请人工核对：" + why + "。" + todo;
      HeldAttempts::Hold(ctx_, serial, why, true, todo);
      return 4;
    }
    if (sameRoll && allTied) SettledLines::Store(SettledLines::Key(ctx_, line), owners);
  }
  HeldAttempts::Release(ctx_, serial);
  return std::nullopt;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::SettleOpenAttempt(const std::string& serial, bool log,
                                                        const std::string* request, const std::string* diskRequest) {
  IssueAttempt open;
  const IssueAttempt::Read read = IssueAttempt::ReadRecord(ctx_, serial, open);
  if (read == IssueAttempt::Read::None) {
    HeldAttempts::Release(ctx_, serial);
    return Settled::None;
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
                           "重发该请求即可补存其发票记录和结果文件（不会再次开具）；推送的请求在下次启动时自动补存");
        return Settled::Unreadable;
      }
      why = "开具记录无法读取，" + found;
      error_ = std::string(kUnreadableText) + serial + "，" + why;
      HeldAttempts::Hold(ctx_, serial, why, false, TieTodo(ctx_, serial, own->fpdm, own->fphm));
      return Settled::Unreadable;
    } else {
      // A missing ask line proves nothing: the journal may have been lost or begun again since.
      why += "，开具请求记录" +
             std::string(!journal.exists ? "不存在" : journal.damaged > 0 ? "有损坏的行" : "中没有该请求") +
             "，无法确认是否已开具";
    }
    error_ = std::string(kUnreadableText) + serial + "，" + why;
    HeldAttempts::Hold(ctx_, serial, why);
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
                     open.fpdm.empty() || open.fphm.empty() ? std::string() : TieTodo(ctx_, serial, open.fpdm, open.fphm));
  return Settled::Held;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::Conclude(const IssueAttempt& attempt, AttemptState state,
                                               const std::string& answer, const std::string& why, bool log) {
  switch (state) {
    case AttemptState::Issued:
      if (attempt.kind == "issue") {
        // Credited by settling after this object's own call, its ledger line is written in its turn;
        // credited later, it may come after lines of later numbers.
        const bool inTurn = live_.first == attempt.serial && !live_.second.empty();
        if (!inTurn && !Tied(GetTagValue(answer, "fpdm", 0), GetTagValue(answer, "fphm", 0), attempt.serial)) {
          error_ = kUnresolvedText;
          return Settled::Unknown;
        }
        if (StoreIssued(attempt.serial, attempt.request, attempt.diskRequest, answer, log) != 0) return Settled::Unknown;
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
  // Right after this object's own call the clock read after it bounds the call.
  const std::string* ended = live_.first == attempt.serial && !live_.second.empty() ? &live_.second : nullptr;
  return ResolveAttempt(ctx_, *mgr, attempt, answer, why, nullptr, ended);
}

bool BrMakeDZFPSKP::SettleOtherAttempts(const std::string& serial, bool log) {
  for (const std::string& other : IssueAttempt::OpenSerials(ctx_)) {
    if (other == serial || HeldAttempts::Unchanged(ctx_, other)) continue;
    const Settled settled = SettleOpenAttempt(other, log);
    if (settled == Settled::Unknown) {
      WriteLog("开具记录核对：" + other + "暂时无法确认，" + serial + "暂不开具");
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
    // A database that was lost or replaced gets back the rows of what was issued.
    if (startup && rebuildRows) RebuildFromLedger(ctx);
    // A result folder that was lost gets back the files of what was issued and not uploaded.
    if (startup) RebuildResultFiles(ctx);
    // The disk's clock is read once here and carried on: an issue pays no call for it.
    if (const auto mgr = startup ? ctx.SkpMgr() : nullptr) mgr->KeepClock();
    BrMakeDZFPSKP maker(ctx);
    HeldAttempts::KeepOnly(ctx, IssueAttempt::OpenSerials(ctx));
    for (const std::string& serial : IssueAttempt::OpenSerials(ctx)) {
      if (!startup && HeldAttempts::Unchanged(ctx, serial)) continue;
      // A pushed request still queued brings back what a record that no longer reads has lost.
      std::string request;
      std::string diskRequest;
      const bool queued = startup && maker.QueuedRequest(serial, request, diskRequest);
      const Settled settled = maker.SettleOpenAttempt(serial, ctx.m_timelog, queued ? &request : nullptr,
                                                      queued ? &diskRequest : nullptr);
      if (settled == Settled::Unknown) WriteLog("开具记录核对：" + serial + "暂时无法确认，保留记录");
    }
  } catch (...) {
    WriteLog("开具记录核对异常");
  }
}

