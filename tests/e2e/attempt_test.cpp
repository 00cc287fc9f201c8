// The attempt record of an issue on the staged program: a crash between the result file and the
// record's removal uploads the invoice once, and a record that no longer reads is settled by the
// disk's own invoices where they prove it, and held and shown to the merchant where they do not.
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>

#include "DynLib.h"
#include "IssueRun.h"
#include "SkpDisk.h"

using namespace e2e;

namespace {

class AttemptRun : public IssueRun {
 protected:
  fs::path SkFolder() const { return world_.fpFile / "sk_file"; }
  // Pushed result documents the cloud received of an invoice.
  int Pushes(const std::string& id) const {
    return static_cast<int>(issuecheck::CloudInvoices(cloud_, "pushInvoiceData", "fpdm", "fphm").count(id));
  }
  void ExpectEachInvoiceOnce(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
    const auto f = issuecheck::Check(world_, requests_);
    EXPECT_EQ(f.serials, serials) << f.Text();
    EXPECT_EQ(f.duplicates, 0) << f.Text();
    EXPECT_EQ(f.lost, 0) << f.Text();
    EXPECT_TRUE(f.problems.empty()) << f.Text();
    for (const auto& inv : Disk().issued) {
      EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 1) << inv.bz;
      EXPECT_EQ(Pushes(inv.fpdm + inv.fphm), 1) << inv.bz;
    }
  }
  // The same, but the invoices whose remark is one of `raw` (the raw road's) reach the cloud as
  // nobody's request: never uploaded or pushed.
  void ExpectEachInvoiceOnceBut(const std::set<std::string>& raw, int serials) {
    const auto uploaded = [&] {
      if (!issuecheck::Waiting(world_).empty()) return false;
      for (const auto& inv : Disk().issued)
        if (!raw.count(inv.bz) && (Uploads(inv.fpdm + inv.fphm) == 0 || Pushes(inv.fpdm + inv.fphm) == 0)) return false;
      return true;
    };
    ASSERT_TRUE(WaitFor(uploaded, std::chrono::seconds(60))) << WaitingText();
    const auto f = issuecheck::Check(world_, requests_, told_);
    EXPECT_EQ(f.serials, serials) << f.Text();
    EXPECT_EQ(f.duplicates, 0) << f.Text();
    EXPECT_EQ(f.credited, 0) << f.Text();
    for (const auto& inv : Disk().issued) {
      const int expected = raw.count(inv.bz) ? 0 : 1;
      EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), expected) << inv.bz;
      EXPECT_EQ(Pushes(inv.fpdm + inv.fphm), expected) << inv.bz;
    }
  }
  // A result file of a refused request: the service pushes its failure and removes it, so its going
  // shows that the service has walked sk_file since it was written.
  fs::path FailureResultFile(const std::string& serial) {
    const fs::path file = SkFolder() / (serial + ".sk");
    WriteFile(file, "<nRet>-99</nRet><data>" +
                        Base64Encode("<returncode>1</returncode><returnmsg>refused</returnmsg>") +
                        "</data><sSKInvoiceXml></sSKInvoiceXml><AIncData>" + Base64Encode(Request(serial)) +
                        "</AIncData>\r\n");
    return file;
  }
  // strace attached to `program` with `options` (the record goes to `out`), once it traces every
  // thread; the tracer's id, or -1 when strace is missing or cannot trace here.
  pid_t Trace(pid_t program, const std::vector<std::string>& options, const fs::path& out) {
    const std::string strace = TV_STRACE;
    if (strace.find("NOTFOUND") != std::string::npos || program <= 0) return -1;
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      std::vector<std::string> args = {strace, "-f", "-qq", "-o", out.string()};
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {"-p", std::to_string(program)});
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(strace.c_str(), argv.data());
      ::_exit(127);
    }
    const bool traced = WaitFor([&] {
      std::error_code ec;
      int threads = 0;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ec)) {
        ++threads;
        if (ReadFile(task.path() / "status").find("TracerPid:\t" + std::to_string(tracer) + "\n") ==
            std::string::npos)
          return false;
      }
      return threads > 0;
    });
    if (!traced) {
      ::kill(tracer, SIGKILL);
      ::waitpid(tracer, nullptr, 0);
      return -1;
    }
    return tracer;
  }
  // The program is killed by strace at its first removal of `path`.
  pid_t KillAtRemovalOf(const fs::path& path) {
    return Trace(static_cast<pid_t>(run_->Pid()),
                 {"-P", path.string(), "-e", "trace=unlink,unlinkat", "-e", "inject=unlink,unlinkat:signal=KILL"},
                 tree_.Root() / "kill.strace");
  }
  // Other software issues the disk's next number, with the amounts of the last invoice, `later`
  // seconds from now by the disk's clock: its code + number.
  std::string ForeignInvoice(int later) {
    std::string id;
    EditDisk([&](skpsim::DiskState& s) {
      skpsim::IssuedInvoice other = s.issued.back();
      other.bz = "outside";
      auto& stock = s.stock["026"];
      char number[32];
      std::snprintf(number, sizeof number, "%0*lld", stock.width, stock.next++);
      other.fphm = number;
      const std::time_t at = std::time(nullptr) + later;
      std::tm tm{};
      localtime_r(&at, &tm);
      char kprq[16];
      std::strftime(kprq, sizeof kprq, "%Y%m%d%H%M%S", &tm);
      other.kprq = kprq;
      s.issued.push_back(other);
      id = other.fpdm + other.fphm;
    });
    return id;
  }
  // A raw issue request of the ERP program's kind (or of the merchant's other software), with the
  // amounts of every request here and `bz` as its remark.
  static std::string RawIssue(const std::string& bz) {
    return "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\">"
           "<input><skpkl>88888888</skpkl><keypwd>12345678</keypwd><fplxdm>026</fplxdm><kplx>0</kplx><tspz>00</tspz>"
           "<xhdwsbh>" + std::string(kTaxNo) + "</xhdwsbh><xhdwmc>演示商贸有限公司</xhdwmc><ghdwmc>个人</ghdwmc>"
           "<fyxm count=\"1\"><group xh=\"1\"><fphxz>0</fphxz><spmc>住宿费</spmc><spsl>1</spsl><dj>100.00</dj>"
           "<je>100.00</je><sl>0.06</sl><se>6.00</se></group></fyxm><hjje>100.00</hjje><hjse>6.00</hjse>"
           "<jshj>106.00</jshj><bz>" + bz + "</bz></input></body></business>";
  }
  // The ERP program's raw issue request through opapi, with `bz` as its remark: the reply.
  std::string Opapi(const std::string& bz) {
    const auto reply = Exchange(erpPort_, Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>opapi</id>"
                                              "<filename>" + Base64Encode(RawIssue(bz)) + "</filename></business>"));
    return reply ? *reply : std::string();
  }
  // The merchant's other software issues on the same disk: this test's process calls the disk
  // library itself (waiting, like any caller, while the program holds the disk). The disk's answer.
  std::string OtherSoftwareIssues(const std::string& bz) {
    plat::DynLib disk(tree_.App() / "SKPLib" / "libKorrand_SKPC.so");
    using Entry = int (*)(const char*, char*);
    const auto entry = disk.Bind<Entry>("OperateDisk");
    if (!entry) return {};
    char answer[1024] = {};
    entry(plat::Utf8ToGbk(RawIssue(bz)).c_str(), answer);
    return plat::GbkToUtf8(answer);
  }
  // Whether the program's journal of asked numbers holds an ask line of the serial: its call to
  // the disk goes out right after.
  bool Asked(const std::string& serial) const {
    return ReadFile(AttemptFolder() / "asked.journal").find("|ask|" + serial + "|") != std::string::npos;
  }
  // The stand-in's journal records of FPKJ calls, in order: the process that made each, and its fault.
  std::vector<std::pair<long long, std::string>> IssueCalls() const {
    std::vector<std::pair<long long, std::string>> out;
    for (const auto& r : Journal())
      if (r.id == "FPKJ") out.emplace_back(r.pid, r.fault);
    return out;
  }
  // The calls the program's process made to the disk while `send` ran, by request id.
  std::vector<std::string> CallsDuring(const std::function<void()>& send) {
    const std::size_t before = Journal().size();
    send();
    std::vector<std::string> ids;
    const auto records = Journal();
    for (std::size_t i = before; i < records.size(); ++i)
      if (records[i].pid == ProgramPid(tree_.App())) ids.push_back(records[i].id);
    return ids;
  }
  pid_t ServicePid() const {
    for (const auto& p : plat::ListProcesses())
      if (p.exeName == "Quellon" && fs::exists("/proc/" + std::to_string(p.pid) + "/exe") &&
          fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe").parent_path() == tree_.App())
        return p.pid;
    return 0;
  }
};

