#include "IssueAttempt.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "AppContext.h"
#include "Base64.h"
#include "BrLocalData.h"
#include "InvoiceDatabase.h"
#include "Common.h"
#include "DocText.h"
#include "IssuedLedger.h"
#include "JobFiles.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "SKPMgr.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

using doctext::Element;
using doctext::Tag;

constexpr const char* kExtension = ".att";

using plat::SyncFolder;

std::string Decode(const std::string& base64) { return base64.empty() ? std::string() : Base64Decode(base64); }

bool HasElement(const std::string& text, const std::string& name) {
  return text.find("<" + name + ">") != std::string::npos;
}

// Amounts as numbers: "100" and "100.00" are the same amount.
bool SameAmount(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* endA = nullptr;
  char* endB = nullptr;
  const double x = std::strtod(a.c_str(), &endA);
  const double y = std::strtod(b.c_str(), &endB);
  if (a.empty() || b.empty() || *endA != '\0' || *endB != '\0') return false;
  return std::fabs(x - y) < 0.005;
}

// Where what the disk reports of an invoice (its invoice-query answer) disagrees with the request
// an attempt was recorded for: "" when nothing the answer carries disagrees. Only elements that
// both texts carry are compared (the disk's answer may leave the buyer or the remark out).
std::string Disagreement(const IssueAttempt& attempt, const std::string& fpcx) {
  const std::string& request = attempt.diskRequest.empty() ? attempt.request : attempt.diskRequest;
  for (const char* name : {"hjje", "hjse", "jshj"}) {
    if (!HasElement(fpcx, name) || !HasElement(request, name)) continue;
    if (!SameAmount(Tag(fpcx, name), Tag(request, name))) return std::string("金额") + name + "不一致";
  }
  for (const char* name : {"kplx", "ghdwsbh", "ghdwmc", "bz"}) {
    if (!HasElement(fpcx, name) || !HasElement(request, name)) continue;
    if (Tag(fpcx, name) != Tag(request, name)) return std::string(name) + "不一致";
  }
  if (HasElement(fpcx, "fplxdm") && !Tag(fpcx, "fplxdm").empty() && Tag(fpcx, "fplxdm") != attempt.fplxdm)
    return "发票类型不一致";
  return {};
}

// Whether the disk's account of an invoice carries an amount that the request carries too: only
// then can "nothing disagrees" tell this request's invoice from another one.
bool AmountCompared(const IssueAttempt& attempt, const std::string& fpcx) {
  const std::string& request = attempt.diskRequest.empty() ? attempt.request : attempt.diskRequest;
  for (const char* name : {"hjje", "jshj"})
    if (HasElement(fpcx, name) && HasElement(request, name)) return true;
  return false;
}

// An FPKJ-shaped answer made from the disk's invoice query of an attempt's invoice.
std::string IssuedAnswer(const IssueAttempt& attempt, const __FPINFO& info, const std::string& fpcx) {
  std::string hjje = Tag(fpcx, "hjje");
  if (hjje.empty()) hjje = Tag(attempt.diskRequest, "hjje");
  return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\">"
         "<output>" +
         Element("fplxdm", info.fplxdm.empty() ? attempt.fplxdm : info.fplxdm) + Element("fpdm", info.fpdm) +
         Element("fphm", info.fphm) + Element("kprq", info.kprq) + Element("hjje", hjje) +
         Element("skm", info.skm) + Element("jym", info.jym) +
         "<returncode>0</returncode><returnmsg>开具成功</returnmsg></output></body></business>";
}

}  // namespace

std::string IssueAttempt::Folder(const AppContext& ctx) { return AttemptFolder(ctx); }

int IssueAttempt::Save(const AppContext& ctx) const {
  const std::string folder = Folder(ctx);
  plat::MakeFolders(folder);
  // The closing element tells a whole record from one cut short.
  const std::string text = Element("serial", serial) + Element("kind", kind) + Element("fplxdm", fplxdm) +
                           Element("fpdm", fpdm) + Element("fphm", fphm) + Element("time", time) +
                           Element("request", Base64Encode(request)) +
                           Element("diskRequest", Base64Encode(diskRequest)) + Element("end", "1");
  if (WriteFileAtomic(folder, serial + kExtension, text, false, false) != 0) {
    WriteLog("开具记录写入失败，不开具:" + serial);
    return -1;
  }
  return 0;
}

