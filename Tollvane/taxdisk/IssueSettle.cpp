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
#include <vector>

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
// window for as long as they wait.
class HeldAttempts {
 public:
  static void Hold(AppContext& ctx, const std::string& serial, const std::string& why) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const auto it = held.find(serial);
      if (it != held.end() && it->second == why) return;
      held[serial] = why;
      text = Text(held);
    }
    WriteLog("开具记录待人工核对：流水号" + serial + "，" + why +
             "。请在税控盘开票软件中查询该请求（金额、购方、备注）是否已开具发票：已开具的，不要重发，用该软件上传；"
             "确认未开具的，删除" + IssueAttempt::Folder(ctx) + serial + ".att 后重发该请求");
    Show(ctx, text);
  }
  // Forgets the serials whose records are gone (settled elsewhere, or removed by the merchant).
  static void KeepOnly(AppContext& ctx, const std::vector<std::string>& open) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      auto& held = Of(ctx);
      const std::size_t before = held.size();
      std::erase_if(held, [&](const auto& entry) { return std::find(open.begin(), open.end(), entry.first) == open.end(); });
      if (held.size() == before) return;
      text = Text(held);
    }
    Show(ctx, text);
  }
  // True when a serial shown as waiting has no record any more.
  static bool Stale(const AppContext& ctx, const std::vector<std::string>& open) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& [serial, why] : Of(ctx))
      if (std::find(open.begin(), open.end(), serial) == open.end()) return true;
    return false;
  }
  static bool Waits(const AppContext& ctx, const std::string& serial) {
    std::lock_guard<std::mutex> lock(Mutex());
    return Of(ctx).count(serial) != 0;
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
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  // Serial -> why, for the installation whose records live in ctx's attempt folder.
  static std::map<std::string, std::string>& Of(const AppContext& ctx) {
    static std::map<std::string, std::map<std::string, std::string>> held;
    return held[IssueAttempt::Folder(ctx)];
  }
  static std::string Text(const std::map<std::string, std::string>& held) {
    if (held.empty()) return {};
    std::string text = "待人工核对的开票请求：";
    for (const auto& [serial, why] : held) text += "\n流水号" + serial + "（" + why + "）";
    return text + "\n请在税控盘开票软件中查询是否已开具，详见日志";
  }
  static void Show(AppContext& ctx, const std::string& text) {
    if (ctx.ui.setHeldText) ctx.ui.setHeldText(text);
  }
};


}  // namespace

bool BrMakeDZFPSKP::WasIssued(const AppContext& ctx, const std::string& serial) {
  return IssueAttempt::Exists(ctx, serial);
}

