// The service's form of the result-file upload, through the service's own worker and default steps
// (FPSC upload with the cloud action UploadInvoice), against the cloud stand-in.
#include "ServiceContext.h"
#include "InvoiceDocs.h"
#include "SkUpload.h"
#include "UploadTestSupport.h"
#include "UploadThreads.h"

namespace upltest {
namespace {

// The service carries two contexts, svc_ and its embedded app, and both point at the same folders
// as ctx_, so the path helpers and DayLogs see the service's files.
class ServiceUpload : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    svc_.m_timelog = true;
    svc_.m_skFilePath = ctx_.m_skFilePath;
    svc_.m_dzfpUploadPath = ctx_.m_dzfpUploadPath;
    svc_.m_uploadCloudPath = ctx_.m_uploadCloudPath;
    svc_.m_genCloudPath = ctx_.m_genCloudPath;
    svc_.m_fpnsr = kTaxNo;
    // Tests expect this key in JQBH, not kKeyNo.
    svc_.m_keyno = "SVCKEY01";
    AppContext& app = svc_.app;
    app.m_skFilePath = ctx_.m_skFilePath;
    app.m_dzfpUploadPath = ctx_.m_dzfpUploadPath;
    app.m_uploadCloudPath = ctx_.m_uploadCloudPath;
    app.m_genCloudPath = ctx_.m_genCloudPath;
    app.m_yunFilePath = ctx_.m_yunFilePath;
    // Only the request address is set, not an upload address; the tests expect the service to send
    // through the UploadInvoice action and never the /upload path.
    app.m_requrl = server_.BaseUrl();
    app.m_nsrsbh = kTaxNo;
    // This differs from kTaxName on purpose in the tests: the pushed nsrmc is expected to come
    // from here, while XSF_MC comes from the document.
    app.m_nsrmc = "服务纳税人";
    app.m_keyno = "SVCKEY01";
    app.m_token = "T1";
    app.m_isLogin = true;
    app.m_timelog = true;
  }

  // Runs the service's sk_file worker with its default steps.
  void RunService() { quellon::SKUploadThread(svc_).Execute(); }

  void WriteSk(const std::string& serial, const std::string& nRet, const std::string& type,
               const std::string& kplx = "0", const std::string* skptype = nullptr) {
    SkParts parts;
    parts.nRet = nRet;
    // A nonzero nRet swaps the answer for RefusedResult(serial). kplx goes into both requests,
    // while skptype is written only when a pointer is given.
    parts.answer = nRet == "0" ? Answer(type) : RefusedResult(serial);
    parts.ski = DiskRequest(kplx);
    parts.inc = Incoming(serial, type, kplx);
    if (skptype) {
      parts.withSkptype = true;
      parts.skptype = *skptype;
    }
    WriteGbk(Sk(serial + ".sk"), SkText(parts));
  }

  quellon::ServiceContext svc_;
};

// DefaultUploadSteps().uploadSkFile converts to true only when a step is set.
TEST_F(ServiceUpload, TheServiceStepIsPluggedIn) { EXPECT_TRUE(static_cast<bool>(quellon::DefaultUploadSteps().uploadSkFile)); }