IssueAttempt::Read IssueAttempt::ReadRecord(const AppContext& ctx, const std::string& serial, IssueAttempt& out) {
  if (!IsSafeFileName(serial + kExtension)) return Read::None;
  const std::string path = Folder(ctx) + serial + kExtension;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return Read::None;
  if (ec) return Read::Unreadable;
  std::string text;
  try {
    text = LoadTextFile(path);
  } catch (...) {
    return Read::Unreadable;
  }
  IssueAttempt r;
  r.serial = Tag(text, "serial");
  r.kind = Tag(text, "kind");
  r.fplxdm = Tag(text, "fplxdm");
  r.fpdm = Tag(text, "fpdm");
  r.fphm = Tag(text, "fphm");
  r.time = Tag(text, "time");
  r.request = Decode(Tag(text, "request"));
  r.diskRequest = Decode(Tag(text, "diskRequest"));
  // Empty, cut short, or not a record at all: the serial stays blocked, it is never taken as
  // "no attempt", since the disk may have issued it.
  if (Tag(text, "end") != "1" || r.serial != serial || (r.kind != "issue" && r.kind != "raw") ||
      r.fplxdm.empty() || r.fpdm.empty() || r.fphm.empty() || r.request.empty()) {
    WriteLog("开具记录无法读取:" + path);
    return Read::Unreadable;
  }
  out = std::move(r);
  return Read::Ok;
}

bool IssueAttempt::Load(const AppContext& ctx, const std::string& serial, IssueAttempt& out) {
  return ReadRecord(ctx, serial, out) == Read::Ok;
}

bool IssueAttempt::Exists(const AppContext& ctx, const std::string& serial) {
  if (!IsSafeFileName(serial + kExtension)) return false;
  std::error_code ec;
  return fs::exists(Folder(ctx) + serial + kExtension, ec);
}

void IssueAttempt::Clear(const AppContext& ctx, const std::string& serial) {
  if (!IsSafeFileName(serial + kExtension)) return;
  std::error_code ec;
  fs::remove(Folder(ctx) + serial + kExtension, ec);
  SyncFolder(Folder(ctx));
}

std::vector<std::string> IssueAttempt::OpenSerials(const AppContext& ctx) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(Folder(ctx), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.extension() == kExtension && p.filename().string()[0] != '.') out.push_back(p.stem().string());
  }
  return out;
}

