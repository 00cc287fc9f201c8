// The service's start-up, its heart-beats and its watchdog of the main program, driven through
// the service core with a fixed clock and recorded process control.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Common.h"
#include "QlnServiceFixture.h"

namespace qlntest {
namespace {

using quellon::ServiceContext;

TEST_F(ServiceFixture, StartReadsTheMainProgramsIniAndLogsIn) {
  auto& ctx = Start().Context();
  EXPECT_EQ(ctx.m_appPath, tree_->appPath());
  EXPECT_EQ(ctx.m_mainName, "Tollvane");
  EXPECT_EQ(ctx.m_iniFile, tree_->appPath() + "Tollvane.INI");
  EXPECT_EQ(ctx.MainExeName(), "Tollvane.exe");
  EXPECT_TRUE(ctx.m_timelog);
  EXPECT_TRUE(ctx.m_zdkp_permin);
  EXPECT_EQ(ctx.m_fpnsr, kTaxNo);
  EXPECT_EQ(ctx.m_keyno, kKeyNo);
  EXPECT_EQ(ctx.m_fppwd, kPassword);
  EXPECT_EQ(ctx.m_requrl, server_.BaseUrl());
  EXPECT_TRUE(core_->DB().IsOpen());

  // Job folders beside the program folder.
  const std::string base = tree_->root().string() + "/fp_file/";
  EXPECT_EQ(ctx.m_skFilePath, base + "sk_file/");
  EXPECT_EQ(ctx.m_dzfpUploadPath, base + "dzfp_file/upload/");
  EXPECT_EQ(ctx.m_uploadCloudPath, base + "dzfp_file/upload_cloud/");
  EXPECT_EQ(ctx.m_genCloudPath, base + "dzfp_file/upload_cloud/gen/");
  EXPECT_EQ(ctx.m_yunFilePath, base + "yun_file/");

  // The login: the account of the INI, the answer's name replaces the INI's.
  auto logins = server_.Requests("UserLogin");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Data("TAX_REGISTER_NO"), kTaxNo);
  EXPECT_EQ(logins[0].Data("USER_LOGIN_NAME"), kUser);
  EXPECT_EQ(logins[0].Data("USER_PWD"), kPassword);
  EXPECT_EQ(logins[0].version, "");
  EXPECT_FALSE(ctx.app.m_token.get().empty());
  EXPECT_EQ(ctx.app.m_nsrmc.get(), "杭州服务测试有限公司");

  const std::string logs = tree_->DayLogs();
  EXPECT_NE(logs.find("savemode=1"), std::string::npos);
  EXPECT_NE(logs.find("kpmode=1"), std::string::npos);
  // Neither the password nor its stored form ever reaches the day log.
  EXPECT_EQ(logs.find(kPassword), std::string::npos);
  EXPECT_EQ(logs.find("Pw+/="), std::string::npos);  // nor its escaped form in a request
  EXPECT_EQ(logs.find(EncryptedPassword(kPassword)), std::string::npos);

  core_->tmCheckTimer();
  EXPECT_EQ(looked_, std::vector<std::string>{"Tollvane.exe"});
}

TEST_F(ServiceFixture, WithoutSysIniTheMainProgramIsVeltrane) {
  fs::remove(tree_->app() / "sys.ini");
  tree_->Ini("Veltrane.INI", {{"fpnsr", "VELTRANE-NSR"}, {"zdkp_permin", "1"}, {"kpmode", "0"}});
  auto& ctx = Start().Context();
  EXPECT_EQ(ctx.m_iniFile, tree_->appPath() + "Veltrane.INI");
  EXPECT_EQ(ctx.m_fpnsr, "VELTRANE-NSR");
  EXPECT_EQ(ctx.MainExeName(), "Veltrane.exe");
  mainRunning_ = false;
  EXPECT_TRUE(core_->tmCheckTimer());
  EXPECT_EQ(looked_, std::vector<std::string>{"Veltrane.exe"});
}

TEST_F(ServiceFixture, SysIniNameThatLeavesTheProgramFolderIsNotUsed) {
  tree_->Ini("sys.ini", {{"name", "../outside/Tollvane"}});
  auto& ctx = Start().Context();
  EXPECT_EQ(ctx.m_mainName, "");
  EXPECT_EQ(ctx.MainExeName(), "Veltrane.exe");
}

TEST_F(ServiceFixture, PasswordThatIsNoHexGivesAFailedLoginButTheServiceStarts) {
  tree_->Ini("Tollvane.INI", {{"fppwd", "not-a-hex-text"}});
  auto& ctx = Start().Context();
  EXPECT_EQ(ctx.m_fppwd, "");
  auto logins = server_.Requests("UserLogin");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Data("USER_PWD"), "");
  EXPECT_EQ(ctx.app.m_token.get(), "");
  EXPECT_EQ(ctx.app.m_nsrmc.get(), "INI里的名称");
}

