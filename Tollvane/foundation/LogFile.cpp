#include "LogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "Common.h"
#include "Gbk.h"
#include "Publicfunc.h"
#include "TempDir.h"

namespace {

// The day files held open, one per entry point. Entries are written each with one write call to
// a file opened for appending, which the system appends whole, so entries of threads and of other
// processes never mix; the lock only guards which files are open.
struct DayFile {
  std::string key;  // temporary folder, log folder name and file name: another key, another file
  int fd = -1;
  ~DayFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::mutex g_logMutex;  // the open day files, the folder name and the clock
std::string g_folderName = kMainLogFolderName;
std::function<std::chrono::system_clock::time_point()> g_clock;
std::atomic<bool> g_hasClock{false};
std::shared_ptr<DayFile> g_dayFiles[2];  // WriteLog, WriteMqttLog

TDateTime Now() {
  if (!g_hasClock.load(std::memory_order_relaxed)) return NowDateTime();
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_clock ? g_clock() : NowDateTime();
}

// ---- masking --------------------------------------------------------------------------------

const char* const kSecretNames[] = {"skpkl",    "keypwd", "skp_kl", "skp_keypwd", "user_pwd", "password",
                                    "passwd",   "pwd",    "token",  "fppwd",      "mqttpwd"};
constexpr std::string_view kMask = "******";

bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchNoCase(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(text[at + k]) != word[k]) return false;
  }
  return true;
}

std::size_t FindNoCase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (MatchNoCase(text, i, word)) return i;
  }
  return std::string_view::npos;
}

constexpr std::size_t kNameCount = sizeof(kSecretNames) / sizeof(kSecretNames[0]);

// The secret field name standing at `i` as a whole word: its index, or kNameCount when none does.
std::size_t NameAt(std::string_view text, std::size_t i) {
  if (i > 0 && IsIdent(text[i - 1])) return kNameCount;
  std::size_t best = kNameCount;
  for (std::size_t k = 0; k < kNameCount; ++k) {
    const std::string_view n(kSecretNames[k]);
    const bool longer = best == kNameCount || n.size() > std::string_view(kSecretNames[best]).size();
    if (longer && MatchNoCase(text, i, n) && (i + n.size() == text.size() || !IsIdent(text[i + n.size()]))) {
      best = k;
    }
  }
  return best;
}

std::string MaskFields(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Searches for closing tags only go forward: once one is not found, none is found later, which
  // keeps texts with many unclosed tags linear.
  bool noClosing[kNameCount] = {};
  while (i < n) {
    const char c = Lower(text[i]);
    const std::size_t which = (c == 's' || c == 'k' || c == 'u' || c == 'p' || c == 't' || c == 'f' || c == 'm')
                                  ? NameAt(text, i)
                                  : kNameCount;
    if (which == kNameCount) {
      out.push_back(text[i++]);
      continue;
    }
    const std::size_t len = std::string_view(kSecretNames[which]).size();
    const std::string name(text.substr(i, len));
    std::size_t j = i + len;
    // <name>value</name>
    if (i > 0 && text[i - 1] == '<' && j < n && text[j] == '>') {
      out.append(name).push_back('>');
      ++j;
      std::string closing = "</";
      for (char ch : name) closing.push_back(Lower(ch));
      closing.push_back('>');
      std::size_t end = noClosing[which] ? std::string_view::npos : FindNoCase(text, j, closing);
      if (end == std::string_view::npos) {
        noClosing[which] = true;
        end = std::min(n, text.find('<', j));
      }
      if (end > j) out.append(kMask);
      i = end;
      continue;
    }
    // name=value, name: value, "name":"value", name='value'
    std::size_t k = j;
    if (k < n && (text[k] == '"' || text[k] == '\'') && i > 0 && text[i - 1] == text[k]) ++k;
    while (k < n && text[k] == ' ') ++k;
    if (k >= n || (text[k] != '=' && text[k] != ':')) {
      out.append(name);
      i = j;
      continue;
    }
    ++k;
    while (k < n && text[k] == ' ') ++k;
    out.append(text.substr(i, k - i));
    if (k < n && (text[k] == '"' || text[k] == '\'')) {
      const char quote = text[k];
      std::size_t end = text.find(quote, k + 1);
      if (end == std::string_view::npos) end = n;
      out.push_back(quote);
      if (end > k + 1) out.append(kMask);
      i = end;  // the closing quote is copied by the main loop
      continue;
    }
    std::size_t end = k;
    while (end < n && std::string_view("&;, \t\r\n<>\"'").find(text[end]) == std::string_view::npos) ++end;
    if (end > k) out.append(kMask);
    i = end;
  }
  return out;
}

