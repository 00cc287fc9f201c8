// The version comparison and the decision whether an update is offered.
#include <gtest/gtest.h>

#include "UpdateCheck.h"

namespace {

using shell::CompareVersionText;
using shell::DecideUpdate;
using shell::UpdateFiles;

// Like strcmp on unsigned bytes: the first differing byte decides, otherwise the shorter text is
// smaller. "10.0" against "9.0" gives -1 because '1' sorts before '9'.
TEST(VersionCompare, ComparesAsTextsByteByByte) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // "1.1" against "1.0.9999" differs at the third byte, '1' after '0', so the result is 1 despite
  // the length.
  const Case cases[] = {
      {"1.0.3028", "1.0.3027", 1},  {"1.0.3027", "1.0.3027", 0}, {"1.0.3026", "1.0.3027", -1},
      {"10.0", "9.0", -1},          // no numeric comparison
      {"1.0.30271", "1.0.3027", 1}, {"1.0", "1.0.0", -1},          // a prefix is the smaller
      {"", "1.0", -1},              {"1.1", "1.0.9999", 1},
      {"\xC3\xA9", "z", 1},          // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersionText(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// Wraps a version in a small well-formed XML document with a root element.
std::string VersionXml(const std::string& v) { return "<?xml version=\"1.0\"?><root><version>" + v + "</version></root>"; }

// An offer needs a non-empty text between a <version> tag and a later </version>, comparing
// greater than 1.0.3027 byte by byte. "10.0.0" wins at its second byte, '0' after '.'. The nover
// list blocks whenever our version text appears in it, even inside a longer entry such as
// 1.0.30275, while a shorter entry like 1.0.302 does not.
TEST(DecideUpdate, OffersOnlyANewerVersionBetweenWellOrderedTags) {
  struct Case {
    std::string versionXml;
    std::string info;
    bool offer;
  };
  const Case cases[] = {
      {VersionXml("1.0.3028"), "", true},
      {VersionXml("1.0.3027"), "", false},
      {VersionXml("1.0.3026"), "", false},
      {VersionXml("10.0.0"), "", true},  // '0' sorts after '.'
      {VersionXml("1.0.303"), "", true},  // '3' after '2', whatever the lengths
      {"", "", false},
      {"<root>1.0.9999</root>", "", false},                           // no tags
      {"</version>1.0.9999<version>", "", false},                     // wrong order
      {"<version>1.0.9999", "", false},                               // no closing tag
      {"<version></version>", "", false},                             // empty version
      {VersionXml("1.0.3028"), "<nover>1.0.3026,1.0.3027,1.0.3029</nover>", false},
      {VersionXml("1.0.3028"), "<nover>1.0.30275</nover>", false},   // a prefix of a listed one
      {VersionXml("1.0.3028"), "<nover>1.0.302</nover>", true},      // listed one is a prefix of ours
      {"garbage <version>1.0.9<broken", "", false},
  };
  for (const auto& c : cases) {
    const auto decision = DecideUpdate("1.0.3027", UpdateFiles{c.versionXml, c.info});
    EXPECT_EQ(decision.offer, c.offer) << c.versionXml << " / " << c.info;
  }
}

// A missing must tag leaves must empty. A mustver entry equal to our version turns must into "1"
// even when must says 0. Content keeps its '+' signs untouched.
TEST(DecideUpdate, ReadsMustMustverAndContent) {
  struct Case {
    std::string info;
    std::string must;
    std::string content;
  };
  const Case cases[] = {
      {"<must>0</must><content>a+b</content>", "0", "a+b"},
      {"", "", ""},                                                        // missing: mandatory
      {"<must>2</must>", "2", ""},
      {"<must>0</must><mustver>1.0.3020;1.0.3027</mustver>", "1", ""},    // our version listed
      {"<must>0</must><mustver>1.0.3020</mustver>", "0", ""},
      {"<must>0</must><content>修复问题+新增功能</content>", "0", "修复问题+新增功能"},
  };
  for (const auto& c : cases) {
    // The server version is always newer, so every case is offered and only upgradeinfo parsing
    // varies.
    const auto decision = DecideUpdate("1.0.3027", UpdateFiles{VersionXml("1.0.3028"), c.info});
    ASSERT_TRUE(decision.offer);
    EXPECT_EQ(decision.serverVersion, "1.0.3028");
    EXPECT_EQ(decision.must, c.must) << c.info;
    EXPECT_EQ(decision.content, c.content) << c.info;
  }
}

TEST(UpgradeCommandLine, NamesTheUpdaterTheActionAndTheWindow) {
  // The window handle is printed in decimal, zero included.
  EXPECT_EQ(shell::UpgradeCommandLine(123456), "Upgrade.exe action=update;hwnd=123456");
  EXPECT_EQ(shell::UpgradeCommandLine(0), "Upgrade.exe action=update;hwnd=0");
}

}  // namespace
