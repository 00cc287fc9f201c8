// The companion watchdog: heart-beat ages against injected clocks with recorded process actions,
// a step of the wall clock, and the real stand-in Wendle started again after it was killed.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "AppContext.h"
#include "Common.h"
#include "Config.h"
#include "Process.h"
#include "ShellTestUtil.h"
#include "Watchdog.h"

using namespace shelltest;

namespace {

const TDateTime kNow = EncodeDateTime(2026, 3, 14, 10, 30, 0);

std::string Ago(int seconds) { return FormatDateTimeText(kNow - std::chrono::seconds(seconds)); }

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    std::filesystem::create_directories(tree_.App());
    shell::SetProgramPaths(ctx_, tree_.App());
    ctx_.m_timelog = true;
    ops_.isRunning = [this](const std::string& exe) { return running_.count(exe) > 0; };
    ops_.kill = [this](const std::string& exe) { actions_.push_back("kill " + exe); };
    ops_.start = [this](const std::string& program) { actions_.push_back("start " + program); };
  }
  // A Wendle a test started must not outlive it, whatever failed (it would hold the runner's output
  // open): only the Wendle of this tree is ended.
  void TearDown() override {
    if (!ctx_.m_appPath.empty())
      for (int i = 0; i < 50 && shell::KillCompanion(ctx_.m_appPath, "Wendle.exe"); ++i) {
      }
    ::unsetenv("WENDLE_INTERVAL_MS");
  }
  void Heart(const char* key, const std::optional<std::string>& value) {
    if (value) SetIni(tree_.App() / "heart.ini", "SETTING", key, *value);
  }
  // A tick `seconds` after kNow on the steady clock; the wall clock reads that plus wallStep_.
  std::vector<std::string> Tick(int seconds = 0) {
    actions_.clear();
    shell::HeartWatchdogTick(ctx_, kNow + std::chrono::seconds(seconds) + wallStep_, ops_, beats_,
                             std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::seconds(seconds)));
    return actions_;
  }

  TempTree tree_;
  AppContext ctx_;
  shell::CompanionOps ops_;
  shell::CompanionBeats beats_;
  std::chrono::seconds wallStep_{0};
  std::set<std::string> running_{"Quellon.exe", "Wendle.exe"};
  std::vector<std::string> actions_;
};

struct AgeCase {
  const char* name;
  std::optional<std::string> time, timeKp, timeUploadCloud;
  std::vector<std::string> actions;
  bool checksStayOn;
};

TEST_F(WatchdogTest, HeartBeatAgesDecideWhatIsRestarted) {
  const std::string q = "Quellon.exe", w = "SKPLib\\Wendle.exe";
  const AgeCase cases[] = {
      {"all fresh", Ago(119), Ago(119), Ago(299), {}, true},
      {"exactly at the limits", Ago(180), Ago(120), Ago(300), {}, true},
      {"quellon stale", Ago(181), Ago(10), Ago(10), {"kill Quellon.exe", "start " + q}, true},
      {"wendle stale", Ago(10), Ago(121), Ago(10), {"kill Wendle.exe", "start " + w}, true},
      {"future counts like past", Ago(-200), Ago(10), Ago(10), {"kill Quellon.exe", "start " + q}, true},
      {"quellon twice in one tick", Ago(181), Ago(10), Ago(301),
       {"kill Quellon.exe", "start " + q, "kill Quellon.exe", "start " + q}, true},
      {"short date form parses", "2026/3/14 10:29:00", Ago(10), Ago(10), {}, true},
      {"value that does not parse", Ago(181), "yesterday", Ago(10), {}, false},
      {"time_kp missing", Ago(181), std::nullopt, Ago(10), {}, false},
  };
  for (const AgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tree_.App() / "heart.ini");
    ctx_.m_checkHeartTime = true;
    beats_ = {};  // a first look: judged by the wall clock
    Heart("time", c.time);
    Heart("time_kp", c.timeKp);
    Heart("time_upload_cloud", c.timeUploadCloud);
    EXPECT_EQ(Tick(), c.actions);
    EXPECT_EQ(ctx_.m_checkHeartTime.load(), c.checksStayOn);
  }
}

