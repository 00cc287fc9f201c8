/*
 * Checks the public helper functions against a scratch folder, raw file descriptors, environment
 * variables and the clipboard. The file writers are fed UTF-8 and their output is compared byte
 * for byte with plat::Utf8ToGbk of the same text, so each expectation pins both the conversion and
 * the line ending at once. Each test makes its own ScratchDir and, where it changes TMPDIR, a
 * scoped ScopedEnv, so no test sees another's files or environment. The clipboard test builds its
 * own QGuiApplication because the clipboard is only reachable through one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>

#include "Base64.h"
#include "FndTestUtil.h"
#include "Gbk.h"
#include "Publicfunc.h"

namespace fs = std::filesystem;

namespace {

// The file sits one folder below the scratch root, so "yun_file" is the single missing level the
// call is expected to create.
TEST(SaveUtf8TextFile, WritesGbkAndMakesOneFolderLevel) {
  fndtest::ScratchDir dir;
  const fs::path file = dir.path() / "yun_file" / "A001.txt";
  ASSERT_EQ(SaveUtf8TextFile("<data>发票</data>", file.string()), 0);
  EXPECT_EQ(fndtest::ReadFile(file), plat::Utf8ToGbk("<data>发票</data>"));

  // Replaced, not appended; no byte-order mark.
  ASSERT_EQ(SaveUtf8TextFile("x", file.string()), 0);
  EXPECT_EQ(fndtest::ReadFile(file), "x");

  // Only one missing level is made.
  EXPECT_EQ(SaveUtf8TextFile("x", (dir.path() / "a" / "b" / "c.txt").string()), -1);
  // The failing call must not leave the first level "a" behind either.
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(SaveUtf8TextFile, RefusesTextWithoutAGbkForm) {
  fndtest::ScratchDir dir;
  const fs::path file = dir.path() / "t.txt";
  fndtest::WriteFile(file, "before");
  // Both texts hold bytes with no GBK form; the file still reading "before" afterwards shows the
  // text is refused before the file is opened.
  EXPECT_EQ(SaveUtf8TextFile("bad \xFF text", file.string()), -1);
  EXPECT_EQ(SaveUtf8TextFile("emoji \xF0\x9F\x98\x80", file.string()), -1);
  EXPECT_EQ(fndtest::ReadFile(file), "before");
}

TEST(WriteTextFile, WritesTextAndCrLf) {
  fndtest::ScratchDir dir;
  const std::string folder = (dir.path() / "sk_file").string() + "/";
  ASSERT_EQ(WriteTextFile(folder, "A1.sk", "结果"), 0);
  // The expected bytes are the GBK form followed by "\r\n", so WriteTextFile appends a Windows
  // line end after the text.
  EXPECT_EQ(fndtest::ReadFile(dir.path() / "sk_file" / "A1.sk"), plat::Utf8ToGbk("结果") + "\r\n");
  // Truncated on the next write.
  ASSERT_EQ(WriteTextFile(folder, "A1.sk", "x"), 0);
  EXPECT_EQ(fndtest::ReadFile(dir.path() / "sk_file" / "A1.sk"), "x\r\n");
  // A folder written the Windows way works the same.
  ASSERT_EQ(WriteTextFile(dir.str() + "\\sk2\\", "B.sk", "y"), 0);
  // The backslashes are taken as separators: the file lands in a real "sk2" folder, not in a file
  // whose name contains them.
  EXPECT_EQ(fndtest::ReadFile(dir.path() / "sk2" / "B.sk"), "y\r\n");
}

TEST(WriteTextFile, EmptyTextLeavesAnEmptyFileAndFails) {
  fndtest::ScratchDir dir;
  const fs::path file = dir.path() / "e.sk";
  fndtest::WriteFile(file, "old");
  // An empty text returns -1 yet the old "old" content is gone, so the file is opened and
  // truncated before the empty text is refused.
  EXPECT_EQ(WriteTextFile(dir.str() + "/", "e.sk", ""), -1);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(WriteTextFile, RefusesNamesThatLeaveTheFolderAndTextWithoutGbk) {
  fndtest::ScratchDir dir;
  fs::create_directory(dir.path() / "in");
  const std::string folder = (dir.path() / "in").string() + "/";
  // Besides names that climb out, hold a separator of either kind or are empty, "x..y" is refused
  // too, so a ".." anywhere in the name counts.
  for (const char* name : {"../out.sk", "a/b.sk", "a\\b.sk", "..", "", "x..y"}) {
    EXPECT_EQ(WriteTextFile(folder, name, "x"), -1) << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "out.sk"));
  fndtest::WriteFile(dir.path() / "in" / "k.sk", "keep");
  // The refused text must leave the existing "keep" content untouched.
  EXPECT_EQ(WriteTextFile(folder, "k.sk", "bad \xC3"), -1);
  EXPECT_EQ(fndtest::ReadFile(dir.path() / "in" / "k.sk"), "keep");
  // A folder two levels deep that does not exist makes the write fail instead of being created.
  EXPECT_EQ(WriteTextFile((dir.path() / "missing" / "deeper").string() + "/", "k.sk", "x"), -1);
}

TEST(IsSafeFileName, Table) {
  EXPECT_TRUE(IsSafeFileName("FPQQLSH0001.txt"));
  EXPECT_TRUE(IsSafeFileName("发票.txt"));
  EXPECT_FALSE(IsSafeFileName(""));
  EXPECT_FALSE(IsSafeFileName(".."));
  EXPECT_FALSE(IsSafeFileName("a/b"));
  EXPECT_FALSE(IsSafeFileName("a\\b"));
  // The explicit length 3 keeps the embedded zero byte; a plain literal would end after "a".
  EXPECT_FALSE(IsSafeFileName(std::string("a\0b", 3)));
}

TEST(WriteTextLine, ReturnsTheCrLfCount) {
  fndtest::ScratchDir dir;
  const fs::path file = dir.path() / "l.txt";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The count is 2 for the CRLF alone, not the text bytes, and an empty text still writes a bare
  // line end.
  EXPECT_EQ(WriteTextLine(fd, "abc"), 2);
  EXPECT_EQ(WriteTextLine(fd, ""), 2);
  ::close(fd);
  EXPECT_EQ(fndtest::ReadFile(file), "abc\r\n\r\n");
  // Both a negative descriptor and one opened read-only give -1.
  EXPECT_EQ(WriteTextLine(-1, "abc"), -1);
  const int ro = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(WriteTextLine(ro, "abc"), -1);
  ::close(ro);
}

TEST(GetTempDir, FollowsTmpdirWithFallback) {
  fndtest::ScratchDir dir;
  {
    fndtest::ScopedEnv env("TMPDIR", dir.str());
    // The result always ends in "/"; with an empty subfolder name it is TMPDIR plus "/".
    EXPECT_EQ(GetTempDir(""), dir.str() + "/");
    EXPECT_EQ(GetTempDir("Veltranelog"), dir.str() + "/Veltranelog/");
    EXPECT_FALSE(fs::exists(dir.path() / "Veltranelog"));  // only named, not made
  }
  {
    fndtest::ScopedEnv env("TMPDIR", dir.str() + "/does-not-exist");
    // A TMPDIR naming a folder that does not exist is passed over for "/tmp".
    EXPECT_EQ(GetTempDir("Quellon"), "/tmp/Quellon/");
  }
  {
    fndtest::ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(GetTempDir(), "/tmp/");
  }
}

TEST(WideBase64, WidensEveryByte) {
  // Each byte is followed by a zero byte: "ab" becomes the four bytes a, 0, b, 0.
  EXPECT_EQ(WidenBytes("ab"), std::string("a\0b\0", 4));
  EXPECT_EQ(WidenBytes(""), "");
  // ASCII becomes UTF-16LE.
  EXPECT_EQ(EncodeWideBase64("5"), Base64Encode(std::string("5\0", 2)));
  EXPECT_EQ(EncodeWideBase64("C:\\hx\\dp_in"), "QwA6AFwAaAB4AFwAZABwAF8AaQBuAA==");
  // Each byte of a GBK character becomes a unit of its own.
  const std::string gbk = plat::Utf8ToGbk("发票");
  EXPECT_EQ(Base64Decode(EncodeWideBase64("发票")), WidenBytes(gbk));
  // Every text, including the empty one, must survive encoding and decoding unchanged.
  for (const char* text : {"", "5", "D:\\开票\\dp_out", "x y"}) {
    EXPECT_EQ(DecodeWideBase64(EncodeWideBase64(text)), text) << text;
  }
  // Zero bytes anywhere are dropped; bytes that are not GBK give "".
  EXPECT_EQ(DecodeWideBase64(Base64Encode(std::string("\0a\0\0b", 5))), "ab");
  EXPECT_EQ(DecodeWideBase64(Base64Encode("\x81")), "");
  EXPECT_EQ(EncodeWideBase64("\xF0\x9F\x98\x80"), "");
}

TEST(CopyToClipboard, ReplacesTheContent) {
  int argc = 1;
  char name[] = "foundation_tests";
  char* argv[] = {name, nullptr};
  // Qt keeps references to argc and argv, so both are locals that live as long as the application
  // object.
  QGuiApplication app(argc, argv);
  // Presetting the clipboard shows the call replaced the text rather than it being there already.
  QGuiApplication::clipboard()->setText("old");
  CopyToClipboard("抬头 title");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "抬头 title");
}

}  // namespace