TEST_F(ServiceFixture, DatabaseThatDoesNotOpenEndsTheStartWithTheMessage) {
  fs::remove(tree_->data() / "base.db3");
  Start(false);
  const auto boxes = plat::UiService::Recorded();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Quellon 打开数据库失败！");
  EXPECT_NE(tree_->DayLogs().find("Quellon 打开数据库失败！"), std::string::npos);
  // No empty database takes the place of the template copy the main program makes.
  EXPECT_FALSE(fs::exists(tree_->data() / "base.db3"));

  plat::UiService::ClearRecorded();
  tree_->Ini("Tollvane.INI", {{"kpmode", "0"}});
  Start(true);
  EXPECT_FALSE(core_->DB().IsOpen());
  EXPECT_TRUE(plat::UiService::Recorded().empty());
}

// ---- heart-beats -------------------------------------------------------------------------------

struct HeartCase {
  const char* name;
  std::string fpnsr;
  std::string zdkp;
  bool skBusy, cloudBusy, dzfpBusy;
  bool time, timeUploadCloud;  // heart-beats written
  bool sk, cloud, dzfp;        // workers that handled their file
};

void PrintTo(const HeartCase& c, std::ostream* os) { *os << c.name; }

class HeartBeats : public ServiceFixture, public ::testing::WithParamInterface<HeartCase> {};

