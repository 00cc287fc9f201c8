#include "CheckedList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "AppContext.h"
#include "Gbk.h"
#include "IssueAttempt.h"
#include "IssueShared.h"
#include "IssuedLedger.h"
#include "LineFields.h"
#include "LogFile.h"

namespace fs = std::filesystem;

namespace checked {
namespace {

constexpr const char* kTiesVersion = "c1";
constexpr const char* kTiesBegun = "c0";  // the record's first line: the earlier ties were adopted
constexpr const char* kSeenVersion = "s1";
constexpr const char* kGoneVersion = "g1";
constexpr const char* kSeenBegun = "b1";  // the sightings record's first line
// The current number of a line read while the sightings record was lost: when the line was written
// cannot be told.
constexpr const char* kUnsure = "?";

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

// What was told already and what stands refused, per installation (its list's path).
struct Told {
  std::set<std::string> logged;               // lines of either file logged as unreadable
  std::map<std::string, std::string> refused;  // a merchant line's key -> what the window shows of it
  std::string sighted;                          // the merchant's file as last read against the disk
};
Told& TheTold(const std::string& path) {
  static std::map<std::string, Told> told;
  return told[path];
}

std::string LineKey(std::size_t number, const std::string& text) { return std::to_string(number) + "\n" + text; }

// A line as the merchant may save it: UTF-8 or GBK. False for bytes that are neither.
bool DecodeLine(const std::string& bytes, std::string& out) {
  if (plat::IsValidUtf8(bytes)) {
    out = bytes;
    return true;
  }
  return plat::GbkToUtf8(bytes, out);
}

// "code,number,serial" with a comma, a full-width comma or blanks between the fields.
bool ParseMerchant(std::string line, MerchantLine& out, std::string& why) {
  for (std::size_t at; (at = line.find("，")) != std::string::npos;) line.replace(at, std::string("，").size(), ",");
  for (char& c : line)
    if (c == ' ' || c == '\t') c = ',';
  std::vector<std::string> fields;
  for (std::size_t at = 0; at <= line.size();) {
    const std::size_t next = line.find(',', at);
    const std::string f = line.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (!f.empty()) fields.push_back(f);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  auto digits = [](const std::string& s) { return s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos; };
  if (fields.size() != 3) {
    why = "应为“发票代码,发票号码,流水号”三项";
    return false;
  }
  if (fields[0] == "-" && fields[1] == "-" && fields[2] != "-") {
    out.fpdm = out.fphm = "-";
    out.serial = fields[2];
    return true;
  }
  if (!digits(fields[0]) || !digits(fields[1])) {
    why = "发票代码和发票号码应为数字";
    return false;
  }
  out.fpdm = fields[0];
  out.fphm = fields[1];
  out.serial = fields[2];
  return true;
}

// A line of the program's own (here, or in the merchant's file from an earlier version): the text
// before "|" when the checksum after it holds.
bool OwnLine(const std::string& line, std::string& body) {
  const std::size_t bar = line.rfind('|');
  if (bar == std::string::npos || line.substr(bar + 1) != linefields::Checksum(line.substr(0, bar))) return false;
  body = line.substr(0, bar);
  return true;
}

// The merchant's file as lines of bytes, each with its number; UTF-16 (by its byte-order mark) is
// turned into UTF-8 line by line. False when the file could not be read.
bool MerchantLines(const std::string& path, std::vector<std::pair<std::size_t, std::string>>& lines,
                   std::vector<std::size_t>& undecoded) {
  std::string head;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    head.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kLargestList));
    std::size_t done = 0;
    while (done < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + done, head.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    head.resize(done);
    ::close(fd);
  }
  const bool little = head.size() >= 2 && head.compare(0, 2, "\xFF\xFE") == 0;
  const bool big = head.size() >= 2 && head.compare(0, 2, "\xFE\xFF") == 0;
  if (little || big) {
    std::size_t number = 1;
    std::string units;
    const auto flush = [&] {
      std::string text;
      if (!plat::Utf16ToUtf8(units, big, text)) undecoded.push_back(number);
      else lines.emplace_back(number, std::move(text));
      ++number;
      units.clear();
    };
    for (std::size_t at = 2; at + 1 < head.size(); at += 2) {
      const char lo = little ? head[at] : head[at + 1];
      const char hi = little ? head[at + 1] : head[at];
      if (lo == '\n' && hi == 0) {
        flush();
        continue;
      }
      if (units.size() < 2 * kLongestLine) units.append(head, at, 2);
    }
    if (!units.empty()) flush();
    return true;
  }
  std::size_t number = 1;
  std::size_t start = 0;
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string bytes = head.substr(start, std::min(end - start, kLongestLine));
    start = end + 1;
    std::string text;
    if (!DecodeLine(bytes, text)) undecoded.push_back(number);
    else lines.emplace_back(number, std::move(text));
    ++number;
  }
  return true;
}

