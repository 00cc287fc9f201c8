// Every request issued exactly once, nothing lost: the staged main program (with the service and
// the companions it starts) on the disk and cloud stand-ins, killed again and again at the points
// that matter and at random moments while an ERP client sends filekp requests and sends again what
// got no answer; and the same program under the disk's faults. One checker (IssueChecker.h) judges
// both runs from what the disk, the database, the folders and the cloud recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <set>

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
  // A kill inside the disk's call leaves an invoice that nothing recorded can tie to its request:
  // held until the merchant names its owner, never credited on its own.
  int tied = 0;
  for (int tries = 0; !pending.empty() && tries < 5; ++tries) {
    for (auto it = pending.begin(); it != pending.end();) it = Send(*it) ? pending.erase(it) : it + 1;
    if (!pending.empty()) tied += Tie();
  }
  EXPECT_TRUE(pending.empty());
  EXPECT_GE(tied, 4) << "each kill after the disk issued holds its request";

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
    skpsim::Fault f = tvtest::DiskFault("FPKJ", kind, msg, count);
    f.returncode = code;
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

// An open attempt, an unreadable or unwritable attempt record, a success answer without an
// invoice: each makes the real program meet the fault, on the ERP road and on the push road. An
// invoice number belongs to one serial: nobody is ever credited with another's invoice, nothing is
// issued twice, nothing acknowledged is lost. A serial whose call the program died in is never
// issued again and never credited on its own: it is held until the merchant names the owner of the
// number it asked for; a call the program lived through is settled by its own end, also after a
// restart.
TEST_F(IssueRun, OpenAttemptsAreNeverCreditedWithAnotherSerialsInvoice) {
  auto fault = [](const char* id, const char* kind, const char* code, const char* msg, int count = 1, int skip = 0) {
    skpsim::Fault f = tvtest::DiskFault(id, kind, msg, count);
    f.returncode = code;
    f.skip = skip;
    return f;
  };
  int serialNo = 0;
  auto next = [&] { return "OA" + std::to_string(++serialNo); };
  auto notYet = [&](const std::string& serial, const char* reason) {
    EXPECT_FALSE(Send(serial)) << serial << " was answered as final: " << last_[serial];
    EXPECT_NE(last_[serial].find(reason), std::string::npos) << serial << ": " << last_[serial];
  };
  auto crashAfterIssue = [&](const std::string& serial) {
    skpsim::Fault crash = fault("FPKJ", "crash", "", "");
    crash.at = "after_issue";
    Fault(crash);
    EXPECT_FALSE(Send(serial));
    Dead();
  };

  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"refused, then the number query refused; another serial next (ERP)",
       [&] {
         Fault(fault("FPKJ", "refuse", "1", "税控盘忙"));
         Fault(fault("GPXXCX", "refuse", "1", "查询超时", 1, /*skip the query that records the number*/ 1));
         const std::string a = next();
         notYet(a, "尚未确认");
         const std::string b = next();
         EXPECT_TRUE(Send(b));
         EXPECT_TRUE(Send(a));
       }},
      {"refused, then the number query refused twice: the next serial waits too (ERP)",
       [&] {
         Fault(fault("FPKJ", "refuse", "1", "税控盘忙"));
         Fault(fault("GPXXCX", "refuse", "1", "查询超时", 2, 1));
         const std::string a = next();
         notYet(a, "尚未确认");
         const std::string b = next();
         notYet(b, a.c_str());
         EXPECT_TRUE(Send(b));
         EXPECT_TRUE(Send(a));
       }},
      {"refused, then the number query refused; another serial, then the kept job (push)",
       [&] {
         Fault(fault("FPKJ", "refuse", "1", "税控盘忙"));
         Fault(fault("GPXXCX", "refuse", "1", "查询超时", 1, 1));
         const std::string a = next();
         auto refusedQueries = [&] {
           int n = 0;
           for (const auto& r : Journal()) n += r.id == "GPXXCX" && r.fault == "refuse" ? 1 : 0;
           return n;
         };
         const int refusedBefore = refusedQueries();
         Pushed(a);
         ASSERT_TRUE(PostLocalIssue());
         // The worker met both faults, and its answer 4 kept the job.
         ASSERT_TRUE(WaitFor([&] { return refusedQueries() > refusedBefore; }, std::chrono::seconds(30)));
         EXPECT_TRUE(fs::exists(YunJob(a))) << "kept for the next scan";
         const std::string b = next();
         EXPECT_TRUE(Send(b)) << last_[b];
         ASSERT_TRUE(PostLocalIssue());
         EXPECT_TRUE(WaitFor([&] { return !fs::exists(YunJob(a)); }, std::chrono::seconds(30)));
       }},
      {"killed during a slow issue, one failed number query at the next start",
       [&] {
         skpsim::Fault slow = fault("FPKJ", "delay", "", "");
         slow.delayMs = 5000;
         Fault(slow);
         const std::string a = next();
         auto sent = std::async(std::launch::async, [&, a] { return Send(a); });
         ASSERT_TRUE(WaitFor([&] { return fs::exists(AttemptFile(a)); }, std::chrono::seconds(30)));
         if (const int pid = ProgramPid(tree_.App()); pid > 0) ::kill(pid, SIGKILL);
         EXPECT_FALSE(sent.get());
         Dead();
         EditDisk([&](skpsim::DiskState& s) { s.faults = {fault("GPXXCX", "refuse", "1", "查询超时")}; });
         Start();
         EditDisk([](skpsim::DiskState& s) { EXPECT_TRUE(s.faults.empty()) << "the start-up check met the fault"; });
         const std::string b = next();
         EXPECT_TRUE(Send(b));
         EXPECT_TRUE(Send(a));
       }},
      {"disk issued, no answer, one failed number query at the next start",
       [&] {
         const std::string a = next();
         crashAfterIssue(a);
         Fault(fault("GPXXCX", "refuse", "1", "查询超时"));
         Start();
         const std::string b = next();
         EXPECT_TRUE(Send(b));
         notYet(a, "本程序在开具过程中退出");
         EXPECT_EQ(Tie(), 1);
         EXPECT_TRUE(Send(a));
       }},
      {"disk issued, then 没有USB设备 and a refused number query: settled after a restart by the call's end",
       [&] {
         Fault(fault("FPKJ", "issue_then_fail", "9001", "没有USB设备"));
         Fault(fault("GPXXCX", "refuse", "1", "查询超时", 1, 1));
         const std::string a = next();
         notYet(a, "尚未确认");
         Kill();
         Start();
         const int before = Calls("FPKJ");
         EXPECT_TRUE(Send(a)) << last_[a];
         EXPECT_EQ(told_[a].size(), 20u) << last_[a];
         EXPECT_EQ(Calls("FPKJ"), before);
       }},
      {"a success answer without the invoice, issued",
       [&] {
         Fault(fault("FPKJ", "issue_then_fail", "0", "成功"));
         const std::string a = next();
         EXPECT_TRUE(Send(a));
         EXPECT_TRUE(Send(a));  // sent again: told the invoice it got
         EXPECT_EQ(told_[a].size(), 20u) << told_[a];
       }},
      {"a success answer without the invoice, nothing issued",
       [&] {
         Fault(fault("FPKJ", "refuse", "0", "成功"));
         EXPECT_TRUE(Send(next()));
       }},
      {"disk issued, no answer, the record left empty",
       [&] {
         const std::string a = next();
         crashAfterIssue(a);
         WriteFile(AttemptFile(a), "");
         Start();
         const int before = Calls("FPKJ");
         notYet(a, "本程序在开具过程中退出");
         EXPECT_EQ(Tie(), 1);
         EXPECT_TRUE(Send(a)) << last_[a];
         EXPECT_TRUE(Send(a));  // sent again: told the invoice it got
         EXPECT_EQ(told_[a].size(), 20u) << last_[a];
         EXPECT_EQ(Calls("FPKJ"), before);
         EXPECT_TRUE(Send(next()));
       }},
      {"disk issued, no answer, the record left as garbage, and a restart",
       [&] {
         const std::string a = next();
         crashAfterIssue(a);
         WriteFile(AttemptFile(a), "\x01\x7f<serial>" + a + "</serial><kind>iss");
         Start();
         Kill();
         Start();
         const int before = Calls("FPKJ");
         notYet(a, "本程序在开具过程中退出");
         EXPECT_EQ(Tie(), 1);
         EXPECT_TRUE(Send(a)) << last_[a];
         EXPECT_EQ(Calls("FPKJ"), before);
         EXPECT_TRUE(Send(next()));
       }},
      {"the attempt record cannot be written",
       [&] {
         // The folder (with the held records in it) goes aside; a file stands in its place.
         const fs::path aside = AttemptFolder().string() + ".aside";
         fs::rename(AttemptFolder(), aside);
         WriteFile(AttemptFolder(), "in the way");
         const std::string a = next();
         const int before = Calls("FPKJ");
         notYet(a, "开具记录写入失败");
         EXPECT_EQ(Calls("FPKJ"), before) << "the disk is not asked without the record";
         EXPECT_TRUE(fs::exists(tree_.Root() / "client" / (a + ".txt"))) << "the job is kept";
         EXPECT_FALSE(fs::exists(world_.fpFile / "sk_file" / (a + ".sk")));
         fs::remove(AttemptFolder());
         fs::rename(aside, AttemptFolder());
         EXPECT_TRUE(Send(a));
       }},
  };

  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    if (HasFatalFailure()) return;
    EditDisk([](skpsim::DiskState& s) { s.faults.clear(); });
    if (!run_ || !run_->Running()) Start();
  }

  // Every serial ends with its own invoice, its row, its document and its upload.
  const bool settled = WaitFor(
      [&] {
        const auto f = issuecheck::Check(world_, requests_, told_);
        return issuecheck::Waiting(world_).empty() && f.problems.empty();
      },
      std::chrono::seconds(60));
  if (const char* keep = std::getenv("TV_E2E_KEEP_LOGS"))  // the programs' day logs, to look into a failure
    fs::copy(tree_.Tmp(), keep, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(settled) << issuecheck::Check(world_, requests_, told_).Text() << WaitingText();
  const auto figures = issuecheck::Check(world_, requests_, told_);
  std::cout << "[ figures ] " << figures.Text() << "\n";
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.credited, 0) << figures.Text();
  EXPECT_EQ(figures.issued, figures.serials) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  // No failure was pushed to the cloud: every fault here was a "not yet".
  for (const auto& r : cloud_.Requests("pushInvoiceData")) {
    const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
    EXPECT_EQ(issuecheck::Tag(doc, "returncode"), "0") << doc;
  }
}