bool BrMakeDZFPSKP::HasOpenAttempts(const AppContext& ctx) {
  const std::vector<std::string> open = IssueAttempt::OpenSerials(ctx);
  for (const std::string& serial : open)
    if (!HeldAttempts::Waits(ctx, serial)) return true;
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
    WriteLog("开具台账：流水号" + serial + "已有发票" + known.fpdm + known.fphm + "，又开具了" + record.fpdm + record.fphm);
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
  WriteLog("开具记录核对：" + serial + "已开具，发票" + record.fpdm + record.fphm + "，补存未保存的部分");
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
  BrLocalData local(ctx_);
  auto serialKnown = [&](const std::string& s) {
    return IssuedLedger::FindBySerial(ctx_, s) == IssuedLedger::Found::Yes || local.ExistsByLsh(s) == 0 ||
           IssueAttempt::Exists(ctx_, s);
  };
  auto numberOwner = [&](const DamagedLine::Number& n) {
    std::string owner;
    return RecordedOwner(ctx_, "", n.fpdm, n.fphm, owner) ? owner : std::string();
  };
  for (const DamagedLine& line : damaged) {
    const std::string where = "开具台账第" + std::to_string(line.offset) + "字节处的损坏行";
    auto hold = [&](const std::string& why) {
      WriteLog(where + "：" + why + "，流水号" + serial + "暂不开具，待人工核对");
      error_ = where + why + "，暂不开具，请人工核对税控盘中的发票";
      return 4;
    };
    // The serial's text anywhere in the line is enough to say the line may be its record.
    const bool mentions = std::find(line.serials.begin(), line.serials.end(), serial) != line.serials.end() ||
                          line.text.find("|" + serial + "|") != std::string::npos;
    // A line whose records are known elsewhere (a good line or a row of the serial, or an open
    // attempt that will settle it; with the same invoice when the line shows one) needs nothing.
    bool accounted = !mentions && !line.serials.empty();
    for (const std::string& s : line.serials) {
      if (!serialKnown(s)) accounted = false;
      for (const auto& n : line.numbers) {
        IssuedRecord known;
        // A serial with another invoice than the line shows: its text may be damaged. (A line cut
        // short by a crash may show only the start of the number.)
        if (n.fromLine && n.serial == s && IssuedLedger::FindBySerial(ctx_, s, &known) == IssuedLedger::Found::Yes &&
            (known.fpdm.rfind(n.fpdm, 0) != 0 || known.fphm.rfind(n.fphm, 0) != 0))
          accounted = false;
      }
    }
    if (accounted) continue;

    std::vector<DamagedLine::Number> ask;
    bool checked = false;
    for (const auto& n : line.numbers) {
      if (!numberOwner(n).empty()) {
        checked = true;  // recorded for a serial elsewhere: not this request's
        continue;
      }
      // The line's own word: the invoice it shows with another serial, that nothing else claims,
      // is that serial's.
      if (n.fromLine && !n.serial.empty() && n.serial != serial && !serialKnown(n.serial)) {
        checked = true;
        continue;
      }
      ask.push_back(n);
    }
    if (!ask.empty() && !mgr) {
      error_ = "开具台账有损坏的行，税控盘不可用，暂不开具，请稍后重发";
      return 4;
    }
    for (const auto& n : ask) {
      std::string code;
      std::string next;
      if (mgr->QueryCurrentNo(n.fplxdm, code, next) != 0) {
        error_ = "开具台账有损坏的行，税控盘当前发票号码查询失败，暂不开具，请稍后重发";
        return 4;
      }
      // A number the disk has not given yet holds no invoice.
      if (code == n.fpdm && n.fphm.size() == next.size() && n.fphm >= next) continue;
      IssueAttempt probe{serial, "issue", n.fplxdm, n.fpdm, n.fphm, NowText(), request, WithoutPasswords(diskRequest)};
      std::string answer;
      std::string why;
      switch (ResolveAttempt(ctx_, *mgr, probe, answer, why)) {
        case AttemptState::Issued: {
          // The disk's account cannot tell two sales of the same amounts apart: the invoice is
          // credited only to the serial the line itself names.
          if (!mentions) return hold("的发票" + n.fpdm + n.fphm + "与此请求相符，可能已为此流水号开具");
          WriteLog(where + "：流水号" + serial + "已开具，发票" + n.fpdm + n.fphm + "，补存台账和发票记录");
          const IssuedRecord record = RecordOf(serial, IssuedContent(request, diskRequest, answer), ctx_.m_keyno.get());
          if (IssuedLedger::Append(ctx_, record) != 0 || local.SaveInvoice(RowOf(record)) != 0) {
            error_ = NotStoredText(record);
            return 4;
          }
          return 0;
        }
        case AttemptState::Unknown:
          error_ = "开具台账有损坏的行，" + why + "，暂不开具，请稍后重发";
          return 4;
        default:
          checked = true;  // not this request's invoice
          break;
      }
    }
    if (mentions) return hold("记有此流水号，但税控盘中找不到它的发票");
    if (!checked) return hold("无法确认记的是哪张发票");
  }
  return std::nullopt;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::SettleOpenAttempt(const std::string& serial, bool log,
                                                        const std::string* request, const std::string* diskRequest,
                                                        bool search) {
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
    // Without the record nobody can tell which invoice, if any, the disk gave this request; a
    // re-send brings the request back, and the disk's invoices that nobody holds may show it.
    std::string why = "开具记录无法读取，无法确认是否已开具";
    error_ = std::string(kUnreadableText) + serial;
    if (request && diskRequest && !request->empty()) {
      const IssueAttempt probe{serial, "issue", GetTagValue(*diskRequest, "fplxdm", 0), "", "", NowText(),
                               *request, WithoutPasswords(*diskRequest)};
      const Settled settled = SearchOpenAttempt(probe, log);
      if (settled != Settled::Held) return settled;
      why += "；" + error_;
      error_ = std::string(kUnreadableText) + serial + "，" + error_;
    }
    HeldAttempts::Hold(ctx_, serial, why);
    return Settled::Unreadable;
  }
  std::string answer;
  std::string why;
  const AttemptState state = AskDisk(open, false, answer, why);
  if (state == AttemptState::Issued)
    WriteLog("开具记录核对：" + serial + "已开具，发票" + open.fpdm + open.fphm + "，补存记录和结果文件");
  if (state == AttemptState::NotIssued) WriteLog("开具记录核对：" + serial + "未开具");
  if (state != AttemptState::Held) return Conclude(open, state, answer, why, log);
  if (open.kind != "issue") {
    // Nobody sends a raw request again under its record: there is nothing left to hold.
    IssueAttempt::Clear(ctx_, serial);
    return Settled::NotIssued;
  }
  if (request || search) {
    const Settled settled = SearchOpenAttempt(open, log);
    if (settled != Settled::Held) return settled;
    why += "；" + error_;
  }
  error_ = std::string(kHeldText) + why;
  HeldAttempts::Hold(ctx_, serial, why);
  return Settled::Held;
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::Conclude(const IssueAttempt& attempt, AttemptState state,
                                               const std::string& answer, const std::string& why, bool log) {
  switch (state) {
    case AttemptState::Issued:
      if (attempt.kind == "issue") {
        if (StoreIssued(attempt.serial, attempt.request, attempt.diskRequest, answer, log) != 0) return Settled::Unknown;
      } else {
        IssueAttempt::Clear(ctx_, attempt.serial);  // a raw request has no road of its own after its answer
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

AttemptState BrMakeDZFPSKP::AskDisk(const IssueAttempt& attempt, bool search, std::string& answer, std::string& why) {
  why.clear();
  const auto mgr = ctx_.SkpMgr();
  if (!mgr) return AttemptState::Unknown;
  TdkLock unit = mgr->Unit();
  return search ? SearchAttempt(ctx_, *mgr, attempt, answer, why) : ResolveAttempt(ctx_, *mgr, attempt, answer, why);
}

BrMakeDZFPSKP::Settled BrMakeDZFPSKP::SearchOpenAttempt(const IssueAttempt& probe, bool log) {
  error_.clear();
  std::string answer;
  std::string why;
  const AttemptState state = AskDisk(probe, true, answer, why);
  if (state != AttemptState::Held) return Conclude(probe, state, answer, why, log);
  error_ = why;
  return Settled::Held;
}

bool BrMakeDZFPSKP::SettleOtherAttempts(const std::string& serial, bool log) {
  for (const std::string& other : IssueAttempt::OpenSerials(ctx_)) {
    if (other == serial) continue;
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
    BrMakeDZFPSKP maker(ctx);
    HeldAttempts::KeepOnly(ctx, IssueAttempt::OpenSerials(ctx));
    for (const std::string& serial : IssueAttempt::OpenSerials(ctx)) {
      // A pushed request still queued brings back what a record that no longer reads has lost.
      std::string request;
      std::string diskRequest;
      const bool queued = startup && maker.QueuedRequest(serial, request, diskRequest);
      const Settled settled = maker.SettleOpenAttempt(serial, ctx.m_timelog, queued ? &request : nullptr,
                                                      queued ? &diskRequest : nullptr, startup);
      if (settled == Settled::Unknown) WriteLog("开具记录核对：" + serial + "暂时无法确认，保留记录");
    }
  } catch (...) {
    WriteLog("开具记录核对异常");
  }
}