// ---- GBK for the file -----------------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at i, 0 when the byte there starts none.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned cp, min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Valid UTF-8 to GBK; characters without a GBK form become "?". Halving keeps the number of
// conversions small when only a few characters are missing.
std::string ToGbkLenient(std::string_view utf8) {
  std::string gbk;
  if (utf8.empty() || plat::Utf8ToGbk(utf8, gbk)) return gbk;
  if (Utf8SeqLen(utf8, 0) == utf8.size()) return "?";
  std::size_t mid = utf8.size() / 2;
  while (mid > 0 && (static_cast<unsigned char>(utf8[mid]) & 0xC0) == 0x80) --mid;
  if (mid == 0) mid = Utf8SeqLen(utf8, 0);
  return ToGbkLenient(utf8.substr(0, mid)) + ToGbkLenient(utf8.substr(mid));
}

std::string ToLogGbk(std::string_view text) {
  if (plat::IsValidUtf8(text)) return ToGbkLenient(text);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "[invalid text] ";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size()) {
      const std::size_t len = Utf8SeqLen(text, j);
      if (len == 0) break;
      j += len;
    }
    out += ToGbkLenient(text.substr(i, j - i));
    if (j < text.size()) {
      const auto b = static_cast<unsigned char>(text[j]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++j;
    }
    i = j;
  }
  return out;
}

// ---- writing --------------------------------------------------------------------------------

// The file was removed or renamed away while it was held open.
bool Unlinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

// The open day file of the entry point for the date (yyyymmdd), opened when the day, the temporary
// folder or the folder name changed: the folder is made private when missing, the file opened for
// appending without following links. nullptr when it cannot be opened.
std::shared_ptr<DayFile> DayFileFor(int which, const char* prefix, const std::string& date) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::string key = plat::TempDir().string();
  key.append("\n").append(g_folderName).append("\n").append(prefix).append(date);
  std::shared_ptr<DayFile>& slot = g_dayFiles[which];
  if (slot && slot->key == key && !Unlinked(slot->fd)) return slot;
  slot.reset();  // closed once the last writer is done with it
  const std::string folder = GetTempDir(g_folderName);
  if (!plat::MakePrivateDir(folder)) return nullptr;
  auto file = std::make_shared<DayFile>();
  file->fd = plat::OpenNoFollow(folder + prefix + date + ".txt", true);
  if (file->fd < 0) return nullptr;
  file->key = std::move(key);
  slot = file;
  return file;
}

// The tap and the replacements of the calling thread (ScopedLogTap, ScopedLogReplace).
thread_local LogTap* t_tap = nullptr;
thread_local const std::vector<std::pair<std::string, std::string>>* t_replace = nullptr;

std::string Replaced(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : *t_replace) {
    if (from.empty()) continue;
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
      out.replace(at, from.size(), to);
  }
  return out;
}

