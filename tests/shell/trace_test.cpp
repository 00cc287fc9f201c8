// Traces to the debug viewer window and the gated run logs.
#include <gtest/gtest.h>

#include <QProcess>

#include <thread>

#include "AppContext.h"
#include "Common.h"
#include "LogFile.h"
#include "DebugTrace.h"
#include "RunLog.h"
#include "ShellTestUtil.h"
#include "WinMsg.h"

using namespace shelltest;

namespace {

// What the fake viewer's handler saw. dwData starts at -7, which no send below uses, so an
// unchanged field means no copy-data message arrived. count tallies WM_COPYDATA messages only.
struct Received {
  intptr_t dwData = -7;
  std::string bytes;
  int count = 0;
};

class TraceTest : public ::testing::Test {
 protected:
  // The temporary tree is made this process's own before App() runs, so everything set up after it
  // lands under the tree.
  void SetUp() override {
    tree_.UseForThisProcess();
    App();
  }
  // Reads one day's log as GBK from the log folder. The name is the prefix, then today's date as
  // yyyymmdd, then ".txt"; prefix "log_" gives log_<yyyymmdd>.txt.
  std::string Log(const char* prefix) const {
    return ReadGbkFile(fs::path(LogFolderPath()) / (std::string(prefix) + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }

  TempTree tree_;
};

TEST_F(TraceTest, TheViewerGetsTheGbkTextWithItsZeroByteAndTheCode) {
  Received got;
  plat::MessageWindow viewer;
  // Only WM_COPYDATA is recorded and answered with 1. Any other message returns 0 and leaves got
  // alone, so the counts below see trace sends only.
  ASSERT_TRUE(viewer.Register("TDebugView", shell::kDebugViewTitle, [&](const plat::WinMessage& m) -> intptr_t {
    if (m.msg != plat::WM_COPYDATA) return 0;
    got.dwData = m.dwData;
    got.bytes = m.data.value_or("");
    ++got.count;
    return 1;
  }));
  const plat::HWND view = shell::FindDebugView();
  ASSERT_EQ(view, viewer.Handle());

  // The text carries an skpkl element. The checks below require the text up to its opening tag to
  // arrive, and its value not to.
  shell::SendDebugTrace(view, -1, "开票 <skpkl>88888888</skpkl> ok", true);
  ASSERT_EQ(got.count, 1);
  EXPECT_EQ(got.dwData, -1);
  ASSERT_FALSE(got.bytes.empty());
  EXPECT_EQ(got.bytes.back(), '\0');
  // The last byte is the zero that is sent along. It is cut off before the GBK bytes are turned
  // into UTF-8 for the comparisons.
  const std::string text = plat::GbkToUtf8(got.bytes.substr(0, got.bytes.size() - 1));
  EXPECT_EQ(text.find("88888888"), std::string::npos) << text;  // secrets never leave the program
  EXPECT_EQ(text.rfind("开票 <skpkl>", 0), 0u) << text;

  shell::SendDebugTrace(view, 0, "", true);
  ASSERT_EQ(got.count, 2);
  EXPECT_EQ(got.bytes, std::string(1, '\0'));  // an empty text is its zero byte alone

  // Neither a send switched off by its flag nor one to handle 0 reaches the handler, so the count
  // stays at 2.
  shell::SendDebugTrace(view, 0, "off", false);
  shell::SendDebugTrace(0, 0, "nowhere", true);
  EXPECT_EQ(got.count, 2);

  // From a worker thread the sender waits until the window's thread took the text.
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    shell::SendDebugTrace(view, 3, "from a worker", true);
    sent = true;
  });
  // The flag is set only after SendDebugTrace returned, so once it is seen, the handler has
  // already run for this third send.
  ASSERT_TRUE(WaitFor([&] { return sent.load(); }));
  worker.join();
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.dwData, 3);
}

TEST_F(TraceTest, NoViewerMeansNothingIsSent) {
  EXPECT_EQ(shell::FindDebugView(), 0);
  shell::SendDebugTrace(shell::FindDebugView(), 0, "lost", true);  // returns at once
}

TEST_F(TraceTest, TheViewerProgramRecordsWhatItReceives) {
  const fs::path record = tree_.Root() / "trace.txt";
  QProcess viewer;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(tree_.Run().string()));
  viewer.setProcessEnvironment(env);
  viewer.start(QString::fromStdString((StageTools() / "debugview").string()),
               {"--record", QString::fromStdString(record.string()), "--hidden"});
  ASSERT_TRUE(viewer.waitForStarted(10000));
  ASSERT_TRUE(WaitFor([] { return shell::FindDebugView() != 0; }));

  shell::SendDebugTrace(shell::FindDebugView(), 0, "CreateForm TfrmZDKP...", true);
  shell::SendDebugTrace(shell::FindDebugView(), 5, "税控盘", true);
  viewer.terminate();
  ASSERT_TRUE(viewer.waitForFinished(10000));
  EXPECT_EQ(ReadFile(record), "0\t23\tCreateForm TfrmZDKP...\n5\t7\t税控盘\n");
}

// m_timelog is false for the first pair of writes and true for the second. Only the "on" lines may
// appear, plus the line WriteLogIf was told to write.
TEST_F(TraceTest, RunLogsFollowTheLogSwitch) {
  AppContext ctx;
  ctx.m_timelog = false;
  WriteRunLog(ctx, "run line off");
  WriteMqLog(ctx, "mq line off");
  // WriteLogIf takes its own flag instead of the context, so this line is written while m_timelog
  // is still false.
  shell::WriteLogIf("forced line", true);
  shell::WriteLogIf("skipped line", false);
  ctx.m_timelog = true;
  WriteRunLog(ctx, "run line on");
  WriteMqLog(ctx, "mq line on");

  // Run lines go to log_ and mq lines only to mq_log_. Each line is written after a space and ends
  // in CRLF, as the searches below require.
  const std::string day = Log("log_");
  const std::string mq = Log("mq_log_");
  EXPECT_EQ(day.find("off"), std::string::npos) << day;
  EXPECT_EQ(mq.find("off"), std::string::npos) << mq;
  EXPECT_EQ(day.find("skipped line"), std::string::npos);
  EXPECT_NE(day.find(" forced line\r\n"), std::string::npos);
  EXPECT_NE(day.find(" run line on\r\n"), std::string::npos);
  EXPECT_NE(mq.find(" mq line on\r\n"), std::string::npos);
  EXPECT_EQ(day.find("mq line"), std::string::npos);
}

}  // namespace
