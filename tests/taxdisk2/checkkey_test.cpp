// The disk check after a device change, against the simulated disk.
#include <atomic>
#include <string>

#include "CheckKeyThread.h"
#include "Tdk2Support.h"
#include "WinMsg.h"

namespace tdk2 {
namespace {

using CheckKeyThreadTest = Tdk2Test;

// With the disk present and the stored password right, the check returns 0, calls the hook no
// times, shows no box, and makes exactly one SKPXXCX call.
TEST_F(CheckKeyThreadTest, AnsweringDiskLogsItsMessageAndGoesOn) {
  int terminated = 0;
  EXPECT_EQ(CheckKeyThread::CheckDiskKey(ctx_, [&] { ++terminated; }), 0);
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(Calls("SKPXXCX"), 1);
  const std::string log = DayLog();
  EXPECT_NE(log.find("检测钥匙checkkey"), std::string::npos);
  EXPECT_NE(log.find("检测钥匙 "), std::string::npos);  // the manager's own entry
  // The stored disk password must never appear in the day log.
  EXPECT_EQ(log.find(ctx_.m_skp_kl.get()), std::string::npos) << "the disk password reached the log";
}

TEST_F(CheckKeyThreadTest, PulledDiskShowsItsMessageThenEndsTheProgram) {
  EditState([](skpsim::DiskState& s) { s.present = false; });
  const int r = CheckKeyThread::CheckDiskKey(ctx_, [this] { Note("terminate"); });
  EXPECT_NE(r, 0);
  const std::string message = mgr_->GetLastMsg();
  EXPECT_FALSE(message.empty());
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // The box text embeds the manager's last message, and the box is answered before the hook runs.
  EXPECT_EQ(events[0], "box:检测到盘已拔出，请插好税控盘重新登录(" + message + ")");
  EXPECT_EQ(events[1], "terminate");
  EXPECT_EQ(plat::UiService::Recorded().at(0).style, plat::BoxStyle::System);

  // A wrong stored password is a failed check too.
  EditState([](skpsim::DiskState& s) { s.present = true; });
  // The disk is present again, so only the password differs from the default state.
  ctx_.m_skp_kl = "wrong";
  int terminated = 0;
  EXPECT_NE(CheckKeyThread::CheckDiskKey(ctx_, [&] { ++terminated; }), 0);
  EXPECT_EQ(terminated, 1);
}

TEST_F(CheckKeyThreadTest, NoPasswordOrNoManagerAsksNothing) {
  int terminated = 0;
  ctx_.m_skp_kl = "";
  // An empty password returns 1 before the disk is asked.
  EXPECT_EQ(CheckKeyThread::CheckDiskKey(ctx_, [&] { ++terminated; }), 1);
  EXPECT_NE(DayLog().find("密码为空，不去进一步检测钥匙"), std::string::npos);
  ctx_.m_skp_kl = "88888888";
  // With no manager attached, the result is also 1. The empty journal shows that neither case
  // reached the disk.
  ctx_.SetSkpMgr(nullptr);
  EXPECT_EQ(CheckKeyThread::CheckDiskKey(ctx_, [&] { ++terminated; }), 1);
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(Journal().empty());
}

TEST_F(CheckKeyThreadTest, TwoDeviceChangesStartTwoChecksEachWithItsBox) {
  EditState([](skpsim::DiskState& s) {
    s.present = false;
    // The delay keeps the first check inside the disk while the second one starts. A maxConcurrent
    // of 1 then shows that the calls were serialized.
    s.delayMs = 100;  // both checks are under way at the same time
  });
  std::atomic<int> terminated{0};
  CheckKeyThread::Start(ctx_, [&] { ++terminated; });
  CheckKeyThread::Start(ctx_, [&] { ++terminated; });
  // Both threads are joined before anything is counted.
  CheckKeyThread::WaitAll();
  EXPECT_EQ(terminated, 2);
  EXPECT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Calls("SKPXXCX"), 2);
  EXPECT_EQ(State().maxConcurrent, 1);  // the checks took their turns at the disk
}

TEST_F(CheckKeyThreadTest, WithoutAHookTheMainWindowIsSentTerminate) {
  EditState([](skpsim::DiskState& s) { s.present = false; });
  std::atomic<int> received{0};
  intptr_t wParam = -1, lParam = -1;
  plat::MessageWindow main;
  // The window is found by class "TfrmMain" and caption "Trelmark". The check must send
  // WM_APP_TERMINATE to it with wParam and lParam both 0.
  ASSERT_TRUE(main.Register("TfrmMain", "Trelmark", [&](const plat::WinMessage& m) -> intptr_t {
    if (m.msg == plat::WM_APP_TERMINATE) {
      wParam = m.wParam;
      lParam = m.lParam;
      ++received;
    }
    return 0;
  }));
  CheckKeyThread thread(ctx_, nullptr);
  // The send waits for this (the GUI) thread, which keeps its events going meanwhile.
  EXPECT_TRUE(WaitUntil([&] { return received.load() == 1 && thread.Idle(); }));
  thread.WaitFor();
  EXPECT_TRUE(thread.Idle());
  EXPECT_EQ(wParam, 0);
  EXPECT_EQ(lParam, 0);
  EXPECT_EQ(Boxes().size(), 1u);
}

}  // namespace
}  // namespace tdk2
