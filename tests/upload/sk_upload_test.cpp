// The main program's result-file upload against the cloud stand-in with scripted faults: which job
// files are left, what reached the cloud, and whether the result file goes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "InvoiceDocs.h"
#include "SKUploadThread.h"
#include "UploadTestSupport.h"

namespace upltest {
namespace {

struct Branch {
  const char* name;
  std::string nRet;
  std::string type;  // of the answer; "" for a result file whose data holds nothing
  bool uploadFails, pdfFails, pushFails;
  // expected
  bool job2, job3, job4, skDeleted;
  int uploads, pdfRequests, pushes;
};

void PrintTo(const Branch& b, std::ostream* os) { *os << b.name; }

class SkBranches : public UploadTest, public ::testing::WithParamInterface<Branch> {};

TEST_P(SkBranches, LeavesTheJobFilesOfTheFailedSteps) {
  const Branch& b = GetParam();
  SkParts parts;
  parts.nRet = b.nRet;
  parts.answer = b.nRet == "0" ? (b.type.empty() ? std::string() : Answer(b.type)) : RefusedResult("S100");
  parts.ski = DiskRequest();
  parts.inc = Incoming("S100");
  WriteGbk(Sk("S100.sk"), SkText(parts));
  if (b.uploadFails) server_.ScriptUpload(UploadRefused());
  if (b.pdfFails) server_.Script("genpdfurl", Refused());
  if (b.pushFails) server_.Script("pushInvoiceData", Refused());

  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S100.sk").string()), 0);

  EXPECT_EQ(fs::exists(Upload("S100.txt")), b.job2);
  EXPECT_EQ(fs::exists(Cloud("S100.txt")), b.job3);
  EXPECT_EQ(fs::exists(Gen("S100.txt")), b.job4);
  EXPECT_EQ(!fs::exists(Sk("S100.sk")), b.skDeleted);
  EXPECT_EQ(server_.Count("/upload"), b.uploads);
  EXPECT_EQ(server_.Count("genpdfurl"), b.pdfRequests);
  EXPECT_EQ(server_.Count("pushInvoiceData"), b.pushes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SkBranches,
    ::testing::Values(
        //      name                    nRet   type   up     pdf    push   job2   job3   job4   del    U  G  P
        Branch{"AllAccepted",           "0",   "026", false, false, false, false, false, false, true,  1, 1, 1},
        Branch{"UploadRefused",         "0",   "026", true,  false, false, true,  false, false, true,  1, 1, 1},
        Branch{"PdfAddressRefused",     "0",   "026", false, true,  false, false, false, true,  true,  1, 1, 0},
        Branch{"PushRefused",           "0",   "026", false, false, true,  false, true,  false, true,  1, 1, 1},
        Branch{"UploadAndPushRefused",  "0",   "026", true,  false, true,  true,  true,  false, true,  1, 1, 1},
        Branch{"FailedIssuePushed",     "-99", "",    false, false, false, false, false, false, true,  0, 0, 1},
        Branch{"FailedIssuePushRefused","-99", "",    false, false, true,  false, true,  false, true,  0, 0, 1},
        Branch{"PaperInvoice004",       "0",   "004", false, false, false, false, false, false, false, 0, 0, 0},
        Branch{"PaperInvoice007",       "0",   "007", false, false, false, false, false, false, false, 0, 0, 0},
        Branch{"IssuedWithoutType",     "0",   "",    false, false, false, false, false, false, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Branch>& info) { return std::string(info.param.name); });

TEST_F(SkBranches, UploadsTheDocumentsOfTheInvoiceInOrder) {
  IssuedSk("S200");

  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S200.sk").string()), 0);

  const auto all = server_.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "/upload");
  EXPECT_EQ(all[1].action, "genpdfurl");
  EXPECT_EQ(all[2].action, "pushInvoiceData");
  // The FPSC document from the disk request, the answer and the incoming request.
  const std::string fpsc = all[0].document;
  EXPECT_TRUE(Has(fpsc, "<FP_HM>00000001</FP_HM>")) << fpsc;
  EXPECT_TRUE(Has(fpsc, "<XSF_MC><![CDATA[" + kTaxName + "]]></XSF_MC>"));
  EXPECT_TRUE(Has(fpsc, "<WX_OPENID>oWx123</WX_OPENID>"));
  EXPECT_TRUE(Has(fpsc, "<XMMC>餐饮服务</XMMC>"));
  // The pushed result carries the serial and the addresses the PDF request returned.
  const std::string pushed = SentInvoice("pushInvoiceData");
  EXPECT_EQ(Tag(pushed, "fpqqlsh"), "S200");
  EXPECT_EQ(Tag(pushed, "pdf_url"), server_.BaseUrl() + "/pdf/05000352110000000001.pdf");
  EXPECT_EQ(Tag(pushed, "sp_url"), server_.BaseUrl() + "/sp/05000352110000000001");
  EXPECT_EQ(all[2].Data("CODE"), "0");
  EXPECT_TRUE(Has(DayLogs(), "上传活动执行完毕 删除skfile(delfile)" + Sk("S200.sk").string()));
}

TEST_F(SkBranches, JobFilesHoldWhatTheirRetryNeeds) {
  SkParts parts;
  parts.answer = Answer();
  parts.ski = DiskRequest("1");
  parts.inc = Incoming("S300");
  WriteGbk(Sk("S300.sk"), SkText(parts));
  server_.ScriptUpload(UploadRefused());
  server_.Script("genpdfurl", Refused());

  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S300.sk").string()), 0);

  // Kind 2: the FPSC document of the disk request and the answer, without channel identifiers.
  const std::string job2 = ReadGbk(Upload("S300.txt"));
  EXPECT_EQ(job2, GetData_DZFPUpLoad(ctx_, parts.ski, parts.answer, "") + "\r\n");
  EXPECT_TRUE(Has(job2, "<BZ>原发票代码：044031900111原发票号码：12345678房号 8012</BZ>"));
  EXPECT_TRUE(Has(job2, "<WX_OPENID></WX_OPENID>"));
  // Kind 4: the result document without addresses.
  const std::string job4 = ReadGbk(Gen("S300.txt"));
  EXPECT_EQ(job4, MakeFPKJResult(ctx_, "S300", parts.answer, "", "") + "\r\n");
  EXPECT_EQ(Tag(job4, "pdf_url"), "");
  EXPECT_EQ(Tag(job4, "sp_url"), "");
  EXPECT_FALSE(fs::exists(Sk("S300.sk")));
}

TEST_F(SkBranches, FailedIssueLeavesTheDecodedDataForThePushRetry) {
  SkParts parts;
  parts.nRet = "-99";
  parts.answer = RefusedResult("S400");
  parts.ski = DiskRequest();
  parts.inc = Incoming("S400");
  WriteGbk(Sk("S400.sk"), SkText(parts));
  server_.Script("pushInvoiceData", Refused());

  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S400.sk").string()), 0);

  EXPECT_EQ(ReadGbk(Cloud("S400.txt")), parts.answer + "\r\n");
  const auto pushes = server_.Requests("pushInvoiceData");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].Data("CODE"), "1");
  EXPECT_EQ(pushes[0].Data("MSG"), "发票库存不足");
  EXPECT_TRUE(Has(DayLogs(), "开票失败 PushDzfpData 失败,开始保存到本地 st_cloud"));
  EXPECT_FALSE(fs::exists(Sk("S400.sk")));
}

TEST_F(SkBranches, ResultFileWithoutIncomingRequestNamesItsJobsTxt) {
  SkParts parts;
  parts.nRet = "-99";
  parts.answer = RefusedResult("");
  parts.withInc = false;
  WriteGbk(Sk("X.sk"), SkText(parts));
  server_.Script("pushInvoiceData", Refused());

  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("X.sk").string()), 0);
  EXPECT_TRUE(fs::exists(Cloud(".txt")));
  EXPECT_FALSE(fs::exists(Sk("X.sk")));
}