TEST_P(HeartBeats, WrittenOnlyWhenTheWorkerOfTheirTimerStarts) {
  const HeartCase& c = GetParam();
  tree_->Ini("Tollvane.INI", {{"fpnsr", c.fpnsr}, {"zdkp_permin", c.zdkp}});
  tree_->Ini("heart.ini", {{"time_main", "2024-01-01 00:00:00"}});
  WriteFile(tree_->skFile() / "A1.sk", "<nRet>0</nRet>");
  WriteFile(tree_->dzfpUpload() / "B1.txt", "fpsc");
  WriteFile(tree_->uploadCloud() / "C1.txt", "fpkj");

  auto& ctx = Start().Context();
  SetClock(EncodeDateTime(2024, 5, 6, 7, 8, 9));
  std::mutex m;
  std::vector<std::string> handled;
  auto record = [&](const char* kind) {
    return [&, kind](ServiceContext&, const std::string& path) {
      std::lock_guard<std::mutex> lock(m);
      handled.push_back(std::string(kind) + ":" + fs::path(path).filename().string());
      return 0;
    };
  };
  ctx.steps.uploadSkFile = record("sk");
  ctx.steps.pushCloudFile = record("cloud");
  ctx.steps.uploadDzfpFile = record("dzfp");
  ctx.m_skUploadBusy = c.skBusy;
  ctx.m_cloudUploadBusy = c.cloudBusy;
  ctx.m_dzfpUploadBusy = c.dzfpBusy;

  core_->tmSKTimer();
  core_->tmDZFPUploadCloudTimer();
  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();

  const std::string stamp = "2024-05-06 07:08:09";
  EXPECT_EQ(tree_->IniValue("heart.ini", "time"), c.time ? stamp : "<missing>");
  EXPECT_EQ(tree_->IniValue("heart.ini", "time_sk"), c.time ? stamp : "<missing>");
  EXPECT_EQ(tree_->IniValue("heart.ini", "time_upload_cloud"), c.timeUploadCloud ? stamp : "<missing>");
  EXPECT_EQ(tree_->IniValue("heart.ini", "time_main"), "2024-01-01 00:00:00");  // the main program's key stays

  auto has = [&](const std::string& item) { return std::find(handled.begin(), handled.end(), item) != handled.end(); };
  EXPECT_EQ(has("sk:A1.sk"), c.sk);
  EXPECT_EQ(has("cloud:C1.txt"), c.cloud);
  EXPECT_EQ(has("dzfp:B1.txt"), c.dzfp);
  // A worker that ran leaves its kind free again; a kind that was busy stays as it was.
  EXPECT_EQ(ctx.m_skUploadBusy.load(), c.skBusy);
  EXPECT_EQ(ctx.m_cloudUploadBusy.load(), c.cloudBusy);
  EXPECT_EQ(ctx.m_dzfpUploadBusy.load(), c.dzfpBusy);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, HeartBeats,
    ::testing::Values(
        HeartCase{"AllSet", kTaxNo, "1", false, false, false, true, true, true, true, true},
        HeartCase{"NoTaxNumber", "", "1", false, false, false, false, false, false, false, true},
        HeartCase{"AutoInvoicingWasOff", kTaxNo, "0", false, false, false, false, false, false, false, true},
        HeartCase{"AutoInvoicingNotOne", kTaxNo, "2", false, false, false, false, false, false, false, true},
        HeartCase{"ResultUploadBusy", kTaxNo, "1", true, false, false, false, true, false, true, true},
        HeartCase{"CloudUploadBusy", kTaxNo, "1", false, true, false, true, false, true, false, true},
        HeartCase{"RetryUploadBusy", kTaxNo, "1", false, false, true, true, true, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, ResultFileScanLogsEachFileAndLeavesSubFoldersAndOtherExtensions) {
  WriteFile(tree_->skFile() / "A1.sk", "x");
  WriteFile(tree_->skFile() / "B2.SK", "x");
  WriteFile(tree_->skFile() / "C3.txt", "x");
  WriteFile(tree_->skFile() / "sub" / "D4.sk", "x");
  auto& ctx = Start().Context();
  std::mutex m;
  std::vector<std::string> handled;
  ctx.steps.uploadSkFile = [&](ServiceContext&, const std::string& path) {
    std::lock_guard<std::mutex> lock(m);
    handled.push_back(path);
    return 0;
  };
  core_->tmSKTimer();
  core_->WaitWorkers();
  std::sort(handled.begin(), handled.end());
  const std::string folder = ctx.m_skFilePath;
  EXPECT_EQ(handled, (std::vector<std::string>{folder + "A1.sk", folder + "B2.SK"}));
  EXPECT_NE(tree_->DayLogs().find("搜索到文件：" + folder + "A1.sk"), std::string::npos);

  // Without a result-file step the files stay untouched.
  ctx.steps.uploadSkFile = nullptr;
  core_->tmSKTimer();
  core_->WaitWorkers();
  EXPECT_TRUE(fs::exists(tree_->skFile() / "A1.sk"));
}

TEST_F(ServiceFixture, StepThatThrowsDoesNotStopTheScanNorKeepItsKindBusy) {
  WriteFile(tree_->dzfpUpload() / "a.txt", "x");
  WriteFile(tree_->dzfpUpload() / "b.txt", "x");
  auto& ctx = Start().Context();
  std::atomic<int> calls{0};
  ctx.steps.uploadDzfpFile = [&](ServiceContext&, const std::string&) -> int {
    ++calls;
    throw std::runtime_error("broken file");
  };
  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(ctx.m_dzfpUploadBusy.load());
}

// ---- watchdog ----------------------------------------------------------------------------------

const TDateTime kNow = EncodeDateTime(2024, 5, 6, 12, 0, 0);

struct WatchCase {
  const char* name;
  std::optional<std::string> timeMain;  // nullopt: the key is missing
  std::string zdkp;
  const char* restartArg;  // nullptr: no restart
  bool checkStaysOn;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watchdog : public ServiceFixture, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(Watchdog, RestartsTheMainProgramWhenItsHeartBeatIsMoreThan120sAway) {
  const WatchCase& c = GetParam();
  tree_->Ini("Tollvane.INI", {{"zdkp_permin", c.zdkp}});
  if (c.timeMain) tree_->Ini("heart.ini", {{"time_main", *c.timeMain}});
  auto& ctx = Start().Context();
  SetClock(kNow);

  core_->tmCheckMainTimer();
  if (c.restartArg) {
    EXPECT_EQ(killed_, (std::vector<std::string>{"outside:WerFault.exe", "Tollvane.exe"}));
    EXPECT_EQ(started_, std::vector<std::string>{"Tollvane.exe " + std::string(c.restartArg) + " @" + tree_->appPath()});
    EXPECT_NE(tree_->DayLogs().find("开始重启Veltrane"), std::string::npos);
  } else {
    EXPECT_TRUE(killed_.empty());
    EXPECT_TRUE(started_.empty());
  }
  EXPECT_EQ(ctx.m_checkMainTime.load(), c.checkStaysOn);
  if (!c.checkStaysOn) {
    EXPECT_NE(tree_->DayLogs().find("检测主程序 时间格式异常"), std::string::npos);
    // Switched off for the rest of the run: a stale value later restarts nothing.
    tree_->Ini("heart.ini", {{"time_main", "2020-01-01 00:00:00"}});
    core_->tmCheckMainTimer();
    EXPECT_TRUE(started_.empty());
    EXPECT_NE(tree_->DayLogs().find("时间格式异常 不检测"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ages, Watchdog,
    ::testing::Values(
        WatchCase{"Age119", "2024-05-06 11:58:01", "1", nullptr, true},
        WatchCase{"Age120", "2024-05-06 11:58:00", "1", nullptr, true},
        WatchCase{"Age121", "2024-05-06 11:57:59", "1", "<auto>1</auto>", true},
        WatchCase{"Age121AutoInvoicingOff", "2024-05-06 11:57:59", "0", "<auto>2</auto>", true},
        WatchCase{"Age121InTheFuture", "2024-05-06 12:02:01", "1", "<auto>1</auto>", true},
        WatchCase{"SlashDate119", "2024/05/06 11:58:01", "1", nullptr, true},
        WatchCase{"SlashDate121", "2024/5/6 11:57:59", "1", "<auto>1</auto>", true},
        WatchCase{"NotADate", "soon", "1", nullptr, false},
        WatchCase{"Empty", "", "1", nullptr, false},
        WatchCase{"Missing", std::nullopt, "1", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, WatchdogWithoutTaxNumberChecksNothing) {
  tree_->Ini("Tollvane.INI", {{"fpnsr", ""}});
  auto& ctx = Start().Context();
  SetClock(kNow);
  core_->tmCheckMainTimer();  // time_main missing: would switch the check off
  EXPECT_TRUE(ctx.m_checkMainTime.load());
  EXPECT_TRUE(killed_.empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(tree_->DayLogs().find("时间格式异常"), std::string::npos);
}

// A restarted main program that writes no heart-beat (its database does not open, it waits at a
// message) is not killed again on every tick: it gets the heart-beat limit to come up, and every
// further restart that brings no heart-beat doubles the wait, up to five minutes, so that automatic
// invoicing is back within minutes of the cause going away.
TEST_F(ServiceFixture, WatchdogWaitsLongerAfterEveryRestartThatBringsNoHeartBeat) {
  tree_->Ini("heart.ini", {{"time_main", "2024-05-06 11:00:00"}});
  Start();
  TDateTime now = kNow;
  auto at = [&](int seconds) {
    SetClock(now + std::chrono::seconds(seconds));
    core_->tmCheckMainTimer();
    return started_.size();
  };
  EXPECT_EQ(at(0), 1u);
  EXPECT_EQ(at(10), 1u);
  EXPECT_EQ(at(119), 1u);
  EXPECT_EQ(at(120), 2u);  // 120 s after the first restart
  EXPECT_EQ(at(350), 2u);
  EXPECT_EQ(at(360), 3u);  // 240 s after the second
  int last = 360;
  for (int wait : {300, 300, 300}) {
    EXPECT_EQ(at(last + wait - 10), started_.size()) << "restarted before " << wait << " s";
    const std::size_t before = started_.size();
    EXPECT_EQ(at(last + wait), before + 1) << "not restarted after " << wait << " s";
    last += wait;
  }
  EXPECT_EQ(killed_.size(), 2 * started_.size());

  // Once the main program writes a heart-beat, a later stale one restarts at once, and a program
  // that comes up after that restart is again given the first wait only.
  const std::size_t before = started_.size();
  tree_->Ini("heart.ini", {{"time_main", FormatDateTimeText(now + std::chrono::seconds(last + 5))}});
  EXPECT_EQ(at(last + 100), before);
  EXPECT_EQ(at(last + 130), before + 1);
  EXPECT_EQ(at(last + 200), before + 1);
  EXPECT_EQ(at(last + 250), before + 2);
}

// The main program writes its heart-beat every 20 s with the wall clock the service reads; the
// clock steps between its beat at 320 s and the service's look at it. A heart-beat that keeps
// changing is never stale; once it stops, the restart comes 120 s of steady time after the last
// change, whatever the wall clock says.
class WatchdogClockStep : public ServiceFixture, public ::testing::WithParamInterface<int> {};

TEST_P(WatchdogClockStep, JudgesTheHeartBeatByTheTimeItStayedTheSame) {
  tree_->Ini("heart.ini", {{"time_main", FormatDateTimeText(kNow)}});
  Start();
  auto tick = [&](int at, bool beats) {
    SetClock(kNow + std::chrono::seconds(at));
    if (beats && at % 20 == 0)
      tree_->Ini("heart.ini", {{"time_main", FormatDateTimeText(core_->Context().clock())}});
    if (at == 320) {
      StepWallClock(std::chrono::seconds(GetParam()));
      SetClock(kNow + std::chrono::seconds(at));
    }
    core_->tmCheckMainTimer();
    return started_.size();
  };
  for (int at = 0; at <= 900; at += 10) ASSERT_EQ(tick(at, true), 0u) << "restarted at " << at << " s";
  // The last beat was written and seen at 900 s.
  for (int at = 910; at <= 1020; at += 10) ASSERT_EQ(tick(at, false), 0u) << "restarted at " << at << " s";
  EXPECT_EQ(tick(1030, false), 1u);
  EXPECT_TRUE(core_->Context().m_checkMainTime.load());
}

INSTANTIATE_TEST_SUITE_P(Steps, WatchdogClockStep, ::testing::Values(300, -300, 86400, -86400),
                         [](const auto& info) {
                           const int s = info.param;
                           return std::string(s > 0 ? "Ahead" : "Behind") + std::to_string(s > 0 ? s : -s) + "s";
                         });

}  // namespace
}  // namespace qlntest
