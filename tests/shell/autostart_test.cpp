// The whole start of the real program from a copy of the staged tree: the cloud stand-in, a real
// mosquitto broker and the disk stand-in. It logs in, initialises the disk, starts the companions,
// opens the ERP port, connects the push client and starts the service; a confirmed close stops
// the companions again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QProcess>

#include "CloudServer.h"
#include "Common.h"
#include "Ini.h"
#include "ShellTestUtil.h"
#include "VeskDESComp.h"
#include "Watchdog.h"
#include "WinMsg.h"

using namespace shelltest;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";
constexpr char kKeyNo[] = "661700000001";
constexpr char kCaption[] = "税控盘661700000001";

// One request over the ERP port; the reply ("" when the port did not answer).
std::optional<std::string> ErpRequest(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  const std::string line = request + "\r\n";
  [[maybe_unused]] const ssize_t sent = ::write(fd, line.data(), line.size());
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

class AutoStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
  }
  void TearDown() override {
    EndCompanions(tree_.App());  // only the companions of this tree
    if (broker_.state() != QProcess::NotRunning) {
      broker_.terminate();
      broker_.waitForFinished(10000);
    }
  }
  fs::path Ini() const { return tree_.App() / "Tollvane.INI"; }
  std::string DayLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  bool StartBroker() {
    const fs::path dir = tree_.Root() / "broker";
    fs::create_directories(dir);
    for (int attempt = 0; attempt < 5; ++attempt) {
      brokerPort_ = FreeLoopbackPort();
      WriteFile(dir / "mosquitto.conf", "listener " + std::to_string(brokerPort_) +
                                            " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                                            (::geteuid() == 0 ? "user root\n" : ""));
      broker_.start(QString::fromLatin1(TV_MOSQUITTO), {"-c", QString::fromStdString((dir / "mosquitto.conf").string())});
      if (!broker_.waitForStarted(5000)) continue;
      if (WaitFor([&] { return ErpRequest(brokerPort_, "").has_value(); }, std::chrono::seconds(10))) return true;
      broker_.kill();
      broker_.waitForFinished(5000);
    }
    return false;
  }

  TempTree tree_;
  QProcess broker_;
  int brokerPort_ = -1;
};

TEST_F(AutoStartTest, LogsInInitialisesTheDiskAndStartsEveryService) {
  sim::CloudServer cloud;
  ASSERT_GT(cloud.Start(), 0);
  AddMerchantAccount(cloud, kTaxNo);
  ASSERT_TRUE(StartBroker());

  WriteFile(tree_.App() / "SERVER.INI", "[CONNECT]\r\nREQURL=" + cloud.BaseUrl() + "\r\nUPURL=" + cloud.UploadUrl() +
                                            "\r\nKPURL=127.0.0.1:" + std::to_string(brokerPort_) + "\r\n");
  const int erpPort = FreeLoopbackPort();
  SetIni(Ini(), "SETTING", "erpport", std::to_string(erpPort));
  SetIni(Ini(), "SETTING", "mqmode", "1");
  StoreAutoLogin(Ini(), kTaxNo);
  StoreTaxControlDisk(tree_.App(), kTaxNo);
  ::setenv("WENDLE_INTERVAL_MS", "500", 1);

  ProgramRun run(tree_, /*acceptQuestions=*/true);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", kCaption) != 0; })) << run.Output() << DayLog();
  ASSERT_TRUE(WaitFor([&] { return DayLog().find("m_is_fill_permin=1") != std::string::npos; })) << DayLog() << run.Output() << run.BoxText();
  const std::string app = tree_.App().string() + "/";

  // The disk answered (the monitoring query), the companions run, Wendle beats.
  EXPECT_NE(DayLog().find("m_is_zdkp_permin=1"), std::string::npos);
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "zdkp_permin", ""), "1");
  EXPECT_TRUE(WaitFor([&] { return shell::IsCompanionRunning(app, "Quellon.exe"); }));
  EXPECT_TRUE(WaitFor([&] { return shell::IsCompanionRunning(app, "Wendle.exe"); }));
  EXPECT_TRUE(WaitFor([&] {
    return !plat::TIniFile(tree_.App() / "heart.ini").ReadString("SETTING", "time_kp", "").empty();
  }));

  // The ERP port answers (sendheart: the empty reply), the push client is connected.
  const auto reply = ErpRequest(erpPort, "<?xml version=\"1.0\" encoding=\"GBK\"?><business id=\"sendheart\"></business>");
  ASSERT_TRUE(reply.has_value()) << "ERP port " << erpPort << " closed\n" << DayLog();
  EXPECT_EQ(*reply, "");
  EXPECT_TRUE(WaitFor([&] { return DayLog().find("开票功能已启动") != std::string::npos; })) << DayLog();
  EXPECT_EQ(run.BoxText().find("无法打开"), std::string::npos) << run.BoxText();

  // A confirmed close: the question, zdkp_permin 0, the companions ended, the port closed.
  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", kCaption), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  EXPECT_NE(run.BoxText().find("是否要关闭开票软件？"), std::string::npos) << run.BoxText();
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "zdkp_permin", ""), "0");
  EXPECT_FALSE(shell::IsCompanionRunning(app, "Wendle.exe"));
  EXPECT_FALSE(shell::IsCompanionRunning(app, "Quellon.exe"));
  EXPECT_FALSE(ErpRequest(erpPort, "").has_value());
  ::unsetenv("WENDLE_INTERVAL_MS");
}

}  // namespace