TEST_F(SkBranches, ResultFileStaysWhenAJobFileCannotBeWritten) {
  // The retry folder is gone: the push failure cannot be kept as a job, so the result file keeps it.
  fs::remove_all(ctx_.m_uploadCloudPath);
  IssuedSk("S500");
  server_.Script("pushInvoiceData", Refused());

  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S500.sk").string()), 0);
  EXPECT_TRUE(fs::exists(Sk("S500.sk")));
  EXPECT_TRUE(Has(DayLogs(), "重试文件未能保存，保留结果文件"));

  // Once the folder is back, the next scan finishes the road and lets the file go.
  fs::create_directories(ctx_.m_uploadCloudPath);
  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S500.sk").string()), 0);
  EXPECT_FALSE(fs::exists(Sk("S500.sk")));
  EXPECT_EQ(server_.Count("pushInvoiceData"), 2);
  // What the cloud took the first time is not sent again.
  EXPECT_EQ(server_.Count("/upload"), 1);
  EXPECT_EQ(server_.Count("genpdfurl"), 1);
  EXPECT_TRUE(Files(ctx_.m_skFilePath).empty());
}

// A result file kept because the job file of a failed step could not be written: the next scan
// goes on with that step and sends none that the cloud already took, also when the first attempt
// of the step comes to the cloud again and fails again.
struct Resume {
  const char* name;
  const char* refused;   // the action (or "/upload") whose first two requests are refused
  const char* folder;    // its retry folder, missing during the first two scans
  int uploads, pdfRequests, pushes;  // over three scans
};

