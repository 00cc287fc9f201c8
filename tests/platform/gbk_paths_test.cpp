#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Gbk.h"
#include "Paths.h"

namespace {

TEST(Gbk, ChineseRoundTrip) {
  const std::string utf8 = "开票过程中请不要关闭本窗口 Trelmark 123";
  std::string gbk;
  ASSERT_TRUE(plat::Utf8ToGbk(utf8, gbk));
  EXPECT_EQ(gbk.substr(0, 4), "\xBF\xAA\xC6\xB1");  // 开票 in code page 936
  std::string back;
  ASSERT_TRUE(plat::GbkToUtf8(gbk, back));
  EXPECT_EQ(back, utf8);
}

TEST(Gbk, Byte80IsEuroSign) {
  std::string utf8;
  ASSERT_TRUE(plat::GbkToUtf8("\x80", utf8));
  EXPECT_EQ(utf8, "\xE2\x82\xAC");
  std::string gbk;
  ASSERT_TRUE(plat::Utf8ToGbk("\xE2\x82\xAC", gbk));
  EXPECT_EQ(gbk, "\x80");
}

TEST(Gbk, InvalidInputIsRefusedNotEmptied) {
  struct Case { const char* name; std::string text; bool fromGbk; };
  const Case cases[] = {
      {"lead byte at end", std::string("ab\x81"), true},
      {"bad trail byte", std::string("\x81\x20"), true},
      {"byte 0xFF", std::string("\xFF"), true},
      {"broken utf8", std::string("\xE4\xB8"), false},
      {"overlong utf8", std::string("\xC0\xAF"), false},
      {"no gbk form", std::string("\xF0\x9F\x98\x80"), false},  // an emoji has no code page 936 form
      // Language tag characters (U+E0000..U+E007F) have none either; the system's converter would
      // drop them without a word and give "ab".
      {"tag character", std::string("a\xF3\xA0\x80\x80" "b"), false},
      {"last tag character", std::string("\xF3\xA0\x81\xBF"), false},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    bool ok = c.fromGbk ? plat::GbkToUtf8(c.text, out) : plat::Utf8ToGbk(c.text, out);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// The converters are kept per thread between calls: a refused text (cut off in the middle of a
// character) must leave nothing behind for the next one, and threads convert side by side.
TEST(Gbk, ConvertersKeepNoStateAndServeManyThreads) {
  const std::string utf8 = "开票 Trelmark 发票号码";
  const std::string gbk = plat::Utf8ToGbk(utf8);
  ASSERT_FALSE(gbk.empty());
  auto work = [&](int rounds, int& good) {
    for (int i = 0; i < rounds; ++i) {
      std::string out;
      if (plat::GbkToUtf8(gbk.substr(0, 3), out)) continue;  // ends inside a character: refused
      if (plat::Utf8ToGbk("\xE5\xBC", out)) continue;
      if (plat::GbkToUtf8(gbk) == utf8 && plat::Utf8ToGbk(utf8) == gbk && plat::GbkToUtf8("plain") == "plain") ++good;
    }
  };
  int good[4] = {};
  std::vector<std::thread> threads;
  for (int& g : good) threads.emplace_back(work, 200, std::ref(g));
  for (auto& t : threads) t.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

TEST(Gbk, EmptyIsValid) {
  std::string out = "x";
  EXPECT_TRUE(plat::GbkToUtf8("", out));
  EXPECT_TRUE(out.empty());
}

TEST(Gbk, Utf8Validation) {
  EXPECT_TRUE(plat::IsValidUtf8("abc 中文"));
  EXPECT_FALSE(plat::IsValidUtf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(plat::IsValidUtf8("\xF4\x90\x80\x80"));  // past U+10FFFF
}

// UTF-16 both ways, with characters past U+FFFF as surrogate pairs; what is no UTF-16 is refused.
TEST(Utf16, RoundTripAndRefusals) {
  const std::string utf8 = "a\u00E9\u7A0E\U0001F600\uFFFD";
  for (const bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big endian" : "little endian");
    std::string utf16;
    ASSERT_TRUE(plat::Utf8ToUtf16(utf8, bigEndian, utf16));
    EXPECT_EQ(utf16.size(), 2u * 6);  // five characters, one of them a pair
    EXPECT_EQ(utf16.substr(0, 2), bigEndian ? std::string("\0a", 2) : std::string("a\0", 2));
    std::string back;
    ASSERT_TRUE(plat::Utf16ToUtf8(utf16, bigEndian, back));
    EXPECT_EQ(back, utf8);
  }
  const auto le = [](std::initializer_list<unsigned> units) {
    std::string s;
    for (unsigned u : units) {
      s.push_back(static_cast<char>(u & 0xFF));
      s.push_back(static_cast<char>(u >> 8));
    }
    return s;
  };
  std::string out = "kept?";
  EXPECT_FALSE(plat::Utf16ToUtf8(le({'a', 0xD800}), false, out));  // high surrogate at the end
  EXPECT_EQ(out, "");
  EXPECT_FALSE(plat::Utf16ToUtf8(le({0xD800, 'a'}), false, out));  // high surrogate without its low one
  EXPECT_FALSE(plat::Utf16ToUtf8(le({0xDC00, 'a'}), false, out));  // low surrogate alone
  EXPECT_FALSE(plat::Utf16ToUtf8(std::string("a\0b", 3), false, out));  // odd byte count
  EXPECT_FALSE(plat::Utf8ToUtf16("\xED\xA0\x80", false, out));      // a surrogate written in UTF-8
}

TEST(Latin1, EveryByteIsOneCharacter) {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  std::string utf8;
  ASSERT_TRUE(plat::Latin1ToUtf8(bytes, utf8));
  EXPECT_TRUE(plat::IsValidUtf8(utf8));
  std::string back;
  ASSERT_TRUE(plat::Utf8ToLatin1(utf8, back));
  EXPECT_EQ(back, bytes);
  EXPECT_FALSE(plat::Utf8ToLatin1("caf\u00E9\u7A0E", back));
  EXPECT_EQ(back, "");
}

TEST(Paths, WindowsNamesMapToThisSystemsFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"Quellon.exe", "Quellon"},
      {"Upgrade.EXE", "Upgrade"},
      {"Korrand_SKPC.dll", "libKorrand_SKPC.so"},
      {"SKPLib\\Wendle.exe", "SKPLib/Wendle"},
      {"CALib\\Varnock.dll", "CALib/libVarnock.so"},
      {"Pellmare.Framework.Startup.exe", "Pellmare.Framework.Startup"},
      {"heart.ini", "heart.ini"},
      {"exe", "exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plat::MapFileName(in), out) << in;
}

TEST(Paths, BackslashPathsJoin) {
  EXPECT_EQ(plat::JoinPath("/opt/app", "dzfp_file\\upload_cloud\\gen"),
            std::filesystem::path("/opt/app/dzfp_file/upload_cloud/gen"));
  EXPECT_EQ(plat::JoinPath("/opt/app", "..\\fp_file\\sk_file\\"), std::filesystem::path("/opt/app/../fp_file/sk_file"));
  EXPECT_EQ(plat::JoinPath("/opt/app", ""), std::filesystem::path("/opt/app"));
  EXPECT_EQ(plat::WithTrailingSlash("/opt/app"), "/opt/app/");
}

TEST(Paths, ProgramDirIsWhereTheTestRuns) {
  EXPECT_TRUE(std::filesystem::exists(plat::ProgramFile()));
  EXPECT_EQ(plat::ProgramDir(), plat::ProgramFile().parent_path());
}

// A rename that never replaces: the file takes a free name; a taken one is refused with EEXIST and
// both files stay as they were.
TEST(Paths, RenameNoReplaceNeverReplaces) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("rename-noreplace-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  auto put = [](const fs::path& p, const char* text) { std::ofstream(p, std::ios::binary) << text; };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  put(dir / "a", "A");
  put(dir / "sub" / "b", "B");
  EXPECT_EQ(plat::RenameNoReplace(dir / "a", dir / "sub" / "b"), EEXIST);
  EXPECT_EQ(read(dir / "a"), "A");
  EXPECT_EQ(read(dir / "sub" / "b"), "B");
  EXPECT_EQ(plat::RenameNoReplace(dir / "a", dir / "sub" / "c"), 0);
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(read(dir / "sub" / "c"), "A");
  EXPECT_EQ(plat::RenameNoReplace(dir / "missing", dir / "d"), ENOENT);
  fs::remove_all(dir);
}

}  // namespace
