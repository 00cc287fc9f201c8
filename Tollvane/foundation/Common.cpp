/*
 * Shared helpers for the invoice code: tag extraction from XML-like text, lenient integer parsing,
 * trimming, local-time date parsing and formatting, list splitting, process lookup by program name
 * and folder, a registry read, and text-file loading. The date parser is a small Scanner with
 * backtracking: ScanDate and ScanTime reset its position on failure, so TryParse can try a time
 * where no date was found. The process functions all go through MatchingPids and swallow
 * exceptions into false.
 */
#include "Common.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Base64.h"
#include "Gbk.h"
#include "Paths.h"
#include "Process.h"
#include "Registry.h"

// ---------------------------------------------------------------------------------------------
// Tag search

std::string GetTagValue(std::string_view text, std::string_view tag, int decode) {
  if (text.empty()) return {};
  std::string decoded;
  if (decode != 0) {
    // With decode set, CR LF pairs are removed, the rest is Base64-decoded, and both the input and
    // the decoded bytes must be valid UTF-8; otherwise the result is "".
    if (!plat::IsValidUtf8(text)) return {};
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
        continue;
      }
      joined.push_back(text[i]);
    }
    decoded = Base64Decode(joined);
    if (!plat::IsValidUtf8(decoded)) return {};
    text = decoded;
  }
  // Only the first opening and the first closing tag are found, and no nesting is followed.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  // Positions as the plain search reports them: counted from 1, 0 when absent.
  const std::size_t f1 = text.find(open);
  const std::size_t f2 = text.find(close);
  const long long p1 = f1 == std::string_view::npos ? 0 : static_cast<long long>(f1) + 1;
  const long long p2 = f2 == std::string_view::npos ? 0 : static_cast<long long>(f2) + 1;
  const long long len = static_cast<long long>(tag.size());
  // Worked example: for "<a>xy</a>" with tag "a", p1 is 1 and p2 is 6, so start is 4 and count is
  // 2, and the value is "xy".
  const long long start = p1 + len + 2;  // from 1
  const long long count = p2 - p1 - len - 2;
  // A missing closing tag makes p2 0, so count is below 1 and the result is "". A closing tag
  // before the opening one also gives "".
  if (count < 1 || start > static_cast<long long>(text.size())) return {};
  std::size_t from = static_cast<std::size_t>(start - 1);
  // Without an opening tag, start is len + 2 and count is p2 - len - 2; for example, "zzxy</a>"
  // gives "xy", cut from a fixed offset in the text.
  const std::size_t end = from + static_cast<std::size_t>(count);
  // Without the opening tag the cut falls at a fixed offset, which in UTF-8 text can be inside a
  // character: the value starts at the next whole one (the end is the '<' of the closing tag).
  if (p1 == 0 && plat::IsValidUtf8(text)) {
    while (from < end && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  }
  return std::string(text.substr(from, end - from));
}

// ---------------------------------------------------------------------------------------------
// Numbers and text

int SafeStrToInt(std::string_view text) {
  // An empty text gives 0, but any other text that is not a number gives -9. This makes -9
  // ambiguous with the input "-9", which callers must check themselves.
  if (text.empty()) return 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && text[i] == ' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < n && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // A sign or hex prefix with nothing after it, such as "-" or "0x", gives -9.
  if (i >= n) return -9;
  unsigned long long value = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -9;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    // Checked after each digit, so any value past 32 bits stops at once and cannot wrap around the
    // 64-bit accumulator.
    if (value > 0xFFFFFFFFull) return -9;
  }
  if (hex) {
    // Hex numbers fill all 32 bits ("$FFFFFFFF" is -1).
    const auto bits = static_cast<std::uint32_t>(value);
    const auto v = static_cast<std::int32_t>(bits);
    // A sign applies to the reinterpreted value; for example, "-$FFFFFFFF" gives 1.
    return negative ? static_cast<int>(-static_cast<long long>(v)) : v;
  }
  if (negative) {
    // The negative limit is one larger than the positive one, so "-2147483648" is accepted, while
    // "2147483648" gives -9.
    if (value > 2147483648ull) return -9;
    return static_cast<int>(-static_cast<long long>(value));
  }
  if (value > 2147483647ull) return -9;
  return static_cast<int>(value);
}

std::string SafeIntToStr(int value) { return std::to_string(value); }

