/*
 * Checks plat::TempDir, plat::MakePrivateDir and plat::OpenNoFollow against a fresh folder made by
 * mkdtemp for each test. SetUp makes that folder and records whether TMPDIR was set and to what.
 * TearDown puts TMPDIR back exactly, or unsets it, and then deletes the folder, so a test that
 * changes TMPDIR cannot affect later tests. Read returns a file's bytes, and Mode returns its
 * permission bits, for the assertions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable buffer;
    // since C++17 string::data() gives one.
    std::string templ = (fs::temp_directory_path() / "tvtemp-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // hadTmp_ tells "unset" apart from "set to empty", so TearDown restores the exact earlier
    // state.
    if (const char* old = getenv("TMPDIR")) oldTmp_ = old, hadTmp_ = true;
  }
  void TearDown() override {
    if (hadTmp_) setenv("TMPDIR", oldTmp_.c_str(), 1);
    else unsetenv("TMPDIR");
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing inside TearDown.
    fs::remove_all(root_, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static unsigned Mode(const fs::path& p) {
    // lstat reports a symlink's own mode, not its target's.
    struct stat st {};
    // The mask keeps permission, setuid, setgid and sticky bits, so the largest real value is
    // 07777 (4095); 0xFFFF marks a missing path and never equals a real mode.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
  }

  fs::path root_;
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(TempDirTest, FollowsTmpdir) {
  setenv("TMPDIR", root_.c_str(), 1);
  EXPECT_EQ(plat::TempDir(), root_);
  // An empty value and a relative path are both rejected, and the result falls back to /tmp.
  for (const char* value : {"", "relative/dir"}) {
    setenv("TMPDIR", value, 1);
    EXPECT_EQ(plat::TempDir(), fs::path("/tmp")) << value;
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(plat::TempDir(), fs::path("/tmp"));
}

TEST_F(TempDirTest, MakePrivateDirMakesPrivateFoldersAndParents) {
  const fs::path deep = root_ / "a" / "b" / "Veltranelog";
  ASSERT_TRUE(plat::MakePrivateDir(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(Mode(deep), 0700u);
  // Intermediate parents get 0700 as well, not only the leaf.
  EXPECT_EQ(Mode(root_ / "a"), 0700u);
  // Again: the folder is there and stays usable; a trailing separator is the same folder.
  EXPECT_TRUE(plat::MakePrivateDir(deep));
  EXPECT_TRUE(plat::MakePrivateDir(deep.string() + "/"));
}

TEST_F(TempDirTest, MakePrivateDirRefusesWhatIsNotAnOwnFolder) {
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(plat::MakePrivateDir(root_ / "file"));
  // A path whose parent is a regular file cannot be created and must fail.
  EXPECT_FALSE(plat::MakePrivateDir(root_ / "file" / "sub"));
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // The link's target is a usable folder, yet the link itself is refused.
  EXPECT_FALSE(plat::MakePrivateDir(root_ / "link"));
  EXPECT_FALSE(plat::MakePrivateDir(""));
  // A folder of another user (as in a shared /tmp): "/" for an ordinary user, a folder handed
  // to "nobody" when the tests run as root.
  if (::geteuid() != 0) {
    EXPECT_FALSE(plat::MakePrivateDir("/"));
  } else {
    fs::create_directory(root_ / "theirs");
    ASSERT_EQ(::chown((root_ / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(plat::MakePrivateDir(root_ / "theirs"));
  }
}

TEST_F(TempDirTest, OpenNoFollowAppendsTruncatesAndMakesPrivateFiles) {
  const fs::path file = root_ / "log.txt";
  // Tracing the writes: "ab", reopen with true, "cd" gives "abcd", so true appends; reopening with
  // false and writing "e" leaves "e", so false truncates.
  int fd = plat::OpenNoFollow(file, true);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "ab", 2), 2);
  ::close(fd);
  // A file created here gets mode 0600.
  EXPECT_EQ(Mode(file), 0600u);
  fd = plat::OpenNoFollow(file, true);
  ASSERT_EQ(::write(fd, "cd", 2), 2);
  ::close(fd);
  EXPECT_EQ(Read(file), "abcd");
  fd = plat::OpenNoFollow(file, false);
  ASSERT_EQ(::write(fd, "e", 1), 1);
  // Close-on-exec keeps the descriptor out of started child processes, and the descriptor is left
  // blocking for ordinary writes.
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_EQ(Read(file), "e");
}

TEST_F(TempDirTest, OpenNoFollowRefusesLinksAndSpecialFiles) {
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, root_ / "link");
  EXPECT_EQ(plat::OpenNoFollow(root_ / "link", true), -1);
  EXPECT_EQ(plat::OpenNoFollow(root_ / "link", false), -1);
  // Neither mode truncated or wrote through the link.
  EXPECT_EQ(Read(victim), "keep");

  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A plain open of a FIFO for writing would wait for a reader, so refusing it also keeps the call
  // from hanging.
  EXPECT_EQ(plat::OpenNoFollow(root_ / "fifo", true), -1);  // and does not block
  fs::create_directory(root_ / "dir");
  EXPECT_EQ(plat::OpenNoFollow(root_ / "dir", true), -1);
  // A missing parent folder is not created.
  EXPECT_EQ(plat::OpenNoFollow(root_ / "missing" / "x", true), -1);
}

}  // namespace
