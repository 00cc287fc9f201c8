// The invoicing workers on their real roads: requests fetched from the cloud stand-in, job files
// issued on the simulated disk into t_invoice and sk_file, messages from another process through the
// staged message sender, and a request pushed through a real mosquitto broker.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "Base64.h"
#include "MqttClient.h"
#include "MqttTestUtil.h"
#include "WorkersTestSupport.h"

namespace zdk_test {
namespace {

using IssueRoadTest = ZdkpTest;

TEST_F(IssueRoadTest, FetchMessagesQueueOneCloudRequestEach) {
  server_.QueueInvoice(FixtureRequest("CLOUD1"));
  server_.QueueInvoice(FixtureRequest("CLOUD2"));
  TfrmZDKP& form = MakeForm();
  // Two in quick succession: two fetches, side by side.
  Send(plat::WM_ZDKP_AUTOISSUE, 0);
  Send(plat::WM_ZDKP_AUTOISSUE, 0);
  ASSERT_TRUE(WorkersDone());
  EXPECT_EQ(server_.Count("getInvoiceData"), 2);
  std::vector<std::string> files = Files(ctx_.m_yunFilePath);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"CLOUD1.txt", "CLOUD2.txt"}));
  EXPECT_EQ(sim::CloudServer::DecodeField(Tag(ReadFile(YunFile("CLOUD1.txt")), "data")), FixtureRequest("CLOUD1"));
  EXPECT_EQ(server_.PendingInvoices(), 0u);
  EXPECT_FALSE(form.m_cloudIssueBusy);
  EXPECT_FALSE(ctx_.m_zdkpRunning);
  EXPECT_FALSE(form.m_jobSaveBusy);
  EXPECT_TRUE(Journal().empty()) << "fetching issues nothing";
}

TEST_F(IssueRoadTest, TheFetchFlagsHoldWhileTheCloudAnswersAndEndWhenItFails) {
  auto slow = sim::CloudServer::Code(1000, "系统错误");
  slow.delay = std::chrono::milliseconds(400);
  server_.Script("getInvoiceData", slow);
  TfrmZDKP& form = MakeForm();
  Send(plat::WM_ZDKP_AUTOISSUE, 0);
  ASSERT_TRUE(PumpUntil([&] { return server_.Count("getInvoiceData") >= 1 || form.RunningWorkers() == 0; }));
  EXPECT_TRUE(form.m_cloudIssueBusy);
  EXPECT_TRUE(ctx_.m_zdkpRunning);
  ASSERT_TRUE(WorkersDone());
  EXPECT_FALSE(form.m_cloudIssueBusy);
  EXPECT_FALSE(ctx_.m_zdkpRunning);
  EXPECT_TRUE(Files(ctx_.m_yunFilePath).empty());
}

TEST_F(IssueRoadTest, TheIssueMessageIssuesEveryJobOfTheFolder) {
  Job("JOB1");
  Job("JOB2", "JOB2");
  WriteFile(YunFile("JOB3.TXT"), JobContent(FixtureRequest("JOB3")));  // letter case of the extension
  WriteFile(YunFile("BAD.txt"), "<data>not base64 at all</data>");     // put aside, does not stop the scan
  WriteFile(YunFile("JOB4.xml"), JobContent(FixtureRequest("JOB4")));  // another extension
  fs::create_directories(YunFile("sub"));
  WriteFile(YunFile("sub") / "JOB5.txt", JobContent(FixtureRequest("JOB5")));  // not searched

  TfrmZDKP& form = MakeForm();
  Send(plat::WM_ZDKP_LOCALISSUE, 0);
  ASSERT_TRUE(WorkersDone());
  EXPECT_FALSE(form.m_localIssueBusy);

  EXPECT_EQ(Calls("FPKJ"), 3);
  EXPECT_EQ(Rows(), 3);
  for (const char* serial : {"JOB1", "JOB2", "JOB3"}) {
    EXPECT_EQ(Rows(std::string("C_FPQQLSH = '") + serial + "'"), 1) << serial;
    EXPECT_TRUE(fs::exists(SkFile(serial))) << serial;
  }
  std::vector<std::string> left = Files(ctx_.m_yunFilePath);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"JOB4.xml"}));
  EXPECT_TRUE(fs::exists(YunFile("sub") / "JOB5.txt"));
  // The job that can never be issued is reported to the cloud once and leaves the scanned folder.
  EXPECT_TRUE(fs::exists(YunFile("bad") / "BAD.txt"));
  EXPECT_TRUE(fs::exists(fs::path(ctx_.m_uploadCloudPath) / "BAD.txt"));
}

TEST_F(IssueRoadTest, TwoIssueMessagesOverOneJobGiveOneInvoice) {
  // The disk takes its time over the invoice, so the second worker lists the job while the first
  // is issuing it.
  EditState([](skpsim::DiskState& s) {
    skpsim::Fault slow;
    slow.ids = {"FPKJ"};
    slow.kind = "delay";
    slow.delayMs = 1500;
    slow.count = 1;
    s.faults.push_back(slow);
  });
  Job("TWICE");
  TfrmZDKP& form = MakeForm();
  const plat::HWND hwnd = form.Handle();
  WhilePumping([hwnd] {
    plat::PostMessage(hwnd, plat::WM_ZDKP_LOCALISSUE, 0, 0);
    plat::PostMessage(hwnd, plat::WM_ZDKP_LOCALISSUE, 0, 0);
    return 0;
  });
  ASSERT_TRUE(PumpUntil([&] { return form.m_localIssueBusy.load(); }));
  ASSERT_TRUE(WorkersDone());
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(State().issued.size(), 1u);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Files(ctx_.m_skFilePath), std::vector<std::string>{"TWICE.sk"});
  EXPECT_TRUE(Files(ctx_.m_yunFilePath).empty());
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());
  EXPECT_FALSE(form.m_localIssueBusy);
  // Both workers took the job: the second one found it gone once its turn came.
  EXPECT_NE(DayLog().find("开具文件不存在"), std::string::npos);
}

