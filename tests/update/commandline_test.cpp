// The updater's command line: key search, value ends, numbers and modes.
#include <gtest/gtest.h>

#include "UpgradeCommandLine.h"

namespace {

using upd::GetParam;
using upd::ParseUpgradeCommandLine;

// One row of the search table: the command line, the key looked up, and the value GetParam must
// return. An empty expected value covers both a missing key and a key with nothing after "=".
struct ParamCase {
  const char* line;
  const char* key;
  const char* value;
};

// As the rows show, the key is found by a plain substring search for "key=". The value runs to the
// next ";" if there is one, otherwise to the next ",". For example, "action=check,hwnd=5;pid=7"
// gives "check,hwnd=5", while "action=check,hwnd=5" gives "check". "x =1" finds nothing because
// "x=" never occurs.
TEST(GetParam, FindsValuesByPlainSearch) {
  const ParamCase cases[] = {
      {"", "action", ""},
      {"action=update;hwnd=123", "action", "update"},
      {"action=update;hwnd=123", "hwnd", "123"},
      {"action=check,hwnd=5;pid=7", "action", "check,hwnd=5"},  // ";" wins over ","
      {"action=check,hwnd=5", "action", "check"},
      {"action=check,hwnd=5", "hwnd", "5"},
      {"mypid=5", "pid", "5"},                                  // the match may lie inside a word
      {"ACTION=check", "action", ""},                           // keys are case-sensitive
      {"hwnd=;pid=2", "hwnd", ""},
      {"a=1;b= 2 ;c=3", "b", " 2 "},                            // not trimmed
      {"x =1", "x", ""},
      {"restart=true;action=update;hwnd=1234", "action", "update"},
      {"pid=7", "hwnd", ""},
  };
  for (const auto& c : cases) {
    // The streamed line and key name the failing row, since all rows share one test.
    EXPECT_EQ(GetParam(c.line, c.key), c.value) << "line \"" << c.line << "\" key " << c.key;
  }
}

// Leading blanks are skipped, a sign is taken, and reading stops at the first non-digit. No digits
// at all gives 0. The overflowing row only requires the same answer twice, not any particular
// number.
TEST(GetParam, NumbersTakeTheLeadingDigits) {
  EXPECT_EQ(upd::ParamNumber("123"), 123);
  EXPECT_EQ(upd::ParamNumber("  42abc"), 42);
  EXPECT_EQ(upd::ParamNumber("-12x"), -12);
  EXPECT_EQ(upd::ParamNumber("abc"), 0);
  EXPECT_EQ(upd::ParamNumber(""), 0);
  EXPECT_EQ(upd::ParamNumber("99999999999999999999999"), upd::ParamNumber("99999999999999999999999"));
}

TEST(UpgradeCommandLine, ModesAndDefaults) {
  // An empty line leaves every mode off and both numbers at 0.
  auto s = ParseUpgradeCommandLine("");
  EXPECT_FALSE(s.checkOnly || s.autoRun || s.restart || s.update);
  EXPECT_EQ(s.hwnd, 0);
  EXPECT_EQ(s.pid, 0);

  // The action value matches without regard to case ("CHECK" sets checkOnly), but the key does
  // not, and restart only accepts the lower-case "true".
  s = ParseUpgradeCommandLine("action=CHECK;hwnd=100");
  EXPECT_TRUE(s.checkOnly);
  EXPECT_EQ(s.hwnd, 100);

  EXPECT_FALSE(ParseUpgradeCommandLine("ACTION=check").checkOnly);
  EXPECT_FALSE(ParseUpgradeCommandLine("restart=TRUE").restart);
  EXPECT_TRUE(ParseUpgradeCommandLine("restart=true").restart);
  EXPECT_EQ(ParseUpgradeCommandLine("hwnd=abc").hwnd, 0);
  // The plain search finds "pid=" inside "mypid", so pid becomes 5.
  EXPECT_EQ(ParseUpgradeCommandLine("mypid=5").pid, 5);

  // A bare word with no "action=" before it selects no mode.
  s = ParseUpgradeCommandLine("Auto");
  EXPECT_FALSE(s.autoRun);
  s = ParseUpgradeCommandLine("action=Auto;restart=true;pid=-3");
  EXPECT_TRUE(s.autoRun);
  EXPECT_TRUE(s.restart);
  EXPECT_EQ(s.pid, -3);

  // How the main program starts the updater: a blank, then the pairs.
  s = ParseUpgradeCommandLine(" action=update;hwnd=4242  \r\n");
  // The stored command line loses the leading blank and the trailing spaces and CR/LF. The pairs
  // are then read from it as usual.
  EXPECT_EQ(s.commandLine, "action=update;hwnd=4242");
  EXPECT_TRUE(s.update);
  EXPECT_FALSE(s.autoRun || s.checkOnly || s.restart);
  EXPECT_EQ(s.hwnd, 4242);
  EXPECT_EQ(s.pid, 0);
}

}  // namespace