// Strips every byte up to and including the space, so control characters such as tabs and line
// ends are removed from both ends.
std::string TrimText(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

// ---------------------------------------------------------------------------------------------
// Dates

namespace {

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be in 1..12, because it indexes kDays directly.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::tm LocalFields(TDateTime value) {
  const std::time_t t = std::chrono::system_clock::to_time_t(value);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string Two(int v) {
  std::string s = std::to_string(v);
  // Pads only to two digits; for example, 7 gives "07", and larger numbers are left as they are.
  return s.size() < 2 ? "0" + s : s;
}

std::string DatePart(const std::tm& tm) {
  return std::to_string(tm.tm_year + 1900) + "-" + Two(tm.tm_mon + 1) + "-" + Two(tm.tm_mday);
}

std::string TimePart(const std::tm& tm) {
  return Two(tm.tm_hour) + ":" + Two(tm.tm_min) + ":" + Two(tm.tm_sec);
}

// A small scanner over the text, in the manner of the classic date conversion: numbers of up to
// four digits, fixed separators, blanks between the date and the time.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void Blanks() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // Reads at most four digits, so "12345" yields 1234 and leaves the 5 for the next step, which
  // then usually fails.
  bool Number(int& value, int& digits) {
    value = 0;
    digits = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && digits < 4) {
      value = value * 10 + (s_[pos_] - '0');
      ++digits;
      ++pos_;
    }
    return digits > 0;
  }
  bool Char(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  std::size_t Pos() const { return pos_; }
  void Reset(std::size_t p) { pos_ = p; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct DateFields {
  // These defaults are what a time-only text is encoded on, because TryParse passes them to
  // EncodeDateTime unchanged.
  int year = 1899, month = 12, day = 30;
};
struct TimeFields {
  int hour = 0, minute = 0, second = 0, msec = 0;
};

bool ScanDate(Scanner& sc, char sep, DateFields& out) {
  const std::size_t start = sc.Pos();
  sc.Blanks();
  int y, m, d, yd, md, dd;
  // Blanks before the date are consumed, but the reset on failure also restores them, so the
  // caller sees the scanner untouched.
  if (!sc.Number(y, yd) || !sc.Char(sep) || !sc.Number(m, md) || !sc.Char(sep) || !sc.Number(d, dd)) {
    sc.Reset(start);
    return false;
  }
  // One- and two-digit years get the century of the current year; a result below the current year
  // minus 50 moves up by 100.
  if (yd <= 2) {
    // Two-digit years fall into the fifty years either side of today.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int current = tm.tm_year + 1900;
    const int base = current - 50;
    y += current / 100 * 100;
    if (y < base) y += 100;
  }
  // The day is checked against the real month length, so day 29 of month 2 passes only in a leap
  // year.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) {
    sc.Reset(start);
    return false;
  }
  out = {y, m, d};
  return true;
}

bool ScanTime(Scanner& sc, TimeFields& out) {
  const std::size_t start = sc.Pos();
  sc.Blanks();
  // Seconds and milliseconds default to 0 when the text stops after the minutes.
  int h, n, s = 0, ms = 0, dg;
  if (!sc.Number(h, dg) || !sc.Char(':') || !sc.Number(n, dg)) {
    sc.Reset(start);
    return false;
  }
  if (sc.Char(':')) {
    if (!sc.Number(s, dg)) {
      sc.Reset(start);
      return false;
    }
    if (sc.Char('.')) {
      if (!sc.Number(ms, dg)) {
        sc.Reset(start);
        return false;
      }
    }
  }
  // The parts are only range-checked, with no minimum digit count, so "7:5" is accepted as 07:05.
  if (h > 23 || n > 59 || s > 59 || ms > 999) {
    sc.Reset(start);
    return false;
  }
  out = {h, n, s, ms};
  return true;
}

bool TryParse(std::string_view text, bool withTime, TDateTime& result) {
  // Any slash anywhere in the text makes '/' the date separator; otherwise '-' is used.
  const char sep = text.find('/') != std::string_view::npos ? '/' : '-';
  Scanner sc(text);
  DateFields date;
  TimeFields time;
  const bool hasDate = ScanDate(sc, sep, date);
  bool hasTime = false;
  if (withTime) {
    if (hasDate) {
      const std::size_t before = sc.Pos();
      sc.Blanks();
      // A time is tried only after at least one blank following the date; once tried, it must
      // parse, or the whole text is rejected.
      if (sc.Pos() > before && !sc.AtEnd()) {
        hasTime = ScanTime(sc, time);
        if (!hasTime) return false;
      }
    } else {
      hasTime = ScanTime(sc, time);
    }
  }
  if (!hasDate && !hasTime) return false;
  sc.Blanks();
  // Trailing blanks are allowed, but any other leftover text makes the parse fail.
  if (!sc.AtEnd()) return false;
  result = EncodeDateTime(date.year, date.month, date.day, time.hour, time.minute, time.second) +
           std::chrono::milliseconds(time.msec);
  return true;
}

}  // namespace

TDateTime ParseDateTime(std::string_view text) {
  TDateTime result;
  if (!TryParse(text, true, result)) {
    // The text is cut to 200 characters in the message, so a huge input does not make a huge
    // error.
    throw EConvertError("'" + std::string(text.substr(0, 200)) + "' is not a valid date and time");
  }
  return result;
}

std::optional<TDateTime> ParseDate(std::string_view text) {
  TDateTime result;
  // Only a date: a time-only text is not a date.
  const char sep = text.find('/') != std::string_view::npos ? '/' : '-';
  Scanner sc(text);
  DateFields date;
  if (!ScanDate(sc, sep, date)) return std::nullopt;
  sc.Blanks();
  // A date followed by a time is rejected here, because only blanks may follow the date.
  if (!sc.AtEnd()) return std::nullopt;
  result = EncodeDateTime(date.year, date.month, date.day);
  return result;
}

std::string FormatDateBound(TDateTime value, int mode) {
  const std::tm tm = LocalFields(value);
  const std::string ym = std::to_string(tm.tm_year + 1900) + "-" + Two(tm.tm_mon + 1);
  const std::string date = DatePart(tm);
  // 0 and 1 are the first and last second of the day, 3 and 4 of the month, 2 is the date alone,
  // and any other mode gives the full time. Mode 4 uses the real month length, so a leap-year
  // February ends on the 29th.
  switch (mode) {
    case 0: return date + " 00:00:00";
    case 1: return date + " 23:59:59";
    case 2: return date;
    case 3: return ym + "-01 00:00:00";
    case 4: return ym + "-" + std::to_string(DaysInMonth(tm.tm_year + 1900, tm.tm_mon + 1)) + " 23:59:59";
    default: return date + " " + TimePart(tm);
  }
}

std::string FormatYmd(std::string_view text) {
  const std::string t = TrimText(text);
  // Text that already holds a '-' is returned trimmed but otherwise unchanged.
  if (t.find('-') != std::string::npos) return t;
  auto part = [&t](std::size_t from, std::size_t count) {
    return from >= t.size() ? std::string() : t.substr(from, count);
  };
  // Missing pieces become empty; for example, "12345678" gives "1234-56-78", while "1234" gives
  // "1234--".
  return part(0, 4) + "-" + part(4, 2) + "-" + part(6, 2);
}

std::string IssueTimeText(std::string_view text) {
  const std::string t = TrimText(text);
  // Only exactly 14 digits are reformatted, so "12345678901234" gives "1234-56-78 90:12:34";
  // anything else comes back trimmed.
  if (t.size() != 14 || t.find_first_not_of("0123456789") != std::string::npos) return t;
  return t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(8, 2) + ":" + t.substr(10, 2) +
         ":" + t.substr(12, 2);
}

TDateTime NowDateTime() { return std::chrono::system_clock::now(); }

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A tm_isdst of -1 lets mktime decide daylight saving for that local time; mktime also
  // normalises out-of-range fields.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string FormatDateTimeText(TDateTime value) {
  const std::tm tm = LocalFields(value);
  return DatePart(tm) + " " + TimePart(tm);
}

std::string FormatYyyymmdd(TDateTime value) {
  const std::tm tm = LocalFields(value);
  std::string y = std::to_string(tm.tm_year + 1900);
  while (y.size() < 4) y.insert(y.begin(), '0');
  return y + Two(tm.tm_mon + 1) + Two(tm.tm_mday);
}

// ---------------------------------------------------------------------------------------------
// Lists

std::optional<std::vector<std::string>> SplitString(std::string_view text, std::string_view separator) {
  // An empty text gives nullopt rather than a list with one empty item.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> items;
  if (separator.empty()) {
    items.emplace_back(text);
    return items;
  }
  std::string_view rest = text;
  // Every occurrence splits, so adjacent or trailing separators give empty items; for example,
  // "a,,b," with "," gives "a", "", "b" and "".
  for (std::size_t p = rest.find(separator); p != std::string_view::npos; p = rest.find(separator)) {
    items.emplace_back(rest.substr(0, p));
    rest.remove_prefix(p + separator.size());
  }
  items.emplace_back(rest);
  return items;
}

// ---------------------------------------------------------------------------------------------
// Processes and registry

namespace {

// Changes ASCII letters only; other bytes are left as they are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The name as the process list shows it: the mapped file name without any folder part.
std::string ExecutableName(std::string_view exeName) {
  std::string mapped = plat::MapFileName(exeName);
  const auto slash = mapped.rfind('/');
  return slash == std::string::npos ? mapped : mapped.substr(slash + 1);
}

// True when the process's program file lies inside `folder` (a canonical path), at any depth.
bool RunsFrom(int pid, const std::filesystem::path& folder) {
  std::error_code ec;
  // The kernel's link to the program file is read; a process whose link cannot be read, such as
  // one that has exited, never matches.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return false;
  const std::filesystem::path relative = exe.lexically_relative(folder);
  // The relative path is empty when the two paths share no root, and it is "." when the program
  // file is the folder itself; neither counts. For example, "/opt/app/bin/x" under "/opt/app"
  // gives "bin/x" and matches.
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

// The installation folder as the kernel names program files: links resolved, no trailing "/".
std::filesystem::path InstallRoot(const std::string& installFolder) {
  if (installFolder.empty()) return {};
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(installFolder, ec), ec);
  // When resolving fails, the raw folder text is used instead.
  if (ec) folder = std::filesystem::path(installFolder);
  folder = folder.lexically_normal();
  if (folder.has_filename()) return folder;
  // A trailing slash leaves no file name after normalising, so "/opt/app/" becomes "/opt/app".
  return folder.parent_path();
}

// The processes of the program, in process id order; `caseSensitive` as KillProcessByName
// compares, else as IsProcessRunning does. With a folder only those that run from it.
std::vector<int> MatchingPids(std::string_view exeName, bool caseSensitive, const std::filesystem::path* folder) {
  std::vector<int> pids;
  const std::string wanted = caseSensitive ? ExecutableName(exeName) : Upper(ExecutableName(exeName));
  // An empty name matches nothing rather than every process.
  if (wanted.empty()) return pids;
  for (const auto& p : plat::ListProcesses()) {
    if ((caseSensitive ? p.exeName : Upper(p.exeName)) != wanted) continue;
    if (folder && !RunsFrom(p.pid, *folder)) continue;
    pids.push_back(p.pid);
  }
  return pids;
}

// Only the last of the matches is terminated, and an empty list gives false without any call.
bool KillLast(const std::vector<int>& pids) { return !pids.empty() && plat::TerminateProcessById(pids.back(), -9); }

}  // namespace

bool IsProcessRunning(std::string_view exeName) {
  try {
    return !MatchingPids(exeName, false, nullptr).empty();
  } catch (...) {
    return false;
  }
}

bool KillProcessByName(std::string_view exeName) {
  try {
    return KillLast(MatchingPids(exeName, true, nullptr));
  } catch (...) {
    return false;
  }
}

bool IsProcessRunning(std::string_view exeName, const std::string& installFolder) {
  try {
    const std::filesystem::path root = InstallRoot(installFolder);
    // An empty install folder gives false instead of matching processes anywhere.
    return !root.empty() && !MatchingPids(exeName, false, &root).empty();
  } catch (...) {
    return false;
  }
}

bool KillProcessByName(std::string_view exeName, const std::string& installFolder) {
  try {
    const std::filesystem::path root = InstallRoot(installFolder);
    return !root.empty() && KillLast(MatchingPids(exeName, true, &root));
  } catch (...) {
    return false;
  }
}

std::string ReadRegString(const std::string& key, const std::string& name) {
  try {
    // A value that is missing or cannot be read gives "".
    return plat::Registry::ReadString(plat::RegRoot::CurrentUser, key, name).value_or("");
  } catch (...) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Files

std::string LoadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Unlike BrInvoice::LoadTextFile, this version throws on open, read and decoding failures.
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return DecodeTextFile(std::move(bytes), path);
}

std::string DecodeTextFile(std::string bytes, const std::string& path) {
  std::string text;
  // With a UTF-8 byte-order mark, the rest must be valid UTF-8, and GBK is not tried.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
    if (!plat::IsValidUtf8(text)) throw ETextEncodingError("File \"" + path + "\" is not valid UTF-8 text");
  } else if (plat::IsValidUtf8(bytes)) {
    text = std::move(bytes);
  } else if (!plat::GbkToUtf8(bytes, text)) {
    throw ETextEncodingError("File \"" + path + "\" is neither GBK nor UTF-8 text");
  }
  // Lines end at CR LF, LF or CR; each comes back ended by CR LF.
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find_first_of("\r\n", i);
    if (e == std::string::npos) {
      out.append(text, i, std::string::npos).append("\r\n");
      break;
    }
    out.append(text, i, e - i).append("\r\n");
    // CR LF, LF and CR each end a line, and the last line always gains CR LF; for example, "a\nb"
    // gives "a\r\nb\r\n", and an empty text gives "".
    i = (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ? e + 2 : e + 1;
  }
  return out;
}