// Killed right after the result file was written and before the attempt record went: the service
// runs on and walks sk_file, but leaves the file while the record is open; the next start closes
// the record and the invoice reaches the cloud once (without the record's guard the service
// uploaded it, and the start wrote the file again for a second upload).
TEST_F(AttemptRun, ACrashBetweenTheResultFileAndTheRecordUploadsTheInvoiceOnce) {
  Start();
  ASSERT_TRUE(Send("AT1"));  // the service runs from here on
  const std::string serial = "AT2";
  const pid_t tracer = KillAtRemovalOf(AttemptFile(serial));
  if (tracer < 0) GTEST_SKIP() << "strace cannot trace the program here";
  EXPECT_FALSE(Send(serial));
  Dead();
  ::waitpid(tracer, nullptr, 0);
  const fs::path sk = SkFolder() / (serial + ".sk");
  ASSERT_TRUE(fs::exists(sk));
  ASSERT_TRUE(fs::exists(AttemptFile(serial)));
  ASSERT_EQ(OnDisk(serial).size(), 1u);
  const std::string id = OnDisk(serial)[0].fpdm + OnDisk(serial)[0].fphm;

  const fs::path marker = FailureResultFile("ATMARK");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(marker); }, std::chrono::seconds(30))) << WaitingText();
  EXPECT_TRUE(fs::exists(sk)) << "the service took a result file whose attempt was still open";
  EXPECT_EQ(Uploads(id), 0);
  EXPECT_EQ(Pushes(id), 0);

  Start();
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(AttemptFile(serial)); }));
  EXPECT_TRUE(Send(serial));
  EXPECT_EQ(issuecheck::Tag(last_[serial], "errormsg").find("该流水号已开具发票"), 0u) << last_[serial];
  ExpectEachInvoiceOnce(2);
}

// The service sees the record gone only once the removal is on disk: it syncs the record's folder
// before it sends anything of the result file, so a power cut cannot bring the record back after
// the upload (and with it a second result file at the next start).
TEST_F(AttemptRun, TheServiceSyncsTheRecordsRemovalBeforeItUploads) {
  Start();
  ASSERT_TRUE(Send("SY1"));  // the service runs from here on
  ASSERT_TRUE(WaitFor([&] { return ServicePid() > 0; }));
  const fs::path record = tree_.Root() / "service.strace";
  const pid_t tracer = Trace(ServicePid(), {"-yy", "-e", "trace=openat,fsync,connect"}, record);
  if (tracer < 0) GTEST_SKIP() << "strace cannot trace the service here";
  ASSERT_TRUE(Send("SY2"));
  ASSERT_TRUE(Settled()) << WaitingText();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);

  std::vector<std::string> calls;
  std::istringstream in(ReadFile(record));
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  const auto find = [&](std::size_t from, const std::function<bool(const std::string&)>& is) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (is(calls[i])) return i;
    return calls.size();
  };
  const std::size_t opened = find(0, [](const std::string& c) { return c.find("sk_file/SY2.sk\"") != std::string::npos; });
  ASSERT_LT(opened, calls.size()) << ReadFile(record);
  const std::size_t synced = find(opened, [](const std::string& c) {
    return c.find("fsync(") != std::string::npos && c.find("/data/attempt>") != std::string::npos;
  });
  const std::size_t sent = find(opened, [](const std::string& c) { return c.find("connect(") != std::string::npos; });
  ASSERT_LT(synced, calls.size()) << "the record's folder is never synced\n" << ReadFile(record);
  ASSERT_LT(sent, calls.size()) << ReadFile(record);
  EXPECT_LT(synced, sent) << ReadFile(record);
}

