#include "IssueAttempt.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <algorithm>
#include <system_error>
#include <ctime>
#include <sys/stat.h>

#include <zlib.h>

#include "AppContext.h"
#include "Base64.h"
#include "BrLocalData.h"
#include "CallProof.h"
#include "InvoiceDatabase.h"
#include "Common.h"
#include "DocText.h"
#include "IssueShared.h"
#include "IssuedLedger.h"
#include "LineFields.h"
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

}  // namespace

std::string InvoiceWords(const std::string& fpdm, const std::string& fphm) {
  return "发票代码:" + fpdm + ",发票号码:" + fphm;
}

namespace {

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

}  // namespace

std::string AttemptDisagreement(const IssueAttempt& attempt, const std::string& fpcx) {
  return Disagreement(attempt, fpcx);
}

std::string AttemptIssuedAnswer(const IssueAttempt& attempt, const __FPINFO& info, const std::string& fpcx);

namespace {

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

std::string AttemptIssuedAnswer(const IssueAttempt& attempt, const __FPINFO& info, const std::string& fpcx) {
  return IssuedAnswer(attempt, info, fpcx);
}

std::string IssueAttempt::Folder(const AppContext& ctx) { return AttemptFolder(ctx); }

int IssueAttempt::Save(const AppContext& ctx) const {
  const std::string folder = Folder(ctx);
  plat::MakeFolders(folder);
  // The closing element tells a whole record from one cut short.
  // A checksum of what comes before it tells a record damaged on the disk from a whole one.
  const std::string body = Element("serial", serial) + Element("kind", kind) + Element("fplxdm", fplxdm) +
                           Element("fpdm", fpdm) + Element("fphm", fphm) + Element("time", time) + Element("clock", clock) +
                           Element("request", Base64Encode(request)) +
                           Element("diskRequest", Base64Encode(diskRequest));
  const std::string text = body + Element("sum", linefields::Checksum(body)) + Element("end", "1");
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
  // As bytes, the way it was written: a damaged byte is caught by the checksum, never decoded into
  // other text.
  std::string text;
  if (!linefields::ForEachLine(path, 0, 1, 64u << 20, [&](std::size_t, long long, const std::string& line) {
        text += line;
        return true;
      }))
    return Read::Unreadable;
  IssueAttempt r;
  r.serial = Tag(text, "serial");
  r.kind = Tag(text, "kind");
  r.fplxdm = Tag(text, "fplxdm");
  r.fpdm = Tag(text, "fpdm");
  r.fphm = Tag(text, "fphm");
  r.time = Tag(text, "time");
  r.clock = Tag(text, "clock");
  r.request = Decode(Tag(text, "request"));
  r.diskRequest = Decode(Tag(text, "diskRequest"));
  // Empty, cut short, or not a record at all: the serial stays blocked, it is never taken as
  // "no attempt", since the disk may have issued it.
  // The checksum is the last element but one (a serial may hold any text).
  const std::size_t sum = text.rfind("<sum>");
  const std::size_t sumEnd = sum == std::string::npos ? sum : text.find("</sum>", sum);
  const bool checks = sum == std::string::npos  // a record of an earlier version has no checksum
                          ? true
                          : sumEnd != std::string::npos &&
                                text.substr(sum + 5, sumEnd - sum - 5) == linefields::Checksum(text.substr(0, sum));
  if (!checks || Tag(text, "end") != "1" || r.serial != serial || (r.kind != "issue" && r.kind != "raw") ||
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

namespace {

constexpr const char* kJournalName = "asked.journal";

std::string JournalPath(const AppContext& ctx) { return IssueAttempt::Folder(ctx) + kJournalName; }

std::mutex& JournalMutex() {
  static std::mutex mutex;
  return mutex;
}

bool ParseAsked(const std::string& line, AskedLine& out) {
  const std::size_t bar = line.rfind('|');
  if (bar == std::string::npos || line.substr(bar + 1) != linefields::Checksum(line.substr(0, bar))) return false;
  const std::vector<std::string> fields = linefields::Fields(line.substr(0, bar));
  if (fields.size() != 9 || fields[0] != "a1") return false;
  std::string* into[] = {&out.what, &out.serial, &out.kind, &out.fplxdm, &out.fpdm, &out.fphm, &out.clock, &out.time};
  for (int i = 0; i < 8; ++i)
    if (!linefields::Unescape(fields[i + 1], *into[i])) return false;
  return (out.what == "ask" || out.what == "span" || out.what == "ret" || out.what == "won" || out.what == "end" ||
          out.what == "got" || out.what == "new") &&
         !out.serial.empty();
}

std::string LineText(const AskedLine& line) {
  std::string body = "a1";
  for (const std::string* f :
       {&line.what, &line.serial, &line.kind, &line.fplxdm, &line.fpdm, &line.fphm, &line.clock, &line.time})
    body += "|" + linefields::Escape(*f);
  return body + "|" + linefields::Checksum(body) + "\n";
}

// Past this size the journal is rolled: what it reads costs the same whatever the history.
constexpr std::size_t kRollBytes = 256 * 1024;
// Rolled journals kept beside it (for a person to read; the program reads only the current one).
constexpr std::size_t kRolledKept = 8;

// Begins the journal again with only what can still matter: every line of an open attempt's
// serial, every line of a number an open attempt recorded (a later ask for it proves the attempt
// did not get it), the raw road's lines since the first open attempt asked, and, while any attempt
// is open, the lines that do not read (one may be an open attempt's ask line). Its "new" line says
// it began now: an absence of ask lines is proof only for what was written after it. The journal
// it replaces is kept under a name of its own; a crash at any step leaves one whole journal.
void Roll(const AppContext& ctx, const std::string& path, const std::string& clock) {
  struct Kept {
    std::string text;
    bool parsed = false;
    AskedLine line;
  };
  std::vector<Kept> lines;
  if (!linefields::ForEachLine(path, 0, 1, 4096, [&](std::size_t, long long, const std::string& text) {
        if (text.empty()) return true;
        Kept k;
        k.text = text;
        k.parsed = ParseAsked(text, k.line);
        lines.push_back(std::move(k));
        return true;
      }))
    return;
  const std::vector<std::string> open = IssueAttempt::OpenSerials(ctx);
  std::set<std::string> serials(open.begin(), open.end());
  std::set<std::string> numbers;
  for (const std::string& serial : open) {
    IssueAttempt record;
    if (IssueAttempt::Load(ctx, serial, record)) numbers.insert(record.fpdm + "," + record.fphm);
  }
  std::size_t firstOpen = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].parsed && lines[i].line.what == "ask" && serials.count(lines[i].line.serial)) {
      numbers.insert(lines[i].line.fpdm + "," + lines[i].line.fphm);
      firstOpen = std::min(firstOpen, i);
    }
  // The disk's clock it begins at: given, else the latest the old journal knows (no call of this
  // program went out after its last line).
  std::string since = clock;
  for (auto it = lines.rbegin(); since.empty() && it != lines.rend(); ++it)
    if (it->parsed) since = it->line.clock;
  const std::string now = issueshared::NowText();
  std::string text = LineText({"new", "-", "", "", "", "", since, now});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Kept& k = lines[i];
    const bool keep = !k.parsed ? !open.empty()
                                : k.line.what != "new" &&
                                      (serials.count(k.line.serial) || numbers.count(k.line.fpdm + "," + k.line.fphm) ||
                                       (k.line.what == "got" && i >= firstOpen));
    if (keep) text += k.text + "\n";
  }
  const std::string folder = IssueAttempt::Folder(ctx);
  const std::string temp = folder + ".asked.journal.roll";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const bool written = plat::WriteAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  const std::string kept = folder + "asked.journal." + issueshared::LocalTimeStamp() + "-" +
                           std::to_string(static_cast<long long>(::getpid()));
  // The old journal keeps a name of its own (a hard link) before the new one takes its place.
  if (!written || ::link(path.c_str(), kept.c_str()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0 ||
      !SyncFolder(folder)) {
    ::unlink(temp.c_str());
    WriteLog("开具请求记录换新失败，继续使用原记录:" + path);
    return;
  }
  // The oldest rolled journals go.
  std::vector<std::string> rolled;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("asked.journal.", 0) == 0) rolled.push_back(it->path().string());
  }
  std::sort(rolled.begin(), rolled.end());
  for (std::size_t i = 0; i + kRolledKept < rolled.size(); ++i) fs::remove(rolled[i], ec);
}

}  // namespace

