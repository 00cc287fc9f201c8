// The staged service on the cloud stand-in: uploads of result files that resume where the service
// was killed, each cloud step reaching the cloud once per invoice; and a second installation on the
// same machine whose main program outlives this installation's watchdog.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "Base64.h"
#include "CloudServer.h"
#include "Common.h"
#include "Process.h"
#include "ShellTestUtil.h"

using namespace shelltest;

namespace {

constexpr char kTaxNo[] = "91330100MA2KTEST01";

std::string Tag(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  const auto a = text.find(open);
  if (a == std::string::npos) return {};
  const auto b = text.find(close, a + open.size());
  return b == std::string::npos ? std::string() : text.substr(a + open.size(), b - a - open.size());
}

// The result file of an issued electronic invoice as the issuer leaves it (GBK on disk).
std::string SkFile(const std::string& serial, const std::string& fphm) {
  const std::string answer =
      "<?xml version=\"1.0\" encoding=\"gbk\"?><business comment=\"发票开具\" id=\"FPKJ\"><body yylxdm=\"1\"><output>"
      "<fplxdm>026</fplxdm><fpdm>050003521100</fpdm><fphm>" + fphm + "</fphm><kprq>20240315101112</kprq>"
      "<hjje>100.00</hjje><hjse>6.00</hjse><jshj>106.00</jshj><skm>0123+-*/4567</skm><jym>12345678901234567890</jym>"
      "<returncode>0</returncode><returnmsg>成功</returnmsg></output></body></business>";
  const std::string incoming =
      "<REQUEST_COMMON_FPKJ class=\"REQUEST_COMMON_FPKJ\"><FPQQLSH>" + serial + "</FPQQLSH><FPLXDM>026</FPLXDM>"
      "<KPLX>0</KPLX><XSF_NSRSBH>" + std::string(kTaxNo) + "</XSF_NSRSBH><XSF_MC>演示商贸有限公司</XSF_MC>"
      "<GMF_MC>个人</GMF_MC><HJJE>100.00</HJJE><HJSE>6.00</HJSE><JSHJ>106.00</JSHJ><KPR>开票员</KPR>"
      "<COMMON_FPKJ_XMXXS class=\"COMMON_FPKJ_XMXX\" size=\"1\"><COMMON_FPKJ_XMXX><FPHXZ>0</FPHXZ>"
      "<XMMC>住宿费</XMMC><XMSL>1</XMSL><XMJE>100.00</XMJE><SL>0.06</SL><SE>6.00</SE></COMMON_FPKJ_XMXX>"
      "</COMMON_FPKJ_XMXXS></REQUEST_COMMON_FPKJ>";
  return plat::Utf8ToGbk("<nRet>0</nRet><data>" + Base64Encode(answer) + "</data><sSKInvoiceXml>" +
                         Base64Encode("<business id=\"FPKJ\"></business>") + "</sSKInvoiceXml><AIncData>" +
                         Base64Encode(incoming) + "</AIncData>\r\n");
}

// The cloud steps of an upload, by action, and the invoice number each request is about.
const char* const kSteps[] = {"UploadInvoice", "genpdfurl", "pushInvoiceData"};

std::string InvoiceOf(const sim::CloudServer::Request& r) {
  if (r.action == "genpdfurl") return r.Data("FPHM");
  const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
  return r.action == "UploadInvoice" ? Tag(doc, "FP_HM") : Tag(doc, "fphm");
}

// Holds the first request of chosen (step, invoice) pairs until the test has killed the service,
// then refuses it: the cloud never takes a held request, so the step was not done when the service
// died. Every other request is answered as the cloud does.
class HeldSteps {
 public:
  explicit HeldSteps(sim::CloudServer& cloud) {
    for (const char* action : kSteps) {
      const std::string name = action;
      cloud.SetHandler(name, [this, &cloud, name](const sim::CloudServer::Request& r) {
        sim::CloudServer::Reply ok = sim::CloudServer::Ok();
        if (name == "genpdfurl") {
          const std::string serial = r.Data("FPQQLSH");
          ok = sim::CloudServer::Ok({{"PDFURL", sim::CloudServer::Base64(cloud.BaseUrl() + "/pdf/" + serial + ".pdf")},
                                     {"SPURL", sim::CloudServer::Base64(cloud.BaseUrl() + "/sp/" + serial)}});
        }
        return Handle({name, InvoiceOf(r)}, ok);
      });
    }
  }

