// The staged program with real processes: a stand-in main program killed and started again with
// the right argument, the service ending when no main program runs, and a single instance.
// Every program runs as a copy in the test's own program folder under a name of its own, so that
// no other program of this user is found, killed or started.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <sstream>

#include "NamedMutex.h"
#include "Process.h"
#include "QlnTestSupport.h"

namespace qlntest {
namespace {

std::string UniqueSuffix() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "x" + std::to_string(++n);
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<Tree>();
    mainName_ = "Tollvane" + UniqueSuffix();
    serviceFile_ = tree_->app() / ("Quellon" + UniqueSuffix());
    fs::copy_file(QLN_SERVICE, serviceFile_);
    fs::copy_file(QLN_MAIN_STUB, tree_->app() / mainName_);
    tree_->Ini("sys.ini", {{"name", mainName_}});
    // No SERVER.INI: the login fails at once; kpmode 0: no database.
    tree_->Ini(mainName_ + ".INI", {{"kpmode", "0"}, {"timelog", "1"}});
  }

  void TearDown() override {
    // Only what still runs as one of this test's programs (a process id may be reused).
    std::set<int> pids(ours_.begin(), ours_.end());
    for (int pid : StubPids()) pids.insert(pid);
    for (const auto& p : plat::ListProcesses())
      if (pids.count(p.pid) && (p.exeName == mainName_ || p.exeName == serviceFile_.filename().string()))
        plat::TerminateProcessById(p.pid, 0);
    tree_.reset();
  }

  int StartService(const std::string& intervals) {
    setenv("TV_QUELLON_INTERVALS", intervals.c_str(), 1);
    const int pid = plat::StartProgram(serviceFile_.string(), {}, plat::ShowMode::Hidden, tree_->app());
    if (pid > 0) ours_.push_back(pid);
    return pid;
  }
  int StartStub() {
    const int pid = plat::StartProgram((tree_->app() / mainName_).string(), {}, plat::ShowMode::Hidden, tree_->app());
    if (pid > 0) ours_.push_back(pid);
    return pid;
  }

  // The lines of started.txt: "<pid> <arguments>".
  std::vector<std::pair<int, std::string>> Starts() const {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(ReadFile(tree_->app() / "started.txt"));
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      if (blank == std::string::npos) continue;
      out.emplace_back(std::stoi(line.substr(0, blank)), line.substr(blank + 1));
    }
    return out;
  }
  std::vector<int> StubPids() const {
    std::vector<int> pids;
    if (tree_)
      for (const auto& [pid, args] : Starts()) pids.push_back(pid);
    return pids;
  }

  std::unique_ptr<Tree> tree_;
  std::string mainName_;
  fs::path serviceFile_;
  std::vector<int> ours_;
};

class Restart : public ServiceProcess, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(Restart, StaleHeartBeatKillsTheMainProgramAndStartsItWithItsArgument) {
  const auto& [zdkp, argument] = GetParam();
  tree_->Ini(mainName_ + ".INI", {{"fpnsr", "91330100MA2QLN001X"}, {"zdkp_permin", zdkp}});
  tree_->Ini("heart.ini", {{"time_main", "2020-01-01 00:00:00"}});
  const int first = StartStub();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));

  ASSERT_GT(StartService("tmCheckMain=300,tmSK=300,tmDZFPUploadCloud=300"), 0);
  // The first stand-in is killed and one is started with the argument; it writes a fresh
  // heart-beat, after which the service leaves it alone.
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2 && !plat::ProcessExists(first); }));
  ASSERT_TRUE(WaitUntil([&] { return plat::ProcessExists(Starts().back().first); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto starts = Starts();
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i].second, argument);
  EXPECT_TRUE(plat::ProcessExists(starts.back().first));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(Starts().size(), starts.size()) << "restarted although the heart-beat is fresh";

  // The service's own heart-beats, while automatic invoicing was on at its start.
  if (zdkp == "1") {
    EXPECT_NE(tree_->IniValue("heart.ini", "time"), "<missing>");
    EXPECT_EQ(tree_->IniValue("heart.ini", "time"), tree_->IniValue("heart.ini", "time_sk"));
    EXPECT_NE(tree_->IniValue("heart.ini", "time_upload_cloud"), "<missing>");
  } else {
    EXPECT_EQ(tree_->IniValue("heart.ini", "time"), "<missing>");
  }
}