TEST_F(WatchdogTest, AFailedParseSwitchesTheAgeChecksOffButNotTheProcessChecks) {
  Heart("time", Ago(181));
  Heart("time_upload_cloud", Ago(10));  // time_kp never written
  EXPECT_TRUE(Tick().empty());
  EXPECT_FALSE(ctx_.m_checkHeartTime);

  // Later ticks no longer look at the ages, even when all three are written and stale...
  Heart("time_kp", Ago(500));
  EXPECT_TRUE(Tick().empty());
  // ...but a missing companion is still started (Wendle from the disk library folder).
  running_.clear();
  EXPECT_EQ(Tick(), (std::vector<std::string>{"start Quellon.exe", "start SKPLib\\Wendle.exe"}));

  const std::string log = ReadGbkFile(tree_.Tmp() / "Veltranelog" /
                                      ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  EXPECT_NE(log.find("检测时间格式异常"), std::string::npos) << log;
  EXPECT_NE(log.find("时间格式异常 设置不检测"), std::string::npos) << log;
  EXPECT_NE(log.find("Quellon服务没找到 启动..."), std::string::npos) << log;
}

// The companions beat (Quellon's time every 10 s, time_upload_cloud every 10 s, Wendle every 20 s)
// with the wall clock the main program reads; it steps between a beat and the watchdog's look at
// it. Beats that keep changing are never stale; once Quellon's stops, the restart comes more than
// 180 s of steady time after its last change, whatever the wall clock says.
TEST_F(WatchdogTest, AStepOfTheWallClockRestartsNoCompanionThatKeepsBeating) {
  for (const int step : {300, -300, 86400, -86400}) {
    SCOPED_TRACE(step);
    std::filesystem::remove(tree_.App() / "heart.ini");
    beats_ = {};
    wallStep_ = std::chrono::seconds(0);
    auto beat = [&](const char* key, int at) {
      SetIni(tree_.App() / "heart.ini", "SETTING", key,
             FormatDateTimeText(kNow + std::chrono::seconds(at) + wallStep_));
    };
    for (int at = 0; at <= 900; at += 20) {
      beat("time", at);
      beat("time_upload_cloud", at);
      beat("time_kp", at);
      if (at == 300) wallStep_ = std::chrono::seconds(step);
      ASSERT_EQ(Tick(at), std::vector<std::string>{}) << "at " << at << " s";
    }
    // Quellon's beat stops (seen last at 900 s); the others go on.
    for (int at = 920; at <= 1080; at += 20) {
      beat("time_upload_cloud", at);
      beat("time_kp", at);
      ASSERT_EQ(Tick(at), std::vector<std::string>{}) << "at " << at << " s";
    }
    beat("time_upload_cloud", 1100);
    beat("time_kp", 1100);
    EXPECT_EQ(Tick(1100), (std::vector<std::string>{"kill Quellon.exe", "start Quellon.exe"}));
    EXPECT_TRUE(ctx_.m_checkHeartTime);
  }
}

TEST_F(WatchdogTest, AMissingCompanionAndAStaleBeatInOneTick) {
  running_.erase("Quellon.exe");
  Heart("time", Ago(181));
  Heart("time_kp", Ago(10));
  Heart("time_upload_cloud", Ago(10));
  EXPECT_EQ(Tick(), (std::vector<std::string>{"start Quellon.exe", "kill Quellon.exe", "start Quellon.exe"}));
}

// The real stand-in Wendle in a copy of the staged tree: the watchdog finds it running, leaves it
// while it writes its heart-beat, and starts it again once it was killed.
TEST_F(WatchdogTest, AKilledWendleIsStartedAgain) {
  tree_.CopyStage();
  ASSERT_TRUE(std::filesystem::exists(tree_.App() / "SKPLib" / "Wendle"));
  ::setenv("WENDLE_INTERVAL_MS", "200", 1);
  const shell::CompanionOps real = shell::InstalledCompanions(ctx_.m_appPath);
  const std::string app = ctx_.m_appPath;
  auto heartKp = [this] { return plat::TIniFile(tree_.App() / "heart.ini").ReadString("SETTING", "time_kp", ""); };

  ASSERT_FALSE(shell::IsCompanionRunning(app, "Wendle.exe"));
  const int first = shell::StartCompanion(app, shell::kWendlePath);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return !heartKp().empty(); })) << "Wendle wrote no heart-beat";
  ASSERT_TRUE(WaitFor([&] { return shell::IsCompanionRunning(app, "Wendle.exe"); }));

  // Quellon is not looked at here: only the Wendle steps are real. Started pids are recorded.
  std::vector<int> started;
  shell::CompanionOps ops = real;
  ops.isRunning = [&](const std::string& exe) { return exe == "Quellon.exe" || real.isRunning(exe); };
  ops.start = [&](const std::string& program) {
    if (program != "Quellon.exe") started.push_back(shell::StartCompanion(app, program));
  };
  SetIni(tree_.App() / "heart.ini", "SETTING", "time", FormatDateTimeText(NowDateTime()));
  SetIni(tree_.App() / "heart.ini", "SETTING", "time_upload_cloud", FormatDateTimeText(NowDateTime()));
  shell::HeartWatchdogTick(ctx_, NowDateTime(), ops, beats_, std::chrono::steady_clock::now());
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(plat::ProcessExists(first)) << "a running Wendle with a fresh heart-beat was touched";

  ASSERT_TRUE(plat::TerminateProcessById(first, 0));
  EXPECT_FALSE(shell::IsCompanionRunning(app, "Wendle.exe"));
  const std::string killedBeat = heartKp();
  shell::HeartWatchdogTick(ctx_, NowDateTime(), ops, beats_, std::chrono::steady_clock::now());
  ASSERT_EQ(started.size(), 1u);
  ASSERT_GT(started[0], 0);
  ASSERT_TRUE(WaitFor([&] { return shell::IsCompanionRunning(app, "Wendle.exe"); })) << "Wendle not started again";
  // The new Wendle's own beat (the killed one's, in the same second, would still count as unchanged).
  ASSERT_TRUE(WaitFor([&] { return heartKp() != killedBeat; })) << "the new Wendle wrote no heart-beat";

  // A stale beat (this Wendle told to stop writing): once it stayed the same for more than 120 s
  // of steady time, killed and started again. Wendle sees the mute at its next turn: the look that
  // counts is one after which the beat no longer changes.
  WriteFile(tree_.App() / "SKPLib" / "wendle.mute", "");
  auto lastSeen = std::chrono::steady_clock::now();
  for (int look = 0; look < 60; ++look) {
    const std::string seen = heartKp();
    lastSeen = std::chrono::steady_clock::now();
    shell::HeartWatchdogTick(ctx_, NowDateTime(), ops, beats_, lastSeen);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (heartKp() == seen) break;
  }
  shell::HeartWatchdogTick(ctx_, NowDateTime(), ops, beats_, lastSeen + std::chrono::seconds(120));
  EXPECT_EQ(started.size(), 1u);
  shell::HeartWatchdogTick(ctx_, NowDateTime(), ops, beats_, lastSeen + std::chrono::seconds(122));
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(plat::ProcessExists(started[0]));
  EXPECT_TRUE(WaitFor([&] { return plat::ProcessExists(started[1]); }));
  EXPECT_TRUE(ctx_.m_checkHeartTime);

}

}  // namespace