TEST_F(IssueRoadTest, MessagesFromAnotherProgramReachTheWindow) {
  Job("OUTSIDE");
  TfrmZDKP& form = MakeForm();

  ToolRun found = RunWinmsg({"--class", "TfrmZDKP", "--title", "自动开票", "--find"});
  ASSERT_EQ(found.exitCode, 0) << found.output;
  EXPECT_EQ(std::stoll(found.output), form.Handle());

  ToolRun there = RunWinmsg({"--class", "TfrmZDKP", "--title", "自动开票", "--send", "1130", "1"});
  ASSERT_EQ(there.exitCode, 0) << there.output;
  EXPECT_EQ(std::stoll(there.output), 1);

  ToolRun posted = RunWinmsg({"--class", "TfrmZDKP", "--title", "自动开票", "--post", "1135"});
  ASSERT_EQ(posted.exitCode, 0) << posted.output;
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(SkFile("OUTSIDE")) && form.RunningWorkers() == 0; }));
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(Rows("C_FPQQLSH = 'OUTSIDE'"), 1);
  EXPECT_FALSE(fs::exists(YunFile("OUTSIDE.txt")));
}

// A broker of this test and the push client working for this test's context.
class PushRoadTest : public ZdkpTest {
 public:
  void SetUp() override {
    ZdkpTest::SetUp();
    if (HasFatalFailure()) return;
    broker_ = std::make_unique<mqtest::Broker>(root_ / "broker");
    ASSERT_TRUE(broker_->Start()) << broker_->log();
  }
  void TearDown() override {
    form_.reset();  // the reconnect check has ended before the client goes
    ShutdownMQTT();
    broker_.reset();
    ZdkpTest::TearDown();
  }
  std::unique_ptr<mqtest::Broker> broker_;
};

TEST_F(PushRoadTest, APushedRequestIsIssuedAfterTheReconnectCheckAndAMessageFromOutside) {
  const std::string serial = "PUSH1";
  ctx_.m_kpurl = broker_->address();
  ctx_.m_mqttname = MqttUserOrDefault("");
  ctx_.m_mqttpwd = MqttPasswordOrDefault("");
  ctx_.m_is_zdkp_permin = true;
  ctx_.m_mqttState = -1;  // automatic invoicing is on, the client not connected yet
  std::vector<std::string> tips;
  std::mutex tipsMutex;
  ctx_.ui.setMqttTipText = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(tipsMutex);
    tips.push_back(text);
  };

  TfrmZDKP& form = MakeForm();
  ASSERT_TRUE(form.tmZDKP->isActive());
  form.tmZDKP->setInterval(50);
  // The timer's check connects the client with the key number and broker of the context.
  ASSERT_TRUE(PumpUntil([&] { return ctx_.m_mqttState == 0 && !form.m_checkMqttBusy; }));
  EXPECT_EQ(ctx_.m_mqttPushTopic.get(), "kpts_" + ctx_.m_keyno.get());
  {
    std::lock_guard<std::mutex> lock(tipsMutex);
    ASSERT_GE(tips.size(), 2u);
    EXPECT_EQ(tips[0], "开始重连...");
    EXPECT_EQ(tips[1], "开始连接...");
  }

  mqtest::Peer cloud(broker_->uri(), "cloud_pusher");
  ASSERT_EQ(cloud.Connect(), 0);
  const std::string request = FixtureRequest(serial);
  ASSERT_TRUE(cloud.Publish("kpts_" + ctx_.m_keyno.get(), "01" + request));
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(YunFile(serial + ".txt")); }));
  EXPECT_EQ(ReadFile(YunFile(serial + ".txt")), "<data>" + Base64Encode(request) + "</data>");

  ToolRun posted = RunWinmsg({"--class", "TfrmZDKP", "--title", "自动开票", "--post", "1135"});
  ASSERT_EQ(posted.exitCode, 0) << posted.output;
  ASSERT_TRUE(PumpUntil([&] { return fs::exists(SkFile(serial)) && form.RunningWorkers() == 0; }));
  EXPECT_EQ(Calls("FPKJ"), 1);
  EXPECT_EQ(State().issued.size(), 1u);
  EXPECT_EQ(Rows("C_FPQQLSH = '" + serial + "'"), 1);
  EXPECT_FALSE(fs::exists(YunFile(serial + ".txt")));
  const std::string sk = ReadFile(SkFile(serial));
  EXPECT_EQ(Tag(sk, "nRet"), "0");
  EXPECT_EQ(sim::CloudServer::DecodeField(Tag(sk, "AIncData")), request);

#ifdef TV_HAVE_SK_UPLOAD
  // The result file on to the cloud: the FPSC document, the PDF address, the pushed result.
  server_.ClearRequests();
  ASSERT_TRUE(form.StartSKUpload());
  ASSERT_TRUE(WorkersDone());
  EXPECT_FALSE(form.m_skUploadBusy);
  const auto uploads = server_.Requests("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_NE(uploads[0].document.find("<FP_HM>"), std::string::npos);
  EXPECT_EQ(server_.Count("genpdfurl"), 1);
  const auto pushes = server_.Requests("pushInvoiceData");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_FALSE(fs::exists(SkFile(serial)));
  EXPECT_TRUE(Files(ctx_.m_dzfpUploadPath).empty());
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());
  EXPECT_TRUE(Files(ctx_.m_genCloudPath).empty());
#endif
}

}  // namespace
}  // namespace zdk_test