void LogOnce(Told& told, const std::string& key, const std::string& text) {
  if (told.logged.size() > 4096) told.logged.clear();
  if (told.logged.insert(key).second) WriteLog(text);
}

// A file as the file system knows it ("-" when missing): a change of it changes this.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

std::string SeenHeader() {
  const std::string body = std::string(kSeenBegun) + "|" + linefields::Escape(issueshared::NowText());
  return body + "|" + linefields::Checksum(body) + "\n";
}

std::string SeenPath(const AppContext& ctx) { return IssueAttempt::Folder(ctx) + "lines.seen"; }

// What the merchant's line says, as one key: "fpdm,fphm,serial".
std::string Said(const MerchantLine& line) { return line.fpdm + "," + line.fphm + "," + line.serial; }

// When each line was first read, and the disk's current number of its code then.
struct Seen {
  std::string time, current;
};
// `whole` (when given) says whether the record is there and every line of it reads.
std::map<std::string, Seen> ReadSeen(const std::string& path, Told& told, bool* whole = nullptr) {
  std::map<std::string, Seen> seen;
  struct stat st {};
  if (whole) *whole = ::stat(path.c_str(), &st) == 0;
  linefields::ForEachLine(path, 0, 1, kLongestLine, [&](std::size_t number, long long, const std::string& line) {
    std::string body;
    const std::vector<std::string> f = OwnLine(line, body) ? linefields::Fields(body) : std::vector<std::string>();
    std::string said, time, current;
    if (f.size() == 4 && f[0] == kSeenVersion && linefields::Unescape(f[1], said) &&
        linefields::Unescape(f[2], time) && linefields::Unescape(f[3], current)) {
      seen.emplace(said, Seen{time, current});
    } else if (f.size() == 2 && f[0] == kGoneVersion && linefields::Unescape(f[1], said)) {
      seen.erase(said);
    } else if (f.size() == 2 && f[0] == kSeenBegun) {
    } else if (!line.empty()) {
      if (whole) *whole = false;
      LogOnce(told, "s" + LineKey(number, line),
              "本程序的已核对发票清单读取记录中第" + std::to_string(number) + "行无法读取（已跳过，只影响这一行）:" + path);
    }
    return true;
  });
  return seen;
}
std::string SeenLine(const std::string& said, const Seen& seen) {
  const std::string body = std::string(kSeenVersion) + "|" + linefields::Escape(said) + "|" +
                           linefields::Escape(seen.time) + "|" + linefields::Escape(seen.current);
  return body + "|" + linefields::Checksum(body) + "\n";
}

// A line without the blanks around it and its CR.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  return text;
}

// The merchant's lines that read, each with its line number and text (a line of the earlier
// version's tie form is read for what stands before its "|"), and those that do not, with why.
void ParseAll(const std::vector<std::pair<std::size_t, std::string>>& lines, std::vector<MerchantLine>& good,
              std::vector<std::pair<MerchantLine, std::string>>& bad) {
  for (const auto& [number, raw] : lines) {
    const std::string text = Trimmed(raw);
    if (text.empty() || text[0] == '#') continue;
    MerchantLine parsed;
    parsed.number = number;
    parsed.text = text;
    std::string body;
    std::string why;
    if (!ParseMerchant(OwnLine(text, body) ? body : text, parsed, why)) bad.push_back({parsed, why});
    else good.push_back(std::move(parsed));
  }
}

bool Digits(const std::string& s) { return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos; }

}  // namespace

std::string Path(const AppContext& ctx) {
  return (fs::path(IssuedLedger::Path(ctx)).parent_path() / "ledger.checked").string();
}

std::string TiesPath(const AppContext& ctx) { return IssueAttempt::Folder(ctx) + "ties.journal"; }

const std::string* List::Owner(const std::string& fpdm, const std::string& fphm, const MerchantLine** line) const {
  if (line) *line = nullptr;
  const std::string key = fpdm + "," + fphm;
  if (const auto it = own.find(key); it != own.end()) return &it->second;
  if (const auto it = merchant.find(key); it != merchant.end()) {
    if (line) *line = &it->second;
    return &it->second.serial;
  }
  return nullptr;
}