// The disk issued and the program died before the answer; the attempt's record was then emptied.
// Its ask line in the journal names the number and the disk's clock of the call, and no end line
// follows: the disk gave that number within the longest a call takes, but while the program was
// down the merchant's other software could have taken it. The serial is held and shown, never
// credited, until the merchant names the number's owner; a re-send then stores and uploads it, and
// nothing is issued again.
TEST_F(AttemptRun, AnEmptiedRecordIsSettledByItsAskLineOnceTheMerchantTiesTheNumber) {
  Start();
  ASSERT_TRUE(Send("EM1"));
  CrashAfterIssue("EM2");
  ASSERT_TRUE(fs::exists(AttemptFile("EM2")));
  fs::resize_file(AttemptFile("EM2"), 0);

  Start();
  EXPECT_NE(DayLog().find("开具请求待人工核对：流水号EM2"), std::string::npos) << DayLog();
  // Another request is issued meanwhile: the held record blocks only its own serial.
  ASSERT_TRUE(Send("EM3"));
  EXPECT_EQ(issuecheck::Tag(last_["EM3"], "result"), "0");

  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Send("EM2")) << last_["EM2"];
    EXPECT_NE(last_["EM2"].find("本程序在开具过程中退出"), std::string::npos) << last_["EM2"];
  }
  EXPECT_EQ(Tie(), 1);
  ASSERT_TRUE(Send("EM2")) << last_["EM2"];
  EXPECT_EQ(issuecheck::Tag(last_["EM2"], "result"), "0") << last_["EM2"];
  EXPECT_FALSE(fs::exists(AttemptFile("EM2")));
  EXPECT_NE(DayLog().find("开具记录核对：EM2已开具"), std::string::npos);
  EXPECT_EQ(Calls("FPKJ"), 3);  // EM1, EM2 once, EM3
  ExpectEachInvoiceOnce(3);
}

// A request whose call the program died in, with its record whole: once the merchant names the
// number its own, the running program stores and uploads it by itself (the ERP client may never
// send again), and a later re-send is told the invoice without a second issue.
TEST_F(AttemptRun, ATiedRequestIsStoredAndUploadedWithoutARe_send) {
  Start();
  CrashAfterIssue("TS1");
  Start();
  ASSERT_TRUE(WaitFor([&] { return DayLog().find("开具请求待人工核对：流水号TS1") != std::string::npos; })) << DayLog();
  EXPECT_EQ(issuecheck::Rows(world_.database).count("TS1"), 0u);
  EXPECT_EQ(Tie(), 1) << DayLog();
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(AttemptFile("TS1")); }, std::chrono::seconds(30))) << DayLog();
  EXPECT_EQ(issuecheck::Rows(world_.database).count("TS1"), 1u);
  ASSERT_TRUE(Send("TS1")) << last_["TS1"];
  EXPECT_NE(last_["TS1"].find("该流水号已开具发票"), std::string::npos) << last_["TS1"];
  EXPECT_EQ(Calls("FPKJ"), 1);
  ExpectEachInvoiceOnce(1);
}

// On the push road the request waits in yun_file: held like any call the program died in, it needs
// nobody to send anything again once the merchant named the number's owner. The next scan of the
// queued job reads the request back for the record that no longer reads: the invoice gets its row
// and upload, and the job is removed without a second issue.
TEST_F(AttemptRun, AnEmptiedRecordOfAQueuedPushIsSettledByTheNextScanOnceTied) {
  Start();
  ASSERT_TRUE(Send("PQ1"));
  CrashAfterPushedIssue("PQ2");
  ASSERT_TRUE(fs::exists(AttemptFile("PQ2")));
  fs::resize_file(AttemptFile("PQ2"), 0);

  Start();
  EXPECT_TRUE(fs::exists(AttemptFile("PQ2")));
  EXPECT_EQ(issuecheck::Rows(world_.database).count("PQ2"), 0u);
  EXPECT_TRUE(fs::exists(YunJob("PQ2")));
  EXPECT_EQ(Tie(), 1) << DayLog();
  ASSERT_TRUE(PostLocalIssue());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(YunJob("PQ2")); }));
  EXPECT_FALSE(fs::exists(AttemptFile("PQ2")));
  EXPECT_EQ(issuecheck::Rows(world_.database).count("PQ2"), 1u);
  EXPECT_EQ(Calls("FPKJ"), 2);
  ExpectEachInvoiceOnce(2);
}

