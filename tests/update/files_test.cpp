// MD5 texts, the package format and the folder routines.
#include <gtest/gtest.h>

#include "UpdateFiles.h"
#include "UpdateServer.h"
#include "UpdateTestSupport.h"

namespace {

using namespace updtest;

// The tests here keep no state of their own; each gets the temporary folders of TempFolderTest.
class UpdateFilesTest : public TempFolderTest {};

// FileMd5W gives the digest as 32 lower-case hex characters, and an empty text when the path
// cannot be read as a file, folders included; FileMd5 reports the same failure as an empty
// optional.
TEST_F(UpdateFilesTest, Md5TextsAreLowerCaseHex) {
  WriteFile(root_ / "empty", "");
  WriteFile(root_ / "abc", "abc");
  EXPECT_EQ(upd::FileMd5W(root_ / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(upd::FileMd5W(root_ / "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(upd::FileMd5W(root_ / "missing"), "");
  EXPECT_EQ(upd::FileMd5W(root_), "");  // a folder is no file
  EXPECT_FALSE(upd::FileMd5(root_ / "missing").has_value());
}

TEST_F(UpdateFilesTest, UnpacksGoodPackagesAndRefusesBrokenOnes) {
  std::string content;
  // 70000 bytes, more than 65536. Since 7 and 256 share no factor, i*7 mod 256 runs through all
  // 256 byte values, zero among them.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>((i * 7) % 256);  // zeros included
  const std::string pkg = sim::UpdateServer::Pack(content);
  WriteFile(root_ / "good.zip", pkg);
  // The output file exists before the call, so the check below shows UnpackZip overwrites it
  // completely instead of refusing or keeping old bytes.
  WriteFile(root_ / "out.bin", "an older, longer file that must be replaced completely ...........");
  ASSERT_EQ(upd::UnpackZip(root_ / "good.zip", root_ / "out.bin"), 1);
  EXPECT_EQ(ReadFile(root_ / "out.bin"), content);

  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases below edit the first four bytes of a package, which hold its declared length; here
  // byte 0 of a one-byte package is cleared to give the length-zero case.
  std::string zeroLength = sim::UpdateServer::Pack("x");
  zeroLength[0] = 0;
  std::string huge = pkg;  // a declared length no stream of this size can hold
  huge.replace(0, 4, "\xf0\xff\xff\xff", 4);
  std::string shortDeclared = pkg;  // more output than declared
  shortDeclared.replace(0, 4, std::string("\x10\x27\x00\x00", 4));
  // Every case must make both UnpackZip and UnpackZipBytes return 0 and remove the prepared output
  // file.
  const Case broken[] = {
      {"truncated stream", pkg.substr(0, pkg.size() / 2)},
      {"length zero", zeroLength},
      {"shorter than the length field", std::string("\x05\x00", 2)},
      {"no zlib stream", std::string("\x03\x00\x00\x00", 4) + "abc"},
      {"error page", "<html><body>error 500</body></html>"},
      {"huge declared length", huge},
      {"more output than declared", shortDeclared},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    WriteFile(root_ / "bad.zip", c.bytes);
    // The output is written anew each round, so each check after a call shows that the failed
    // unpack deleted an existing file, not merely that it wrote none.
    WriteFile(root_ / "bad.bin", "left from before");
    EXPECT_EQ(upd::UnpackZip(root_ / "bad.zip", root_ / "bad.bin"), 0);
    EXPECT_FALSE(fs::exists(root_ / "bad.bin"));  // a failed unpack leaves no output
    EXPECT_EQ(upd::UnpackZipBytes(c.bytes, root_ / "bad.bin"), 0);
    EXPECT_FALSE(fs::exists(root_ / "bad.bin"));
  }
  // UnpackZipBytes takes the package from memory and must give the same output as the file-based
  // call.
  ASSERT_EQ(upd::UnpackZipBytes(pkg, root_ / "mem.bin"), 1);
  EXPECT_EQ(ReadFile(root_ / "mem.bin"), content);
  EXPECT_EQ(upd::UnpackZip(root_ / "missing.zip", root_ / "x.bin"), 0);
}

// CreatePath takes a path relative to the base with backslash separators. A trailing backslash is
// optional and an empty path succeeds; it fails when ".." leads out of the base or a level is an
// existing file.
TEST_F(UpdateFilesTest, CreatePathMakesEveryLevel) {
  ASSERT_TRUE(upd::CreatePath(root_, "a\\b\\c\\"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b" / "c"));
  ASSERT_TRUE(upd::CreatePath(root_, "x\\y"));
  EXPECT_TRUE(fs::is_directory(root_ / "x" / "y"));
  EXPECT_TRUE(upd::CreatePath(root_, ""));
  EXPECT_FALSE(upd::CreatePath(root_ / "a", "..\\escape\\"));
  EXPECT_FALSE(fs::exists(root_ / "escape"));
  WriteFile(root_ / "file", "f");
  EXPECT_FALSE(upd::CreatePath(root_, "file\\sub\\"));
}

// With a trailing separator DeleteTree empties the folder and keeps it, without one the folder
// goes too; the directory link inside is removed as a link, so the folder it points to keeps its
// file.
TEST_F(UpdateFilesTest, DeleteTreeKeepsAFolderGivenWithTheSeparatorAndNeverFollowsLinks) {
  WriteFile(root_ / "outside" / "keep.txt", "k");
  WriteFile(root_ / "t1" / "a.txt", "a");
  WriteFile(root_ / "t1" / "sub" / "b.txt", "b");
  fs::create_directory_symlink(root_ / "outside", root_ / "t1" / "link");
  ASSERT_TRUE(upd::DeleteTree((root_ / "t1").string() + "/"));
  EXPECT_TRUE(fs::is_directory(root_ / "t1"));
  EXPECT_TRUE(fs::is_empty(root_ / "t1"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));

  WriteFile(root_ / "t1" / "c.txt", "c");
  ASSERT_TRUE(upd::DeleteTree((root_ / "t1").string()));
  EXPECT_FALSE(fs::exists(root_ / "t1"));
  // An empty path counts as success.
  EXPECT_TRUE(upd::DeleteTree(""));
}

// EnsureDir succeeds again on an existing folder. FileExists is true for folders as well, while
// DeleteFileIfExists succeeds on a missing file and fails on a folder.
TEST_F(UpdateFilesTest, SmallFileRoutines) {
  EXPECT_TRUE(upd::EnsureDir(root_, "UP_TEMP"));
  EXPECT_TRUE(fs::is_directory(root_ / "UP_TEMP"));
  EXPECT_TRUE(upd::EnsureDir(root_, "UP_TEMP"));
  WriteFile(root_ / "f.txt", "x");
  EXPECT_TRUE(upd::FileExists(root_ / "f.txt"));
  EXPECT_TRUE(upd::FileExists(root_ / "UP_TEMP"));
  EXPECT_TRUE(upd::DeleteFileIfExists(root_ / "f.txt"));
  EXPECT_FALSE(upd::FileExists(root_ / "f.txt"));
  EXPECT_TRUE(upd::DeleteFileIfExists(root_ / "f.txt"));
  EXPECT_FALSE(upd::DeleteFileIfExists(root_ / "UP_TEMP"));
  EXPECT_FALSE(upd::AppDir().empty());
  // OwnExeName is the running program's file name, here the test binary's.
  EXPECT_EQ(upd::OwnExeName(), "update_engine_tests");
}

}  // namespace