// The entry's bytes as the file takes them.
std::string Format(const TDateTime& now, std::string_view message, std::string_view detail, std::string_view title) {
  // Each caller part is masked and converted on its own, so that a marker for bad text stands
  // beside the time stamp rather than in front of it.
  // A long part is cut before it is masked: what a peer sends costs the log a bounded entry.
  auto part = [](std::string_view text) {
    if (text.size() <= kLogPartMax) return ToLogGbk(MaskFields(text));
    return ToLogGbk(MaskFields(LogHead(text, kLogPartMax)));
  };
  std::string bytes;
  if (detail.empty() && title.empty()) {
    bytes.append(FormatDateTimeText(now)).append(" ").append(part(message)).append("\r\n");
  } else {
    bytes.append("[").append(FormatDateTimeText(now)).append(part(title)).append(" \r\n");
    bytes.append(part(message)).append("\r\n");
    if (!detail.empty()) {
      static const std::string kSystemOutput = plat::Utf8ToGbk("系统输出] ");
      bytes.append("[").append(FormatDateTimeText(Now())).append(kSystemOutput).append("\r\n");
      bytes.append(part(detail)).append("\r\n");
    }
  }
  return bytes;
}

void Write(int which, const char* prefix, const TDateTime& now, std::string_view bytes) {
  const std::shared_ptr<DayFile> file = DayFileFor(which, prefix, FormatYyyymmdd(now));
  if (!file) return;
  // One call for the whole entry; only a write that the system cuts short (a full disk) needs
  // more.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Append(int which, const char* prefix, std::string_view message, std::string_view detail,
            std::string_view title) {
  try {
    const TDateTime now = Now();
    if (which != 0 || (t_tap == nullptr && t_replace == nullptr)) {
      Write(which, prefix, now, Format(now, message, detail, title));
      return;
    }
    const std::string bytes = t_replace ? Format(now, Replaced(message), Replaced(detail), title)
                                        : Format(now, message, detail, title);
    if (t_tap && t_tap->Take(bytes)) return;
    Write(which, prefix, now, bytes);
  } catch (...) {
    // The logger never lets a failure out to its callers.
  }
}

}  // namespace

void WriteLog(std::string_view message, std::string_view detail, std::string_view title) {
  Append(0, "log_", message, detail, title);
}

void WriteMqttLog(std::string_view message, std::string_view detail, std::string_view title) {
  Append(1, "mq_log_", message, detail, title);
}

std::string FormatLogEntry(std::string_view message, std::string_view detail, std::string_view title) {
  try {
    return Format(Now(), message, detail, title);
  } catch (...) {
    return {};
  }
}

void WriteLogEntries(std::string_view entries) {
  if (entries.empty()) return;
  try {
    Write(0, "log_", Now(), entries);
  } catch (...) {
  }
}

ScopedLogTap::ScopedLogTap(LogTap* tap) : previous_(t_tap) { t_tap = tap; }
ScopedLogTap::~ScopedLogTap() { t_tap = previous_; }

void MarkLogWork() {
  if (t_tap) t_tap->Work();
}

ScopedLogReplace::ScopedLogReplace(std::vector<std::pair<std::string, std::string>> replacements)
    : replacements_(std::move(replacements)), previous_(t_replace) {
  t_replace = &replacements_;
}
ScopedLogReplace::~ScopedLogReplace() { t_replace = previous_; }

void SetLogFolderName(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_folderName = name;
}

std::string LogFolderName() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return g_folderName;
}

std::string LogFolderPath() { return GetTempDir(LogFolderName()); }

std::vector<std::string> SystemLogFolderPaths() {
  std::vector<std::string> out = {LogFolderPath()};
  for (const char* name : {kMainLogFolderName, kServiceLogFolderName}) {
    std::string folder = GetTempDir(name);
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  }
  return out;
}

void SetLogClock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_clock = std::move(clock);
  g_hasClock = static_cast<bool>(g_clock);
}

namespace {

std::string_view HeadBytes(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  // Back to the start of a UTF-8 character.
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string TextHead(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(HeadBytes(text, limit)) + "…(已截断，共" + std::to_string(text.size()) + "字节)";
}

std::string LogHead(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(HeadBytes(text, limit)) + "…(已截断，共" + std::to_string(text.size()) + "字节，校验码" +
         Fnv1aHex(text) + ")";
}

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string work(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t p = work.find(secret); p != std::string::npos; p = work.find(secret, from)) {
      replaced.append(work, from, p - from).append(kMask);
      from = p + secret.size();
    }
    replaced.append(work, from, std::string::npos);
    work.swap(replaced);
  }
  return MaskFields(work);
}