// Raw disk requests from the ERP program: an issue request is recorded with the number the disk
// will give however its id attribute is quoted, so a fault after it is answered with its own
// invoice; any other request is passed back as the disk answered it, with no search for an
// invoice.
TEST_F(IssueRun, RawIssueRequestsAreSettledByTheirOwnNumber) {
  auto raw = [](const std::string& idAttribute, const std::string& bz) {
    return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment='发票开具' " + idAttribute +
           "><body yylxdm=\"1\"><input><skpkl>88888888</skpkl><keypwd>12345678</keypwd><fplxdm>026</fplxdm>"
           "<kplx>0</kplx><tspz>00</tspz><xhdwsbh>" + std::string(kTaxNo) +
           "</xhdwsbh><xhdwmc>演示商贸有限公司</xhdwmc><ghdwmc>个人</ghdwmc><fyxm count=\"1\"><group xh=\"1\">"
           "<fphxz>0</fphxz><spmc>住宿费</spmc><spsl>1</spsl><dj>100.00</dj><je>100.00</je><sl>0.06</sl>"
           "<se>6.00</se></group></fyxm><hjje>100.00</hjje><hjse>6.00</hjse><jshj>106.00</jshj><bz>" + bz +
           "</bz></input></body></business>";
  };
  auto opapi = [&](const std::string& request) {
    const auto reply = Exchange(erpPort_, Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>opapi</id>"
                                              "<filename>" + Base64Encode(request) + "</filename></business>"));
    return reply ? *reply : std::string();
  };
  auto fault = [](const char* kind, const char* code, const char* msg) {
    skpsim::Fault f = tvtest::DiskFault("FPKJ", kind, msg);
    f.returncode = code;
    return f;
  };
  struct Case {
    const char* id;
    skpsim::Fault fault;
  };
  const std::vector<Case> cases = {
      {"id='FPKJ'", fault("issue_then_fail", "9001", "没有USB设备")},
      {"id = \"FPKJ\"", fault("issue_then_fail", "1", "税控设备写发票明细时异常")},
      {"id='FPKJ'", fault("issue_then_fail", "1", "网络异常")},
      {"id='FPKJ'", fault("issue_then_fail", "0", "成功")},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    const std::string bz = "RAW" + std::to_string(++n);
    SCOPED_TRACE(bz + " " + c.id + " " + c.fault.returnmsg);
    Fault(c.fault);
    const std::string reply = opapi(raw(c.id, bz));
    skpsim::DiskState disk;
    ASSERT_TRUE(disk.Load(world_.diskState));
    std::vector<std::string> mine;
    for (const auto& inv : disk.issued)
      if (inv.bz == bz) mine.push_back(inv.fpdm + inv.fphm);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(issuecheck::Tag(reply, "returncode"), "0") << reply;
    EXPECT_EQ(issuecheck::Tag(reply, "fpdm") + issuecheck::Tag(reply, "fphm"), mine[0]) << reply;
    EXPECT_FALSE(fs::exists(AttemptFolder()) && std::any_of(fs::directory_iterator(AttemptFolder()), {}, [](const auto& e) {
      return e.path().extension() == ".att";
    })) << "the attempt is settled";
  }

  // A query answered "0" has no invoice: nothing is looked for after it.
  const std::size_t before = Journal().size();
  const std::string info =
      opapi("<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"税控盘信息查询\" id=\"SKPXXCX\">"
            "<body yylxdm=\"1\"><input><skpkl>88888888</skpkl></input></body></business>");
  EXPECT_EQ(issuecheck::Tag(info, "returncode"), "0") << info;
  const auto journal = Journal();
  for (std::size_t i = before; i < journal.size(); ++i)
    EXPECT_FALSE((journal[i].id == "GPXXCX" || journal[i].id == "FPCX") &&
                 issuecheck::Tag(journal[i].request, "fplxdm").empty())
        << journal[i].id << " " << journal[i].answer;

  // An invoice request after them gets an invoice of its own.
  const std::string serial = "RAWNEXT";
  EXPECT_TRUE(Send(serial));
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).count(serial) == 1; }, std::chrono::seconds(20)));
  skpsim::DiskState disk;
  ASSERT_TRUE(disk.Load(world_.diskState));
  EXPECT_EQ(disk.issued.back().bz, serial);
  EXPECT_EQ(issuecheck::Rows(world_.database).find(serial)->second, disk.issued.back().fpdm + disk.issued.back().fphm);
}

}  // namespace