int asked::Append(const AppContext& ctx, const AskedLine& line) {
  std::lock_guard<std::mutex> lock(JournalMutex());
  const std::string path = JournalPath(ctx);
  AskedLine stamped = line;
  stamped.time = issueshared::NowText();
  const int written = linefields::AppendSynced(path, [&](bool empty) {
    // A journal begun here (new, or emptied) says so first: it knows nothing of what came before.
    return (empty ? LineText({"new", "-", "", "", "", "", line.clock, stamped.time}) : std::string()) +
           LineText(stamped);
  });
  if (written != 0) {
    WriteLog("开具请求记录写入失败:" + path + " " + line.serial);
    return written;
  }
  struct stat st {};
  if (line.what != "ask" && ::stat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(kRollBytes))
    Roll(ctx, path, line.clock);
  return 0;
}

void asked::RollIfLong(const AppContext& ctx) {
  std::lock_guard<std::mutex> lock(JournalMutex());
  const std::string path = JournalPath(ctx);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > static_cast<off_t>(kRollBytes)) Roll(ctx, path, "");
}

std::string asked::FormatLine(const AskedLine& line) { return LineText(line); }

asked::Journal asked::Read(const AppContext& ctx) {
  Journal j;
  std::lock_guard<std::mutex> lock(JournalMutex());
  const std::string path = JournalPath(ctx);
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return j;
  j.exists = true;
  // Line by line, as bytes: a line whose bytes or checksum are wrong costs itself, never the rest.
  std::vector<std::size_t> bad;
  j.readable = linefields::ForEachLine(path, 0, 1, 4096, [&](std::size_t number, long long, const std::string& line) {
    if (line.empty()) return true;
    AskedLine parsed;
    if (ParseAsked(line, parsed)) {
      j.lines.push_back(std::move(parsed));
    } else {
      ++j.damaged;
      if (bad.size() < 20) bad.push_back(number);
    }
    return true;
  });
  if (!j.readable) {
    WriteLog("开具请求记录无法读取:" + path);
    return j;
  }
  if (!j.lines.empty() && j.lines.front().what == "new") {
    j.since = j.lines.front().time;
    j.sinceClock = j.lines.front().clock;
  }
  if (j.damaged > 0) {
    std::string numbers;
    for (const std::size_t n : bad) numbers += (numbers.empty() ? "" : "、") + std::to_string(n);
    if (static_cast<std::size_t>(j.damaged) > bad.size()) numbers += "等";
    WriteLog("开具请求记录中有" + std::to_string(j.damaged) + "行无法读取（已跳过，只影响这些行），第" + numbers + "行:" + path);
  }
  return j;
}