// The call died before the disk acted, and while the program was down the merchant's other software
// took the number the attempt had recorded, with the same amounts: seconds later, or ten minutes
// later with one more after it. Nothing this program recorded can tell such an invoice from one the
// disk gave the dying call (a time after the call proves nothing: the disk's clock may have
// stepped). The request is held and shown, never credited; once the merchant says the number is
// none of this program's, it is issued anew, and the foreign invoices are never uploaded as its own.
TEST_F(AttemptRun, AForeignInvoiceAtTheRecordedNumberIsHeldNeverCredited) {
  Start();
  ASSERT_TRUE(Send("FWA"));
  for (const int later : {0, 600}) {
    SCOPED_TRACE("other software issued " + std::to_string(later) + " s after the call");
    const std::string serial = "FW" + std::to_string(later);
    ArmCrash("before");
    EXPECT_FALSE(Send(serial));
    Dead();
    std::vector<std::string> foreign = {ForeignInvoice(later)};
    if (later > 0) foreign.push_back(ForeignInvoice(later));
    Start();
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Send(serial)) << last_[serial];
      EXPECT_NE(last_[serial].find("本程序在开具过程中退出"), std::string::npos) << last_[serial];
    }
    EXPECT_TRUE(OnDisk(serial).empty());
    EXPECT_NE(DayLog().find("开具请求待人工核对：流水号" + serial), std::string::npos) << DayLog();
    EXPECT_EQ(Tie(), 1) << DayLog();
    EXPECT_NE(ReadFile(tree_.Root() / "data" / "ledger.checked").find(",-"), std::string::npos);
    ASSERT_TRUE(Send(serial)) << last_[serial];
    EXPECT_EQ(issuecheck::Tag(last_[serial], "result"), "0") << last_[serial];
    ASSERT_EQ(OnDisk(serial).size(), 1u);
    const std::string own = OnDisk(serial)[0].fpdm + OnDisk(serial)[0].fphm;
    ASSERT_TRUE(WaitFor([&] { return Uploads(own) == 1; }));
    for (const auto& id : foreign) {
      EXPECT_NE(own, id);
      EXPECT_EQ(Uploads(id), 0) << id;
    }
    // The foreign invoices all carry the remark "outside": the checker sees them as one serial
    // issued again and again, and only the crediting counts here.
    const auto f = issuecheck::Check(world_, requests_, told_);
    EXPECT_EQ(f.credited, 0) << f.Text();
  }

  // An emptied record without its journal: nothing can tell, it is held and shown.
  CrashAfterIssue("FO3");
  fs::resize_file(AttemptFile("FO3"), 0);
  fs::remove(AttemptFolder() / "asked.journal");
  Start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Send("FO3"));
    EXPECT_NE(issuecheck::Tag(last_["FO3"], "errormsg").find("请人工核对：FO3"), std::string::npos) << last_["FO3"];
  }
  EXPECT_EQ(OnDisk("FO3").size(), 1u);
  EXPECT_NE(DayLog().find("开具请求待人工核对：流水号FO3"), std::string::npos) << DayLog();
  // Issuing goes on.
  ASSERT_TRUE(Send("FO4")) << last_["FO4"];
  EXPECT_EQ(OnDisk("FO4").size(), 1u);
}

// A raw request of the ERP program issues on the same disk, with the same amounts, while records of
// requests no longer read. Its invoice is recorded as the raw road's: RR2 (its call issued, its
// record emptied) is credited with its own invoice, never the raw one issued after it; RR3 (its call
// never reached the disk, record emptied and the journal lost, so nothing can tell) is held while the
// raw road takes the number it had recorded, and is never credited with it; released by the merchant
// (record deleted), it is issued anew. The raw invoice is uploaded as nobody's.
TEST_F(AttemptRun, RawRoadInvoicesAreNeverOfferedToAnUnreadableRecord) {
  Start();
  ASSERT_TRUE(Send("RR1"));
  CrashAfterIssue("RR2");
  fs::resize_file(AttemptFile("RR2"), 0);
  Start();
  // The raw road settles the open record first (the program died in its call: held), and its own
  // invoice is the number after RR2's.
  const std::string raw1 = Opapi("RAWA");
  EXPECT_EQ(issuecheck::Tag(raw1, "returncode"), "0") << raw1;
  EXPECT_FALSE(Send("RR2")) << last_["RR2"];
  EXPECT_EQ(Tie(), 1) << DayLog();
  ASSERT_TRUE(Send("RR2")) << last_["RR2"];
  EXPECT_EQ(issuecheck::Tag(last_["RR2"], "result"), "0") << last_["RR2"];
  ASSERT_EQ(OnDisk("RR2").size(), 1u);
  ASSERT_EQ(issuecheck::Rows(world_.database).count("RR2"), 1u);
  EXPECT_EQ(issuecheck::Rows(world_.database).find("RR2")->second, OnDisk("RR2")[0].fpdm + OnDisk("RR2")[0].fphm);

  // RR3's call dies before the disk acts; its record is emptied and the journal lost.
  ArmCrash("before");
  EXPECT_FALSE(Send("RR3"));
  Dead();
  fs::resize_file(AttemptFile("RR3"), 0);
  fs::remove(AttemptFolder() / "asked.journal");
  Start();
  const std::string raw2 = Opapi("RAWB");
  EXPECT_EQ(issuecheck::Tag(raw2, "returncode"), "0") << raw2;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Send("RR3")) << last_["RR3"];
    EXPECT_NE(issuecheck::Tag(last_["RR3"], "errormsg").find("请人工核对：RR3"), std::string::npos) << last_["RR3"];
  }
  EXPECT_TRUE(OnDisk("RR3").empty());
  // The merchant finds no invoice of RR3 in the disk's software and deletes its record.
  fs::remove(AttemptFile("RR3"));
  ASSERT_TRUE(Send("RR3")) << last_["RR3"];
  EXPECT_EQ(issuecheck::Tag(last_["RR3"], "result"), "0") << last_["RR3"];
  ASSERT_EQ(OnDisk("RR3").size(), 1u);
  ExpectEachInvoiceOnceBut({"RAWA", "RAWB"}, 3);
}

