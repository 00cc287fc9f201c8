// Random and binary input through every parser of outside text: none may crash, hang or break its
// failure value. Fixed seed, a few thousand inputs each.
#include <gtest/gtest.h>

#include <random>

#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "VeskDESComp.h"
#include "XmlEX.h"

namespace {

// Makes inputs from one seeded generator, so each test sees the same sequence on every run.
class Inputs {
 public:
  explicit Inputs(unsigned seed) : rng_(seed) {}
  // Mixes pure noise with text made of the pieces the parsers look for.
  std::string Next() {
    static const char* const kPieces[] = {"<",  ">",   "</", "<id>", "</id>", "=",   "==",     "\r\n", "-",
                                          "/",  ":",   " ",  "2024", "12",    "0x",  "$",      "9",    "A",
                                          "+/", "\xFF", "\x81", "税", "<?xml version=\"1.0\" encoding=\"gbk\"?>",
                                          "<a>", "</a>", "&", "<!--", "]]>", "<TOKEN>", "pwd=", "\"", "\0"};
    std::string s;
    // Kind 0 is up to 63 random bytes; kinds 1 and 2 join pieces, kind 2 up to 3999 of them,
    // giving long inputs.
    const int kind = static_cast<int>(rng_() % 3);
    const std::size_t len = rng_() % (kind == 2 ? 4000 : 64);
    if (kind == 0) {
      for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(rng_()));
    } else {
      for (std::size_t i = 0; i < len; ++i) {
        const char* piece = kPieces[rng_() % (sizeof(kPieces) / sizeof(kPieces[0]))];
        // The last piece stands for a zero byte, which a C string cannot hold, so it is added as
        // one '\0' by hand.
        s += piece[0] == '\0' ? std::string(1, '\0') : std::string(piece);
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

constexpr int kRounds = 3000;

TEST(Fuzz, TagSearchAndBase64) {
  Inputs in(1);
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = in.Next();
    const std::string v = GetTagValue(s, "id");
    EXPECT_LE(v.size(), s.size());
    // With the extra argument 1, any non-empty value must be valid UTF-8.
    const std::string d = GetTagValue(s, "id", 1);
    if (!d.empty()) {
      EXPECT_TRUE(plat::IsValidUtf8(d));
    }
    const std::string bytes = Base64Decode(s);
    EXPECT_LE(bytes.size(), s.size());
    std::size_t n = 0;
    // This overload reports the length in n and ends the buffer with a zero byte at buffer[n].
    auto buffer = Base64Decode(s, n);
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(buffer[n], 0);
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
}

TEST(Fuzz, NumbersAndDates) {
  Inputs in(2);
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = in.Next();
    (void)SafeStrToInt(s);
    try {
      // Bad text may throw EConvertError only; any other exception fails the test.
      const TDateTime t = ParseDateTime(s);
      // Whatever parsed is a real date: formatting and parsing again gives the same second.
      EXPECT_EQ(FormatDateTimeText(ParseDateTime(FormatDateTimeText(t))), FormatDateTimeText(t)) << s;
    } catch (const EConvertError&) {
    }
    (void)ParseDate(s);
    (void)FormatYmd(s);
    (void)SplitString(s, "<");
  }
}

TEST(Fuzz, XmlAndHexAndMasking) {
  Inputs in(3);
  TVeskDESComp des;
  for (int i = 0; i < kRounds; ++i) {
    const std::string s = in.Next();
    XmlEX x(s);
    if (x.IsActive() && x.GetErrorMsg().empty() && !s.empty()) {
      EXPECT_FALSE(x.DocumentElement().empty());
    }
    XmlEX b;
    b.LoadFromBytes(s);
    // A failed load must leave no node in the document.
    if (!b.GetErrorMsg().empty()) {
      EXPECT_TRUE(b.Document().first_child().empty());
    }
    try {
      (void)des.DecryStrHex(s, "70853");
    } catch (const EDesError&) {
    }
    (void)MaskSecrets(s, {"A"});
  }
}

TEST(Fuzz, HugeInputs) {
  const std::string big(8 << 20, 'A');
  // 8 MiB of 'A' is valid Base64, four characters giving three bytes.
  EXPECT_EQ(Base64Decode(big).size(), big.size() / 4 * 3);
  EXPECT_EQ(GetTagValue(big, "id"), "");
  EXPECT_EQ(GetTagValue("<id>" + big + "</id>", "id"), big);
  // Digits far past int range must give -9, not a wrapped number.
  EXPECT_EQ(SafeStrToInt(std::string(100000, '9')), -9);
  EXPECT_THROW(ParseDateTime(big), EConvertError);
  std::string deep;
  // 100000 unclosed nested tags must end in an error message, not a crash.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  XmlEX x(deep);
  EXPECT_NE(x.GetErrorMsg(), "");
}

}  // namespace
