// The staged program ended on every road out while the start's read-through of a long ledger and
// the rows' rebuild into a lost database run: the window closed, SIGTERM, SIGINT, SIGHUP, and the display
// gone (the toolkit's platform plugin then calls exit() from inside the library), and exit() called
// by the disk's library inside an issue. Each road is
// taken several times; each end is an ordinary exit (no signal death, no core), and what the
// threads were writing stays whole: the database passes its integrity check, the ledger holds
// every line it held, and the next start finds neither damaged. And a signal while the disk takes
// longer than the way out may: the process is gone within the bound, no disk call starts after the
// signal, and the call in hand is settled at the next start, never issued twice.
#include <cstdlib>
#include <string>

#include <sqlite3.h>

#include <QProcess>

#include "IssueRun.h"
#include "LedgerHistory.h"

using namespace e2e;

namespace {

enum class Road { Window, Term, Interrupt, Hangup, Display, Library };

struct RoadCase {
  const char* name;
  Road road;
  int status;  // the exit status of that road
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

// A display of its own for the program: a virtual X server the test can take away.
class Display {
 public:
  bool Start() {
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    if (!server_.waitForStarted(10000)) return false;
    return WaitFor(
        [&] {
          server_.waitForReadyRead(50);
          buffered_ += server_.readAllStandardOutput().toStdString();
          return buffered_.find('\n') != std::string::npos;
        },
        std::chrono::seconds(30));
  }
  std::string Name() const { return ":" + buffered_.substr(0, buffered_.find('\n')); }
  void Kill() {
    if (server_.state() == QProcess::NotRunning) return;
    server_.kill();
    server_.waitForFinished(10000);
  }
  ~Display() { Kill(); }

