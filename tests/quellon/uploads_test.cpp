// The service's own per-file steps of the job-folder workers against the cloud stand-in: the FPSC
// upload of dzfp_file/upload (action UploadInvoice) and the push of dzfp_file/upload_cloud.
#include <gtest/gtest.h>

#include "Base64.h"
#include "QlnServiceFixture.h"
#include "UploadThreads.h"

namespace qlntest {
namespace {

TEST_F(ServiceFixture, RetryUploadSendsEachDocumentAndDeletesWhatTheCloudTook) {
  WriteGbk(tree_->dzfpUpload() / "L001.txt", "<business>甲</business>");
  WriteGbk(tree_->dzfpUpload() / "L002.TXT", "<business>乙</business>");
  WriteGbk(tree_->dzfpUpload() / "L003.xml", "<business>丙</business>");
  WriteGbk(tree_->dzfpUpload() / "sub" / "L004.txt", "<business>丁</business>");
  // The retry upload runs whatever the tax number and the automatic-invoicing switch say.
  tree_->Ini("Tollvane.INI", {{"zdkp_permin", "0"}});
  Start();

  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();

  auto uploads = server_.Requests("UploadInvoice");
  ASSERT_EQ(uploads.size(), 2u);
  std::vector<std::string> sent;
  for (const auto& r : uploads) {
    EXPECT_FALSE(r.token.empty());
    sent.push_back(Base64Decode(r.Data("INVOICE")));
  }
  std::sort(sent.begin(), sent.end());
  // The file's text with its lines ended by CR LF, as UTF-8 in Base64.
  EXPECT_EQ(sent, (std::vector<std::string>{"<business>乙</business>\r\n", "<business>甲</business>\r\n"}));
  EXPECT_FALSE(fs::exists(tree_->dzfpUpload() / "L001.txt"));
  EXPECT_FALSE(fs::exists(tree_->dzfpUpload() / "L002.TXT"));
  EXPECT_TRUE(fs::exists(tree_->dzfpUpload() / "L003.xml"));
  EXPECT_TRUE(fs::exists(tree_->dzfpUpload() / "sub" / "L004.txt"));
}

TEST_F(ServiceFixture, RetryUploadKeepsWhatFailedForTheNextTick) {
  WriteGbk(tree_->dzfpUpload() / "L001.txt", "<business>1</business>");
  WriteGbk(tree_->dzfpUpload() / "E001.txt", "");
  Start();
  server_.Script("UploadInvoice", sim::CloudServer::Code(1001, "上传失败"));

  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();
  EXPECT_TRUE(fs::exists(tree_->dzfpUpload() / "L001.txt"));
  EXPECT_TRUE(fs::exists(tree_->dzfpUpload() / "E001.txt"));  // empty: nothing to send
  EXPECT_EQ(server_.Count("UploadInvoice"), 1);
  const std::string logs = tree_->DayLogs();
  EXPECT_NE(logs.find("云端单机版发票上传失败：上传失败"), std::string::npos);
  EXPECT_NE(logs.find(" ,不存在或者为空"), std::string::npos);

  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();
  EXPECT_FALSE(fs::exists(tree_->dzfpUpload() / "L001.txt"));
  EXPECT_EQ(server_.Count("UploadInvoice"), 2);
}

TEST_F(ServiceFixture, UploadOfATextWithoutFileKeepsNothingToDelete) {
  auto& ctx = Start().Context();
  EXPECT_EQ(quellon::DZFPUpload(ctx, "", "<business>x</business>"), 0);
  EXPECT_NE(tree_->DayLogs().find("云端单机版发票文件数据上传成功，无需删除文件"), std::string::npos);
  EXPECT_EQ(quellon::DZFPUpload(ctx, "", ""), -1);
  EXPECT_EQ(server_.Count("UploadInvoice"), 1);
}

TEST_F(ServiceFixture, CloudUploadPushesResultDocumentsButLeavesTheGenFolder) {
  const std::string doc =
      "<business><returncode>0</returncode><returnmsg>成功</returnmsg><fpqqlsh>L9</fpqqlsh></business>";
  WriteGbk(tree_->uploadCloud() / "L9.txt", doc);
  WriteGbk(tree_->uploadCloud() / "gen" / "L8.txt", doc);
  Start();
  server_.Script("pushInvoiceData", sim::CloudServer::Code(1001, "稍后再试"));

  core_->tmDZFPUploadCloudTimer();
  core_->WaitWorkers();
  EXPECT_TRUE(fs::exists(tree_->uploadCloud() / "L9.txt"));

  core_->tmDZFPUploadCloudTimer();
  core_->WaitWorkers();
  auto pushes = server_.Requests("pushInvoiceData");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].Data("CODE"), "0");
  EXPECT_EQ(Base64Decode(pushes[1].Data("INVOICE")), doc + "\r\n");
  EXPECT_FALSE(fs::exists(tree_->uploadCloud() / "L9.txt"));
  EXPECT_TRUE(fs::exists(tree_->uploadCloud() / "gen" / "L8.txt"));
}

TEST_F(ServiceFixture, ExpiredTokenLogsInAgainWithTheAccount) {
  WriteGbk(tree_->dzfpUpload() / "L001.txt", "<business>1</business>");
  // The cloud user equals the disk number, which the main program would take for a device login.
  tree_->Ini("Tollvane.INI", {{"keyno", kUser}});
  Start();
  server_.ExpireTokens();
  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();
  EXPECT_EQ(server_.Count("UserLogin"), 2);
  EXPECT_EQ(server_.Count("vexaLogin"), 0);
  EXPECT_TRUE(fs::exists(tree_->dzfpUpload() / "L001.txt"));  // 9000 this time, the next tick sends it

  core_->tmUpload_dzfpTimer();
  core_->WaitWorkers();
  EXPECT_FALSE(fs::exists(tree_->dzfpUpload() / "L001.txt"));
}

}  // namespace
}  // namespace qlntest