std::vector<std::pair<std::string, const MerchantLine*>> List::OwnedBy(const std::string& serial) const {
  std::vector<std::pair<std::string, const MerchantLine*>> out;
  for (const auto& [key, owner] : own)
    if (owner == serial) out.emplace_back(key, nullptr);
  for (const auto& [key, line] : merchant)
    if (line.serial == serial && !own.count(key)) out.emplace_back(key, &line);
  return out;
}

List Read(const AppContext& ctx) {
  List list;
  const std::string path = Path(ctx);
  const std::string ties = TiesPath(ctx);
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::vector<std::size_t> undecoded;
  const bool merchantRead = MerchantLines(path, lines, undecoded);

  std::lock_guard<std::mutex> lock(Mutex());
  Told& told = TheTold(path);
  if (!linefields::ForEachLine(ties, 0, 1, kLongestLine, [&](std::size_t number, long long, const std::string& line) {
        if (line.empty()) return true;
        std::string body;
        const std::vector<std::string> f = OwnLine(line, body) ? linefields::Fields(body) : std::vector<std::string>();
        if (f.size() == 5 && f[0] == kTiesVersion && !f[1].empty() && !f[2].empty() && !f[3].empty()) {
          list.own[f[1] + "," + f[2]] = f[3];
        } else if (f.size() == 2 && f[0] == kTiesBegun) {
        } else {
          LogOnce(told, "t" + LineKey(number, line),
                  "本程序的已核对发票记录中第" + std::to_string(number) + "行无法读取（已跳过，只影响这一行）:" + ties);
        }
        return true;
      }))
    WriteLog("本程序的已核对发票记录无法读取:" + ties);
  if (!merchantRead) WriteLog("已核对发票清单无法读取:" + path);

  std::map<std::string, std::string> refused;  // of the lines that do not read
  const auto refuse = [&](std::size_t number, const std::string& text, const std::string& why) {
    const std::string shown = "已核对发票清单第" + std::to_string(number) + "行" +
                              (text.empty() ? std::string() : "“" + text + "”") + "不予采用：" + why +
                              "。请改为“发票代码,发票号码,流水号”（不属于本程序的请求时流水号写-）";
    refused[LineKey(number, text)] = shown;
    LogOnce(told, "m" + LineKey(number, text), shown + ":" + path);
  };
  for (const std::size_t number : undecoded) refuse(number, "", "文字编码无法识别（请存为UTF-8或GBK）");
  std::vector<MerchantLine> good;
  std::vector<std::pair<MerchantLine, std::string>> bad;
  ParseAll(lines, good, bad);
  for (const auto& [line, why] : bad) refuse(line.number, line.text, why);
  const std::map<std::string, Seen> seen = ReadSeen(SeenPath(ctx), told);
  std::optional<asked::Journal> journal;
  for (MerchantLine& parsed : good) {
    if (parsed.fpdm == "-") {
      list.released[parsed.serial] = parsed;
      continue;
    }
    // Used once read against the disk, and only about an invoice that existed then.
    const auto it = seen.find(Said(parsed));
    if (it == seen.end()) continue;
    const std::string& current = it->second.current;
    if (current == kUnsure) {
      // Read first while the record of sightings was lost: a number the program asked the disk for
      // may have been asked after the line was written.
      if (!journal) journal = asked::Read(ctx);
      if (!journal->readable || journal->LastAsk(parsed.fpdm, parsed.fphm)) {
        const std::string shown = "已核对发票清单第" + std::to_string(parsed.number) + "行“" + parsed.text +
                                  "”不予采用：本程序读取清单的记录已丢失，无法确认这一行写于" +
                                  InvoiceWords(parsed.fpdm, parsed.fphm) + "开具之后。请删除这一行，稍后再写入";
        refused[LineKey(parsed.number, parsed.text)] = shown;
        LogOnce(told, "a" + LineKey(parsed.number, parsed.text), shown + ":" + path);
        continue;
      }
    } else if (Digits(current) && Digits(parsed.fphm) && std::stoll(parsed.fphm) >= std::stoll(current)) {
      const std::string shown = "已核对发票清单第" + std::to_string(parsed.number) + "行“" + parsed.text +
                                "”不予采用：本程序" + it->second.time + "第一次读到这一行时，" +
                                InvoiceWords(parsed.fpdm, parsed.fphm) + "尚未开具（税控盘当时的当前发票号码为" + current +
                                "），清单只能写已开具的发票。请删除这一行，该发票开具并核对后再写入";
      refused[LineKey(parsed.number, parsed.text)] = shown;
      LogOnce(told, "a" + LineKey(parsed.number, parsed.text), shown + ":" + path);
      continue;
    }
    list.merchant[parsed.fpdm + "," + parsed.fphm] = parsed;
  }
  // Refusals of lines no longer there go; those that do not read are as read now.
  std::erase_if(told.refused, [&](const auto& entry) {
    if (entry.first.rfind("r", 0) == 0) return true;
    for (const auto& [key, line] : list.merchant)
      if (entry.first == "c" + LineKey(line.number, line.text)) return false;
    for (const auto& [serial, line] : list.released)
      if (entry.first == "c" + LineKey(line.number, line.text)) return false;
    return true;
  });
  for (auto& [key, shown] : refused) told.refused["r" + key] = shown;
  return list;
}

