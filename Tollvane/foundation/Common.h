#pragma once
// Shared text, number, date, process and registry helpers. Texts are UTF-8 inside the programs;
// positions and lengths are byte counts. No function keeps state between calls.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A date and time of the local wall clock, as the heart-beats, the protocol fields and the logs
// write it. Differences are plain chrono durations: `NowDateTime() - ParseDateTime(text)`.
using TDateTime = std::chrono::system_clock::time_point;

// The error ParseDateTime raises for a text that is not a date and time.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value between the first "<tag>" and the first "</tag>" of the whole text, both found by
// plain, case-sensitive search from the start; "" when the closing tag is missing, when it comes
// first, or when the value would be empty. A missing opening tag counts as found at position 0,
// so the value is cut from the tag's length + 2 up to the closing tag ("xyz</A>" gives "z"). With `decode` non-zero the whole text is first
// read as Base64 (CR LF pairs removed) of UTF-8 text; text that is not valid UTF-8 on either side
// gives "".
std::string GetTagValue(std::string_view text, std::string_view tag, int decode = 0);

// The integer a text holds: optional leading blanks, an optional sign, decimal digits or a hex
// number written "$1F", "0x1F" or "x1F", nothing after it, and within 32 bits. "" gives 0; any
// other text that is not such a number gives -9.
int SafeStrToInt(std::string_view text);
std::string SafeIntToStr(int value);

// Removes blanks and control characters (every byte up to the space) at both ends.
std::string TrimText(std::string_view text);

// "yyyy-MM-dd hh:mm:ss" (or with "/" between the date parts when the text holds a "/" anywhere);
// month, day and time parts may have one digit, the seconds may be left out, a date without a
// time is midnight, and blanks may surround the text. Raises EConvertError on anything else,
// including dates that do not exist (2023-02-30).
TDateTime ParseDateTime(std::string_view text);

// A "yyyy-MM-dd" date ("/" or "-" between its parts) read as ParseDateTime reads the date part;
// nullopt when it does not parse.
std::optional<TDateTime> ParseDate(std::string_view text);

// Date texts by mode: 0 "yyyy-mm-dd 00:00:00", 1 "yyyy-mm-dd 23:59:59", 2 "yyyy-mm-dd",
// 3 the first day of the month at 00:00:00, 4 the last day of the month at 23:59:59,
// any other mode "yyyy-mm-dd hh:mm:ss" of the value itself.
std::string FormatDateBound(TDateTime value, int mode);

// A trimmed "yyyymmdd" as "yyyy-mm-dd"; a text that already holds "-" is returned trimmed.
std::string FormatYmd(std::string_view text);

// An invoice's issue time (or the disk's clock) as the merchant reads it: the disk's
// "yyyymmddhhmmss" as "yyyy-mm-dd hh:mm:ss"; any other text (already written so, or damaged) is
// returned trimmed, as it stands.
std::string IssueTimeText(std::string_view text);

// The local date and time now, one from its parts (local time), and the two text forms the
// system writes: "yyyy-mm-dd hh:mm:ss" and "yyyymmdd".
TDateTime NowDateTime();
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
std::string FormatDateTimeText(TDateTime value);
std::string FormatYyyymmdd(TDateTime value);

// Splits at every occurrence of `separator`; a text ending in the separator gives a last, empty
// item and a text without it gives one item. nullopt for an empty text.
std::optional<std::vector<std::string>> SplitString(std::string_view text, std::string_view separator);

// Process look-ups by program file name as the system writes it ("Quellon.exe"); the name is
// mapped to this system's executable name first. IsProcessRunning ignores letter case;
// KillProcessByName keeps it and ends only the last matching process (highest process id).
bool IsProcessRunning(std::string_view exeName);
bool KillProcessByName(std::string_view exeName);
// The same among the processes whose program file lies in `installFolder` (at any depth: Wendle
// runs from SKPLib) only. This system's own programs are looked for and ended this way, so that a
// second installation on the machine never has its programs counted or killed; programs from
// outside (the golden-tax-disk program) keep the plain look-up by name. An empty folder matches
// nothing.
bool IsProcessRunning(std::string_view exeName, const std::string& installFolder);
bool KillProcessByName(std::string_view exeName, const std::string& installFolder);

// A string value under the current user's key; "" when it cannot be read.
std::string ReadRegString(const std::string& key, const std::string& name);

// Raised by LoadTextFile for a file that was read but holds text in neither GBK nor UTF-8.
class ETextEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole content of a text file, every line ended by CR LF. The file is GBK, or UTF-8 (with or
// without a byte-order mark: files handed over by other programs often are). Bytes that are valid
// UTF-8 are read as UTF-8, since text written in GBK is almost never valid UTF-8 while UTF-8 text
// often pairs up into valid but wrong GBK; this system's own GBK files hold Chinese text that is
// not valid UTF-8. Throws ETextEncodingError for text in neither encoding and std::runtime_error
// when the file cannot be read.
std::string LoadTextFile(const std::string& path);
// The same for the bytes of a file already read (`path` names it in the error).
std::string DecodeTextFile(std::string bytes, const std::string& path);