// Two records that no longer read, one of them issued (its call got the number) and one whose call
// died before the disk acted (it had recorded the next number). Each is settled by its own ask line:
// the one never issued does not take the other's invoice and is issued anew; the issued one waits
// only for the merchant to name its number's owner (the program died in its call), never for want
// of an invoice; whichever is sent first.
TEST_F(AttemptRun, TwoUnreadableRecordsEachGetOnlyWhatIsTheirs) {
  for (const bool issuedFirst : {true, false}) {
    SCOPED_TRACE(issuedFirst ? "the issued one sent first" : "the other sent first");
    const std::string p = issuedFirst ? "TA" : "TB";
    const std::string issued = p + "1", never = p + "2";
    Start();
    CrashAfterIssue(issued);
    fs::resize_file(AttemptFile(issued), 0);
    Start();
    ArmCrash("before");
    EXPECT_FALSE(Send(never));
    Dead();
    ASSERT_TRUE(fs::exists(AttemptFile(issued)));
    ASSERT_TRUE(fs::exists(AttemptFile(never)));
    fs::resize_file(AttemptFile(never), 0);
    Start();
    for (const std::string& s : issuedFirst ? std::vector<std::string>{issued, never}
                                            : std::vector<std::string>{never, issued}) {
      if (s == issued) {
        EXPECT_FALSE(Send(s)) << last_[s];
        EXPECT_NE(last_[s].find("本程序在开具过程中退出"), std::string::npos) << last_[s];
        EXPECT_EQ(Tie(), 1) << DayLog();
      }
      ASSERT_TRUE(Send(s)) << last_[s];
      EXPECT_EQ(issuecheck::Tag(last_[s], "result"), "0") << last_[s];
      EXPECT_EQ(last_[s].find("最近"), std::string::npos) << last_[s];
    }
    ASSERT_EQ(OnDisk(issued).size(), 1u);
    ASSERT_EQ(OnDisk(never).size(), 1u);
    const auto rows = issuecheck::Rows(world_.database);
    EXPECT_EQ(rows.find(issued)->second, OnDisk(issued)[0].fpdm + OnDisk(issued)[0].fphm);
    EXPECT_EQ(rows.find(never)->second, OnDisk(never)[0].fpdm + OnDisk(never)[0].fphm);
    Kill();
  }
  ExpectEachInvoiceOnce(4);
}

// The disk answers a request's issue call with a refusal (or garbage) after 5 s, and the merchant's
// other software, waiting for the disk meanwhile, takes the number the attempt recorded the moment
// the call returned, with the same amounts. Its invoice lies in the second the call returned or
// later on the disk's clock: it is never credited to the request (no row, result file or upload of
// it as the request's); the request is held until the merchant says the number is none of its,
// then issued anew.
TEST_F(AttemptRun, AnInvoiceTakenRightAfterAFaultedCallIsNeverCredited) {
  struct Case {
    const char* kind;
    const char* serial;
  };
  Start();
  ASSERT_TRUE(Send("RT0"));
  for (const Case& c : {Case{"refuse", "RT1"}, Case{"garbage", "RT2"}}) {
    SCOPED_TRACE(c.kind);
    skpsim::Fault fault = tvtest::DiskFault("FPKJ", c.kind, "税控盘忙");
    fault.delayMs = 5000;
    Fault(fault);
    const std::size_t callsBefore = IssueCalls().size();
    auto other = std::async(std::launch::async, [&] {
      if (!WaitFor([&] { return Asked(c.serial); }, std::chrono::seconds(30))) return std::string();
      // The program's call is inside the disk by then, even on a loaded machine: it goes out right
      // after its ask line.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return OtherSoftwareIssues(std::string("outside-") + c.serial);
    });
    EXPECT_FALSE(Send(c.serial)) << last_[c.serial];
    const std::string otherAnswer = other.get();
    ASSERT_EQ(issuecheck::Tag(otherAnswer, "returncode"), "0") << otherAnswer;
    // The other software's call came right after the program's faulted one.
    const auto calls = IssueCalls();
    ASSERT_GE(calls.size(), callsBefore + 2);
    EXPECT_EQ(calls[callsBefore].second, c.kind);
    EXPECT_EQ(calls[callsBefore + 1].first, static_cast<long long>(::getpid()));
    const std::string foreign = issuecheck::Tag(otherAnswer, "fpdm") + issuecheck::Tag(otherAnswer, "fphm");
    EXPECT_NE(issuecheck::Tag(last_[c.serial], "errormsg").find("请人工核对"), std::string::npos) << last_[c.serial];
    EXPECT_NE(last_[c.serial].find("不早于开具请求结束"), std::string::npos) << last_[c.serial];
    EXPECT_FALSE(Send(c.serial)) << "held, sent again: " << last_[c.serial];
    EXPECT_EQ(issuecheck::Rows(world_.database).count(c.serial), 0u);
    EXPECT_FALSE(fs::exists(SkFolder() / (std::string(c.serial) + ".sk")));
    EXPECT_TRUE(OnDisk(c.serial).empty());

    EXPECT_EQ(Tie(), 1) << DayLog();
    ASSERT_TRUE(Send(c.serial)) << last_[c.serial];
    EXPECT_EQ(issuecheck::Tag(last_[c.serial], "result"), "0") << last_[c.serial];
    ASSERT_EQ(OnDisk(c.serial).size(), 1u);
    const std::string own = OnDisk(c.serial)[0].fpdm + OnDisk(c.serial)[0].fphm;
    EXPECT_NE(own, foreign);
    ASSERT_TRUE(WaitFor([&] { return Uploads(own) == 1; })) << WaitingText();
    EXPECT_EQ(Uploads(foreign), 0);
    EXPECT_EQ(Pushes(foreign), 0);
  }
  const auto f = issuecheck::Check(world_, requests_, told_);
  EXPECT_EQ(f.credited, 0) << f.Text();
  EXPECT_EQ(f.duplicates, 0) << f.Text();
}

