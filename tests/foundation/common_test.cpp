/*
 * Tests for the shared text helpers: tag extraction (optionally from Base64 of UTF-8), integer
 * reading, date parsing and formatting, trimming, splitting, and loading GBK or UTF-8 files as
 * CRLF lines. Most tests run a table of inputs through one function and print the failing input or
 * case name beside the mismatch. The file tests write into a ScratchDir that is removed when the
 * test ends, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "Base64.h"
#include "Common.h"
#include "FndTestUtil.h"
#include "Gbk.h"

namespace {

// One GetTagValue row; name labels the row in a failure message.
struct TagCase {
  const char* name;
  std::string text;
  std::string tag;
  std::string expected;
};

TEST(GetTagValue, PlainSearch) {
  // For the rows that cut from L+2, positions count from 1: in "xyz</A>" with L = 1 the value
  // starts at the third byte, "z", and runs up to the closing tag.
  const TagCase cases[] = {
      {"value", "<a><id>filekp</id></a>", "id", "filekp"},
      {"first of two", "<id>1</id><id>2</id>", "id", "1"},
      {"empty content", "<id></id>", "id", ""},
      {"no closing tag", "<id>1", "id", ""},
      {"closing before opening", "</id><id>1", "id", ""},
      {"closing before opening, later pair ignored", "</id>x<id>1</id>", "id", ""},
      {"other letter case", "<ID>1</ID>", "id", ""},
      // An opening tag with attributes or blanks is not found, so the value is cut from L + 2.
      {"attributes", "<id a=\"1\">1</id>", "id", " a=\"1\">1"},
      {"blank in tag", "<id >1</id>", "id", " >1"},
      {"only closing tag cuts from L+2", "xyz</A>", "A", "z"},
      // "x" then "税" (3 bytes): L+2 falls inside the character, the value starts after it.
      {"only closing tag, cut inside a character", "x税控</A>", "A", "控"},
      {"only closing tag, cut inside the only character", "税</A>", "A", ""},
      {"value not trimmed, entities kept", "<m> a &amp; b </m>", "m", " a &amp; b "},
      {"empty text", "", "id", ""},
      {"nested value kept raw", "<r><s>1</s></r>", "r", "<s>1</s>"},
      {"first closing belongs to an inner element", "<r>1<r>2</r></r>", "r", "1<r>2"},
      {"utf-8 value", "<n>税控盘</n>", "n", "税控盘"},
      {"binary around", std::string("\0\xFF<n>\x01\x02</n>\0", 12), "n", "\x01\x02"},
  };
  // Streaming c.name marks the failing row, since several rows share similar text.
  for (const auto& c : cases) EXPECT_EQ(GetTagValue(c.text, c.tag), c.expected) << c.name;
}

// With the third argument 1, the text is Base64-decoded and read as UTF-8 before the tag is
// searched.
TEST(GetTagValue, DecodesBase64OfUtf8First) {
  const std::string inner = "<business><id>filekp</id><name>发票</name></business>";
  const std::string coded = Base64Encode(inner);
  EXPECT_EQ(GetTagValue(coded, "name", 1), "发票");

  // CR LF pairs inside the Base64 text are removed before decoding; a lone LF is not.
  std::string broken;
  // CR LF after every 8 characters; once those pairs are removed, the original code is back and
  // decodes unchanged.
  for (std::size_t i = 0; i < coded.size(); i += 8) broken += coded.substr(i, 8) + "\r\n";
  EXPECT_EQ(GetTagValue(broken, "id", 1), "filekp");
  std::string lf;
  for (std::size_t i = 0; i < coded.size(); i += 8) lf += coded.substr(i, 8) + "\n";
  // A lone LF stays in the text and shifts the 4-character groups, so the decoded text no longer
  // holds the tag value.
  EXPECT_NE(GetTagValue(lf, "id", 1), "filekp");

  // Decoded bytes that are not UTF-8 (here GBK) give an empty text.
  const std::string gbk = plat::Utf8ToGbk("<name>发票</name>");
  // GBK bytes of the Chinese text are not valid UTF-8, so the decoded result is refused and the
  // value comes back empty.
  EXPECT_EQ(GetTagValue(Base64Encode(gbk), "name", 1), "");
  // So does an input that is not UTF-8 itself.
  EXPECT_EQ(GetTagValue(std::string("\xFF") + coded, "id", 1), "");
  // Without the flag the Base64 text is searched as it is.
  EXPECT_EQ(GetTagValue(coded, "id", 0), "");
}

// -9 is the result for text that does not read. Leading blanks are allowed, trailing ones are not.
// "$", "0x" and "x" start hex, so "$1F" is 1*16 + 15 = 31. "$FFFFFFFF" fits 32 bits and wraps to
// -1, while "$100000000" does not fit.
TEST(SafeStrToInt, ReadsLikeTheIntegerConversion) {
  const std::pair<const char*, int> cases[] = {
      {"", 0},          {"0", 0},           {"42", 42},          {"-17", -17},        {"+5", 5},
      {"007", 7},       {"  12", 12},       {"12 ", -9},         {"12a", -9},         {"a12", -9},
      {"1.5", -9},      {"-", -9},          {" ", -9},           {"$1F", 31},         {"0x10", 16},
      {"x10", 16},      {"$FFFFFFFF", -1},  {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},     {"2147483648", -9},  {"99999999999", -9}, {"$100000000", -9},
      {"９", -9},
  };
  // Quotes around the text make leading or trailing blanks visible in the failure message.
  for (const auto& [text, value] : cases) EXPECT_EQ(SafeStrToInt(text), value) << "'" << text << "'";
  EXPECT_EQ(SafeIntToStr(-42), "-42");
  EXPECT_EQ(SafeIntToStr(0), "0");
}

// Single-digit fields and extra blanks around or between the parts still read.
TEST(ParseDateTime, AcceptsBothDateSeparators) {
  const TDateTime expected = EncodeDateTime(2024, 3, 9, 14, 5, 7);
  const char* good[] = {"2024-03-09 14:05:07", "2024/03/09 14:05:07", "2024/3/9 14:5:7", " 2024-03-09  14:05:07 ",
                        "2024-3-9 14:05:07"};
  for (const char* text : good) EXPECT_EQ(ParseDateTime(text), expected) << text;
  EXPECT_EQ(ParseDateTime("2024-03-09"), EncodeDateTime(2024, 3, 9));
  EXPECT_EQ(ParseDateTime("2024-03-09 14:05"), EncodeDateTime(2024, 3, 9, 14, 5, 0));
  EXPECT_EQ(ParseDateTime("2000-02-29 23:59:59"), EncodeDateTime(2000, 2, 29, 23, 59, 59));
  EXPECT_EQ(FormatDateTimeText(ParseDateTime("2024/1/2 3:04:05")), "2024-01-02 03:04:05");
}

TEST(ParseDateTime, RaisesOnTextThatDoesNotParse) {
  // Each row is refused: a non-leap 29 February, day, month, hour, minute or second out of range,
  // a missing minute, no separators, or a "T" joiner.
  const char* bad[] = {"",
                       "   ",
                       "abc",
                       "2024-03-09 14:05:07x",
                       "2024-03/09 14:05:07",  // a "/" anywhere makes "/" the separator
                       "2024.03.09 14:05:07",
                       "2023-02-29 00:00:00",
                       "2024-02-30",
                       "2024-13-01",
                       "2024-00-10",
                       "2024-03-09 24:00:00",
                       "2024-03-09 12:60:00",
                       "2024-03-09 12:00:60",
                       "2024-03-09 12",
                       "20240309 120000",
                       "2024-03-09T12:00:00"};
  for (const char* text : bad) EXPECT_THROW(ParseDateTime(text), EConvertError) << text;
  // The message of the raised error must quote the input, checked here on one text.
  try {
    ParseDateTime("nonsense");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("nonsense"), std::string::npos);
  }
}

// Formatting drops the part below a second, so the gap between now and the parsed value is from
// 150 up to 151 seconds.
TEST(ParseDateTime, DifferenceToNowIsAPlainDuration) {
  const TDateTime now = NowDateTime();
  const TDateTime written = ParseDateTime(FormatDateTimeText(now - std::chrono::seconds(150)));
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
  EXPECT_GE(age, 150);
  EXPECT_LE(age, 151);
}

// ParseDate accepts a date alone; any time part, or an impossible day, gives an empty optional
// rather than an exception.
TEST(ParseDate, ReadsTheDatePartOnly) {
  EXPECT_EQ(ParseDate("2024-03-09"), EncodeDateTime(2024, 3, 9));
  EXPECT_EQ(ParseDate("2024/3/9"), EncodeDateTime(2024, 3, 9));
  EXPECT_FALSE(ParseDate("2024-03-09 12:00:00").has_value());
  EXPECT_FALSE(ParseDate("12:00:00").has_value());
  EXPECT_FALSE(ParseDate("2024-02-31").has_value());
  EXPECT_FALSE(ParseDate("").has_value());
}

// Modes 0 and 1 bound the day, 2 gives the date only, 3 and 4 bound the month, and any other mode,
// 5 or -1 here, keeps the full time.
TEST(FormatDateBound, Modes) {
  const TDateTime t = EncodeDateTime(2024, 3, 9, 14, 5, 7);
  EXPECT_EQ(FormatDateBound(t, 0), "2024-03-09 00:00:00");
  EXPECT_EQ(FormatDateBound(t, 1), "2024-03-09 23:59:59");
  EXPECT_EQ(FormatDateBound(t, 2), "2024-03-09");
  EXPECT_EQ(FormatDateBound(t, 3), "2024-03-01 00:00:00");
  EXPECT_EQ(FormatDateBound(t, 4), "2024-03-31 23:59:59");
  EXPECT_EQ(FormatDateBound(t, 5), "2024-03-09 14:05:07");
  EXPECT_EQ(FormatDateBound(t, -1), "2024-03-09 14:05:07");
}

// The table covers each month length, 1900 (divisible by 100, not a leap year) and 2000 (divisible
// by 400, a leap year); each date is the 15th at noon.
TEST(FormatDateBound, LastDayOfEachKindOfMonth) {
  const struct {
    int year, month;
    const char* expected;
  } cases[] = {
      {1900, 2, "1900-02-28 23:59:59"}, {2000, 2, "2000-02-29 23:59:59"}, {2024, 2, "2024-02-29 23:59:59"},
      {2023, 2, "2023-02-28 23:59:59"}, {2023, 4, "2023-04-30 23:59:59"}, {2023, 12, "2023-12-31 23:59:59"},
      {2023, 1, "2023-01-31 23:59:59"}, {2023, 11, "2023-11-30 23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateBound(EncodeDateTime(c.year, c.month, 15, 12), 4), c.expected);
  }
  EXPECT_EQ(FormatDateBound(EncodeDateTime(1900, 2, 15, 12), 3), "1900-02-01 00:00:00");
}

// Exactly 14 digits, after trimming, are written with dashes and colons; 13 or 15 digits or a
// letter are returned unchanged.
TEST(IssueTimeText, TheDisksFormIsWrittenOutAndAnyOtherStaysAsItIs) {
  const std::pair<const char*, const char*> cases[] = {
      {"20261215223101", "2026-12-15 22:31:01"}, {" 20261215223101\r\n", "2026-12-15 22:31:01"},
      {"2026-12-15 22:31:01", "2026-12-15 22:31:01"}, {"2026121522310", "2026121522310"},
      {"202612152231011", "202612152231011"},      {"2026121522310x", "2026121522310x"},
      {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(IssueTimeText(in), out) << in;
}

// Digits are not checked: the dashes go in by position, so "2024" gives "2024--", and text already
// dashed is only trimmed.
TEST(FormatYmd, InsertsDashes) {
  EXPECT_EQ(FormatYmd("20240309"), "2024-03-09");
  EXPECT_EQ(FormatYmd("  20240309 "), "2024-03-09");
  EXPECT_EQ(FormatYmd(" 2024-03-09 "), "2024-03-09");
  EXPECT_EQ(FormatYmd("2024"), "2024--");
  EXPECT_EQ(FormatYmd(""), "--");
}

TEST(TrimText, RemovesBlanksAndControlCharacters) {
  EXPECT_EQ(TrimText(" \t\r\n x y \r\n"), "x y");
  EXPECT_EQ(TrimText("   "), "");
  EXPECT_EQ(TrimText("税"), "税");
}

// Empty text gives no value at all rather than an empty list; a trailing separator adds an empty
// last item, and an empty separator leaves the text whole.
TEST(SplitString, Items) {
  EXPECT_FALSE(SplitString("", ",").has_value());
  const struct {
    const char* text;
    const char* sep;
    std::vector<std::string> items;
  } cases[] = {
      {"abc", ",", {"abc"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,b,", ",", {"a", "b", ""}},
      {",", ",", {"", ""}},
      {"a<item>b<item>c", "<item>", {"a", "b", "c"}},
      {"1,修复部分问题+2,更新", "+", {"1,修复部分问题", "2,更新"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    auto items = SplitString(c.text, c.sep);
    ASSERT_TRUE(items.has_value()) << c.text;
    EXPECT_EQ(*items, c.items) << c.text;
  }
}

// LF, CRLF and a lone CR all become CRLF, and the last line gets a CRLF even without one in the
// file.
TEST(LoadTextFile, ReadsGbkLinesWithCrLf) {
  fndtest::ScratchDir dir;
  const auto file = dir.path() / "t.txt";
  fndtest::WriteFile(file, plat::Utf8ToGbk("第一行\n第二行\r\nthird\rlast"));
  EXPECT_EQ(LoadTextFile(file.string()), "第一行\r\n第二行\r\nthird\r\nlast\r\n");
  // A UTF-8 byte-order mark is dropped and the rest is read as UTF-8.
  fndtest::WriteFile(file, "\xEF\xBB\xBF" "utf8 税\n");
  EXPECT_EQ(LoadTextFile(file.string()), "utf8 税\r\n");
  fndtest::WriteFile(file, "");
  EXPECT_EQ(LoadTextFile(file.string()), "");
  // A lone GBK lead byte is valid in neither encoding, so reading it raises the encoding error.
  fndtest::WriteFile(file, "\x81");  // a GBK lead byte alone
  EXPECT_THROW(LoadTextFile(file.string()), ETextEncodingError);
  EXPECT_THROW(LoadTextFile((dir.path() / "missing.txt").string()), std::runtime_error);
  // The try block lets the check tell a missing file apart from an encoding fault: an
  // ETextEncodingError here fails the test, while any other runtime_error passes.
  try {
    LoadTextFile((dir.path() / "missing.txt").string());
  } catch (const ETextEncodingError&) {
    ADD_FAILURE() << "a missing file is no encoding fault";
  } catch (const std::runtime_error&) {
  }
}

// Files handed over by other programs are often UTF-8 without a byte-order mark. UTF-8 text is read
// as UTF-8 also where its bytes happen to pair up into valid GBK ("文件" does), while GBK text,
// whose bytes are not valid UTF-8, is read as GBK.
TEST(LoadTextFile, ReadsUtf8WithoutByteOrderMark) {
  fndtest::ScratchDir dir;
  const auto file = dir.path() / "t.xml";
  for (const std::string text : {"<a>三号桌</a>", "<a>文件</a>", "<returnmsg>发票开具成功</returnmsg>", "plain"}) {
    SCOPED_TRACE(text);
    // The second line has no final newline, yet it comes back ending in CRLF.
    fndtest::WriteFile(file, text + "\n" + text);
    EXPECT_EQ(LoadTextFile(file.string()), text + "\r\n" + text + "\r\n");
    // The GBK form of the same text must decode to the same UTF-8.
    fndtest::WriteFile(file, plat::Utf8ToGbk(text));
    EXPECT_EQ(LoadTextFile(file.string()), text + "\r\n");
  }
  // 0xFF is not a valid byte in UTF-8 or GBK, so neither reading applies.
  fndtest::WriteFile(file, "<a>\xFF\xFF</a>");  // bytes of neither encoding
  EXPECT_THROW(LoadTextFile(file.string()), ETextEncodingError);
}

}  // namespace
