/*
 * Turns the Upgrade command line into UpgradeSettings. The line is trimmed, each key is looked up
 * with GetParam, the action is compared without regard to case, and hwnd and pid are read with
 * ParamNumber. Keys that are missing keep the defaults of the struct: false, 0 or empty.
 */
#include "UpgradeCommandLine.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace upd {
namespace {

// Compares ASCII letters without case by passing each byte through tolower as an unsigned char.
// The lengths must match first, so "Auto" equals "auto" but "autox" does not.
bool IEquals(const std::string& a, const char* b) {
  std::string lb(b);
  return a.size() == lb.size() && std::equal(a.begin(), a.end(), lb.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string TrimText(const std::string& text) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto b = std::find_if(text.begin(), text.end(), notSpace);
  // The reverse iterator's base() points just past the last non-blank character. For an empty or
  // all-blank text, b is end and e is begin, so the result is empty.
  auto e = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  return b < e ? std::string(b, e) : std::string();
}

std::string GetParam(const std::string& commandLine, const std::string& key) {
  if (commandLine.empty()) return {};
  const std::string pattern = key + "=";
  // Only the first occurrence counts. Example: in "action=auto;hwnd=12" the key hwnd matches at
  // 12, the value starts at 17, and neither ";" nor "," follows, so the end is the size 19 and the
  // value is "12".
  const size_t match = commandLine.find(pattern);
  if (match == std::string::npos) return {};
  // ";" takes precedence over "," even when it comes later. For "a=1,b=2;c=3" the value of a is
  // "1,b=2".
  size_t end = commandLine.find(';', match + 1);
  if (end == std::string::npos) end = commandLine.find(',', match + 1);
  if (end == std::string::npos) end = commandLine.size();
  const size_t start = match + pattern.size();
  // The end is searched from one character after the match, so a ";" or "," inside the key itself
  // can lie before the value's start. The result is then empty.
  if (end < start) return {};
  return commandLine.substr(start, end - start);
}

long long ParamNumber(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  long long n = 0;
  // Once n reaches the limit, further digits are dropped. So n*10+9 stays within long long, and a
  // very long run of digits gives a cut-off value instead of a wrap-around.
  const long long limit = std::numeric_limits<long long>::max() / 10 - 1;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    if (n < limit) n = n * 10 + (value[i] - '0');
  }
  return negative ? -n : n;
}

UpgradeSettings ParseUpgradeCommandLine(const std::string& commandLine) {
  UpgradeSettings s;
  s.commandLine = TrimText(commandLine);
  s.action = GetParam(s.commandLine, "action");
  s.autoRun = IEquals(s.action, "auto");
  s.checkOnly = IEquals(s.action, "check");
  s.update = IEquals(s.action, "update");
  // Only the exact, case-sensitive text "true" sets restart; "True" or "1" leave it false.
  s.restart = GetParam(s.commandLine, "restart") == "true";
  const std::string hwnd = GetParam(s.commandLine, "hwnd");
  // A key that is present but has no digits, such as "hwnd=abc", yields 0, the same as the
  // default.
  if (!hwnd.empty()) s.hwnd = ParamNumber(hwnd);
  const std::string pid = GetParam(s.commandLine, "pid");
  if (!pid.empty()) s.pid = ParamNumber(pid);
  return s;
}

}  // namespace upd