void Sight(const AppContext& ctx, const std::function<bool(const std::string& code, std::string& current)>& current) {
  const std::string path = Path(ctx);
  const std::string stamp = FileStamp(path);
  {
    std::lock_guard<std::mutex> lock(Mutex());
    if (TheTold(path).sighted == stamp) return;
  }
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::vector<std::size_t> undecoded;
  if (!MerchantLines(path, lines, undecoded)) return;
  std::vector<MerchantLine> good;
  std::vector<std::pair<MerchantLine, std::string>> bad;
  ParseAll(lines, good, bad);
  const std::string seenPath = SeenPath(ctx);
  std::map<std::string, Seen> seen;
  bool whole = false;
  {
    std::lock_guard<std::mutex> lock(Mutex());
    seen = ReadSeen(seenPath, TheTold(path), &whole);
  }
  // The record was begun here before (the ties record says this version ran) and is gone or
  // damaged now: a line read for the first time may have been written long before.
  bool lost = false;
  if (!whole) {
    linefields::ForEachLine(TiesPath(ctx), 0, 1, kLongestLine, [&](std::size_t, long long, const std::string& line) {
      lost = line.rfind(std::string(kTiesBegun) + "|", 0) == 0;
      return !lost;
    });
  }
  struct stat seenStat {};
  std::string append = ::stat(seenPath.c_str(), &seenStat) == 0 ? std::string() : SeenHeader();
  // New lines are read against the disk (one query per code); lines gone from the file are
  // forgotten, so a line written again later is read again then.
  std::map<std::string, std::string> currentOf;
  std::set<std::string> now;
  for (const MerchantLine& line : good) {
    if (line.fpdm == "-") continue;
    const std::string said = Said(line);
    now.insert(said);
    if (seen.count(said)) continue;
    auto it = currentOf.find(line.fpdm);
    if (it == currentOf.end()) {
      std::string number;
      if (!current(line.fpdm, number)) return;
      it = currentOf.emplace(line.fpdm, number).first;
    }
    seen[said] = Seen{issueshared::NowText(), lost ? std::string(kUnsure) : it->second};
    append += SeenLine(said, seen[said]);
  }
  std::vector<std::string> gone;
  for (const auto& [said, when] : seen)
    if (!now.count(said)) gone.push_back(said);
  for (const std::string& said : gone) {
    const std::string body = std::string(kGoneVersion) + "|" + linefields::Escape(said);
    append += body + "|" + linefields::Checksum(body) + "\n";
    seen.erase(said);
  }
  std::lock_guard<std::mutex> lock(Mutex());
  struct stat st {};
  int written = 0;
  if (!append.empty() && ::stat(seenPath.c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) + append.size() > kLargestSeenRecord) {
    // Written anew with what stands: the record stays the size of the merchant's file.
    std::string whole;
    for (const auto& [said, when] : seen) whole += SeenLine(said, when);
    written = linefields::ReplaceSynced(seenPath, whole);
  } else if (!append.empty()) {
    written = linefields::AppendSynced(seenPath, [&](bool) { return append; });
  }
  if (written != 0) {
    WriteLog("本程序的已核对发票清单读取记录写入失败:" + seenPath);
    return;
  }
  TheTold(path).sighted = stamp;
}