void PrintTo(const Resume& r, std::ostream* os) { *os << r.name; }

class SkResume : public UploadTest, public ::testing::WithParamInterface<Resume> {};

TEST_P(SkResume, AKeptResultFileGoesOnWithTheFirstStepNotDone) {
  const Resume& c = GetParam();
  IssuedSk("S510");
  const fs::path folder = fs::path(ctx_.m_dzfpUploadPath).parent_path().parent_path() / c.folder;
  fs::remove_all(folder);
  if (std::string(c.refused) == "/upload")
    server_.ScriptUpload(UploadRefused(), 2);
  else
    server_.Script(c.refused, Refused(), 2);

  for (int scan = 0; scan < 2; ++scan) {
    ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S510.sk").string()), 0);
    ASSERT_TRUE(fs::exists(Sk("S510.sk"))) << "scan " << scan;
  }
  fs::create_directories(folder);
  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S510.sk").string()), 0);

  EXPECT_FALSE(fs::exists(Sk("S510.sk")));
  EXPECT_TRUE(Files(ctx_.m_skFilePath).empty());
  EXPECT_EQ(server_.Count("/upload"), c.uploads);
  EXPECT_EQ(server_.Count("genpdfurl"), c.pdfRequests);
  EXPECT_EQ(server_.Count("pushInvoiceData"), c.pushes);
  // The push carries the addresses of the one PDF request that answered.
  if (std::string(c.refused) != "genpdfurl") {
    EXPECT_EQ(Tag(SentInvoice("pushInvoiceData", c.pushes - 1), "pdf_url"),
              server_.BaseUrl() + "/pdf/05000352110000000001.pdf");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SkResume,
    ::testing::Values(
        // the third scan sends the refused step again, which the stand-in now takes
        Resume{"UploadRefused", "/upload", "upload", 3, 1, 1},
        Resume{"PdfAddressRefused", "genpdfurl", "upload_cloud/gen", 1, 3, 1},
        Resume{"PushRefused", "pushInvoiceData", "upload_cloud", 1, 1, 3}),
    [](const ::testing::TestParamInfo<Resume>& info) { return std::string(info.param.name); });

TEST_F(SkBranches, ADamagedRecordLosesNothing) {
  // What cannot be read as the file's record counts as no record: the whole road is walked.
  IssuedSk("S530");
  const char damaged[] = "\0\xff fpsc=1\npush=1\npdf=%%%";
  WriteFile(Sk(".S530.sk.steps"), std::string(damaged, sizeof damaged - 1));
  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S530.sk").string()), 0);
  EXPECT_TRUE(Files(ctx_.m_skFilePath).empty());
  EXPECT_EQ(server_.Count("/upload"), 1);
  EXPECT_EQ(server_.Count("genpdfurl"), 1);
  EXPECT_EQ(server_.Count("pushInvoiceData"), 1);
}

TEST_F(SkBranches, ARecordLeftByAReplacedResultFileIsNotUsed) {
  // The first file of the serial stops before its push; the file is then replaced by another one
  // of the same name, whose road starts from the beginning.
  fs::remove_all(ctx_.m_uploadCloudPath);
  IssuedSk("S520");
  server_.Script("pushInvoiceData", Refused());
  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S520.sk").string()), 0);
  ASSERT_TRUE(fs::exists(Sk("S520.sk")));

  fs::create_directories(ctx_.m_uploadCloudPath);
  IssuedSk("S520", "00000002");
  ASSERT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S520.sk").string()), 0);

  EXPECT_FALSE(fs::exists(Sk("S520.sk")));
  EXPECT_EQ(server_.Count("/upload"), 2);
  EXPECT_EQ(server_.Count("genpdfurl"), 2);
  ASSERT_EQ(server_.Count("pushInvoiceData"), 2);
  EXPECT_TRUE(Has(server_.Requests("/upload")[1].document, "<FP_HM>00000002</FP_HM>"));
  EXPECT_EQ(Tag(SentInvoice("pushInvoiceData", 1), "pdf_url"), server_.BaseUrl() + "/pdf/05000352110000000002.pdf");
}

TEST_F(SkBranches, UnreadableFilesStayAndAreNotSent) {
  WriteFile(Sk("empty.sk"), "");
  WriteFile(Sk("bad.sk"), "<nRet>0</nRet>\xff\xff\xff");  // not GBK text
  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("empty.sk").string()), -1);
  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("bad.sk").string()), -1);
  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("missing.sk").string()), -1);
  EXPECT_TRUE(fs::exists(Sk("empty.sk")));
  EXPECT_TRUE(fs::exists(Sk("bad.sk")));
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(SkBranches, DataThatDoesNotDecodeKeepsTheFile) {
  // Base64 of bytes that are not UTF-8: no answer, no type.
  WriteGbk(Sk("S600.sk"), "<nRet>0</nRet><data>//79</data><AIncData>" + Base64Encode(Incoming("S600")) +
                              "</AIncData>\r\n");
  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S600.sk").string()), 0);
  EXPECT_TRUE(fs::exists(Sk("S600.sk")));
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(SkBranches, AFileAnotherWorkerHoldsIsLeftToIt) {
  IssuedSk("S700");
  const int fd = ::open(Sk("S700.sk").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S700.sk").string()), 0);
  EXPECT_TRUE(fs::exists(Sk("S700.sk")));
  EXPECT_EQ(server_.Requests().size(), 0u);

  ::close(fd);
  EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S700.sk").string()), 0);
  EXPECT_FALSE(fs::exists(Sk("S700.sk")));
}

// The issuer closes the attempt record after the result file; until then the file is not taken,
// whatever the record holds (a record that does not read counts as open too).
TEST_F(SkBranches, AResultFileWaitsWhileItsAttemptRecordIsOpen) {
  const fs::path attempts = fs::path(ctx_.m_dataPath) / "attempt";
  fs::create_directories(attempts);
  for (const char* record : {"<serial>S800</serial>", ""}) {
    SCOPED_TRACE(record);
    server_.ClearRequests();
    IssuedSk("S800");
    WriteGbk(attempts / "S800.att", record);

    EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S800.sk").string()), 0);
    EXPECT_TRUE(fs::exists(Sk("S800.sk")));
    EXPECT_EQ(server_.Requests().size(), 0u);

    fs::remove(attempts / "S800.att");
    EXPECT_EQ(SKUploadThread::UploadSkFile(ctx_, Sk("S800.sk").string()), 0);
    EXPECT_FALSE(fs::exists(Sk("S800.sk")));
    EXPECT_EQ(server_.Requests().size(), 3u);
  }
}

TEST_F(SkBranches, TwoWorkersOverOneFolderUploadEachFileOnce) {
  for (int i = 0; i < 6; ++i) {
    IssuedSk("T" + std::to_string(i), "0000000" + std::to_string(i));
  }
  std::atomic<bool> busyA{false};
  std::atomic<bool> busyB{false};
  std::thread a([&] { SKUploadThread::Work(ctx_, busyA); });
  std::thread b([&] { SKUploadThread::Work(ctx_, busyB); });
  a.join();
  b.join();

  EXPECT_TRUE(Files(ctx_.m_skFilePath).empty());
  EXPECT_EQ(server_.Count("/upload"), 6);
  EXPECT_EQ(server_.Count("pushInvoiceData"), 6);
  EXPECT_FALSE(busyA);
  EXPECT_FALSE(busyB);
}

}  // namespace
}  // namespace upltest
