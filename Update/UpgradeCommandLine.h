#pragma once
// The command line of Upgrade: pairs key=value separated by ";" with the keys action, hwnd, pid
// and restart.
#include <cstdint>
#include <string>

namespace upd {

// The value of `key` in the line: found by plain, case-sensitive search for key + "=" (the match may
// lie inside a longer word), running to the first ";" after the match, else to the first ",", else to
// the end; not trimmed. Empty when the key is missing.
std::string GetParam(const std::string& commandLine, const std::string& key);

// The leading decimal number of a value (blanks and one sign skipped first); 0 without digits.
long long ParamNumber(const std::string& value);

struct UpgradeSettings {
  std::string commandLine;  // trimmed, kept for the self-replacer
  std::string action;
  bool autoRun = false;     // action "auto" (case ignored)
  bool checkOnly = false;   // action "check" (case ignored)
  bool update = false;      // action "update" (case ignored)
  bool restart = false;     // restart exactly "true"
  long long hwnd = 0;
  long long pid = 0;
  // Not from the command line: the version Upgrade.xml named before this start finished an
  // interrupted install (empty when it finished none). The run then ends as the interrupted one
  // would have, restarting the main program when that release called for it.
  std::string recoveredFrom;
};

UpgradeSettings ParseUpgradeCommandLine(const std::string& commandLine);

// Trims blanks, tabs and line ends at both ends.
std::string TrimText(const std::string& text);

}  // namespace upd