void asked::EndCall(const AppContext& ctx, const IssueAttempt& attempt, const std::string& clock,
                    const std::string& fpdm, const std::string& fphm) {
  if (Append(ctx, {"won", attempt.serial, attempt.kind, attempt.fplxdm, fpdm, fphm, clock}) != 0)
    WriteLog("开具请求记录写入失败（请求结束）:" + attempt.serial);
}

const AskedLine* asked::Journal::LastAsk(const std::string& fpdm, const std::string& fphm) const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->what == "ask" && it->fpdm == fpdm && it->fphm == fphm) return &*it;
  return nullptr;
}

const AskedLine* asked::Journal::LastAskOf(const std::string& serial, const std::string& fpdm,
                                           const std::string& fphm) const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->what == "ask" && it->serial == serial && it->fpdm == fpdm && it->fphm == fphm) return &*it;
  return nullptr;
}

const AskedLine* asked::Journal::LastAskOf(const std::string& serial) const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->what == "ask" && it->serial == serial) return &*it;
  return nullptr;
}

const AskedLine* asked::Journal::EndOf(const AskedLine* ask) const {
  if (!ask || lines.empty() || ask < lines.data() || ask >= lines.data() + lines.size()) return nullptr;
  for (const AskedLine* l = ask + 1; l != lines.data() + lines.size(); ++l) {
    if ((l->what == "span" || l->what == "ret" || l->what == "won" || l->what == "end") && l->serial == ask->serial &&
        l->fpdm == ask->fpdm && l->fphm == ask->fphm)
      return l;
    if (l->what == "ask" && l->serial == ask->serial) return nullptr;  // a later call of its own
  }
  return nullptr;
}

