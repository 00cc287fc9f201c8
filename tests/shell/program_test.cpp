// The real program started from a copy of the staged tree on the offscreen platform: the start-up
// failures, the second instance, and a start that shows the window.
#include <gtest/gtest.h>

#include "CloudServer.h"
#include "Common.h"
#include "Ini.h"
#include "NamedMutex.h"
#include "ShellTestUtil.h"
#include "VeskDESComp.h"
#include "Watchdog.h"
#include "WinMsg.h"

using namespace shelltest;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kCaption[] = "税控盘661700000001";

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
  }
  fs::path Ini() const { return tree_.App() / "Tollvane.INI"; }
  fs::path ServerIni() const { return tree_.App() / "SERVER.INI"; }
  std::string Heartbeat() const { return plat::TIniFile(tree_.App() / "heart.ini").ReadString("SETTING", "time_main", ""); }
  std::string DayLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  void PointAtCloud(const sim::CloudServer& cloud) {
    WriteFile(ServerIni(), "[CONNECT]\r\nREQURL=" + cloud.BaseUrl() + "\r\nUPURL=" + cloud.UploadUrl() + "\r\n");
  }

  TempTree tree_;
};

// ---- failures before the window is shown ----

struct FailureCase {
  const char* name;
  std::function<void(const TempTree&)> setup;
  const char* box;  // "caption\ttext" of the last box
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public ProgramTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailureTest, ShowsItsMessageAndEndsCleanly) {
  const FailureCase& c = GetParam();
  c.setup(tree_);
  ProgramRun run(tree_);
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  const std::string boxes = run.BoxText();
  ASSERT_FALSE(boxes.empty()) << run.Output();
  const auto previousEnd = boxes.rfind('\n', boxes.size() - 2);
  const std::string last = boxes.substr(previousEnd == std::string::npos ? 0 : previousEnd + 1);
  EXPECT_EQ(last, std::string(c.box) + "\n") << boxes;
  EXPECT_EQ(Heartbeat(), "");  // the window was never shown
  EXPECT_EQ(plat::FindWindow("TfrmMain", ""), 0);
}

const FailureCase kFailures[] = {
    {"VarnockMissing", [](const TempTree& t) { fs::remove(t.App() / "CALib/libVarnock.so"); },
     "Trelmark\t证书模块Varnock.dll不存在,请重新安装!"},
    {"VarnockWithoutExport",
     [](const TempTree& t) {
       fs::remove(t.App() / "CALib/libVarnock.so");
       fs::copy_file(t.App() / "CALib/libdecodecert.so", t.App() / "CALib/libVarnock.so");
     },
     "Trelmark\t请插入税控钥匙"},
    {"NoCertificateDevice", [](const TempTree& t) { SetIni(t.App() / "CALib/CertDevice.ini", "device", "present", "0"); },
     "信息提示\t请插入开票盘！"},
    {"UpgradeXmlMissing", [](const TempTree& t) { fs::remove(t.App() / "Upgrade.xml"); },
     "Trelmark\t升级文件异常，系统启动失败！"},
    {"MendpostMissing", [](const TempTree& t) { fs::remove(t.App() / "Mendpost"); },
     "Trelmark\t升级文件异常，系统启动失败！"},
    {"WistrelConfiguredButMissing",
     [](const TempTree& t) {
       SetIni(t.App() / "Tollvane.INI", "SETTING", "Wistrel", "1");
       fs::remove(t.App() / "libWistrel.so");
     },
     "Trelmark\t网络模块Wistrel.dll不存在,请重新安装!"},
    {"BadLocalIp", [](const TempTree& t) { SetIni(t.App() / "Tollvane.INI", "SETTING", "localip", "10.0.0.300"); },
     "Trelmark\tlocalip地址不合法"},
    {"NoServiceAddress", [](const TempTree& t) { WriteFile(t.App() / "SERVER.INI", "[CONNECT]\r\n"); },
     "Trelmark\t请设置SERVICE.INI中的服务地址REQURL="},
    // A damaged database is set aside and made anew; one that cannot be opened at all stops it.
    {"DatabaseUnusable", [](const TempTree& t) { fs::create_directories(t.Root() / "data/data3.db/folder"); },
     "Trelmark\t打开数据库失败！"},
};

INSTANTIATE_TEST_SUITE_P(Table, StartupFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, UpgradeXmlMissingStopsBeforeTheNetworkLibraryIsLoaded) {
  fs::remove(tree_.App() / "Upgrade.xml");
  SetIni(Ini(), "SETTING", "Wistrel", "1");
  fs::remove(tree_.App() / "libWistrel.so");
  ProgramRun run(tree_);
  ASSERT_TRUE(run.Start());
  EXPECT_EQ(run.Finish(), 0);
  EXPECT_EQ(run.BoxText(), "Trelmark\t升级文件异常，系统启动失败！\n");
}

// ---- the second instance ----