void Adopt(const AppContext& ctx) {
  const std::string ties = TiesPath(ctx);
  struct stat st {};
  if (::stat(ties.c_str(), &st) == 0 || errno != ENOENT) return;
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::vector<std::size_t> undecoded;
  if (!MerchantLines(Path(ctx), lines, undecoded)) return;
  std::string text;
  const auto line = [](std::string body) { return body + "|" + linefields::Checksum(body) + "\n"; };
  text += line(std::string(kTiesBegun) + "|" + linefields::Escape(issueshared::NowText()));
  int adopted = 0;
  for (const auto& [number, raw] : lines) {
    std::string body;
    MerchantLine old;
    std::string why;
    if (!OwnLine(Trimmed(raw), body) || !ParseMerchant(body, old, why) || old.fpdm == "-") continue;
    std::string tie = kTiesVersion;
    for (const std::string* f : {&old.fpdm, &old.fphm, &old.serial}) tie += "|" + linefields::Escape(*f);
    text += line(tie + "|" + linefields::Escape(issueshared::NowText()));
    ++adopted;
  }
  std::lock_guard<std::mutex> lock(Mutex());
  if (linefields::AppendSynced(ties, [&](bool) { return text; }) != 0) {
    WriteLog("本程序的已核对发票记录写入失败:" + ties);
    return;
  }
  // The record of sightings is begun with it: one missing later was lost, not yet to be begun.
  struct stat seen {};
  if (::stat(SeenPath(ctx).c_str(), &seen) != 0 &&
      linefields::AppendSynced(SeenPath(ctx), [](bool) { return SeenHeader(); }) != 0)
    WriteLog("本程序的已核对发票清单读取记录写入失败:" + SeenPath(ctx));
  if (adopted > 0)
    WriteLog("已核对发票清单中旧版本程序写入的" + std::to_string(adopted) + "行已转入本程序的已核对发票记录:" + ties);
}

int Tie(const AppContext& ctx, const std::string& fpdm, const std::string& fphm, const std::string& serial) {
  std::string body = kTiesVersion;
  for (const std::string* f : {&fpdm, &fphm, &serial}) body += "|" + linefields::Escape(*f);
  body += "|" + linefields::Escape(issueshared::NowText());
  std::lock_guard<std::mutex> lock(Mutex());
  const int written = linefields::AppendSynced(TiesPath(ctx), [&](bool) { return body + "|" + linefields::Checksum(body) + "\n"; });
  if (written != 0) WriteLog("本程序的已核对发票记录写入失败:" + TiesPath(ctx));
  return written;
}

bool RefuseLine(const AppContext& ctx, const MerchantLine& line, const std::string& why) {
  const std::string shown = "已核对发票清单第" + std::to_string(line.number) + "行“" + line.text + "”不予采用：" + why +
                            "。请改正或删除这一行";
  std::lock_guard<std::mutex> lock(Mutex());
  Told& told = TheTold(Path(ctx));
  const std::string key = "c" + LineKey(line.number, line.text);
  const auto it = told.refused.find(key);
  if (it != told.refused.end() && it->second == shown) return false;
  told.refused[key] = shown;
  WriteLog(shown + ":" + Path(ctx));
  return true;
}

std::vector<std::string> Refused(const AppContext& ctx) {
  std::lock_guard<std::mutex> lock(Mutex());
  std::vector<std::string> out;
  for (const auto& [key, shown] : TheTold(Path(ctx)).refused) out.push_back(shown);
  return out;
}

std::string Stamp(const AppContext& ctx) {
  // The sightings too: a line read against the disk only later (the disk did not answer) changes
  // what the list says without a change of the merchant's file.
  return FileStamp(Path(ctx)) + "|" + FileStamp(TiesPath(ctx)) + "|" + FileStamp(SeenPath(ctx)) + "|";
}

std::string ReleaseWords(const AppContext& ctx, const std::string& fpdm, const std::string& fphm,
                         const std::string& serial) {
  if (fpdm.empty() || fphm.empty())
    return "请在税控盘开票软件中查询该请求（金额、购方、备注）是否已开具发票：已开具的，在" + Path(ctx) +
           "中写入一行“发票代码,发票号码," + serial + "”（写该软件显示的发票代码和号码）；未开具的，写入一行“-,-," + serial +
           "”。之后重发该请求即可（推送的请求自动重新核对）";
  return "请在税控盘开票软件中查询" + InvoiceWords(fpdm, fphm) + "（购方、金额、备注）：是流水号" + serial + "的发票的，在" +
         Path(ctx) + "中写入一行“" + fpdm + "," + fphm + "," + serial + "”；不是的，写入一行“" + fpdm + "," + fphm +
         ",-”。之后重发该请求即可（推送的请求自动重新核对）";
}

}  // namespace checked