const AskedLine* asked::Journal::Got(const std::string& fpdm, const std::string& fphm) const {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->what == "got" && it->fpdm == fpdm && it->fphm == fphm) return &*it;
  return nullptr;
}

bool ClockSeconds(const std::string& text, long long& seconds) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != 14) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(digits.substr(6, 2));
  tm.tm_hour = std::stoi(digits.substr(8, 2));
  tm.tm_min = std::stoi(digits.substr(10, 2));
  tm.tm_sec = std::stoi(digits.substr(12, 2));
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31) return false;
  // Both sides of a comparison are the disk's clock: read as UTC, no zone moves them.
  seconds = static_cast<long long>(timegm(&tm));
  return true;
}

std::string ClockText(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);  // ClockSeconds reads the disk's clock as UTC
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

bool RecordedOwner(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm,
                   std::string& owner, bool* byAttempt, const asked::Journal* read) {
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
  {
    std::optional<asked::Journal> own;
    if (!read) own = asked::Read(ctx);
    const asked::Journal& journal = read ? *read : *own;
    if (!journal.readable) return false;
    if (const AskedLine* got = journal.Got(fpdm, fphm); got && got->serial != serial) {
      owner = "原始报文开具(" + got->serial + ")";
      return true;
    }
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
  const std::string number = InvoiceWords(attempt.fpdm, attempt.fphm);
  if (attempt.fpdm.empty() || attempt.fphm.empty()) {
    why = "开具记录没有发票号码";
    return AttemptState::Held;
  }
  std::string code;
  std::string current;
  if (mgr.QueryCurrentNo(attempt.fplxdm, code, current) != 0) {
    why = "税控盘当前发票号码查询失败";
    return AttemptState::Unknown;
  }
  // The disk still offers the number it was about to give: this request was not issued.
  if (code == attempt.fpdm && current == attempt.fphm) return AttemptState::NotIssued;

  // Whether the call went out, and whether the number was asked for again after it.
  const asked::Journal journal = asked::Read(ctx);
  if (!journal.readable) {
    why = "开具请求记录无法读取";
    return AttemptState::Unknown;
  }
  const AskedLine* own = journal.LastAskOf(attempt.serial, attempt.fpdm, attempt.fphm);
  // Why nothing recorded can tell whether the call went out (the merchant may still tell): a
  // missing ask line proves nothing, as the journal may have been lost or begun again since.
  std::string unproven;
  if (!own) {
    unproven = "开具请求记录" +
               std::string(!journal.exists       ? "不存在"
                           : journal.damaged > 0 ? "有损坏的行"
                                                 : "中没有该请求") +
               "，无法确认是否已向税控盘发出开具请求";
  } else if (const AskedLine* last = journal.LastAsk(attempt.fpdm, attempt.fphm); last != own) {
    WriteLog("开具记录核对：" + attempt.serial + "之后" + number + "又被流水号" + last->serial +
             "请求开具，税控盘当时仍未开出该号码，" + attempt.serial + "未开具");
    return AttemptState::NotIssued;
  }

  // Who owns the number by the program's own ties, else by the merchant's list. The program's tie is
  // proof it recorded before; the merchant's line speaks only where the records cannot tell, and one
  // that contradicts what they prove is refused and shown.
  const checked::List ties = checked::Read(ctx);
  const checked::MerchantLine* merchantLine = nullptr;
  const std::string* tie = ties.Owner(attempt.fpdm, attempt.fphm, &merchantLine);
  const auto tieWords = [&] {
    return (*tie == "-" ? std::string("不属于本程序的请求") : "属于流水号" + *tie) + "，" + attempt.serial + "未开具";
  };
  if (tie && !merchantLine && *tie != attempt.serial) {
    WriteLog("开具记录核对：按本程序的已核对发票记录，" + number + tieWords());
    return AttemptState::NotIssued;
  }
  // A merchant's line naming a serial that already owns another invoice is wrong: it speaks for
  // nothing.
  if (merchantLine && *tie != "-") {
    if (const std::string other = OwnsAnother(ctx, *tie, attempt.fpdm, attempt.fphm); !other.empty()) {
      checked::RefuseLine(ctx, *merchantLine, other);
      merchantLine = nullptr;
      tie = nullptr;
    }
  }
  const bool merchantNot = merchantLine && *tie != attempt.serial;
  // Where nothing recorded can tell: the merchant's word that the number is not the request's
  // releases it, else it is held.
  const auto unlessTold = [&]() {
    if (!merchantNot) return AttemptState::Held;
    WriteLog("开具记录核对：按已核对发票清单第" + std::to_string(merchantLine->number) + "行，" + number + tieWords());
    return AttemptState::NotIssued;
  };

  __FPINFO info;
  std::string fpcx;
  if (mgr.QueryInvoice(attempt.fplxdm, attempt.fpdm, attempt.fphm, info, fpcx) != 0) {
    WriteLog("开具记录核对：" + number + "查询失败，" + attempt.serial + "暂不处理");
    why = number + "查询失败";
    return AttemptState::Unknown;
  }
  std::string owner;
  if (!RecordedOwner(ctx, attempt.serial, attempt.fpdm, attempt.fphm, owner, nullptr, &journal)) {
    why = "无法查询" + number + "的归属";
    return AttemptState::Unknown;
  }
  if (!owner.empty()) {
    why = number + "已属于" + owner;
    WriteLog("开具记录核对：" + attempt.serial + "，" + why + "，不能记为本流水号的发票");
    if (merchantLine && !merchantNot) checked::RefuseLine(ctx, *merchantLine, why);
    return unlessTold();
  }
  if (tie && !merchantNot) {
    WriteLog("开具记录核对：按" + std::string(merchantLine ? "已核对发票清单" : "本程序的已核对发票记录") + "，" + number +
             "属于流水号" + attempt.serial);
  } else {
    if (!unproven.empty()) {
      why = unproven;
      return unlessTold();
    }
    // The time the disk gave the invoice, against the call as the disk's clock read after it
    // places the call (CallProof.h).
    const std::string issuedAt = "开具于" + IssueTimeText(info.kprq);
    const AskedLine* end = journal.EndOf(own);
    // The call's own clean answer named this invoice: it is the call's, whenever the disk dated it.
    const callproof::CallPlace place =
        end && end->what == "won" ? callproof::CallPlace::Inside : callproof::PlaceInCall(end, info.kprq);
    if (place != callproof::CallPlace::Inside) {
      why = callproof::NotInsideWords(place, end, number, issuedAt);
      // Other software may have taken the recorded number right before the call, which then issued
      // a later one: the one dated certainly inside the call is the call's.
      std::vector<const callproof::Later*> inside, told, doubted;
      const auto later = callproof::LaterNumbers(mgr, attempt, code, current, journal, *own, end);
      for (const callproof::Later& l : later) {
        std::string other;
        const bool known = RecordedOwner(ctx, attempt.serial, attempt.fpdm, l.fphm, other, nullptr, &journal);
        if (known && !other.empty()) continue;  // another serial's, or the raw road's
        const checked::MerchantLine* line = nullptr;
        const std::string* said = ties.Owner(attempt.fpdm, l.fphm, &line);
        if (said && *said != attempt.serial) continue;  // tied to another owner, or to none of this program's
        if (!Disagreement(attempt, l.fpcx).empty()) continue;  // the disk's account rules it out
        if (known && l.place == callproof::CallPlace::Inside) inside.push_back(&l);
        else if (known && said) told.push_back(&l);
        else doubted.push_back(&l);
      }
      const callproof::Later* credited = inside.size() == 1 ? inside.front()
                                         : inside.empty() && told.size() == 1 ? told.front()
                                                                               : nullptr;
      if (credited) {
        WriteLog("开具记录核对：" + attempt.serial + "，" + why + "；" + InvoiceWords(attempt.fpdm, credited->fphm) + "开具于" +
                 IssueTimeText(credited->info.kprq) +
                 (inside.empty() ? "，按已核对发票清单属于该流水号" : "，在开具请求之内，是该请求开具的发票"));
        if (fpcxAnswer) *fpcxAnswer = credited->fpcx;
        answer = IssuedAnswer(attempt, credited->info, credited->fpcx);
        return AttemptState::Issued;
      }
      if (inside.size() > 1) why += "；其后有" + std::to_string(inside.size()) + "张发票都在开具请求之内，无法确认哪张是本请求的";
      for (const callproof::Later* l : inside.size() > 1 ? inside : doubted) {
        const std::string words = InvoiceWords(attempt.fpdm, l->fphm);
        why += "；其后的" + words + (l->info.kprq.empty() ? "查询失败" : "开具于" + IssueTimeText(l->info.kprq)) +
               "，也可能是本请求开具的，请同时查询该发票：是流水号" + attempt.serial + "的发票的，在" + checked::Path(ctx) +
               "中写入一行“" + attempt.fpdm + "," + l->fphm + "," + attempt.serial + "”；不是的，写入一行“" +
               attempt.fpdm + "," + l->fphm + ",-”";
      }
      WriteLog("开具记录核对：" + attempt.serial + "，" + why + "，不能记为本流水号的发票");
      // The merchant's word that the recorded number is not the request's releases it only when no
      // later number may be its invoice.
      if (!doubted.empty() || inside.size() > 1) return AttemptState::Held;
      return unlessTold();
    }
    // The call returned and the disk gave the number within it: the journal proves it is the
    // request's, whatever a line of the merchant's says.
    if (merchantNot)
      checked::RefuseLine(ctx, *merchantLine,
                          "开具请求记录证明" + number + "是流水号" + attempt.serial + "的发票（开具于" + info.kprq + "）");
  }
  if (const std::string differs = Disagreement(attempt, fpcx); !differs.empty()) {
    why = number + "与请求不符（" + differs + "）";
    WriteLog("开具记录核对：" + attempt.serial + "，" + why + "，不能记为本流水号的发票");
    return AttemptState::Held;
  }
  if (fpcxAnswer) *fpcxAnswer = fpcx;
  answer = IssuedAnswer(attempt, info, fpcx);
  return AttemptState::Issued;
}

std::string OwnsAnother(AppContext& ctx, const std::string& serial, const std::string& fpdm, const std::string& fphm) {
  if (serial.empty() || serial == "-") return {};
  IssuedRecord known;
  if (IssuedLedger::FindBySerial(ctx, serial, &known) == IssuedLedger::Found::Yes &&
      (known.fpdm != fpdm || known.fphm != fphm))
    return "开具台账记载流水号" + serial + "已开具" + InvoiceWords(known.fpdm, known.fphm);
  std::string data, code, number;
  if (BrLocalData(ctx).ReadIssued(serial, data, code, number) == 0 && !code.empty() &&
      (code != fpdm || number != fphm))
    return "发票记录中流水号" + serial + "已开具" + InvoiceWords(code, number);
  return {};
}
