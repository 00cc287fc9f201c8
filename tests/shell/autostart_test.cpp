// The whole start of the real program from a copy of the staged tree: the cloud stand-in, a real
// mosquitto broker and the disk stand-in. It logs in, initialises the disk, starts the companions,
// opens the ERP port, connects the push client and starts the service; a confirmed close stops
// the companions again.
#include "ProgramWorld.h"

using namespace shelltest;

namespace {

using AutoStartTest = ProgramWorld;

TEST_F(AutoStartTest, LogsInInitialisesTheDiskAndStartsEveryService) {
  ASSERT_TRUE(PrepareWorld());
  const int erpPort = erpPort_;
  ::setenv("WENDLE_INTERVAL_MS", "500", 1);

  ProgramRun run(tree_, /*acceptQuestions=*/true);
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(WaitFor([] { return plat::FindWindow("TfrmMain", kWorldCaption) != 0; })) << run.Output() << DayLog();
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
  const auto reply = ErpRequest(erpPort, "<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>sendheart</id></business>");
  ASSERT_TRUE(reply.has_value()) << "ERP port " << erpPort << " closed\n" << DayLog();
  EXPECT_EQ(*reply, "");
  EXPECT_TRUE(WaitFor([&] { return DayLog().find("开票功能已启动") != std::string::npos; })) << DayLog();
  EXPECT_EQ(run.BoxText().find("无法打开"), std::string::npos) << run.BoxText();

  // A confirmed close: the question, zdkp_permin 0, the companions ended, the port closed.
  ASSERT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", kWorldCaption), plat::WM_CLOSE, 0, 0));
  EXPECT_EQ(run.Finish(), 0) << run.Output();
  EXPECT_NE(run.BoxText().find("是否要关闭开票软件？"), std::string::npos) << run.BoxText();
  EXPECT_EQ(plat::TIniFile(Ini()).ReadString("SETTING", "zdkp_permin", ""), "0");
  EXPECT_FALSE(shell::IsCompanionRunning(app, "Wendle.exe"));
  EXPECT_FALSE(shell::IsCompanionRunning(app, "Quellon.exe"));
  EXPECT_FALSE(ErpRequest(erpPort, "").has_value());
  ::unsetenv("WENDLE_INTERVAL_MS");
}

}  // namespace
