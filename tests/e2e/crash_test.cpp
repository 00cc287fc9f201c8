// Every request issued exactly once, nothing lost: the staged main program (with the service and
// the companions it starts) on the disk and cloud stand-ins, killed again and again at the points
// that matter and at random moments while an ERP client sends filekp requests and sends again what
// got no answer; and the same program under the disk's faults. One checker (IssueChecker.h) judges
// both runs from what the disk, the database, the folders and the cloud recorded.
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "IssueRun.h"

using namespace e2e;

namespace {

TEST_F(IssueRun, CrashesAtEveryPointLeaveEachRequestIssuedOnceAndUploaded) {
  // The upload to the cloud's upload address can be held open, to kill the programs during it.
  std::atomic<bool> holdUpload{false};
  std::atomic<bool> uploadEntered{false};
  cloud_.SetHandler("UploadInvoice", [&](const sim::CloudServer::Request&) {
    uploadEntered = true;
    if (holdUpload) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return sim::CloudServer::Ok();
  });

  enum class Point { DiskAfterIssue, DiskBefore, AfterRow, AfterDocument, DuringUpload, Random };
  const std::vector<std::pair<Point, const char*>> points = {
      {Point::DiskAfterIssue, "disk issued, no answer"}, {Point::DiskBefore, "disk asked, nothing done"},
      {Point::AfterRow, "after the row"},                {Point::AfterDocument, "after the result document"},
      {Point::DuringUpload, "during the upload"},        {Point::Random, "random moment"},
  };
  std::mt19937 random(20240315);
  const fs::path app = tree_.App();
  int kills = 0;
  int serialNo = 0;
  std::vector<std::string> pending;
  auto next = [&] { return "CR" + std::to_string(++serialNo); };

  Start();
  const auto began = std::chrono::steady_clock::now();
  for (int round = 0; round < 4; ++round) {
    for (const auto& [point, name] : points) {
      SCOPED_TRACE(name);
      // What got no answer before this kill goes first, then one request without a kill.
      for (auto it = pending.begin(); it != pending.end();) it = Send(*it) ? pending.erase(it) : it + 1;
      if (const std::string s = next(); !Send(s)) pending.push_back(s);

      const std::string serial = next();
      std::atomic<bool> stop{false};
      std::future<void> watcher;
      const fs::path sk = world_.fpFile / "sk_file" / (serial + ".sk");
      switch (point) {
        case Point::DiskAfterIssue:
        case Point::DiskBefore: {
          skpsim::Fault f;
          f.ids = {"FPKJ"};
          f.kind = "crash";
          f.at = point == Point::DiskBefore ? "before" : "after_issue";
          Fault(f);
          break;
        }
        case Point::AfterRow:
          watcher = std::async(std::launch::async, [&, serial] {
            KillWhen(app, [&] { return issuecheck::Rows(world_.database).count(serial) > 0; }, stop);
          });
          break;
        case Point::AfterDocument:
          watcher = std::async(std::launch::async, [&, sk] { KillWhen(app, [&] { return fs::exists(sk); }, stop); });
          break;
        case Point::DuringUpload:
          holdUpload = true;
          uploadEntered = false;
          break;
        case Point::Random: {
          const int ms = std::uniform_int_distribution<int>(0, 120)(random);
          watcher = std::async(std::launch::async, [&, ms] {
            const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            KillWhen(app, [&] { return std::chrono::steady_clock::now() >= at; }, stop);
          });
          break;
        }
      }
      if (!Send(serial)) pending.push_back(serial);
      if (point == Point::DuringUpload) {
        // The service uploads what the program issued; both die while the cloud holds the upload.
        ASSERT_TRUE(WaitFor([&] { return uploadEntered.load(); }, std::chrono::seconds(20)));
        shell::KillCompanion(app.string() + "/", "Quellon.exe");
        if (const int pid = ProgramPid(app); pid > 0) ::kill(pid, SIGKILL);
        holdUpload = false;
      }
      // The watcher kills once its moment comes (the row and the document come before the answer).
      if (watcher.valid() && watcher.wait_for(std::chrono::seconds(5)) != std::future_status::ready) stop = true;
      if (watcher.valid()) watcher.wait();
      ASSERT_TRUE(WaitFor([&] { return !run_->Running(); }, std::chrono::seconds(20))) << name;
      ++kills;
      std::cout << "[ kill " << kills << " ] " << name << " " << serial << " at "
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
                << " ms" << std::endl;
      Kill();
      Start();
      if (HasFatalFailure()) return;
    }
  }
  for (int tries = 0; !pending.empty() && tries < 5; ++tries)
    for (auto it = pending.begin(); it != pending.end();) it = Send(*it) ? pending.erase(it) : it + 1;
  EXPECT_TRUE(pending.empty());

  ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
  const auto figures = issuecheck::Check(world_, requests_);
  std::cout << "[ figures ] kills " << kills << ", " << figures.Text() << ", "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
            << " s\n";
  EXPECT_GE(kills, 20);
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  EXPECT_TRUE(figures.problems.empty()) << figures.Text();
  EXPECT_EQ(figures.issued, figures.serials) << figures.Text();
}

// Device faults, each on the first issue of one request: the disk issues and then reports a
// fault, or refuses, or is gone. Every request ends issued once or answered as failed.
TEST_F(IssueRun, DeviceFaultsLeaveEachRequestIssuedOnceOrFailed) {
  struct Case {
    const char* name;
    std::vector<skpsim::Fault> faults;
  };
  auto fault = [](const char* kind, const char* code, const char* msg, int count = 1) {
    skpsim::Fault f;
    f.ids = {"FPKJ"};
    f.kind = kind;
    f.returncode = code;
    f.returnmsg = msg;
    f.count = count;
    return f;
  };
  const std::vector<Case> cases = {
      {"issued, then 没有USB设备", {fault("issue_then_fail", "9001", "没有USB设备")}},
      {"issued, then 税控设备时钟异常", {fault("issue_then_fail", "9007", "税控设备时钟异常")}},
      {"issued, then a plain code", {fault("issue_then_fail", "5", "写盘失败")}},
      {"issued, then 写发票明细时异常", {fault("issue_then_fail", "1", "税控设备写发票明细时异常")}},
      {"issued twice over two requests", {fault("issue_then_fail", "9001", "没有USB设备", 2)}},
      {"refused, then issued and 没有USB设备",
       {fault("refuse", "1", "税控盘忙"), fault("issue_then_fail", "9001", "没有USB设备")}},
      {"refused twice", {fault("refuse", "3", "发票数据校验失败", 2)}},
      {"refused, then 没有USB设备", {fault("refuse", "1", "税控盘忙"), fault("refuse", "9001", "没有USB设备")}},
      {"garbage answers", {fault("garbage", "", "", 2)}},
      {"issued, then the invoice query fails",
       {fault("issue_then_fail", "9001", "没有USB设备"), [] {
          skpsim::Fault q;
          q.ids = {"FPCX"};
          q.returncode = "1";
          q.returnmsg = "查询超时";
          return q;
        }()}},
  };
  Start();
  int serialNo = 0;
  int faults = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.faults) {
      Fault(f);
      faults += f.count;
    }
    // Two requests per case: the faults hit the first (or both), the second shows the disk is fine.
    for (int i = 0; i < 2; ++i) {
      const std::string serial = "DF" + std::to_string(++serialNo);
      bool done = Send(serial);
      // A request the disk could not settle waits; the client sends it again.
      for (int again = 0; !done && again < 3; ++again) done = Send(serial);
      EXPECT_TRUE(done) << serial << " " << last_[serial];
    }
  }
  ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
  const auto figures = issuecheck::Check(world_, requests_);
  std::cout << "[ figures ] faults " << faults << ", " << figures.Text() << "\n";
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  EXPECT_TRUE(figures.problems.empty()) << figures.Text();
}

}  // namespace