 private:
  QProcess server_;
  std::string buffered_;
};

std::string IntegrityOf(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    out.clear();
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else out = sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

class ExitRun : public IssueRun, public ::testing::WithParamInterface<RoadCase> {
 protected:
  fs::path Data() const { return tree_.Root() / "data"; }
  int Count(const std::string& text) const { return tvtest::CountIn(DayLog(), text); }

  // Starts the program on its road's display and waits until its port answers.
  void StartOn(Display* display) {
    run_ = std::make_unique<ProgramRun>(tree_, /*acceptQuestions=*/true);
    if (display) {
      run_->SetEnv("QT_QPA_PLATFORM", "xcb");
      run_->SetEnv("DISPLAY", display->Name());
    }
    ASSERT_TRUE(run_->Start());
    ASSERT_TRUE(WaitFor([&] { return PortOpen(); }, std::chrono::seconds(60))) << run_->Output() << run_->BoxText();
  }

  // Ends the running program on the road; its exit status (-1: a crash, or no end in time).
  int End(Road road, Display* display) {
    const pid_t pid = static_cast<pid_t>(run_->Pid());
    switch (road) {
      case Road::Window:
        EXPECT_TRUE(plat::PostMessage(plat::FindWindow("TfrmMain", ""), plat::WM_CLOSE, 0, 0));
        break;
      case Road::Term:
        ::kill(pid, SIGTERM);
        break;
      case Road::Interrupt:
        ::kill(pid, SIGINT);
        break;
      case Road::Hangup:
        ::kill(pid, SIGHUP);
        break;
      case Road::Display:
        display->Kill();
        break;
      case Road::Library: {
        // The disk's library gives up inside the issue of a request (on the GUI thread).
        skpsim::Fault fault;
        fault.ids = {"FPKJ"};
        fault.kind = "exit";
        Fault(fault);
        const int port = erpPort_;
        const std::string request = Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id><filename>" +
                                        Job("EXL" + std::to_string(++libraryRequests_)).string() + "</filename></business>");
        std::thread client([port, request] { Exchange(port, request); });
        const int status = run_->Finish(std::chrono::seconds(120));
        client.join();
        return status;
      }
    }
    return run_->Finish(std::chrono::seconds(120));
  }
  int libraryRequests_ = 0;
};

TEST_P(ExitRun, EveryRoadOutEndsTheThreadsBeforeWhatTheyUseAndLeavesTheRecordsWhole) {
  const RoadCase road = GetParam();
  // The bound of the way out far beyond what ending takes, so that what ends is what ended by itself.
  SetIni(tree_.App() / "Tollvane.INI", "SETTING", "exitwait", "600");
  Start();
  IssueAll({"EX1"});
  Kill();
  const history::Options o = history::LedgerOnly("EXH", 20000, 70000000);
  history::Write(Data(), o);
  const std::string ledger = ReadFile(Data() / "issued.ledger");

  // Each round begins with the database lost, so the rows are rebuilt while the program ends; the
  // first ends it once the database check is done and the ledger's read-through begins, the
  // second while rows are being stored.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(world_.database);
    std::unique_ptr<Display> display;
    if (road.road == Road::Display) {
      display = std::make_unique<Display>();
      ASSERT_TRUE(display->Start()) << "no virtual X server (Xvfb)";
    }
    const int checks = Count("发票数据库检查完毕");
    StartOn(display.get());
    if (round % 2 == 0)
      ASSERT_TRUE(WaitFor([&] { return Count("发票数据库检查完毕") > checks; }, std::chrono::seconds(120))) << DayLog();
    else
      ASSERT_TRUE(WaitFor([&] { return history::RowCount(world_.database) > 0; }, std::chrono::seconds(120)));
    const long long rowsAtEnd = history::RowCount(world_.database);
    const auto ending = std::chrono::steady_clock::now();
    EXPECT_EQ(End(road.road, display.get()), road.status) << run_->Output();
    const auto endMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending).count();
    run_.reset();
    EXPECT_EQ(IntegrityOf(world_.database), "ok");
    EXPECT_GE(history::RowCount(world_.database), rowsAtEnd);
    EXPECT_TRUE(ReadFile(Data() / "issued.ledger") == ledger) << "the ledger changed";
    // Every thread ended by itself: none was cut short by the bound of the way out.
    EXPECT_EQ(Count("未能在时限内结束"), 0) << DayLog();
    std::cout << "[ figures ] " << road.name << " round " << round << ": ended in " << endMs << " ms; rows when ended "
              << rowsAtEnd << ", after "
              << history::RowCount(world_.database) << " of " << o.count + 1 << "\n";
  }
  // The next start reads both through and finds nothing damaged; a re-sent serial is refused
  // with its invoice and a new one is issued.
  const int ledgerChecks = Count("开具台账检查完毕");
  Start();
  ASSERT_TRUE(WaitFor([&] { return Count("开具台账检查完毕") > ledgerChecks; }, std::chrono::seconds(180))) << DayLog();
  EXPECT_EQ(Count("无法读取的行"), 0) << DayLog();
  EXPECT_EQ(Count("发票数据库检查发现损坏"), 0) << DayLog();
  ASSERT_TRUE(SendUntilFinal("EXH7")) << last_["EXH7"];
  EXPECT_NE(last_["EXH7"].find("发票号码:" + history::Number(o.firstNumber + 6)), std::string::npos) << last_["EXH7"];
  ASSERT_TRUE(SendUntilFinal("EX2")) << last_["EX2"];
  EXPECT_EQ(issuecheck::Tag(last_["EX2"], "result"), "0") << last_["EX2"];
  EXPECT_TRUE(OnDisk("EXH7").empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitRun,
                         ::testing::Values(RoadCase{"window", Road::Window, 0}, RoadCase{"sigterm", Road::Term, 0},
                                           RoadCase{"sigint", Road::Interrupt, 0},
                                           RoadCase{"sighup", Road::Hangup, 0},
                                           RoadCase{"display", Road::Display, 1},
                                           RoadCase{"library", Road::Library, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// SIGTERM about 2 s into the issue call of a request, while the disk takes its time over it: a call
// that outlasts the bound is abandoned with the process, one that returns within it is stored. In
// both the process is gone within the bound, no disk call of the program starts after the signal
// (the calls of the window's thread and of every worker go through one lock that the issue holds
// until its call returns, so every later one is the program's own choice), and the next start
// settles the request: issued once, the database whole, the ledger read through.
using SlowDiskExit = ExitRun;

TEST_F(SlowDiskExit, ASignalDoesNotWaitForTheDiskBeyondTheBound) {
  struct Case {
    const char* name;
    int issueMs;    // how long the disk takes over the issue call
    bool abandoned;  // the call outlasts the bound: the process ends inside it
  };
  // A bound shorter than the program's own keeps the test short; only "gone within the bound and
  // a margin" is asserted.
  constexpr std::chrono::seconds bound(10);
  SetIni(tree_.App() / "Tollvane.INI", "SETTING", "exitwait", std::to_string(bound.count()));
  const std::vector<Case> cases = {{"the call outlasts the bound", 120000, true},
                                   {"the call returns within the bound", 3000, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "SLOW" + std::to_string(++n);
    // Past the bound the process ends at once, leaving its threads where they are by design: under
    // the thread sanitizer that is no leak to report.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string tsanBefore = tsan ? tsan : "";
    if (c.abandoned)
      ::setenv("TSAN_OPTIONS", (tsanBefore.empty() ? std::string() : tsanBefore + ":").append("report_thread_leaks=0").c_str(),
               1);
    StartOn(nullptr);
    if (tsan) ::setenv("TSAN_OPTIONS", tsanBefore.c_str(), 1);
    else ::unsetenv("TSAN_OPTIONS");
    skpsim::Fault slow;
    slow.ids = {"FPKJ"};
    slow.kind = "delay";
    slow.delayMs = c.issueMs;
    Fault(slow);
    const int port = erpPort_;
    const std::string request = Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id><filename>" +
                                    Job(serial).string() + "</filename></business>");
    std::thread client([port, request] { Exchange(port, request); });
    // The attempt is recorded right before the issue call, under the disk's lock.
    const bool recorded = WaitFor([&] { return fs::exists(AttemptFile(serial)); }, std::chrono::seconds(120));
    const pid_t pid = static_cast<pid_t>(run_->Pid());
    const auto ownCalls = [&] {
      std::vector<skpsim::JournalRecord> own;
      for (const auto& r : Journal())
        if (r.pid == pid) own.push_back(r);
      return own;
    };
    const std::size_t callsBefore = ownCalls().size();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    const int status = run_->Finish(bound + std::chrono::seconds(60));
    const auto goneMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    client.join();
    ASSERT_TRUE(recorded) << DayLog();
    EXPECT_EQ(status, 0) << "not gone within the bound and a margin: " << goneMs << " ms";
    std::cout << "[ figures ] " << c.name << ": gone " << goneMs << " ms after the signal\n";
    run_.reset();
    EXPECT_EQ(Count("收到终止信号"), n) << DayLog();
    // After the signal only the call in hand may have reached the disk.
    const auto own = ownCalls();
    ASSERT_GE(own.size(), callsBefore);
    EXPECT_LE(own.size(), callsBefore + (c.abandoned ? 0 : 1));
    for (std::size_t i = callsBefore; i < own.size(); ++i) EXPECT_EQ(own[i].id, "FPKJ") << own[i].request;
    if (c.abandoned) {
      EXPECT_TRUE(fs::exists(AttemptFile(serial))) << "the abandoned call's record must stay open";
      EXPECT_EQ(Count("未能在时限内结束"), 1) << DayLog();
    }
    // A fault of a call that never returned is still in the state: the next start has a quick disk.
    EditDisk([](skpsim::DiskState& s) { s.faults.clear(); });
    EXPECT_EQ(IntegrityOf(world_.database), "ok");

    const int ledgerChecks = Count("开具台账检查完毕");
    Start();
    ASSERT_TRUE(WaitFor([&] { return Count("开具台账检查完毕") > ledgerChecks; }, std::chrono::seconds(120))) << DayLog();
    ASSERT_TRUE(SendUntilFinal(serial)) << last_[serial];
    EXPECT_EQ(OnDisk(serial).size(), 1u) << last_[serial];
    EXPECT_FALSE(fs::exists(AttemptFile(serial)));
    EXPECT_EQ(Count("无法读取的行"), 0) << DayLog();
    Kill();
    EXPECT_EQ(IntegrityOf(world_.database), "ok");
  }
  const auto f = issuecheck::Check(world_, requests_, told_);
  EXPECT_EQ(f.duplicates, 0) << f.Text();
  EXPECT_EQ(f.credited, 0) << f.Text();
}

}  // namespace