TEST_F(ServiceUpload, RedInvoiceOfKind3CarriesItsPositiveInvoiceAndIsPushed) {
  const std::string three = "3";
  // kplx "1" together with skptype "3" is the case expected to give ISSCPDF 1 and a remark
  // prefixed with the original code and number.
  WriteSk("Q1", "0", "026", "1", &three);
  RunService();

  EXPECT_FALSE(fs::exists(Sk("Q1.sk")));
  ASSERT_EQ(server_.Count("UploadInvoice"), 1);
  EXPECT_EQ(server_.Count("/upload"), 0);
  const std::string doc = SentInvoice("UploadInvoice");
  EXPECT_TRUE(Has(doc, "<COMMON_FPSC_FPT class=\"COMMON_FPSC_FPT\"><FPQQLSH>Q1</FPQQLSH><ISSCPDF>1</ISSCPDF><FPLX>1</FPLX>"
                       "<FP_DM>050003521100</FP_DM>"))
      << doc;
  EXPECT_TRUE(Has(doc, "<BZ>对应正数发票代码:044031900111号码:12345678房号 8012</BZ>"));
  EXPECT_TRUE(Has(doc, "<JQBH>SVCKEY01</JQBH>"));
  EXPECT_TRUE(Has(doc, "<XSF_MC>" + kTaxName + "</XSF_MC>"));  // plain, no CDATA
  // The buyer's phone arrives as GMF_SJH and is expected as GMF_SJHM.
  EXPECT_TRUE(Has(doc, "<GMF_DZYX>a@b.cn</GMF_DZYX><GMF_SJHM>13800000000</GMF_SJHM>"));
  EXPECT_TRUE(Has(doc, "<COMMON_FPSC_XMXX><FPHXZ>0</FPHXZ><XMMC>餐饮服务</XMMC><XMSL>2</XMSL><XMJE>100.00</XMJE>"
                       "</COMMON_FPSC_XMXX>"));
  const std::string pushed = SentInvoice("pushInvoiceData");
  EXPECT_EQ(Tag(pushed, "fpqqlsh"), "Q1");
  EXPECT_EQ(Tag(pushed, "nsrmc"), "服务纳税人");
  EXPECT_FALSE(Tag(pushed, "pdf_url").empty());
}

TEST_F(ServiceUpload, WithoutSkptypeIsscpdfIsEmpty) {
  // The same kplx "1" without skptype leaves both ISSCPDF and the remark untouched.
  WriteSk("Q2", "0", "026", "1");
  RunService();
  const std::string doc = SentInvoice("UploadInvoice");
  EXPECT_TRUE(Has(doc, "<ISSCPDF></ISSCPDF><FPLX>1</FPLX>")) << doc;
  EXPECT_TRUE(Has(doc, "<BZ>房号 8012</BZ>"));
}

TEST_F(ServiceUpload, PaperInvoiceIsUploadedPushedAndLetGo) {
  WriteSk("Q3", "0", "004");
  RunService();
  EXPECT_FALSE(fs::exists(Sk("Q3.sk")));
  const std::string doc = SentInvoice("UploadInvoice");
  // Type 004 is expected as FPLX 2 and asks for no PDF address.
  EXPECT_TRUE(Has(doc, "<ISSCPDF>1</ISSCPDF><FPLX>2</FPLX>")) << doc;
  EXPECT_EQ(server_.Count("genpdfurl"), 0);
  EXPECT_EQ(Tag(SentInvoice("pushInvoiceData"), "fplxdm"), "004");
  EXPECT_TRUE(Has(DayLogs(), "DZFPUpload(zzfp) OK"));
}

TEST_F(ServiceUpload, FailedUploadsLeaveTheDocumentTheyCarried) {
  const std::string three = "3";
  WriteSk("Q4", "0", "026", "1", &three);
  WriteSk("Q5", "0", "007");
  // The count 2 covers both files, so each upload is refused.
  server_.Script("UploadInvoice", Refused(), 2);
  RunService();

  EXPECT_FALSE(fs::exists(Sk("Q4.sk")));
  EXPECT_FALSE(fs::exists(Sk("Q5.sk")));
  const auto sent = server_.Requests("UploadInvoice");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
    // The two files are matched by serial, since the test does not rely on the order in which they
    // are sent.
    const std::string serial = Tag(doc, "FPQQLSH");
    ASSERT_TRUE(serial == "Q4" || serial == "Q5") << doc;
    EXPECT_EQ(ReadGbk(Upload(serial + ".txt")), doc + "\r\n");
  }
}

TEST_F(ServiceUpload, PushRetriesKeepTheResultDocument) {
  WriteSk("Q6", "0", "004");
  WriteSk("Q7", "0", "026");
  WriteSk("Q8", "-99", "026");
  // Three refusals cover all three files, including the failed issue Q8.
  server_.Script("pushInvoiceData", Refused(), 3);
  RunService();

  for (const char* serial : {"Q6", "Q7", "Q8"}) {
    EXPECT_FALSE(fs::exists(Sk(std::string(serial) + ".sk"))) << serial;
    const std::string job = ReadGbk(Cloud(std::string(serial) + ".txt"));
    EXPECT_EQ(Tag(job, "fpqqlsh"), serial) << job;
  }
  EXPECT_EQ(Tag(ReadGbk(Cloud("Q6.txt")), "nsrsbh"), kTaxNo);
  EXPECT_FALSE(Tag(ReadGbk(Cloud("Q7.txt")), "pdf_url").empty());
  // A failed issue keeps the issuer's own result document.
  EXPECT_EQ(ReadGbk(Cloud("Q8.txt")), RefusedResult("Q8") + "\r\n");
}