// The merchant's other software issues on the same disk around a call that gives no clean answer:
// right between the program's number query and its issue call, right after the call, or while the
// program is down after it; the disk's clock moved 20 s behind, or set back 2 s, since the program
// last read it. The program reads the disk's clock after the faulted call and credits only an
// invoice that clock dates certainly inside the call: never another's (no row, result file or
// upload of it as the request's). A call that issued the number after the recorded one inside a
// long call is credited with that number; at a disk's speed it is held, and the hold names that
// number too, so that the merchant's word on the recorded number alone releases nothing.
TEST_F(AttemptRun, AForeignInvoiceAroundAFaultedCallIsNeverCredited) {
  const auto other = [](const char* id, const std::string& remark) {
    skpsim::Fault f;
    f.ids = {id};
    f.kind = "other";
    f.at = "after";
    f.remark = remark;
    return f;
  };
  const auto slow = [](const char* kind, int ms) {
    skpsim::Fault f = tvtest::DiskFault("FPKJ", kind, "税控盘忙");
    f.leadMs = 0;
    f.delayMs = ms;
    return f;
  };
  struct Case {
    const char* name;
    long long clockShift;  // the disk's clock moved by this much since the program read it
    std::vector<std::function<skpsim::Fault(const std::string&)>> faults;
    bool credited;         // with the number after the recorded one, issued inside the call
    bool ownOnDisk;        // the faulted call issued the request's invoice
  };
  const auto between = [&](const std::string& r) { return other("GPXXCX", r); };
  const auto after = [&](const std::string& r) { return other("FPKJ", r); };
  const std::vector<Case> cases = {
      {"between the number query and a refused call", 0,
       {between, [&](const std::string&) { return slow("refuse", 1500); }}, false, false},
      {"between the number query and a call that answers garbage", 0,
       {between, [&](const std::string&) { return slow("garbage", 1500); }}, false, false},
      {"between the number query and a long call that issued the next number", 0,
       {between, [](const std::string&) { return tvtest::DiskFault("FPKJ", "issue_then_fail", "没有USB设备"); }}, true,
       true},
      {"between the number query and a call at a disk's speed that issued the next number", 0,
       {between, [&](const std::string&) { return slow("issue_then_fail", 1000); }}, false, true},
      {"right after a refused call", 0, {after, [&](const std::string&) { return slow("refuse", 1500); }}, false, false},
      {"right after a refused 6 s call, the disk's clock 20 s behind", -20,
       {after, [&](const std::string&) { return slow("refuse", 6000); }}, false, false},
      {"right after a refused 3 s call, the disk's clock set back 2 s", -2,
       {after, [&](const std::string&) { return slow("refuse", 3000); }}, false, false},
  };
  Start();
  // A disk that is away answers 4 too, and only that answer is logged as a missing device.
  skpsim::Fault away = tvtest::DiskFault("FPKJ", "refuse", "没有USB设备", 2);
  away.returncode = "9001";
  Fault(away);
  EXPECT_FALSE(Send("FA0"));
  ASSERT_TRUE(Send("FA0"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "FA" + std::to_string(++n);
    const std::string remark = "outside-" + serial;
    if (c.clockShift != 0) EditDisk([&](skpsim::DiskState& s) { s.clockOffsetSeconds += c.clockShift; });
    for (const auto& fault : c.faults) Fault(fault(remark));
    const bool done = Send(serial);
    const auto invoiceOf = [&](const std::string& bz) {
      for (const auto& inv : Disk().issued)
        if (inv.bz == bz) return inv.fpdm + inv.fphm;
      return std::string();
    };
    const std::string foreign = invoiceOf(remark);
    ASSERT_FALSE(foreign.empty());
    ASSERT_EQ(OnDisk(serial).size(), c.ownOnDisk ? 1u : 0u);
    if (c.credited) {
      ASSERT_TRUE(done) << last_[serial];
      EXPECT_EQ(issuecheck::Tag(last_[serial], "result"), "0") << last_[serial];
    } else {
      EXPECT_FALSE(done) << last_[serial];
      EXPECT_NE(issuecheck::Tag(last_[serial], "errormsg").find("请人工核对"), std::string::npos) << last_[serial];
      if (c.ownOnDisk)
        EXPECT_NE(last_[serial].find("也可能是本请求开具的"), std::string::npos) << last_[serial];
      EXPECT_FALSE(Send(serial)) << "held, sent again: " << last_[serial];
      EXPECT_EQ(issuecheck::Rows(world_.database).count(serial), 0u);
      EXPECT_FALSE(fs::exists(SkFolder() / (serial + ".sk")));
      // The merchant names each invoice's owner; the request is then stored with its own invoice,
      // or issued anew once.
      EXPECT_GE(Tie(), 1) << DayLog();
      ASSERT_TRUE(Send(serial)) << last_[serial];
      EXPECT_EQ(issuecheck::Tag(last_[serial], "result"), "0") << last_[serial];
    }
    ASSERT_EQ(OnDisk(serial).size(), 1u) << "issued twice";
    const std::string own = OnDisk(serial)[0].fpdm + OnDisk(serial)[0].fphm;
    EXPECT_EQ(issuecheck::Rows(world_.database).find(serial)->second, own);
    ASSERT_TRUE(WaitFor([&] { return Uploads(own) == 1; })) << WaitingText();
    EXPECT_EQ(Uploads(foreign), 0);
    EXPECT_EQ(Pushes(foreign), 0);
  }
  const auto f = issuecheck::Check(world_, requests_, told_);
  EXPECT_EQ(f.credited, 0) << f.Text();
  EXPECT_EQ(f.duplicates, 0) << f.Text();
  // Each held answer is logged with why it waits, never as a missing device.
  const std::string log = DayLog();
  EXPECT_NE(log.find("本地文件暂不开具（上次开具的发票号码不能确认属于本流水号"), std::string::npos) << log;
  const std::string missing = "本地文件开票失败（没有usb设备），本地文件保留";
  const std::size_t first = log.find(missing);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(missing, first + 1), std::string::npos) << log;
}

