#pragma once
// The day-file logger and the plain message boxes.
//
// Entries go to "log_yyyymmdd.txt" (WriteLog) or "mq_log_yyyymmdd.txt" (WriteMqttLog) in the
// program's log folder under the temporary folder, GBK on disk, lines ended by CR LF:
//   title and detail empty:  "yyyy-mm-dd hh:nn:ss message"
//   otherwise:               "[yyyy-mm-dd hh:nn:sstitle " / message
//                            and, with a detail: "[yyyy-mm-dd hh:nn:ss系统输出] " / detail
// Each day file stays open while entries go to it (another day, another temporary folder or a file
// removed meanwhile opens the file anew); the folder is made with mode 0700, the file with mode
// 0600 and never through a link. Every entry is written with one append, so entries of several
// threads and processes never mix. The logger never fails and never throws; an entry that cannot
// be written is lost.
//
// Secrets never reach the file: every entry passes through MaskSecrets before it is written.
// Text that is not valid UTF-8 is kept readable: it is written after the marker "[invalid text] "
// with every stray byte as "\xHH"; characters without a GBK form are written as "?".
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

void WriteLog(std::string_view message, std::string_view detail = {}, std::string_view title = {});
void WriteMqttLog(std::string_view message, std::string_view detail = {}, std::string_view title = {});

// The log folder names of the system's programs under the temporary folder.
inline constexpr char kMainLogFolderName[] = "Veltranelog";
inline constexpr char kServiceLogFolderName[] = "Quellon";

// The program's log folder name: kMainLogFolderName (the default) for Tollvane,
// kServiceLogFolderName for Quellon. Set once at start-up, before the first entry.
void SetLogFolderName(const std::string& name);
std::string LogFolderName();
// The log folder in use, ending in "/" (GetTempDir of the folder name).
std::string LogFolderPath();
// The log folders of every program of the system (the one in use first), each ending in "/".
std::vector<std::string> SystemLogFolderPaths();

// Tests: the clock the logger reads for file dates and time stamps (nullptr restores the system
// clock).
void SetLogClock(std::function<std::chrono::system_clock::time_point()> clock);

// The text with the values of secret fields replaced by "******": elements such as <skpkl>,
// <keypwd>, <USER_PWD>, <PASSWORD>, <TOKEN> (names compared without regard to letter case), and
// the same names written as key=value, key: value or "key":"value". Every occurrence of each
// non-empty text in `secrets` (a raw password the caller knows to be in the text) is masked too.
std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets = {});

// A text that may be long, shortened for showing: the text itself when it has at most `limit`
// bytes, else its first bytes (at most `limit`, never half a UTF-8 character) followed by
// "…(已截断，共N字节)".
std::string TextHead(std::string_view text, std::size_t limit);
// The same for the day log, which also gives the whole text's checksum (FNV-1a, 64 bits), so that
// two long texts can be told apart: "…(已截断，共N字节，校验码XXXXXXXXXXXXXXXX)".
std::string LogHead(std::string_view text, std::size_t limit);
// No part of one entry (message, detail, title) reaches the file longer than this: a longer one is
// written as its LogHead, whatever a caller hands over.
inline constexpr std::size_t kLogPartMax = 64 * 1024;

// ---- entries held back (the ERP port's log budget) ----

// An entry of the day log ("log_") as the file takes it (time stamp now, masked, GBK, CR LF),
// without writing it; WriteLogEntries appends such entries to the day file of today, as they are.
std::string FormatLogEntry(std::string_view message, std::string_view detail = {}, std::string_view title = {});
void WriteLogEntries(std::string_view entries);

// What one thread writes to the day log ("log_"), while a ScopedLogTap is installed on it, passes
// the tap first: the entry, formatted, goes to Take, and one it takes is not written. The ERP port
// counts there what a peer's request makes the log hold, and holds back the entries of a request
// past its budget until the request proves to do work.
class LogTap {
 public:
  virtual ~LogTap() = default;
  virtual bool Take(std::string_view entry) = 0;
  // MarkLogWork on the tap's thread.
  virtual void Work() {}
};
class ScopedLogTap {
 public:
  explicit ScopedLogTap(LogTap* tap);
  ~ScopedLogTap();
  ScopedLogTap(const ScopedLogTap&) = delete;
  ScopedLogTap& operator=(const ScopedLogTap&) = delete;

 private:
  LogTap* previous_;
};
// Says that what the calling thread writes from here on tells of the program's own work (an issue
// begins, a job file is taken, a document reached the cloud): a tap holds none of it back.
void MarkLogWork();

// While alive, every occurrence of each first text in the message and detail of the day-log
// entries this thread writes is replaced by its second: a long name a peer sent stands whole in the
// log once, and as its head wherever the work repeats it.
class ScopedLogReplace {
 public:
  explicit ScopedLogReplace(std::vector<std::pair<std::string, std::string>> replacements);
  ~ScopedLogReplace();
  ScopedLogReplace(const ScopedLogReplace&) = delete;
  ScopedLogReplace& operator=(const ScopedLogReplace&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> replacements_;
  const std::vector<std::pair<std::string, std::string>>* previous_;
};

// The system's plain message boxes, without owner window (through plat::UiService).
void ErrorBox(const std::string& text, const std::string& caption);
void InfoBox(const std::string& text, const std::string& caption);
// Yes and No buttons, no icon; returns IDYES (6) or IDNO (7).
int AskYesNo(const std::string& text, const std::string& caption);
