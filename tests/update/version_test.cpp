// Version comparison: which part of the candidate is newer.
#include <gtest/gtest.h>

#include "UpdateEngine.h"

namespace {

struct VersionCase {
  const char* installed;
  const char* candidate;
  int expected;
};

TEST(CompareVersion, Table) {
  const VersionCase cases[] = {
      {"1.2.3", "1.2.10", 3},
      {"1.2.3", "1.3.0", 2},
      {"1.2.3", "2.0.0", 1},
      {"1.2.3", "1.1.9", 0},  // an older minor part decides at once
      {"1.2.3", "0.9.9", 0},
      {"1.2.3", "1.2.3", 0},
      {"", "0.0.1", 3},
      {"", "0.1", 2},
      {"", "1", 1},
      {"", "", 0},
      {"1.2.0", "1.2", 0},
      {"1.2.0", "1.2.0.1", 3},  // the fourth part joins the third: build 1 against 0
      {"1.2.3.4", "1.2.35", 3}, // 1.2.3.4 has build 34
      {"1.2.3.4", "1.2.33", 0},
      {"1.9.9", "v2.0.1", 1},   // letters are skipped
      {"9.0", "10.0", 1},       // numbers, not texts
      {"1.0.3027", "1.0.3028", 3},
      {".5", "1", 0},           // a leading "." makes the whole text the major part (5)
      {"1.", "1.1", 2},
      {"1.2.x", "1.2.1", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upd::CompareVersion(c.installed, c.candidate), c.expected)
        << "installed \"" << c.installed << "\" candidate \"" << c.candidate << "\"";
  }
}

}  // namespace