// The raw road follows the same rule: other software takes the recorded number between the raw
// request's number query and its issue call. A refused call is answered with the disk's refusal,
// never with the other software's invoice; a long call that issued the next number inside it is
// answered with that invoice, which is recorded as the raw road's and uploaded as nobody's request.
TEST_F(AttemptRun, TheRawRoadCreditsOnlyAnInvoiceDatedInsideItsCall) {
  Start();
  ASSERT_TRUE(Send("RW0"));
  for (const bool issued : {false, true}) {
    SCOPED_TRACE(issued ? "a long call that issued the next number" : "a refused call");
    const std::string bz = issued ? "RAWI" : "RAWR";
    skpsim::Fault between;
    between.ids = {"GPXXCX"};
    between.kind = "other";
    between.at = "after";
    between.remark = "outside-" + bz;
    Fault(between);
    skpsim::Fault call = tvtest::DiskFault("FPKJ", issued ? "issue_then_fail" : "refuse", "税控设备写发票明细时异常");
    if (!issued) call.delayMs = 1500;
    Fault(call);
    const std::string reply = Opapi(bz);
    std::string foreign, own;
    for (const auto& inv : Disk().issued) {
      if (inv.bz == "outside-" + bz) foreign = inv.fphm;
      if (inv.bz == bz) own = inv.fphm;
    }
    ASSERT_FALSE(foreign.empty());
    EXPECT_NE(issuecheck::Tag(reply, "fphm"), foreign) << reply;
    if (issued) {
      ASSERT_FALSE(own.empty());
      EXPECT_EQ(issuecheck::Tag(reply, "returncode"), "0") << reply;
      EXPECT_EQ(issuecheck::Tag(reply, "fphm"), own) << reply;
      EXPECT_NE(ReadFile(AttemptFolder() / "asked.journal").find("|got|"), std::string::npos);
    } else {
      EXPECT_TRUE(own.empty());
      EXPECT_NE(issuecheck::Tag(reply, "returncode"), "0") << reply;
    }
  }
  // The next request gets a number of its own; nothing of the raw road or the other software is
  // uploaded as a request's.
  ASSERT_TRUE(Send("RW1")) << last_["RW1"];
  ExpectEachInvoiceOnceBut({"RAWI", "outside-RAWI", "outside-RAWR"}, 2);
}

// The program dies around a faulted call: before it could read the disk's clock after a long call
// that issued (the invoice lies inside the call, but nothing recorded says so), or at its first
// query after a refused 6 s call, the disk's clock 20 s behind the one it carried, while other
// software then issues the same amounts while the program is down. Neither is credited
// at the next start, nor afterwards: held until the merchant names the owner.
TEST_F(AttemptRun, AFaultedCallTheProgramDiedAroundIsHeld) {
  struct Case {
    const char* name;
    long long clockShift;
    std::vector<skpsim::Fault> faults;
    bool ownOnDisk;
    const char* reason;
  };
  skpsim::Fault crashAtReading;
  crashAtReading.ids = {"SKPXXCX"};
  crashAtReading.kind = "crash";
  crashAtReading.at = "before";
  skpsim::Fault refused = tvtest::DiskFault("FPKJ", "refuse", "税控盘忙");
  refused.delayMs = 6000;
  skpsim::Fault crashAtQuery;
  crashAtQuery.ids = {"GPXXCX"};
  crashAtQuery.kind = "crash";
  crashAtQuery.at = "before";
  crashAtQuery.skip = 1;  // the query that records the number goes through
  const std::vector<Case> cases = {
      {"died before the clock was read after a long call that issued", 0,
       {tvtest::DiskFault("FPKJ", "issue_then_fail", "没有USB设备"), crashAtReading}, true, "本程序在开具过程中退出"},
      {"died at the query after a refused 6 s call, the disk's clock 20 s behind", -20, {refused, crashAtQuery}, false,
       "不早于开具请求结束"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "FD" + std::to_string(++n);
    const std::string remark = "outside-" + serial;
    EditDisk([](skpsim::DiskState& s) { s.clockOffsetSeconds = 0; });
    Start();
    ASSERT_TRUE(Send(serial + "A"));
    EditDisk([&](skpsim::DiskState& s) { s.clockOffsetSeconds += c.clockShift; });
    for (const auto& fault : c.faults) Fault(fault);
    EXPECT_FALSE(Send(serial));
    Dead();
    // Other software issues the same amounts while the program is down, 17 s after its call by the
    // computer's clock: with the disk's clock 20 s behind, inside the call as a carried clock put it.
    EditDisk([&](skpsim::DiskState& s) { ASSERT_TRUE(skpsim::IssueForOther(s, remark, std::time(nullptr) + 17)); });
    ASSERT_EQ(OnDisk(serial).size(), c.ownOnDisk ? 1u : 0u);
    Start();
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Send(serial)) << last_[serial];
      EXPECT_NE(issuecheck::Tag(last_[serial], "errormsg").find("请人工核对"), std::string::npos) << last_[serial];
      EXPECT_NE(last_[serial].find(c.reason), std::string::npos) << last_[serial];
    }
    EXPECT_EQ(issuecheck::Rows(world_.database).count(serial), 0u);
    EXPECT_FALSE(fs::exists(SkFolder() / (serial + ".sk")));
    EXPECT_GE(Tie(), 1) << DayLog();
    ASSERT_TRUE(Send(serial)) << last_[serial];
    EXPECT_EQ(issuecheck::Tag(last_[serial], "result"), "0") << last_[serial];
    ASSERT_EQ(OnDisk(serial).size(), 1u) << "issued twice";
    const std::string own = OnDisk(serial)[0].fpdm + OnDisk(serial)[0].fphm;
    ASSERT_TRUE(WaitFor([&] { return Uploads(own) == 1; })) << WaitingText();
    for (const auto& inv : Disk().issued)
      if (inv.bz == remark) EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 0);
    Kill();
  }
  const auto f = issuecheck::Check(world_, requests_, told_);
  EXPECT_EQ(f.credited, 0) << f.Text();
  EXPECT_EQ(f.duplicates, 0) << f.Text();
}

