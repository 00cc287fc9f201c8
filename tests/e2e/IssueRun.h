#pragma once
// The fixture of the whole-program issue runs: the staged main program (with the service and the
// companions it starts) in a copy of the install tree, on the disk and cloud stand-ins, with an ERP
// client that sends filekp requests for job files of its own and records what it was told.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>

#include "Base64.h"
#include "CloudServer.h"
#include "Common.h"
#include "DiskSupport.h"
#include "IssueChecker.h"
#include "Process.h"
#include "ShellTestUtil.h"
#include "SkpState.h"
#include "VeskDESComp.h"
#include "Watchdog.h"
#include "WinMsg.h"

namespace e2e {

using namespace shelltest;


inline constexpr char kTaxNo[] = "91330100MA2KTEST01";

// An invoice request whose remark carries its serial number (the checker ties disk invoices to
// requests by it).
inline std::string Request(const std::string& serial) {
  return "<REQUEST_COMMON_FPKJ class=\"REQUEST_COMMON_FPKJ\"><FPQQLSH>" + serial +
         "</FPQQLSH><FPLXDM>026</FPLXDM><KPLX>0</KPLX><XSF_NSRSBH>" + kTaxNo +
         "</XSF_NSRSBH><XSF_MC>演示商贸有限公司</XSF_MC><XSF_DZDH></XSF_DZDH><XSF_YHZH></XSF_YHZH>"
         "<GMF_NSRSBH></GMF_NSRSBH><GMF_MC>个人</GMF_MC><GMF_DZDH></GMF_DZDH><GMF_YHZH></GMF_YHZH>"
         "<KPR>开票员</KPR><SKR></SKR><FHR></FHR><YFP_DM></YFP_DM><YFP_HM></YFP_HM>"
         "<JSHJ>106.00</JSHJ><HJJE>100.00</HJJE><HJSE>6.00</HJSE><KCE></KCE><BZ>" +
         serial + "</BZ><HYLX>0</HYLX><COMMON_FPKJ_XMXXS class=\"COMMON_FPKJ_XMXX\" size=\"1\"><COMMON_FPKJ_XMXX>"
         "<FPHXZ>0</FPHXZ><SPBM>3070401000000000000</SPBM><XMMC>住宿费</XMMC><DW>天</DW><XMSL>1</XMSL>"
         "<XMDJ>100.00</XMDJ><XMJE>100.00</XMJE><SL>0.06</SL><SE>6.00</SE></COMMON_FPKJ_XMXX>"
         "</COMMON_FPKJ_XMXXS></REQUEST_COMMON_FPKJ>";
}

// One ERP exchange; nullopt when the program gave no answer (refused, or closed without a reply).
inline std::optional<std::string> Exchange(int port, const std::string& request) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  const std::string line = request + "\r\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply.empty()) return std::nullopt;
  return plat::GbkToUtf8(reply);
}

class IssueRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StageOnCloud(tree_, cloud_, kTaxNo));
    erpPort_ = FreeLoopbackPort();
    const fs::path ini = tree_.App() / "Tollvane.INI";
    SetIni(ini, "SETTING", "erpport", std::to_string(erpPort_));
    SetIni(ini, "SETTING", "mqmode", "0");
    SetIni(ini, "SETTING", "timelog", "1");
    StoreAutoLogin(ini, kTaxNo);
    StoreTaxControlDisk(tree_.App(), kTaxNo);

    world_.diskState = tree_.Root() / "disk" / "skp_state.json";
    world_.database = tree_.Root() / "data" / "data3.db";
    world_.fpFile = tree_.Root() / "fp_file";
    world_.cloud = &cloud_;
    fs::create_directories(world_.diskState.parent_path());
    ASSERT_TRUE(skpsim::DiskState::Default().Save(world_.diskState));
    fs::create_directories(tree_.Root() / "client");
    ::setenv("KORRAND_SKPC_STATE", world_.diskState.c_str(), 1);
    ::setenv("WENDLE_INTERVAL_MS", "500", 1);
    ::setenv("TV_QUELLON_INTERVALS", "tmSK=300,tmDZFPUploadCloud=400,tmUpload_dzfp=400,tmCheck=600000", 1);
  }

  void TearDown() override {
    Kill();
    for (const char* exe : {"Quellon.exe", "Wendle.exe", "Ombrel.exe"})
      while (shell::KillCompanion(tree_.App().string() + "/", exe)) {
      }
    for (const char* name : {"KORRAND_SKPC_STATE", "WENDLE_INTERVAL_MS", "TV_QUELLON_INTERVALS"}) ::unsetenv(name);
  }

  // Starts the program and waits until its ERP port answers (the disk is ready by then, and open
  // attempts are settled).
  void Start() {
    run_ = std::make_unique<ProgramRun>(tree_, /*acceptQuestions=*/true);
    ASSERT_TRUE(run_->Start());
    // sendheart answers nothing: an open connection that closes is the sign of a ready port. A start
    // that settles open attempts takes a while under a sanitizer on a loaded machine.
    ASSERT_TRUE(WaitFor([&] { return PortOpen(); }, std::chrono::seconds(120))) << run_->Output() << run_->BoxText();
  }
  bool PortOpen() const {
    const int fd = ConnectLoopback(erpPort_);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
  void Kill() {
    if (run_) run_.reset();  // kills the process and waits for it
    // A killed process's sockets go with the last of its teardown, which can outlast the wait on
    // a loaded machine: the next start's readiness probe must not be answered by the old port.
    ASSERT_TRUE(WaitFor([&] { return !PortOpen(); }, std::chrono::seconds(30)));
  }

  // The job file of a serial in the client's folder (written again when the program took it).
  fs::path Job(const std::string& serial) {
    const fs::path job = tree_.Root() / "client" / (serial + ".txt");
    if (!fs::exists(job)) WriteFile(job, "<data>" + Base64Encode(Request(serial)) + "</data>\r\n");
    return job;
  }

  // Sends one serial; records what its client learnt. True when the answer is final.
  bool Send(const std::string& serial) {
    using issuecheck::Reply;
    Reply& known = requests_[serial];
    const auto reply = Exchange(erpPort_, Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id>"
                                              "<filename>" + Job(serial).string() + "</filename></business>"));
    if (!reply) return false;
    last_[serial] = *reply;
    const std::string result = issuecheck::Tag(*reply, "result");
    const std::string message = issuecheck::Tag(*reply, "errormsg");
    if (result == "0" || message.find("该流水号已开具发票") != std::string::npos) {
      known = Reply::Issued;
      // "该流水号已开具发票，发票代码:<code>,发票号码:<number>": the invoice this client was told of.
      const std::size_t code = message.find("发票代码:");
      const std::size_t number = message.find(",发票号码:");
      if (code != std::string::npos && number != std::string::npos) {
        const std::size_t from = code + std::string("发票代码:").size();
        told_[serial] = message.substr(from, number - from) + message.substr(number + std::string(",发票号码:").size());
      }
      return true;
    }
    if (result == "-99") {
      known = Reply::Failed;
      return true;
    }
    return false;  // 4 and the like: the request waits and is sent again
  }
  static std::string Gbk(const std::string& utf8) { return plat::Utf8ToGbk(utf8); }

  void Fault(const skpsim::Fault& fault) { ASSERT_TRUE(tvtest::AddDiskFault(world_.diskState, fault)); }

  // Waits until nothing waits for an upload any more and every disk invoice reached the cloud.
  bool Settled() {
    return WaitFor(
        [&] {
          if (!issuecheck::Waiting(world_).empty()) return false;
          const auto f = issuecheck::Check(world_, requests_);
          return f.lost == 0;
        },
        std::chrono::seconds(60));
  }

  std::string WaitingText() const {
    std::string out = "\nwaiting:";
    for (const auto& p : issuecheck::Waiting(world_)) out += "\n  " + p.string() + ": " + ReadFile(p).substr(0, 300);
    return out;
  }

  std::vector<skpsim::JournalRecord> Journal() const {
    return skpsim::ReadJournal(skpsim::JournalPathFor(world_.diskState));
  }
  int Calls(const std::string& id) const {
    return tvtest::DiskCalls(skpsim::JournalPathFor(world_.diskState), id);
  }
  skpsim::DiskState Disk() const {
    skpsim::DiskState s;
    EXPECT_TRUE(s.Load(world_.diskState));
    return s;
  }
  // The disk's invoices of a serial.
  std::vector<skpsim::IssuedInvoice> OnDisk(const std::string& serial) const {
    std::vector<skpsim::IssuedInvoice> out;
    for (const auto& inv : Disk().issued)
      if (inv.bz == serial) out.push_back(inv);
    return out;
  }
  // FPSC uploads the cloud received of an invoice.
  int Uploads(const std::string& id) const {
    return static_cast<int>(issuecheck::CloudInvoices(cloud_, "UploadInvoice", "FP_DM", "FP_HM").count(id));
  }
  fs::path AttemptFolder() const { return tree_.Root() / "data" / "attempt"; }
  fs::path AttemptFile(const std::string& serial) const { return AttemptFolder() / (serial + ".att"); }
  fs::path YunJob(const std::string& serial) const { return world_.fpFile / "yun_file" / (serial + ".txt"); }
  // A pushed request as the push client keeps it, waiting for the issue message.
  void Pushed(const std::string& serial) {
    requests_[serial];  // nobody is told anything on this road
    WriteFile(YunJob(serial), "<data>" + Base64Encode(Request(serial)) + "</data>\r\n");
  }
  bool PostLocalIssue() {
    return plat::PostMessage(plat::FindWindow("TfrmZDKP", "自动开票"), plat::WM_ZDKP_LOCALISSUE, 0, 0);
  }
  void EditDisk(const std::function<void(skpsim::DiskState&)>& edit) {
    ASSERT_TRUE(tvtest::EditDiskState(world_.diskState, edit));
  }
  // Sends until the answer is final (a request held for a while is sent again): true once it is.
  bool SendUntilFinal(const std::string& serial) {
    for (int i = 0; i < 40; ++i) {
      if (Send(serial)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }
  void IssueAll(const std::vector<std::string>& serials) {
    for (const auto& s : serials) ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
  }
  std::string DayLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  // The merchant answers every request held for want of proof (IssueChecker.h): the count of
  // invoices tied.
  int Tie() {
    std::set<std::string> serials;
    for (const auto& [serial, reply] : requests_) serials.insert(serial);
    return issuecheck::TieHeldAsMerchant(world_, DayLog(), serials);
  }
  // The next issue call kills the program: "before" the disk does anything, or "after_issue",
  // once the disk has issued and before the answer.
  void ArmCrash(const char* at) {
    skpsim::Fault crash;
    crash.ids = {"FPKJ"};
    crash.kind = "crash";
    crash.at = at;
    Fault(crash);
  }
  // The disk issues the serial and the program dies before the answer.
  void CrashAfterIssue(const std::string& serial) {
    ArmCrash("after_issue");
    EXPECT_FALSE(Send(serial));
    Dead();
  }
  // The same for a pushed request, issued by the scan of its job.
  void CrashAfterPushedIssue(const std::string& serial) {
    ArmCrash("after_issue");
    Pushed(serial);
    ASSERT_TRUE(PostLocalIssue());
    Dead();
  }
  // The code + number of the serial's one invoice on the disk ("" when it has none or more).
  std::pair<std::string, std::string> Invoice(const std::string& serial) const {
    const auto own = OnDisk(serial);
    if (own.size() != 1) return {};
    return {own[0].fpdm, own[0].fphm};
  }
  fs::path MerchantList() const { return tree_.Root() / "data" / "ledger.checked"; }
  // Waits until the program is gone (killed by the disk, or by the test) and clears up after it.
  void Dead() {
    ASSERT_TRUE(WaitFor([&] { return !run_->Running(); }, std::chrono::seconds(20)));
    Kill();
  }

  TempTree tree_;
  sim::CloudServer cloud_;
  int erpPort_ = -1;
  std::unique_ptr<ProgramRun> run_;
  issuecheck::World world_;
  std::map<std::string, issuecheck::Reply> requests_;
  std::map<std::string, std::string> last_;
  std::map<std::string, std::string> told_;
};

// The process id of the program under test, from the processes of this tree.
inline int ProgramPid(const fs::path& app) {
  for (const auto& p : plat::ListProcesses())
    if (p.exeName == "Tollvane" && fs::exists("/proc/" + std::to_string(p.pid) + "/exe") &&
        fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe").parent_path() == app)
      return p.pid;
  return 0;
}

// Polls `seen` while a request is under way and kills the program the moment it holds.
inline void KillWhen(const fs::path& app, const std::function<bool()>& seen, std::atomic<bool>& stop) {
  const int pid = ProgramPid(app);
  while (!stop) {
    if (seen()) {
      if (pid > 0) ::kill(pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace e2e
