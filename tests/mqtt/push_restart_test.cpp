// The staged program under broker restarts: the real Tollvane from a copy of the staged tree,
// logged in to the cloud stand-in, with the disk stand-in and a real mosquitto broker (persistence
// on, so that it keeps the program's session across its own restarts). A few hundred QoS 1 pushes
// go out while the broker is stopped twice (0.5 s and 3 s); the pusher sends a push again until the
// broker acknowledged it, as the cloud does. Every acknowledged push must end as exactly one job
// file in yun_file, and nothing else may appear there.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "Base64.h"
#include "CloudServer.h"
#include "Common.h"
#include "MqttTestUtil.h"
#include "ShellTestUtil.h"
#include "WinMsg.h"

using namespace shelltest;
using namespace std::chrono_literals;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kKeyNo[] = "661700000001";
constexpr char kCaption[] = "税控盘661700000001";
constexpr int kPushes = 300;

std::string Serial(int i) { return "PR" + std::to_string(100000 + i); }
std::string Body(int i) {
  return "<REQUEST_COMMON_FPKJ><FPQQLSH>" + Serial(i) + "</FPQQLSH><GMF_MC>购方" + std::to_string(i) +
         "</GMF_MC></REQUEST_COMMON_FPKJ>";
}

class PushRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
  }
  void TearDown() override { EndCompanions(tree_.App()); }
  std::string Log(const std::string& prefix) const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / (prefix + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  fs::path Yun() const { return tree_.Root() / "fp_file" / "yun_file"; }
  std::set<std::string> JobFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Yun(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  TempTree tree_;
};

TEST_F(PushRestartTest, EveryAcknowledgedPushBecomesOneJobFileAcrossBrokerRestarts) {
  sim::CloudServer cloud;
  ASSERT_GT(cloud.Start(), 0);
  AddMerchantAccount(cloud, kTaxNo);
  mqtest::Broker broker(tree_.Root() / "broker");
  ASSERT_TRUE(broker.Start()) << broker.log();

  WriteFile(tree_.App() / "SERVER.INI", "[CONNECT]\r\nREQURL=" + cloud.BaseUrl() + "\r\nUPURL=" + cloud.UploadUrl() +
                                            "\r\nKPURL=" + broker.address() + "\r\n");
  const fs::path ini = tree_.App() / "Tollvane.INI";
  SetIni(ini, "SETTING", "erpport", std::to_string(FreeLoopbackPort()));
  SetIni(ini, "SETTING", "mqmode", "1");
  SetIni(ini, "SETTING", "timelog", "1");
  StoreAutoLogin(ini, kTaxNo);
  StoreTaxControlDisk(tree_.App(), kTaxNo);

  ProgramRun run(tree_, /*acceptQuestions=*/true);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(WaitFor([&] { return Log("log_").find("开票功能已启动") != std::string::npos; }, 60s))
      << Log("log_") << run.Output();

  // The pusher: a few pushes at a time through mosquitto_pub, which ends well only once the broker
  // acknowledged every one; a window that failed is sent again, as the cloud does.
  std::atomic<int> acknowledged{0};
  std::atomic<int> sends{0};
  std::thread pusher([&] {
    const fs::path window = tree_.Root() / "window.txt";
    const std::string cmd = std::string(TV_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                            " -q 1 -i cloud_pusher -t kpts_" + kKeyNo + " -l < '" + window.string() + "' >/dev/null 2>&1";
    const auto end = std::chrono::steady_clock::now() + 90s;
    for (int i = 0; i < kPushes && std::chrono::steady_clock::now() < end;) {
      const int n = std::min(kPushes - i, 10);
      std::string lines;
      for (int k = i; k < i + n; ++k) lines += "01" + Body(k) + "\n";
      WriteFile(window, lines);
      sends += n;
      if (std::system(cmd.c_str()) == 0) {
        i += n;
        acknowledged = i;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  });
  auto restartAfter = [&](int pushes, std::chrono::milliseconds down) {
    ASSERT_TRUE(WaitFor([&] { return acknowledged >= pushes; }, 60s)) << acknowledged;
    broker.Stop();
    std::this_thread::sleep_for(down);
    ASSERT_TRUE(broker.Restart()) << broker.log();
  };
  restartAfter(kPushes / 3, 500ms);
  restartAfter(2 * kPushes / 3, 3000ms);
  pusher.join();
  ASSERT_EQ(acknowledged, kPushes);

  std::set<std::string> expected;
  for (int i = 0; i < kPushes; ++i) expected.insert(Serial(i) + ".txt");
  // A job file counts once it has its name: a file still being written has a temporary one.
  EXPECT_TRUE(WaitFor([&] { return JobFiles() == expected; }, 60s)) << JobFiles().size();
  const std::set<std::string> files = JobFiles();
  std::vector<std::string> missing;
  for (const auto& name : expected)
    if (!files.count(name)) missing.push_back(name);
  std::vector<std::string> extra;
  for (const auto& name : files)
    if (!expected.count(name)) extra.push_back(name);
  EXPECT_TRUE(missing.empty()) << missing.size() << " lost, first " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " unexpected, first " << extra.front();
  for (int i = 0; i < kPushes; i += 37) {
    EXPECT_EQ(ReadFile(Yun() / (Serial(i) + ".txt")), "<data>" + Base64Encode(Body(i)) + "</data>");
  }

  // Deliveries per serial (a push the broker sent again after its restart is stored again, over
  // the same file).
  const std::string mq = Log("mq_log_");
  std::map<std::string, int> stored;
  const std::string mark = "开始保存消息到文件：";
  for (auto at = mq.find(mark); at != std::string::npos; at = mq.find(mark, at + 1)) {
    const auto start = mq.find("PR", at);
    stored[mq.substr(start, 8)]++;
  }
  int again = 0;
  for (const auto& [serial, count] : stored) again += count - 1;
  std::printf("pushes %d, sends %d, broker restarts 2, job files %zu, lost %zu, extra %zu, stored again %d\n",
              kPushes, sends.load(), files.size(), missing.size(), extra.size(), again);
  EXPECT_NE(Log("log_").find("已断开连接"), std::string::npos);

  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", kCaption), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0) << run.Output();
}

}  // namespace