TEST_F(ProgramTest, ASecondStartBringsTheRunningWindowToTheFrontAndLeavesNoTrace) {
  // The running instance: the mutex held and its window, which already carries the disk caption.
  plat::NamedMutex mutex("Trelmark");
  ASSERT_TRUE(mutex.TryAcquire());
  int frontRequests = 0;
  plat::MessageWindow running;
  ASSERT_TRUE(running.Register("TfrmMain", kCaption, [&](const plat::WinMessage& m) -> intptr_t {
    if (m.msg == plat::WM_TV_BRINGTOFRONT) ++frontRequests;
    return 1;
  }));

  const fs::path secondTmp = tree_.Root() / "second-tmp";
  fs::create_directories(secondTmp);
  ProgramRun second(tree_, false, secondTmp);
  ASSERT_TRUE(second.Start({"<auto>1</auto>"}));
  EXPECT_EQ(second.Finish(), 0) << second.Output();
  ASSERT_TRUE(WaitFor([&] { return frontRequests == 1; }));

  EXPECT_TRUE(fs::is_empty(secondTmp));                 // no log entry
  EXPECT_FALSE(fs::exists(tree_.Root() / "data"));      // no folder
  EXPECT_FALSE(fs::exists(second.Boxes()));             // no message
  EXPECT_EQ(Heartbeat(), "");
}

// ---- starts that show the window ----

TEST_F(ProgramTest, StartsFromTheStagedTreeWithTheDiskCaptionAndItsFirstHeartBeat) {
  sim::CloudServer cloud;
  ASSERT_GT(cloud.Start(), 0);
  AddMerchantAccount(cloud, kTaxNo);
  PointAtCloud(cloud);
  StoreAutoLogin(Ini(), kTaxNo);
  SetIni(Ini(), "SETTING", "mqmode", "0");
  SetIni(Ini(), "SETTING", "erpport", std::to_string(FreeLoopbackPort()));
  // A tax-control disk set up already: the start-up goes on to automatic invoicing.
  fs::create_directories(tree_.App() / kTaxNo);
  SetIni(tree_.App() / kTaxNo / "set.ini", "SETTING", "keytype", "0");
  SetIni(tree_.App() / kTaxNo / "set.ini", "SETTING", "skp_kl", "88888888");
  SetIni(tree_.App() / kTaxNo / "set.ini", "SETTING", "skp_keypwd", "12345678");

  // The debug viewer is open before the program starts, so the program finds it when shown.
  const fs::path record = tree_.Root() / "trace.txt";
  QProcess viewer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(tree_.Run().string()));
  viewer.setProcessEnvironment(env);
  viewer.start(QString::fromStdString((StageTools() / "debugview").string()),
               {"--record", QString::fromStdString(record.string()), "--hidden"});
  ASSERT_TRUE(viewer.waitForStarted(10000));
  ASSERT_TRUE(WaitFor([] { return plat::FindWindow("", "FERROWICK DEBUG") != 0; }));

  ProgramRun run(tree_, /*acceptQuestions=*/true);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", kCaption) != 0; })) << run.Output() << DayLog();
  ASSERT_TRUE(WaitFor([&] { return DayLog().find("m_is_fill_permin=1") != std::string::npos; })) << DayLog();

  // The first heart-beat in the short date form.
  ASSERT_TRUE(WaitFor([&] { return !Heartbeat().empty(); }));
  const std::string beat = Heartbeat();
  EXPECT_NO_THROW(ParseDateTime(beat)) << beat;
  EXPECT_NE(beat.find('/'), std::string::npos) << beat;
  EXPECT_GE(cloud.Count("UserLogin"), 1);  // Quellon, started as a companion, logs in as well
  EXPECT_TRUE(fs::exists(tree_.Root() / "data/data3.db"));
  EXPECT_TRUE(fs::is_directory(tree_.App() / kTaxNo));
  EXPECT_NE(ReadFile(record).find("0\t23\tCreateForm TfrmZDKP...\n"), std::string::npos) << ReadFile(record);
  const std::string log = DayLog();
  EXPECT_EQ(log.find("S3cret-pw"), std::string::npos);

  // Closing asks, and a confirmed close records that automatic invoicing is off.
  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", kCaption), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  EXPECT_NE(run.BoxText().find("是否要关闭开票软件？"), std::string::npos) << run.BoxText();
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "zdkp_permin", ""), "0");
  viewer.terminate();
  viewer.waitForFinished(10000);
  for (const char* exe : {"Quellon.exe", "Wendle.exe"}) {
    while (shell::KillCompanion(tree_.App().string() + "/", exe)) {
    }
  }
}

TEST_F(ProgramTest, WithCheckkeyOffAFailedCertificateReplyStillStarts) {
  sim::CloudServer cloud;
  ASSERT_GT(cloud.Start(), 0);
  PointAtCloud(cloud);
  SetIni(tree_.App() / "CALib/CertDevice.ini", "device", "present", "0");
  SetIni(Ini(), "SETTING", "checkkey", "0");

  ProgramRun run(tree_);
  ASSERT_TRUE(run.Start());
  // No numbers: the caption is the disk kind alone; the device login fails with its own box and
  // the window opens all the same.
  ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", "税控盘") != 0; })) << run.Output();
  EXPECT_TRUE(WaitFor([&] { return !Heartbeat().empty(); }));
  EXPECT_EQ(cloud.Count("vexaLogin"), 1);
  run.Terminate();
  EXPECT_EQ(run.Finish(), 0);
}

}  // namespace