// What cannot prove that the number a request recorded is not its own, after the program died
// while the disk issued it: an issue time after the call (the disk's clock stepped forward 3 h
// after the program read it), a journal begun again while the computer's clock was set back 1 h
// (the new journal seems to begin before the record), a record of the earlier form (no disk clock,
// no ask line). Each is held and never issued again, while other requests go on. The disk still
// offering the recorded number does prove it: a call that died before the disk acted is issued
// anew, once.
TEST_F(AttemptRun, OnlyProofThatTheNumberIsNotItsOwnIssuesARequestAnew) {
  struct Case {
    const char* name;
    const char* crashAt;
    std::function<void()> before;                     // before the call
    std::function<void(const std::string&)> after;  // while the program is down
    bool held;
  };
  const auto setBack = [this](const std::string&) {
    fs::remove(AttemptFolder() / "asked.journal");
    // The computer's clock one hour back for the program's next run (its zone moved by an hour);
    // the disk's own clock stays where it is.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    ::setenv("TZ", ("TVB" + std::to_string(-(local.tm_gmtoff / 3600 - 1))).c_str(), 1);
    EditDisk([](skpsim::DiskState& s) { s.clockOffsetSeconds += 3600; });
  };
  const auto earlierForm = [this](const std::string& serial) {
    const fs::path record = AttemptFile(serial);
    std::string text = ReadFile(record);
    const std::size_t from = text.find("<clock>");
    const std::size_t to = text.find("</clock>");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    text.erase(from, to + std::string("</clock>").size() - from);
    WriteFile(record, text);
    std::istringstream in(ReadFile(AttemptFolder() / "asked.journal"));
    std::string kept;
    for (std::string line; std::getline(in, line);)
      if (line.find("|" + serial + "|") == std::string::npos) kept += line + "\n";
    WriteFile(AttemptFolder() / "asked.journal", kept);
  };
  const std::vector<Case> cases = {
      {"the disk's clock stepped forward 3 h before the call", "after_issue",
       [this] { EditDisk([](skpsim::DiskState& s) { s.clockOffsetSeconds += 3 * 3600; }); }, nullptr, true},
      {"the journal deleted and the computer's clock set back 1 h", "after_issue", nullptr, setBack, true},
      {"a record of the earlier form", "after_issue", nullptr, earlierForm, true},
      {"the disk still offers the recorded number", "before", nullptr, nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "PR" + std::to_string(++n);
    const std::string first = p + "A", serial = p + "B", other = p + "C";
    EditDisk([](skpsim::DiskState& s) { s.clockOffsetSeconds = 0; });
    Start();
    ASSERT_TRUE(Send(first)) << last_[first];
    if (c.before) c.before();
    ArmCrash(c.crashAt);
    EXPECT_FALSE(Send(serial));
    Dead();
    if (c.after) c.after(serial);
    Start();
    ::unsetenv("TZ");
    const int issueCalls = Calls("FPKJ");
    ASSERT_TRUE(Send(other)) << last_[other];
    if (!c.held) {
      ASSERT_TRUE(Send(serial)) << last_[serial];
      EXPECT_EQ(issuecheck::Tag(last_[serial], "result"), "0") << last_[serial];
      EXPECT_EQ(OnDisk(serial).size(), 1u);
      EXPECT_EQ(Calls("FPKJ"), issueCalls + 2);
      Kill();
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(Send(serial)) << last_[serial];
      EXPECT_NE(issuecheck::Tag(last_[serial], "errormsg").find("请人工核对"), std::string::npos) << last_[serial];
    }
    EXPECT_EQ(OnDisk(serial).size(), 1u) << "issued again";
    EXPECT_EQ(Calls("FPKJ"), issueCalls + 1) << "only the other request was issued";
    EXPECT_EQ(issuecheck::Rows(world_.database).count(serial), 0u);
    Kill();
  }
  const auto f = issuecheck::Check(world_, requests_, told_);
  EXPECT_EQ(f.credited, 0) << f.Text();
  EXPECT_EQ(f.duplicates, 0) << f.Text();
}

// A clean invoice costs the disk two calls, the number and the issue. A faulted call costs one more,
// the disk's clock read right after it, and no more after it: that reading is carried on. On a
// disk whose information query gives no clock the faulted call leaves the request held (nothing can
// place the invoice inside the call), and the clock is not asked for again before the next fault.
TEST_F(AttemptRun, ACleanInvoiceCostsTwoDiskCalls) {
  for (const bool clock : {true, false}) {
    SCOPED_TRACE(clock ? "a disk with a clock" : "a disk without a clock");
    const std::string p = clock ? "CK" : "NK";
    EditDisk([&](skpsim::DiskState& s) { s.clockShown = clock; });
    Start();
    for (int i = 1; i <= 3; ++i) {
      const std::string serial = p + std::to_string(i);
      const auto ids = CallsDuring([&] { ASSERT_TRUE(Send(serial)) << last_[serial]; });
      EXPECT_EQ(ids, (std::vector<std::string>{"GPXXCX", "FPKJ"})) << serial;
    }
    skpsim::Fault fault = tvtest::DiskFault("FPKJ", "issue_then_fail", "没有USB设备");
    fault.returncode = "9001";
    Fault(fault);
    const std::string faulted = p + "F";
    bool done = false;
    const auto faultedIds = CallsDuring([&] { done = Send(faulted); });
    // The clock right after the faulted call, then the settling: the number, the invoice.
    EXPECT_EQ(faultedIds, (std::vector<std::string>{"GPXXCX", "FPKJ", "SKPXXCX", "GPXXCX", "FPCX"}));
    if (clock) {
      // Issued in the middle of a long call: certainly inside it, credited.
      EXPECT_TRUE(done) << last_[faulted];
      EXPECT_EQ(issuecheck::Tag(last_[faulted], "result"), "0") << last_[faulted];
    } else {
      EXPECT_FALSE(done) << last_[faulted];
      EXPECT_NE(last_[faulted].find("没有提供时钟"), std::string::npos) << last_[faulted];
    }
    for (const std::string serial : {p + "N", p + "M"}) {
      const auto ids = CallsDuring([&] { ASSERT_TRUE(Send(serial)) << last_[serial]; });
      EXPECT_EQ(ids, (std::vector<std::string>{"GPXXCX", "FPKJ"})) << serial;
    }
    EXPECT_EQ(OnDisk(faulted).size(), 1u);
    Kill();
  }
}

}  // namespace