  void Hold(const std::string& action, const std::string& fphm) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.insert({action, fphm});
  }
  // Waits until a held request has come in; what it was about.
  std::optional<std::pair<std::string, std::string>> WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return held_.has_value(); })) return std::nullopt;
    return held_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.reset();
    released_ = holds_;
    cv_.notify_all();
  }
  ~HeldSteps() { Release(); }

 private:
  sim::CloudServer::Reply Handle(const std::pair<std::string, std::string>& step, sim::CloudServer::Reply ok) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (pending_.erase(step) == 0) return ok;
    held_ = step;
    const int hold = ++holds_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return released_ >= hold; });
    return sim::CloudServer::Code(1001, "held");
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<std::pair<std::string, std::string>> pending_;
  std::optional<std::pair<std::string, std::string>> held_;
  int holds_ = 0;     // holds so far
  int released_ = 0;  // holds released so far
};

// The staged program folder in a tree of its own, with the service's account and job folders.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StageOnCloud(tree_, cloud_, kTaxNo));
    const fs::path ini = tree_.App() / "Tollvane.INI";
    StoreAutoLogin(ini, kTaxNo);
    SetIni(ini, "SETTING", "zdkp_permin", "1");
    SetIni(ini, "SETTING", "kpmode", "0");
    SetIni(ini, "SETTING", "timelog", "1");
    for (const char* folder : {"sk_file", "dzfp_file/upload/", "dzfp_file/upload_cloud/gen", "yun_file"})
      fs::create_directories(FpFile() / folder);
  }

  void TearDown() override {
    for (int pid : services_)
      if (plat::ProcessExists(pid)) plat::TerminateProcessById(pid, 0);
    EndCompanions(tree_.App());
    while (KillProcessByName("Tollvane.exe", tree_.App().string())) {
    }
    ::unsetenv("TV_QUELLON_INTERVALS");
  }

  fs::path FpFile() const { return tree_.Root() / "fp_file"; }

  int StartService(const std::string& intervals) {
    ::setenv("TV_QUELLON_INTERVALS", intervals.c_str(), 1);
    const int pid = plat::StartProgram((tree_.App() / "Quellon").string(), {}, plat::ShowMode::Hidden, tree_.App());
    if (pid > 0) services_.push_back(pid);
    return pid;
  }

  // The files left in the job folders and sk_file (the service's uploads are done when none is).
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(FpFile()))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), FpFile()).string());
    return out;
  }

  std::string DayLogs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(tree_.Tmp()))
      if (e.is_regular_file()) all += ReadGbkFile(e.path());
    return all;
  }

  TempTree tree_;
  sim::CloudServer cloud_;
  std::vector<int> services_;
};