bool RecordedOwner(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm,
                   std::string& owner, bool* byAttempt) {
  owner.clear();
  if (byAttempt) *byAttempt = false;
  // Every record of an issued serial that this program keeps answers here: the ledger first, as it
  // outlives the database.
  {
    IssuedRecord known;
    switch (IssuedLedger::FindByNumber(ctx, fpdm, fphm, &known)) {
      case IssuedLedger::Found::Unreadable:
        return false;
      case IssuedLedger::Found::Yes:
        if (known.serial != serial) {
          owner = known.serial.empty() ? "(issued.ledger)" : known.serial;
          return true;
        }
        break;
      default:
        break;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(ctx.m_dbMutex);
    sqlite3* db = ctx.m_db;
    if (db == nullptr) return false;
    sqlite3_stmt* st = nullptr;
    const int prepared = sqlite3_prepare_v2(
        db, "select C_FPQQLSH from t_invoice where C_FPDM = ?1 and C_FPHM = ?2 and C_FPQQLSH <> ?3 limit 1", -1, &st,
        nullptr);
    if (prepared != SQLITE_OK) {
      InvoiceDatabase::Notice(ctx, prepared);  // a damaged file is replaced by the next operation on it
      sqlite3_finalize(st);
      return false;
    }
    sqlite3_bind_text(st, 1, fpdm.data(), static_cast<int>(fpdm.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, fphm.data(), static_cast<int>(fphm.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, serial.data(), static_cast<int>(serial.size()), SQLITE_TRANSIENT);
    const int step = sqlite3_step(st);
    InvoiceDatabase::Notice(ctx, step);
    if (step == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(st, 0);
      owner = text ? reinterpret_cast<const char*>(text) : "";
      if (owner.empty()) owner = "(t_invoice)";
    }
    sqlite3_finalize(st);
    if (step != SQLITE_ROW && step != SQLITE_DONE) return false;
    if (!owner.empty()) return true;
  }
  for (const std::string& other : IssueAttempt::OpenSerials(ctx)) {
    if (other == serial) continue;
    IssueAttempt record;
    if (IssueAttempt::Load(ctx, other, record) && record.fpdm == fpdm && record.fphm == fphm) {
      owner = other;
      if (byAttempt) *byAttempt = true;
      return true;
    }
  }
  return true;
}

AttemptState ResolveAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                            std::string& why, std::string* fpcxAnswer) {
  why.clear();
  if (attempt.fpdm.empty() || attempt.fphm.empty()) {
    why = "开具记录没有发票号码";
    return AttemptState::Held;
  }
  std::string code;
  std::string number;
  if (mgr.QueryCurrentNo(attempt.fplxdm, code, number) != 0) {
    why = "税控盘当前发票号码查询失败";
    return AttemptState::Unknown;
  }
  // The disk still offers the number it was about to give: this request was not issued.
  if (code == attempt.fpdm && number == attempt.fphm) return AttemptState::NotIssued;

  __FPINFO info;
  std::string fpcx;
  if (mgr.QueryInvoice(attempt.fplxdm, attempt.fpdm, attempt.fphm, info, fpcx) != 0) {
    WriteLog("开具记录核对：发票" + attempt.fpdm + attempt.fphm + "查询失败，" + attempt.serial + "暂不处理");
    why = "发票" + attempt.fpdm + attempt.fphm + "查询失败";
    return AttemptState::Unknown;
  }
  // The disk moved past the number and the invoice exists; it is this request's only when nobody
  // else is recorded with it and the disk's account of it fits the request.
  std::string owner;
  if (!RecordedOwner(ctx, attempt.serial, attempt.fpdm, attempt.fphm, owner)) {
    why = "无法查询发票" + attempt.fpdm + attempt.fphm + "的归属";
    return AttemptState::Unknown;
  }
  if (!owner.empty()) {
    why = "发票" + attempt.fpdm + attempt.fphm + "已属于流水号" + owner;
    WriteLog("开具记录核对：" + attempt.serial + "，" + why + "，不能记为本流水号的发票");
    return AttemptState::Held;
  }
  if (const std::string differs = Disagreement(attempt, fpcx); !differs.empty()) {
    why = "发票" + attempt.fpdm + attempt.fphm + "与请求不符（" + differs + "）";
    WriteLog("开具记录核对：" + attempt.serial + "，" + why + "，不能记为本流水号的发票");
    return AttemptState::Held;
  }
  if (fpcxAnswer) *fpcxAnswer = fpcx;
  answer = IssuedAnswer(attempt, info, fpcx);
  return AttemptState::Issued;
}

AttemptState SearchAttempt(AppContext& ctx, CSKPMgr& mgr, const IssueAttempt& attempt, std::string& answer,
                           std::string& why) {
  why.clear();
  // How far below the disk's current number the search looks, and how many invoices that nobody
  // holds it asks the disk about: an attempt is settled by a re-send soon after it, and every
  // number in between went to some serial of this program.
  constexpr long long kWalk = 500;
  constexpr int kQueries = 20;
  std::string code;
  std::string number;
  if (mgr.QueryCurrentNo(attempt.fplxdm, code, number) != 0 || code.empty() || number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos || number.size() > 18) {
    why = "税控盘当前发票号码查询失败";
    return AttemptState::Unknown;
  }
  const long long current = std::stoll(number);
  // A record that reads names the number the disk was about to give: this request's invoice, if
  // any, lies between it and the current number, on the same roll.
  bool bounded = !attempt.fphm.empty() && attempt.fpdm == code && attempt.fphm.size() <= 18 &&
                 attempt.fphm.find_first_not_of("0123456789") == std::string::npos;
  long long lowest = bounded ? std::stoll(attempt.fphm) : current - kWalk;
  if (lowest < current - kWalk) {
    lowest = current - kWalk;
    bounded = false;
  }
  if (lowest < 1) lowest = 1;

  struct Match {
    __FPINFO info;
    std::string fpcx;
  };
  std::vector<Match> matches;
  int queried = 0;
  int unclear = 0;  // invoices whose owner neither the records nor the disk's account can tell
  for (long long n = current - 1; n >= lowest; --n) {
    std::string fphm = std::to_string(n);
    if (fphm.size() < number.size()) fphm.insert(0, number.size() - fphm.size(), '0');
    std::string owner;
    bool byAttempt = false;
    if (!RecordedOwner(ctx, attempt.serial, code, fphm, owner, &byAttempt)) {
      why = "无法查询发票" + code + fphm + "的归属";
      return AttemptState::Unknown;
    }
    // Never this attempt's; but one that another open attempt only expected may still be it.
    if (byAttempt) ++unclear;
    if (!owner.empty()) continue;
    if (++queried > kQueries) {
      why = "税控盘中无人认领的发票过多，无法确认";
      return AttemptState::Held;
    }
    Match m;
    if (mgr.QueryInvoice(attempt.fplxdm, code, fphm, m.info, m.fpcx) != 0) {
      why = "发票" + code + fphm + "查询失败";
      return AttemptState::Held;
    }
    if (!Disagreement(attempt, m.fpcx).empty()) continue;  // the disk's account says it is another's
    if (!AmountCompared(attempt, m.fpcx)) {
      ++unclear;
      continue;
    }
    matches.push_back(std::move(m));
  }
  if (matches.size() == 1 && unclear == 0) {
    const Match& m = matches.front();
    WriteLog("开具记录核对：" + attempt.serial + "，税控盘中只有发票" + m.info.fpdm + m.info.fphm +
             "无人认领且与请求相符，记为本流水号的发票");
    answer = IssuedAnswer(attempt, m.info, m.fpcx);
    return AttemptState::Issued;
  }
  if (matches.empty() && unclear == 0 && bounded) {
    WriteLog("开具记录核对：" + attempt.serial + "，发票" + code + attempt.fphm + "起的发票都属于其他流水号或与请求不符，未开具");
    return AttemptState::NotIssued;
  }
  if (matches.size() > 1) {
    why = "税控盘中有" + std::to_string(matches.size()) + "张无人认领的发票与请求相符";
  } else if (unclear > 0) {
    why = "税控盘中有归属无法确认的发票";
  } else {
    why = "最近" + std::to_string(current - lowest) + "张发票中没有与请求相符的";
  }
  return AttemptState::Held;
}
