#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common.h"
#include "FndTestUtil.h"
#include "Publicfunc.h"
#include "Registry.h"

namespace fs = std::filesystem;

namespace {

// Copies of `sleep` under a name of our own, started as children of the test.
class Sleepers : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.path() / name_;
    std::error_code ec;
    fs::copy_file("/bin/sleep", exe_, ec);
    if (ec) fs::copy_file("/usr/bin/sleep", exe_, ec);
    ASSERT_FALSE(ec) << ec.message();
    fs::permissions(exe_, fs::perms::owner_all);
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t Start() { return Start(exe_); }
  pid_t Start(const fs::path& exe) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string path = exe.string();
      ::execl(path.c_str(), path.c_str(), "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pids_.push_back(pid);
    // Wait until the child runs the copied program (exec done), so the list shows its name.
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::read_symlink(link, ec).filename() == name_) break;
      ::usleep(1000);
    }
    return pid;
  }
  bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
  void Reap(pid_t pid) {
    ::waitpid(pid, nullptr, 0);
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
  }

  // Unique per test process so that parallel runs never see each other's sleepers.
  const std::string name_ = "TvSleeper" + std::to_string(::getpid());
  fndtest::ScratchDir dir_;
  fs::path exe_;
  std::vector<pid_t> pids_;
};

TEST_F(Sleepers, RunningCheckIgnoresCaseButKillKeepsIt) {
  const pid_t pid = Start();
  std::string other = name_;
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsProcessRunning(name_ + ".exe"));
  EXPECT_TRUE(IsProcessRunning(other + ".EXE"));
  EXPECT_TRUE(IsProcessRunning(name_));

  EXPECT_FALSE(KillProcessByName(other + ".exe"));
  EXPECT_TRUE(Alive(pid));

  EXPECT_TRUE(KillProcessByName(name_ + ".exe"));
  Reap(pid);
  EXPECT_FALSE(IsProcessRunning(name_ + ".exe"));
  EXPECT_FALSE(KillProcessByName(name_ + ".exe"));
}

TEST_F(Sleepers, KillEndsOnlyTheLastMatchingProcess) {
  const pid_t a = Start();
  const pid_t b = Start();
  const pid_t last = std::max(a, b);
  const pid_t first = std::min(a, b);
  ASSERT_TRUE(KillProcessByName(name_ + ".exe"));
  Reap(last);
  EXPECT_TRUE(Alive(first));
  EXPECT_TRUE(IsProcessRunning(name_ + ".exe"));
}

// A second installation's copy of a program is neither found nor ended by the look-ups within an
// installation folder, also when it is the newer one and its folder's name starts with ours.
TEST_F(Sleepers, WithinAnInstallationOnlyItsOwnProgramsCount) {
  const fs::path ours = dir_.path() / "inst";
  const fs::path theirs = dir_.path() / "inst-other";
  for (const fs::path& folder : {ours / "SKPLib", theirs}) {
    fs::create_directories(folder);
    fs::copy_file(exe_, folder / name_);
  }
  const pid_t mine = Start(ours / "SKPLib" / name_);
  const pid_t other = Start(theirs / name_);
  // Through a link to the folder, with or without a trailing separator.
  fs::create_directory_symlink(ours, dir_.path() / "link");
  for (const std::string folder : {ours.string() + "/", (dir_.path() / "link").string()})
    EXPECT_TRUE(IsProcessRunning(name_ + ".exe", folder)) << folder;
  EXPECT_FALSE(IsProcessRunning(name_ + ".exe", (dir_.path() / "elsewhere").string()));
  EXPECT_FALSE(IsProcessRunning(name_ + ".exe", ""));
  EXPECT_FALSE(KillProcessByName(name_ + ".exe", ""));

  ASSERT_TRUE(KillProcessByName(name_ + ".exe", ours.string() + "/"));
  Reap(mine);
  EXPECT_TRUE(Alive(other));
  EXPECT_FALSE(IsProcessRunning(name_ + ".exe", ours.string()));
  EXPECT_FALSE(KillProcessByName(name_ + ".exe", ours.string()));
  EXPECT_TRUE(Alive(other));
  // The plain look-up by name still finds the other one.
  EXPECT_TRUE(IsProcessRunning(name_ + ".exe"));
}

TEST(ProcessHelpers, UnknownNamesAreNotFound) {
  EXPECT_FALSE(IsProcessRunning("NoSuchProgram-fnd.exe"));
  EXPECT_FALSE(KillProcessByName("NoSuchProgram-fnd.exe"));
  EXPECT_FALSE(IsProcessRunning(""));
  EXPECT_FALSE(KillProcessByName(""));
}

TEST(RegistryHelpers, ReadTheStore) {
  fndtest::ScratchDir dir;
  fndtest::ScopedEnv env("TV_REGISTRY_ROOT", dir.str());
  EXPECT_EQ(GetPmkpPath(), "");
  EXPECT_EQ(ReadRegString("Software\\Trelmark", "name"), "");

  ASSERT_TRUE(plat::Registry::WriteString(plat::RegRoot::LocalMachine,
                                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe",
                                          "Path", "C:\\hx\\金税"));
  EXPECT_EQ(GetPmkpPath(), "C:\\hx\\金税");

  ASSERT_TRUE(plat::Registry::WriteString(plat::RegRoot::CurrentUser, "Software\\Trelmark", "name", "值"));
  EXPECT_EQ(ReadRegString("Software\\Trelmark", "name"), "值");
  EXPECT_EQ(ReadRegString("Software\\Trelmark", "other"), "");
  // The current user's key is not the machine's.
  EXPECT_EQ(ReadRegString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\pmkp.exe", "Path"), "");
}

}  // namespace