INSTANTIATE_TEST_SUITE_P(Argument, Restart,
                         ::testing::Values(std::make_pair(std::string("1"), std::string("<auto>1</auto>")),
                                           std::make_pair(std::string("0"), std::string("<auto>2</auto>"))),
                         [](const auto& info) { return "AutoInvoicing" + info.param.first; });

// The main program the service restarted keeps writing its heart-beat, but with a wall clock a
// day away from the one the service reads (as after a time sync between two of its beats): the
// heart-beat keeps changing, so the service never restarts it again.
class ClockStep : public ServiceProcess, public ::testing::WithParamInterface<long> {};

TEST_P(ClockStep, AHeartBeatThatKeepsChangingIsNeverStale) {
  tree_->Ini(mainName_ + ".INI", {{"fpnsr", "91330100MA2QLN001X"}});
  tree_->Ini("heart.ini", {{"time_main", "2020-01-01 00:00:00"}});
  WriteFile(tree_->app() / "shift.txt", std::to_string(GetParam()));
  const int first = StartStub();  // writes no heart-beat
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() == 1; }));
  setenv("TV_STUB_BEAT_MS", "200", 1);  // only the restarted one beats
  ASSERT_GT(StartService("tmCheckMain=300,tmSK=300,tmDZFPUploadCloud=300"), 0);
  unsetenv("TV_STUB_BEAT_MS");
  ASSERT_TRUE(WaitUntil([&] { return Starts().size() >= 2 && !plat::ProcessExists(first); }));
  const int second = Starts().back().first;
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Starts().size(), 2u) << "restarted although its heart-beat keeps changing";
  EXPECT_TRUE(plat::ProcessExists(second));
  EXPECT_NE(tree_->IniValue("heart.ini", "time_main"), "2020-01-01 00:00:00");
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStep, ::testing::Values(86400L, -86400L),
                         [](const auto& info) { return info.param > 0 ? std::string("DayAhead") : std::string("DayBehind"); });

TEST_F(ServiceProcess, EndsItselfWhenNoMainProgramRuns) {
  const int stub = StartStub();
  ASSERT_GT(stub, 0);
  const int service = StartService("tmCheck=300");
  ASSERT_GT(service, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(plat::ProcessExists(service)) << "ended although the main program runs";

  ASSERT_TRUE(plat::TerminateProcessById(stub, 0));
  EXPECT_TRUE(WaitUntil([&] { return !plat::ProcessExists(service); }));
  EXPECT_NE(tree_->DayLogs().find("未运行，Quellon退出"), std::string::npos);
}

TEST_F(ServiceProcess, WithoutSysIniItWaitsForVeltraneAndEnds) {
  fs::remove(tree_->app() / "sys.ini");
  tree_->Ini("Veltrane.INI", {{"kpmode", "0"}});
  const int service = StartService("tmCheck=300");
  ASSERT_GT(service, 0);
  EXPECT_TRUE(WaitUntil([&] { return !plat::ProcessExists(service); }));
  EXPECT_NE(tree_->DayLogs().find("Veltrane.exe"), std::string::npos);
}

TEST_F(ServiceProcess, SecondStartEndsAtOnce) {
  const int first = StartService("");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([] { return plat::NamedMutex::Exists("Quellon"); }));
  const int second = StartService("");
  ASSERT_GT(second, 0);
  EXPECT_TRUE(WaitUntil([&] { return !plat::ProcessExists(second); }));
  EXPECT_TRUE(plat::ProcessExists(first));
}

TEST_F(ServiceProcess, DatabaseThatDoesNotOpenEndsTheProgram) {
  tree_->Ini(mainName_ + ".INI", {{"kpmode", "1"}});  // no ../data/base.db3
  const int stub = StartStub();
  ASSERT_GT(stub, 0);
  const int service = StartService("");
  ASSERT_GT(service, 0);
  EXPECT_TRUE(WaitUntil([&] { return !plat::ProcessExists(service); }));
  EXPECT_NE(tree_->DayLogs().find("Quellon 打开数据库失败！"), std::string::npos);
}

}  // namespace
}  // namespace qlntest
