/*
 * Tests plat::NamedMutex with each test's XDG_RUNTIME_DIR pointed at a fresh scratch folder. They
 * check that a name is held by one object at a time, within this process and against plat_probe
 * helpers that take the mutex and sleep. They also check that killing a holder frees its name,
 * that a started child does not keep its starter's hold, and that the runtime folder is forced
 * back to mode 0700 while a symlink in its place makes acquiring fail. Every helper pid goes into
 * `started`, and TearDown kills those pids, since `--sleep` helpers never exit on their own.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "NamedMutex.h"
#include "ProcTestUtil.h"
#include "Process.h"

namespace fs = std::filesystem;
using proctest::ScratchDir;
using proctest::Values;
using proctest::WaitForFile;

namespace {

const fs::path kProbe = PLAT_PROBE;

// Every test gets its own runtime folder, so names never meet those of other tests.
class NamedMutexTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::vector<int> started;
  // Overwrites the variable for each test; RuntimeDir reads it again on each call, as the symlink
  // test's later setenv shows.
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
  void TearDown() override {
    for (int pid : started) plat::TerminateProcessById(pid, -9);
  }
  // Starts a helper that takes the mutex and stays; returns its pid and what it reported.
  std::pair<int, std::string> StartHolder(const std::string& name, const std::string& tag) {
    fs::path out = dir.path() / ("holder-" + tag);
    // The probe tries the mutex, writes its report whole by rename, then pauses, so WaitForFile
    // never sees a half-written report.
    int pid = plat::StartProgram(kProbe.string(), {out.string(), "--mutex", name, "--sleep"}, plat::ShowMode::Hidden);
    if (pid > 0) started.push_back(pid);
    auto text = WaitForFile(out);
    // An empty text when no report appeared makes Values find no MUTEX line, so the caller's
    // assertion fails instead of crashing.
    return {pid, text ? *text : std::string()};
  }
};

TEST_F(NamedMutexTest, OneHolderPerNameWithinAProcess) {
  plat::NamedMutex a("Trelmark");
  plat::NamedMutex b("Trelmark");
  // Constructing the objects holds nothing; only TryAcquire takes the name.
  EXPECT_FALSE(plat::NamedMutex::Exists("Trelmark"));
  ASSERT_TRUE(a.TryAcquire());
  EXPECT_TRUE(a.TryAcquire());  // holding already
  EXPECT_FALSE(b.TryAcquire());
  EXPECT_TRUE(b.AlreadyExists());
  EXPECT_TRUE(plat::NamedMutex::Exists("Trelmark"));
  a.Release();
  EXPECT_FALSE(plat::NamedMutex::Exists("Trelmark"));
  EXPECT_TRUE(b.TryAcquire());
  EXPECT_FALSE(b.AlreadyExists());
}

TEST_F(NamedMutexTest, NamesAreKeptApartByteForByte) {
  // Two 300-byte names that differ only in their last byte would collide if names were cut short.
  const std::string longName(300, 'x');
  const std::vector<std::string> names = {
      "Trelmark", "trelmark", "Quellon", "自动开票", "自动开票 ", "../../etc/passwd", "a/b\\c",
      longName, longName.substr(0, 299) + "y", std::string("nul\0inside", 10)};
  std::vector<std::unique_ptr<plat::NamedMutex>> held;
  for (const auto& n : names) {
    held.push_back(std::make_unique<plat::NamedMutex>(n));
    EXPECT_TRUE(held.back()->TryAcquire()) << n;
  }
  for (const auto& n : names) {
    plat::NamedMutex again(n);
    EXPECT_FALSE(again.TryAcquire()) << n;
    EXPECT_TRUE(again.AlreadyExists()) << n;
  }
  // Nothing was made outside the runtime folder.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "tv-runtime");
}

TEST_F(NamedMutexTest, SecondProcessIsRefusedUntilTheHolderIsKilled) {
  auto [pid, report] = StartHolder("Quellon", "1");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Values(report, "MUTEX"), std::vector<std::string>{"held"});

  plat::NamedMutex mine("Quellon");
  EXPECT_FALSE(mine.TryAcquire());
  EXPECT_TRUE(mine.AlreadyExists());
  EXPECT_TRUE(plat::NamedMutex::Exists("Quellon"));
  auto [pid2, report2] = StartHolder("Quellon", "2");
  EXPECT_EQ(Values(report2, "MUTEX"), std::vector<std::string>{"refused"});

  // SIGKILL gives the helper no chance to release, yet the same object refused above now succeeds.
  ASSERT_TRUE(plat::TerminateProcessById(pid, -9));
  EXPECT_TRUE(mine.TryAcquire());
}

TEST_F(NamedMutexTest, StartedProgramsDoNotKeepTheStartersMutex) {
  auto mine = std::make_unique<plat::NamedMutex>("Trelmark");
  ASSERT_TRUE(mine->TryAcquire());
  fs::path out = dir.path() / "child";
  int pid = plat::StartProgram(kProbe.string(), {out.string(), "--sleep"}, plat::ShowMode::Hidden);
  ASSERT_GT(pid, 0);
  started.push_back(pid);
  // Waiting for the report makes sure the child is running before this process lets go.
  ASSERT_TRUE(WaitForFile(out));
  // Destroying the NamedMutex releases it, so Exists turning false proves the child inherited no
  // hold.
  mine.reset();  // this process lets go while its child still runs
  EXPECT_FALSE(plat::NamedMutex::Exists("Trelmark"));
  plat::NamedMutex next("Trelmark");
  EXPECT_TRUE(next.TryAcquire());
}

TEST_F(NamedMutexTest, RuntimeFolderStaysPrivateAndLinksAreRefused) {
  fs::path run = plat::RuntimeDir();
  ASSERT_EQ(run, dir.path() / "tv-runtime");
  ::chmod(run.c_str(), 0755);
  ASSERT_EQ(plat::RuntimeDir(), run);
  struct stat st {};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted at the folder's place is not followed.
  ScratchDir other;
  fs::create_directory(other.path() / "elsewhere");
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "tv-runtime");
  ::setenv("XDG_RUNTIME_DIR", other.path().c_str(), 1);
  // An empty RuntimeDir makes TryAcquire fail, with AlreadyExists false because no holder caused
  // the failure, and nothing is written into the link's target.
  EXPECT_TRUE(plat::RuntimeDir().empty());
  plat::NamedMutex m("Trelmark");
  EXPECT_FALSE(m.TryAcquire());
  EXPECT_FALSE(m.AlreadyExists());
  EXPECT_TRUE(fs::is_empty(other.path() / "elsewhere"));
}

}  // namespace
