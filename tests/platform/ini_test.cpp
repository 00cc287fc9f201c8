/*
 * Tests plat::TIniFile and plat::IniSnapshot against real files in a fresh temporary folder for
 * each test. The cases cover reading with the profile rules listed below (case-insensitive names,
 * trimmed text, first duplicate wins, GBK bytes on disk), number and boolean parsing that falls
 * back to the default, and writes that change one line in place and store CRLF line ends. They
 * also check that refused writes leave the file byte for byte. IniTest makes its folder with
 * mkdtemp in SetUp and removes it in TearDown, while WriteRaw and ReadRaw go around the class to
 * set and inspect exact bytes. The last test spawns PLAT_INI_WRITER twice and keeps reading while
 * both children write.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Gbk.h"
#include "Ini.h"

// posix_spawn takes the environment explicitly, so the writer children get this process's
// environment through environ.
extern char** environ;

namespace fs = std::filesystem;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "plat-ini-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl holds the real folder name
    // afterwards; an ASSERT in SetUp stops the test before it touches a null path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ / "test.ini";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void WriteRaw(const std::string& bytes) {
    // Binary with truncation, so the file holds exactly the given bytes with no line-end
    // translation and nothing left from an earlier write.
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string ReadRaw() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path file_;
};

TEST_F(IniTest, ReadsWithWindowsProfileSemantics) {
  WriteRaw(
      "; settings of the program\r\n"
      "top=before any section\r\n"
      "[SETTING]\r\n"
      "TimeLog = 1 \r\n"
      "name=  \xD5\xC5\xC8\xFD  \r\n"  // 张三 with blanks around
      "quoted=\"  padded  \"\r\n"
      "single='x'\r\n"
      "half=\"open\r\n"
      "empty=\r\n"
      "dup=first\r\n"
      "DUP=second\r\n"
      "no equals sign here\r\n"
      "\r\n"
      "[ Other ]\n"  // LF only and blanks inside the brackets
      "Key=v\n"
      "[setting]\n"
      "later=in a second block of the same section\n");
  plat::TIniFile ini(file_);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Expected results: section and key names match without regard to case or surrounding blanks;
  // values lose outer blanks; a paired double or single quote is stripped but the inner blanks
  // stay; a lone quote stays; the first of two duplicate keys wins; a second [setting] block adds
  // to the first; keys before any section and lines without '=' are never found.
  const Case cases[] = {
      {"SETTING", "timelog", "1"},
      {"setting", "TIMELOG", "1"},
      {"Setting", "name", "张三"},
      {"SETTING", "quoted", "  padded  "},
      {"SETTING", "single", "x"},
      {"SETTING", "half", "\"open"},
      {"SETTING", "empty", ""},
      {"SETTING", "dup", "first"},
      {"SETTING", "later", "in a second block of the same section"},
      {" SETTING ", " timelog ", "1"},
      {"OTHER", "key", "v"},
      {"SETTING", "missing", "<default>"},
      {"NOSECTION", "timelog", "<default>"},
      {"SETTING", "top", "<default>"},
      {"SETTING", "no equals sign here", "<default>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << c.section << "/" << c.key;
  }
  // A missing file, or even a missing folder, gives the default instead of an error.
  EXPECT_EQ(plat::TIniFile(dir_ / "absent.ini").ReadString("SETTING", "timelog", "d"), "d");
  EXPECT_EQ(plat::TIniFile(dir_ / "no" / "folder.ini").ReadInteger("SETTING", "timelog", 5), 5);

  EXPECT_TRUE(ini.ValueExists("setting", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("setting", "missing"));
  EXPECT_TRUE(ini.SectionExists("other"));
  EXPECT_FALSE(ini.SectionExists("nosection"));
  // Stored spellings in file order, with the second block's "later" included and the duplicate
  // "DUP" left out.
  EXPECT_EQ(ini.ReadSection("setting"),
            (std::vector<std::string>{"TimeLog", "name", "quoted", "single", "half", "empty", "dup", "later"}));
  // Each section appears once, by its first spelling, with the blanks inside the brackets trimmed
  // ("[ Other ]" gives "Other").
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"SETTING", "Other"}));
  auto values = ini.ReadSectionValues("OTHER");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], (std::pair<std::string, std::string>{"Key", "v"}));
}

TEST_F(IniTest, IntegersAndBooleansFallBackToTheDefault) {
  struct Case {
    const char* text;
    int expected;  // with the default 7
  };
  // Decimal with an optional sign and blanks; hex after 0x, $ or X. "$FFFFFFFF" is taken as a
  // 32-bit pattern and gives -1, while decimal 2147483648 and "$100000000" are out of range and
  // give the default 7. Trailing text, inner blanks, fractions or a bare prefix also give 7, and
  // quotes are stripped first, so "\"12\"" gives 12.
  const Case cases[] = {
      {"42", 42},          {" 42 ", 42},       {"-5", -5},         {"+5", 5},
      {"0", 0},            {"0x1A", 26},       {"$1a", 26},        {"X10", 16},
      {"-$10", -16},       {"$FFFFFFFF", -1},  {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},        {"2147483648", 7},  {"$100000000", 7},
      {"abc", 7},          {"12x", 7},         {"", 7},            {"1.5", 7},
      {"4 2", 7},          {"-", 7},           {"0x", 7},          {"\"12\"", 12},
  };
  plat::TIniFile ini(file_);
  for (const auto& c : cases) {
    // Each case rewrites the same key, so the read sees only this text.
    ASSERT_TRUE(ini.WriteString("N", "v", c.text)) << c.text;
    EXPECT_EQ(ini.ReadInteger("N", "v", 7), c.expected) << "text [" << c.text << "]";
  }
  EXPECT_EQ(ini.ReadInteger("N", "absent", 7), 7);

  struct BoolCase {
    const char* text;
    bool def;
    bool expected;
  };
  // Booleans read as integers: any nonzero number is true, and text that is no integer ("true",
  // "yes", empty) gives the default.
  const BoolCase bools[] = {
      {"1", false, true}, {"0", true, false}, {"2", false, true}, {"-1", false, true},
      {"true", false, false}, {"yes", true, true}, {"", true, true},
  };
  for (const auto& c : bools) {
    ASSERT_TRUE(ini.WriteString("B", "v", c.text));
    EXPECT_EQ(ini.ReadBool("B", "v", c.def), c.expected) << c.text;
  }
  ASSERT_TRUE(ini.WriteBool("B", "flag", true));
  ASSERT_TRUE(ini.WriteInteger("B", "num", -12));
  EXPECT_EQ(ini.ReadString("B", "flag", ""), "1");
  EXPECT_EQ(ini.ReadString("B", "num", ""), "-12");
}

TEST_F(IniTest, WritesKeepEveryOtherLineInPlaceWithCrLf) {
  WriteRaw(
      "; kept comment\n"
      "[A]\n"
      "one=1\n"
      "Two = old value\n"
      "; comment inside A\n"
      "\n"
      "[B]\n"
      "x=\"quoted\"\n");
  plat::TIniFile ini(file_);
  // The expected text below shows what each write does. The replaced line keeps its stored name
  // "Two" and loses the blanks around '='. A new key goes after the section's last non-blank line,
  // past the comment, and a new section is added at the end after a blank line. WriteStrings sets
  // several keys in one call, and every line, including the untouched LF ones, comes back with
  // CRLF.
  ASSERT_TRUE(ini.WriteString("a", "TWO", "new"));        // replaces in place, keeps the stored name
  ASSERT_TRUE(ini.WriteString("A", "three", "3"));        // after the last line of A, before the blank line
  ASSERT_TRUE(ini.WriteString("C", "k", "v"));            // new section at the end
  ASSERT_TRUE(ini.WriteStrings("b", {{"y", "2"}, {"X", "plain"}}));
  EXPECT_EQ(ReadRaw(),
            "; kept comment\r\n"
            "[A]\r\n"
            "one=1\r\n"
            "Two=new\r\n"
            "; comment inside A\r\n"
            "three=3\r\n"
            "\r\n"
            "[B]\r\n"
            "x=plain\r\n"
            "y=2\r\n"
            "\r\n"
            "[C]\r\n"
            "k=v\r\n");

  // Removing a key or a section that is not there still succeeds; the expected text shows [B]
  // going together with one of the blank lines around it.
  ASSERT_TRUE(ini.DeleteKey("A", "ONE"));
  ASSERT_TRUE(ini.EraseSection("b"));
  ASSERT_TRUE(ini.DeleteKey("A", "not there"));
  ASSERT_TRUE(ini.EraseSection("not there"));
  EXPECT_EQ(ReadRaw(),
            "; kept comment\r\n"
            "[A]\r\n"
            "Two=new\r\n"
            "; comment inside A\r\n"
            "three=3\r\n"
            "\r\n"
            "[C]\r\n"
            "k=v\r\n");
  EXPECT_FALSE(ini.SectionExists("B"));
  EXPECT_EQ(ini.ReadString("B", "y", "gone"), "gone");
}

TEST_F(IniTest, NewFileAndDeletesOnMissingFile) {
  plat::TIniFile ini(file_);
  // On a missing file, deletes succeed without creating the file, and the first write creates it
  // with the section header.
  ASSERT_TRUE(ini.DeleteKey("S", "k"));
  ASSERT_TRUE(ini.EraseSection("S"));
  EXPECT_FALSE(fs::exists(file_)) << "removing nothing must not create the file";
  ASSERT_TRUE(ini.WriteString("SETTING", "time_main", "2024-05-06 07:08:09"));
  EXPECT_EQ(ReadRaw(), "[SETTING]\r\ntime_main=2024-05-06 07:08:09\r\n");
  // No temporary file is left beside it: only the INI and its lock file.
  std::vector<std::string> names;
  // The expected listing shows a "test.ini.lock" file kept beside the INI.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"test.ini", "test.ini.lock"}));
}

// One reading serves many reads, yet every change of the file, by this process or another
// writer, in place or by a new file, is seen by the next read.
TEST_F(IniTest, SnapshotAnswersAsTheFileStandsNow) {
  // A snapshot made before the file exists still answers for whatever the file holds at each read:
  // a file written later, a TIniFile write, a rewrite in place, and finally removal, after which
  // ReadValue gives an empty optional.
  plat::IniSnapshot snap(file_);
  EXPECT_EQ(snap.ReadString("SETTING", "a", "none"), "none");  // no file yet
  WriteRaw("[setting]\r\nA= 1 \r\nn=$10\r\n");
  EXPECT_EQ(snap.ReadString("SETTING", "a", ""), "1");
  EXPECT_EQ(snap.ReadInteger("SETTING", "N", 0), 16);
  EXPECT_EQ(snap.ReadInteger("SETTING", "missing", 7), 7);

  plat::TIniFile ini(file_);
  ASSERT_TRUE(ini.WriteString("SETTING", "a", "2"));
  EXPECT_EQ(snap.ReadString("SETTING", "a", ""), "2");
  WriteRaw("[setting]\r\nA=33\r\nn=$10\r\n");  // in place
  EXPECT_EQ(snap.ReadString("SETTING", "a", ""), "33");
  fs::remove(file_);
  EXPECT_FALSE(snap.ReadValue("SETTING", "a").has_value());
}

TEST_F(IniTest, BackslashesInThePathAreSeparators) {
  fs::create_directory(dir_ / "91310000");
  // The backslash is taken as a folder separator, so the file lands in the 91310000 folder.
  plat::TIniFile ini(dir_.string() + "/91310000\\set.ini");
  ASSERT_TRUE(ini.WriteString("SETTING", "keytype", "0"));
  EXPECT_TRUE(fs::exists(dir_ / "91310000" / "set.ini"));
}

TEST_F(IniTest, TextIsGbkOnDisk) {
  plat::TIniFile ini(file_);
  // Section, key and value go to disk as GBK, and reads give UTF-8 back; the value bytes are the
  // GBK form of "开票 测试".
  ASSERT_TRUE(ini.WriteString("设置", "名称", "开票 测试"));
  std::string gbkSection, gbkKey;
  ASSERT_TRUE(plat::Utf8ToGbk("设置", gbkSection));
  ASSERT_TRUE(plat::Utf8ToGbk("名称", gbkKey));
  EXPECT_EQ(ReadRaw(), "[" + gbkSection + "]\r\n" + gbkKey + "=\xBF\xAA\xC6\xB1 \xB2\xE2\xCA\xD4\r\n");
  EXPECT_EQ(ini.ReadString("设置", "名称", ""), "开票 测试");
  EXPECT_EQ(ini.ReadSections(), std::vector<std::string>{"设置"});

  // A GBK character whose second byte is "]" (0x5D) does not end the section name early.
  const std::string withBracketByte = "\x81\x5D";
  std::string utf8;
  ASSERT_TRUE(plat::GbkToUtf8(withBracketByte, utf8));
  ASSERT_TRUE(ini.WriteString(utf8 + "A", "k", "v"));
  // The section was written with "A" and is read with "a", so the ASCII part still folds after a
  // two-byte GBK character whose second byte is ']'.
  EXPECT_EQ(ini.ReadString(utf8 + "a", "K", ""), "v");

  // Text without a GBK form is refused, and the file stays as it was.
  const std::string before = ReadRaw();
  EXPECT_FALSE(ini.WriteString("设置", "名称", "\xF0\x9F\x98\x80"));  // an emoji
  EXPECT_FALSE(ini.WriteString("设置", "\xF0\x9F\x98\x80", "x"));
  EXPECT_FALSE(ini.WriteString("设置", "k", "\xE4\xB8"));  // broken UTF-8
  EXPECT_EQ(ReadRaw(), before);
}

TEST_F(IniTest, InvalidGbkReadsAsMissingAndIsNeverRewritten) {
  const std::string badHeader = "[\xFF\xFE]";
  const std::string badValue = "bad=\x81\x20xyz";
  // The value of "bad" and the second section header do not decode as GBK.
  WriteRaw("[S]\r\n" + badValue + "\r\ngood=ok\r\n" + badHeader + "\r\nhidden=1\r\n");
  plat::TIniFile ini(file_);
  EXPECT_EQ(ini.ReadString("S", "bad", "<default>"), "<default>");
  EXPECT_EQ(ini.ReadInteger("S", "bad", 9), 9);
  EXPECT_FALSE(ini.ValueExists("S", "bad"));
  EXPECT_EQ(ini.ReadSection("S"), std::vector<std::string>{"good"});
  EXPECT_EQ(ini.ReadString("S", "good", ""), "ok");
  // A key under a header that does not decode cannot be found at all.
  EXPECT_EQ(ini.ReadString("S", "hidden", "<default>"), "<default>") << "key of an unreadable section";

  // Another key changes; the unreadable lines stay byte for byte.
  ASSERT_TRUE(ini.WriteString("S", "good", "better"));
  // Only the changed line differs; the lines that do not decode are written back unchanged.
  EXPECT_EQ(ReadRaw(), "[S]\r\n" + badValue + "\r\ngood=better\r\n" + badHeader + "\r\nhidden=1\r\n");
  // Writing the unreadable key itself replaces its value.
  ASSERT_TRUE(ini.WriteString("S", "bad", "fixed"));
  EXPECT_EQ(ini.ReadString("S", "bad", ""), "fixed");
}

TEST_F(IniTest, NamesAndValuesThatWouldChangeTheStructureAreRefused) {
  WriteRaw("[S]\r\nk=v\r\n");
  plat::TIniFile ini(file_);
  struct Case {
    const char* what;
    std::string section, key, value;
  };
  // Each case would split a line, start a section or comment line, put '=' in a key, leave a key
  // or section name empty, or close a section name early. Every one is refused, and the file is
  // checked unchanged afterwards.
  const Case cases[] = {
      {"line break in value", "S", "k", "v\r\n[Injected]\r\nx=1"},
      {"LF in value", "S", "k", "a\nb"},
      {"NUL in value", "S", "k", std::string("a\0b", 3)},
      {"= in key", "S", "a=b", "v"},
      {"line break in key", "S", "a\nb", "v"},
      {"key starting a section", "S", "[X", "v"},
      {"key starting a comment", "S", ";x", "v"},
      {"empty key", "S", "  ", "v"},
      {"] in section", "S]x", "k", "v"},
      {"line break in section", "S\n[T", "k", "v"},
      {"empty section", "", "k", "v"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value)) << c.what;
  }
  EXPECT_EQ(ReadRaw(), "[S]\r\nk=v\r\n");
}

TEST_F(IniTest, AWriteThatCannotBeDoneChangesNothing) {
  // The missing folder is not created to make the write possible.
  EXPECT_FALSE(plat::TIniFile(dir_ / "missing" / "x.ini").WriteString("S", "k", "v"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  // Something at the file's place that cannot be read as a file is not replaced.
  fs::create_directory(file_);
  EXPECT_FALSE(plat::TIniFile(file_).WriteString("S", "k", "v"));
  EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(IniTest, WriteKeepsTheFileMode) {
  WriteRaw("[S]\r\nk=v\r\n");
  // Mode 0640 here, so the check shows the write keeps the file's own mode.
  fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(plat::TIniFile(file_).WriteString("S", "k", "w"));
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Two programs write their own keys of one file again and again, like the heart-beats of the
// main program and the service. Nothing of either may be lost, and a reader never sees a torn file.
TEST_F(IniTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  constexpr int kRounds = 500;
  plat::TIniFile ini(file_);
  ASSERT_TRUE(ini.WriteString("Keep", "名称", "开票"));
  // keepLine is the exact GBK byte form of the section written above; every read below must begin
  // with it.
  const std::string keepLine = "[Keep]\r\n" + plat::Utf8ToGbk("名称") + "=" + plat::Utf8ToGbk("开票") + "\r\n";

  std::vector<pid_t> children;
  for (const char* id : {"A", "B"}) {
    std::string rounds = std::to_string(kRounds);
    std::string file = file_.string();
    // The writer gets the INI path, its id ("A" or "B") and the round count as arguments.
    char* argv[] = {const_cast<char*>(PLAT_INI_WRITER), file.data(), const_cast<char*>(id), rounds.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, PLAT_INI_WRITER, nullptr, nullptr, argv, environ), 0);
    children.push_back(pid);
  }

  int lastA = 0, lastB = 0, reads = 0;
  std::vector<int> status(children.size(), -1);
  size_t finished = 0;
  // Loops until both children are reaped. WNOHANG keeps the reads going while the children run,
  // and a status of -1 marks a child not yet reaped.
  while (finished < children.size()) {
    std::string raw = ReadRaw();
    ++reads;
    // A torn or half-written file would lose the leading Keep section or end without CRLF.
    ASSERT_EQ(raw.substr(0, keepLine.size()), keepLine) << "torn or lost content after " << reads << " reads";
    ASSERT_TRUE(raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n");
    int a = ini.ReadInteger("S", "A_count", 0);
    int b = ini.ReadInteger("S", "B_count", 0);
    // Each counter only grows, so an older file must never reappear after a newer one was seen.
    ASSERT_GE(a, lastA) << "a counter went back";
    ASSERT_GE(b, lastB) << "a counter went back";
    lastA = a;
    lastB = b;
    for (size_t i = 0; i < children.size(); ++i) {
      if (status[i] != -1) continue;
      int st = 0;
      if (::waitpid(children[i], &st, WNOHANG) == children[i]) {
        status[i] = st;
        ++finished;
      }
    }
  }
  for (int st : status) {
    ASSERT_TRUE(WIFEXITED(st));
    // A writer exits nonzero when it saw its own key lost or could not write.
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a writer saw its own key lost or could not write";
  }
  for (const char* id : {"A", "B"}) {
    EXPECT_EQ(ini.ReadInteger("S", std::string(id) + "_count", 0), kRounds);
    for (int k = 0; k < 10; ++k) {
      // For kRounds 500 and k 3: (500 - 3) % 10 = 7, so last = 493, the last round ending in 3;
      // for k 0 the value is 500 itself.
      int last = kRounds - ((kRounds - k) % 10);  // the last round i with i % 10 == k
      EXPECT_EQ(ini.ReadInteger("S", std::string(id) + "_" + std::to_string(k), 0), last) << id << k;
    }
  }
  // The writers' section is listed as "s" and is still read as "S" because names match without
  // regard to case.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Keep", "s"}));
  // A_count and B_count plus A_0..A_9 and B_0..B_9: 2 + 20 keys.
  EXPECT_EQ(ini.ReadSection("S").size(), 22u);
}

}  // namespace
