// The shared walk over a job folder: one level deep, the wanted extension in any letter case, and
// steps that delete files or fail.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ScanFolder.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, made by mkdtemp under TMPDIR or /tmp, and the directory is
// removed with all its contents afterwards.
class ScanFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string((tmp && *tmp) ? tmp : "/tmp") + "/scan_XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the path that was
    // created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The paths ScanFolder hands over are sorted because the walk order is not fixed.
  std::vector<std::string> Scan(const std::string& folder, const std::string& ext) {
    std::vector<std::string> seen;
    ScanFolder(folder, ext, [&](const std::string& path) { seen.push_back(path); });
    std::sort(seen.begin(), seen.end());
    return seen;
  }
  fs::path root_;
};

// The extension runs from the last dot of the last path part, and both separators count. A dot
// only in a folder name, as in dir.d/noext, gives an empty extension, and a trailing dot gives
// ".".
TEST(FileExtensionTest, TakesTheTextFromTheLastDotOfTheName) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"a.txt", ".txt"}, {"a.b.TXT", ".TXT"}, {".sk", ".sk"},  {"noext", ""},
               {"dir.d/noext", ""}, {"dir.d\\x", ""},   {"dir/a.", "."}, {"/f/y/ABC.sk", ".sk"}};
  for (const Case& c : cases) EXPECT_EQ(FileExtension(c.path), c.ext) << c.path;
}

TEST_F(ScanFolderTest, HandsOverTheFilesOfOneLevelWithTheWantedExtension) {
  Touch(root_ / "a.txt");
  Touch(root_ / "b.TXT");
  Touch(root_ / "c.Txt");
  Touch(root_ / "d.sk");
  Touch(root_ / "e.txt.bak");
  Touch(root_ / "txt");
  // Neither the folder gen.txt nor the symlink link.txt is handed over, and f.txt inside the
  // folder is not reached.
  fs::create_directories(root_ / "gen.txt");  // a folder, even with the extension
  Touch(root_ / "gen.txt" / "f.txt");
  fs::create_symlink(root_ / "gen.txt" / "f.txt", root_ / "link.txt");  // could lead anywhere
  const std::string r = root_.string();
  const std::vector<std::string> expected{r + "/a.txt", r + "/b.TXT", r + "/c.Txt"};
  EXPECT_EQ(Scan(r, ".txt"), expected);
  // Results always use '/', and a trailing '/' or '\\' on the folder is not doubled.
  EXPECT_EQ(Scan(r + "/", ".TXT"), expected);  // a trailing separator is not doubled
  EXPECT_EQ(Scan(r + "\\", ".txt"), expected);
  EXPECT_EQ(Scan(r, ".sk"), std::vector<std::string>{r + "/d.sk"});
}

TEST_F(ScanFolderTest, AMissingFolderGivesNothing) {
  // An empty folder string, a missing folder and a plain file all yield nothing, without throwing.
  EXPECT_TRUE(Scan((root_ / "none").string() + "/", ".txt").empty());
  EXPECT_TRUE(Scan("", ".txt").empty());
  Touch(root_ / "plain");
  EXPECT_TRUE(Scan((root_ / "plain").string(), ".txt").empty());  // a file, not a folder
}

TEST_F(ScanFolderTest, StepsMayDeleteFilesAndAFailingStepDoesNotStopTheWalk) {
  for (const char* n : {"1.txt", "2.txt", "3.txt", "4.txt"}) Touch(root_ / n);
  std::vector<std::string> seen;
  // Each step deletes its file. The second step throws a std::exception and the third throws an
  // int, yet all four files are visited.
  ScanFolder(root_.string(), ".txt", [&](const std::string& path) {
    seen.push_back(fs::path(path).filename().string());
    fs::remove(path);
    if (seen.size() == 2) throw std::runtime_error("bad file");
    if (seen.size() == 3) throw 42;
  });
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(ScanFolderTest, StopsBeforeTheNextFileWhenAsked) {
  for (const char* n : {"1.txt", "2.txt", "3.txt"}) Touch(root_ / n);
  int steps = 0;
  // The fourth argument is asked before each file. It returns true after the second step, so the
  // third file is never visited.
  ScanFolder(root_.string(), ".txt", [&](const std::string&) { ++steps; }, [&] { return steps == 2; });
  EXPECT_EQ(steps, 2);
}

}  // namespace
