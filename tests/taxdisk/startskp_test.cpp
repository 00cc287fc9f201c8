// Fetching a pending invoice request from the cloud stand-in into yun_file, and issuing it from
// there on the simulated disk.
#include <atomic>
#include <regex>
#include <string>

#include "BrMakeDZFPSKP.h"
#include "CloudServer.h"
#include "TdkTestSupport.h"
#include "XmlProtocol.h"

namespace tdk_test {
namespace {

class StartSkpTest : public TaxdiskTest {
 public:
  void SetUp() override {
    TaxdiskTest::SetUp();
    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_upurl = server_.UploadUrl();
    ctx_.m_version = "1.0.3027";
    ctx_.m_token = "T1";
    SetCloudTimeouts({3000, 5000});
  }
  void TearDown() override {
    server_.Stop();
    TaxdiskTest::TearDown();
  }

  sim::CloudServer server_;
};

TEST_F(StartSkpTest, APendingRequestIsQueuedAndThenIssued) {
  const std::string request = FixtureRequest("CLOUD1");
  server_.QueueInvoice(request);
  std::atomic<bool> busy{false};
  BrMakeDZFPSKP maker(ctx_);
  ASSERT_EQ(maker.StartSKPDzfp(true, &busy), 0) << maker.GetErrorMsg();
  EXPECT_FALSE(busy);
  ASSERT_EQ(server_.Count("getInvoiceData"), 1);

  // The job file holds the cloud's RESULT exactly as it came.
  const fs::path job = YunFile("CLOUD1.txt");
  const std::string content = ReadFile(job);
  ASSERT_EQ(content.substr(0, 6), "<data>");
  ASSERT_EQ(content.substr(content.size() - 9), "</data>\r\n");
  EXPECT_EQ(sim::CloudServer::DecodeField(Tag(content, "data")), request);

  EXPECT_EQ(maker.IssueFromFile(job.string(), true), 0);
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(fs::exists(SkFile("CLOUD1")));
  EXPECT_EQ(Rows("C_FPQQLSH = 'CLOUD1'"), 1);
}

TEST_F(StartSkpTest, NamesAndFailures) {
  BrMakeDZFPSKP maker(ctx_);
  // Nothing pending.
  EXPECT_EQ(maker.StartSKPDzfp(true), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "getInvoiceData 接口返回数据为空！");
  // The cloud refuses.
  server_.Script("getInvoiceData", sim::CloudServer::Code(1000, "系统错误"));
  EXPECT_EQ(maker.StartSKPDzfp(true), -1);
  EXPECT_EQ(maker.GetErrorMsg(), "getInvoiceData 接口获取失败！");

  // A request without a serial number, and one whose serial number would leave the folder, are
  // kept under the local time; in the same second the second one takes the next name, never the
  // first one's file.
  server_.QueueInvoice("<REQUEST_COMMON_FPKJ><KPLX>0</KPLX></REQUEST_COMMON_FPKJ>");
  server_.QueueInvoice(FixtureRequest("../../x"));
  EXPECT_EQ(maker.StartSKPDzfp(false), 0);
  EXPECT_EQ(maker.StartSKPDzfp(false), 0);
  const auto files = Files(ctx_.m_yunFilePath);
  EXPECT_EQ(files.size(), 2u);
  for (const auto& name : files)
    EXPECT_TRUE(std::regex_match(name, std::regex("20[0-9]{12}(\\.\\.1)?\\.txt"))) << name;
  EXPECT_FALSE(fs::exists(root_ / "x.txt"));
}

}  // namespace
}  // namespace tdk_test