// Four invoices, the service killed (-9) four times between cloud steps, twice for the same
// invoice: every step reaches the cloud once per invoice, and nothing is left behind.
TEST_F(Installation, UploadsResumeWhereTheServiceWasKilled) {
  HeldSteps held(cloud_);
  const std::vector<std::pair<std::string, std::string>> kills = {
      {"genpdfurl", "00000001"},        // after the upload
      {"pushInvoiceData", "00000001"},  // the same invoice again, after its PDF address
      {"pushInvoiceData", "00000002"},  // after the PDF address
      {"UploadInvoice", "00000003"},    // before anything was taken
  };
  for (const auto& [action, fphm] : kills) held.Hold(action, fphm);
  for (int i = 1; i <= 4; ++i) {
    const std::string fphm = "0000000" + std::to_string(i);
    WriteFile(FpFile() / "sk_file" / ("R" + std::to_string(i) + ".sk"), SkFile("R" + std::to_string(i), fphm));
  }

  const std::string intervals = "tmSK=200,tmDZFPUploadCloud=200,tmUpload_dzfp=200,tmCheck=600000,tmCheckMain=600000";
  int service = StartService(intervals);
  ASSERT_GT(service, 0);
  for (std::size_t k = 0; k < kills.size(); ++k) {
    const auto step = held.WaitHeld();
    ASSERT_TRUE(step.has_value()) << "kill " << k << ": no held request; left: " << ::testing::PrintToString(Left());
    ASSERT_TRUE(plat::TerminateProcessById(service, -9));
    held.Release();
    service = StartService(intervals);
    ASSERT_GT(service, 0);
  }
  ASSERT_TRUE(WaitFor([&] { return Left().empty(); }, std::chrono::seconds(60)))
      << ::testing::PrintToString(Left()) << DayLogs();
  ASSERT_TRUE(plat::TerminateProcessById(service, 0));

  for (const char* action : kSteps) {
    std::map<std::string, int> taken;
    int refused = 0;
    for (const auto& r : cloud_.Requests(action)) {
      if (r.result == "0") ++taken[InvoiceOf(r)];
      else ++refused;
    }
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(taken["0000000" + std::to_string(i)], 1) << action << " invoice " << i;
    EXPECT_EQ(taken.size(), 4u) << action;
    int heldHere = 0;
    for (const auto& kill : kills) heldHere += kill.first == action;
    EXPECT_EQ(refused, heldHere) << action;
  }
  // The pushed documents carry the PDF addresses the one answered request gave.
  for (const auto& r : cloud_.Requests("pushInvoiceData")) {
    if (r.result != "0") continue;
    const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
    EXPECT_EQ(Tag(doc, "pdf_url"), cloud_.BaseUrl() + "/pdf/050003521100" + Tag(doc, "fphm") + ".pdf") << doc;
  }
}

// A second installation (a copy of the staged tree elsewhere) runs its main program. This
// installation's main program cannot come up (its database does not open) and its heart-beat is
// stale: the service restarts its own main program once, leaves the other installation's alone,
// and does not kill and restart its own on every tick.
TEST_F(Installation, TheWatchdogEndsOnlyItsOwnMainProgram) {
  TempTree other;
  other.CopyStage();
  ProgramRun theirs(other);
  ASSERT_TRUE(theirs.Start());
  ASSERT_TRUE(WaitFor([&] { return IsProcessRunning("Tollvane.exe", other.App().string()); }));

  fs::create_directories(tree_.Root() / "data" / "data3.db" / "folder");  // no file a database can be made in
  WriteFile(tree_.App() / "heart.ini", "[SETTING]\r\ntime_main=2020-01-01 00:00:00\r\n");
  ASSERT_GT(StartService("tmCheckMain=200,tmCheck=600000,tmSK=600000,tmDZFPUploadCloud=600000"), 0);

  ASSERT_TRUE(WaitFor([&] { return DayLogs().find("开始重启Veltrane") != std::string::npos; })) << DayLogs();
  // This installation's main program was started and met its database.
  EXPECT_TRUE(WaitFor([&] { return DayLogs().find("data3.db") != std::string::npos; })) << DayLogs();
  // Many watchdog ticks later: one restart, and the other installation's program still runs.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(tvtest::CountIn(DayLogs(), "开始重启Veltrane"), 1) << DayLogs();
  EXPECT_TRUE(theirs.Running()) << theirs.Output() << theirs.BoxText();
  EXPECT_TRUE(IsProcessRunning("Tollvane.exe", other.App().string()));
}

}  // namespace