TEST_F(ServiceUpload, AKeptResultFileDoesNotUploadItsInvoiceAgain) {
  // The push of a paper invoice is refused and its retry file cannot be written: the result file
  // stays, and the next scan pushes only.
  fs::remove_all(ctx_.m_uploadCloudPath);
  WriteSk("Q20", "0", "004");
  server_.Script("pushInvoiceData", Refused());
  RunService();
  ASSERT_TRUE(fs::exists(Sk("Q20.sk")));

  // With the folder back, the second scan is expected to push again without a second
  // UploadInvoice: 1 upload and 2 pushes.
  fs::create_directories(ctx_.m_uploadCloudPath);
  RunService();
  EXPECT_FALSE(fs::exists(Sk("Q20.sk")));
  EXPECT_EQ(server_.Count("UploadInvoice"), 1);
  EXPECT_EQ(server_.Count("pushInvoiceData"), 2);
}

TEST_F(ServiceUpload, PdfAddressRefusedLeavesTheGenJob) {
  WriteSk("Q9", "0", "026");
  server_.Script("genpdfurl", Refused());
  RunService();
  EXPECT_FALSE(fs::exists(Sk("Q9.sk")));
  EXPECT_EQ(Tag(ReadGbk(Gen("Q9.txt")), "fpqqlsh"), "Q9");
  // With no PDF address, no push is made; the gen job holds the result for later.
  EXPECT_EQ(server_.Count("pushInvoiceData"), 0);
}

TEST_F(ServiceUpload, ResultFileStaysWhenItsJobCannotBeWritten) {
  // Without the upload folder, the refused upload's job cannot be written, so the result file must
  // stay.
  fs::remove_all(ctx_.m_dzfpUploadPath);
  WriteSk("Q10", "0", "026");
  server_.Script("UploadInvoice", Refused());
  RunService();
  EXPECT_TRUE(fs::exists(Sk("Q10.sk")));
}

TEST_F(ServiceUpload, LinesComeFromTheIncomingRequest) {
  const std::string lines = quellon::GetDataItem_DZFP_UpLoad(svc_.app, Incoming("L1"));
  EXPECT_EQ(lines,
            "<COMMON_FPSC_XMXX><SPBM>3070401000000000000</SPBM><ZXBM>R01</ZXBM><FPHXZ>0</FPHXZ><XMMC>住宿服务</XMMC>"
            "<DW>间</DW><XMSL>1</XMSL><XMDJ>200.00</XMDJ><XMJE>200.00</XMJE><SL>0.13</SL><SE>26.00</SE>"
            "</COMMON_FPSC_XMXX><COMMON_FPSC_XMXX><FPHXZ>0</FPHXZ><XMMC>餐饮服务</XMMC><XMSL>2</XMSL>"
            "<XMJE>100.00</XMJE></COMMON_FPSC_XMXX>");
  // A request that brings its own declaration does not load behind the service's.
  EXPECT_EQ(quellon::GetDataItem_DZFP_UpLoad(svc_.app, "<?xml version=\"1.0\"?>" + Incoming("L2")), "");
  // The declared request goes in as the first argument; the item list is then expected to come out
  // empty.
  const std::string doc = quellon::GetData_DZFPUpLoad(svc_.app, "<?xml version=\"1.0\"?>" + Incoming("L2"), Answer(),
                                                      Incoming("L2"), "");
  EXPECT_TRUE(Has(doc, "<COMMON_FPSC_XMXXS class=\"COMMON_FPSC_XMXX\" size=\"1\"></COMMON_FPSC_XMXXS>"));
}

}  // namespace
}  // namespace upltest
