// The tax-data upload against the simulated disk's unuploaded counts, the upload form's conditions
// for starting it, and the whole road of one invoice issued on the simulated disk to the cloud.
#include "BrMakeDZFPSKP.h"
#include "FrmUpLoad.h"
#include "SKUploadThread.h"
#include "UploadSJThread.h"
#include "UploadTestSupport.h"

namespace upltest {
namespace {

// One disk upload as read back from an FPSC request: its type tag and its count tag, both kept as
// text so that an empty count can be told apart from "0".
struct DiskUpload {
  std::string type, count;
};

// Keeps the journal's order, which is the order of the upload calls.
std::vector<DiskUpload> Uploads(const std::vector<skpsim::JournalRecord>& records) {
  std::vector<DiskUpload> out;
  for (const auto& r : records) out.push_back({Tag(r.request, "fplxdm"), Tag(r.request, "fpzs")});
  return out;
}

// Equality and PrintTo let EXPECT_EQ compare whole vectors and print them on failure.
bool operator==(const DiskUpload& a, const DiskUpload& b) { return a.type == b.type && a.count == b.count; }
void PrintTo(const DiskUpload& u, std::ostream* os) { *os << u.type << ":" << u.count; }

class TaxData : public UploadDiskTest {
 protected:
  // Runs the thread body on the test thread with the context's server settings; an empty type asks
  // every type, and the busy flag has to end up false.
  void Run(const std::string& type = "") {
    std::atomic<bool> busy{false};
    UploadSJThread thread(ctx_, busy, type, ctx_.m_sj_ip, ctx_.m_sj_port);
    thread.Execute();
    EXPECT_FALSE(busy);
  }
};

TEST_F(TaxData, NothingUnuploadedAsksEachTypeAndUploadsNothing) {
  Run();
  std::vector<std::string> asked;
  for (const auto& r : Journal("FPCXWSC")) asked.push_back(Tag(r.request, "fplxdm"));
  // With nothing to upload, each type is still queried once, in this order.
  EXPECT_EQ(asked, (std::vector<std::string>{"004", "007", "026"}));
  EXPECT_TRUE(Journal("FPSC").empty());
}

TEST_F(TaxData, UploadsEachCountByItself) {
  SetUnuploaded("026", 3, 0);
  // Traced: 004 has counts 2 and 1, 026 has 3 and 0; each nonzero count goes in an FPSC request of
  // its own, so the uploads are 004:2, 004:1, 026:3, and the zero is skipped.
  SetUnuploaded("004", 2, 1);
  Run();
  const auto fpsc = Journal("FPSC");
  EXPECT_EQ(Uploads(fpsc), (std::vector<DiskUpload>{{"004", "2"}, {"004", "1"}, {"026", "3"}}));
  for (const auto& r : fpsc) {
    EXPECT_EQ(Tag(r.request, "svrIp"), "127.0.0.1");
    EXPECT_EQ(Tag(r.request, "svrPort"), "8001");
  }
  skpsim::DiskState s;
  ASSERT_TRUE(s.Load(state_));
  // After the uploads the disk state no longer holds those counts as unuploaded.
  EXPECT_EQ(s.stock["026"].unuploaded, 0);
  EXPECT_EQ(s.stock["004"].unuploadedVoided, 0);
}

TEST_F(TaxData, OneTypeOnly) {
  SetUnuploaded("026", 1, 0);
  SetUnuploaded("007", 4, 0);
  // Only 026 is queried and uploaded; the 4 counts of 007 are left alone.
  Run("026");
  EXPECT_EQ(Journal("FPCXWSC").size(), 1u);
  EXPECT_EQ(Uploads(Journal("FPSC")), (std::vector<DiskUpload>{{"026", "1"}}));
}

TEST_F(TaxData, AFailedQuerySkipsOnlyItsType) {
  SetUnuploaded("004", 5, 0);
  SetUnuploaded("026", 2, 0);
  // The refused query loses only its own type: all three queries are still made, and only 026 is
  // uploaded.
  AddFault("FPCXWSC", "refuse");  // the first query: 004
  Run();
  EXPECT_EQ(Journal("FPCXWSC").size(), 3u);
  EXPECT_EQ(Uploads(Journal("FPSC")), (std::vector<DiskUpload>{{"026", "2"}}));
}

TEST_F(TaxData, AnEmptyCountIsNotZeroAndIsUploaded) {
  // The raw answer for 004 carries one count set to 0 and leaves the other out; the missing count
  // reads as empty, is not taken for zero, and goes up with an empty fpzs.
  AddFault("FPCXWSC", "raw",
           "<?xml version=\"1.0\" encoding=\"gbk\"?><business id=\"FPCXWSC\" comment=\"查询未上传发票数量\">"
           "<body yylxdm=\"1\"><output><fplxdm>004</fplxdm><wsczffpzs>0</wsczffpzs><returncode>0</returncode>"
           "<returnmsg>成功</returnmsg></output></body></business>");
  Run();
  EXPECT_EQ(Uploads(Journal("FPSC")), (std::vector<DiskUpload>{{"004", ""}}));
}

TEST_F(TaxData, EveryTypeReadsTheServerSettingsAgain) {
  SetUnuploaded("004", 1, 0);
  SetUnuploaded("026", 1, 0);
  std::atomic<bool> busy{false};
  // The constructor is given other settings, yet each UploadTaxData call reads the context's IP
  // and port at that moment, as the two requests show.
  UploadSJThread thread(ctx_, busy, "", "10.0.0.1", "1");
  ctx_.m_sj_ip = "10.0.0.2";
  ctx_.m_sj_port = "2";
  thread.UploadTaxData("004");
  ctx_.m_sj_ip = "10.0.0.3";
  ctx_.m_sj_port = "3";
  thread.UploadTaxData("026");
  const auto fpsc = Journal("FPSC");
  ASSERT_EQ(fpsc.size(), 2u);
  EXPECT_EQ(Tag(fpsc[0].request, "svrIp"), "10.0.0.2");
  EXPECT_EQ(Tag(fpsc[0].request, "svrPort"), "2");
  EXPECT_EQ(Tag(fpsc[1].request, "svrIp"), "10.0.0.3");
  EXPECT_EQ(Tag(fpsc[1].request, "svrPort"), "3");
}

TEST_F(TaxData, WithoutADiskManagerNothingIsAsked) {
  // Without a disk manager no disk call is made at all, and Run still checks that busy is cleared.
  ctx_.SetSkpMgr(nullptr);
  Run();
  EXPECT_TRUE(skpsim::ReadJournal(journal_).empty());
}

// ---- the upload form's tick ----

struct Tick {
  // One tick case: the context settings it sets, whether a worker is marked busy beforehand, and
  // whether the upload should start.
  const char* name;
  std::string keytype;
  int uploadsj;
  bool zdkpRunning;
  bool busy;
  bool starts;
};

void PrintTo(const Tick& t, std::ostream* os) { *os << t.name; }

class TaxDataTick : public UploadDiskTest, public ::testing::WithParamInterface<Tick> {};

TEST_P(TaxDataTick, StartsTheUploadOnlyWhenAllowed) {
  EnsureApplication();
  const Tick& t = GetParam();
  ctx_.m_keytype = t.keytype;
  ctx_.m_uploadsj = t.uploadsj;
  ctx_.m_zdkpRunning = t.zdkpRunning;
  TfrmUpLoad::Intervals quiet;
  quiet.tmgencloud = quiet.tmUploadSJ = 3600000;
  TfrmUpLoad form(ctx_, nullptr, quiet);
  // A busy flag set in advance stands for a worker still running, and the tick has to leave it
  // exactly as it was.
  form.m_uploadSJBusy = t.busy;

  form.tmUploadSJTimer();
  form.WaitWorkers();

  // A started upload shows up as one query per type, three in all.
  EXPECT_EQ(Journal("FPCXWSC").size(), t.starts ? 3u : 0u);
  EXPECT_EQ(form.m_uploadSJBusy.load(), t.busy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TaxDataTick,
    ::testing::Values(Tick{"TaxControlDisk", "0", 1, false, false, true},
                      Tick{"DiskKindNotChosen", "", 1, false, false, true},
                      Tick{"GoldenTaxDisk", "1", 1, false, false, false},
                      Tick{"SwitchedOff", "0", 0, false, false, false},
                      Tick{"CloudIssueRunning", "0", 1, true, false, false},
                      Tick{"StillBusy", "0", 1, false, true, false}),
    [](const ::testing::TestParamInfo<Tick>& info) { return std::string(info.param.name); });

TEST_F(TaxDataTick, MessageStartsTheUploadWithTheWindowsServer) {
  EnsureApplication();
  SetUnuploaded("026", 2, 0);
  ctx_.m_sj_ip = "192.0.2.7";
  ctx_.m_sj_port = "9009";
  TfrmUpLoad::Intervals quiet;
  quiet.tmgencloud = quiet.tmUploadSJ = 3600000;
  TfrmUpLoad form(ctx_, nullptr, quiet);
  // The message starts the upload at once with the context's server settings, whatever the timer
  // interval.
  EXPECT_EQ(form.WndProc(WM_UPLOAD_SJ), 1);
  form.WaitWorkers();
  const auto fpsc = Journal("FPSC");
  ASSERT_EQ(fpsc.size(), 1u);
  EXPECT_EQ(Tag(fpsc[0].request, "svrIp"), "192.0.2.7");
  EXPECT_EQ(Tag(fpsc[0].request, "svrPort"), "9009");
  EXPECT_FALSE(form.m_uploadSJBusy);
}

// ---- an invoice issued on the simulated disk, uploaded ----

TEST_F(TaxData, AnInvoiceIssuedOnTheDiskReachesTheCloud) {
  BrMakeDZFPSKP issuer(ctx_);
  const std::string request = Incoming("E2E0001");
  // The issued invoice leaves an .sk file, which is where the upload chain starts.
  ASSERT_EQ(issuer.IssueInvoice(request, true), 0) << issuer.GetErrorMsg();
  ASSERT_TRUE(fs::exists(Sk("E2E0001.sk")));

  std::atomic<bool> busy{false};
  // Runs the upload chain synchronously, so the sk, retry and cloud folders all have to be empty
  // once it returns.
  SKUploadThread::Work(ctx_, busy);

  EXPECT_FALSE(fs::exists(Sk("E2E0001.sk")));
  EXPECT_TRUE(Files(ctx_.m_dzfpUploadPath).empty());
  EXPECT_TRUE(Files(ctx_.m_uploadCloudPath).empty());
  const auto uploads = server_.Requests("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const auto issued = Journal("FPKJ");
  ASSERT_EQ(issued.size(), 1u);
  // The invoice number the disk gave is the one the upload document and the cloud push have to
  // carry.
  const std::string fphm = Tag(issued[0].answer, "fphm");
  EXPECT_FALSE(fphm.empty());
  EXPECT_TRUE(Has(uploads[0].document, "<FP_HM>" + fphm + "</FP_HM>"));
  EXPECT_TRUE(Has(uploads[0].document, "<WX_ORDER_ID>W0001</WX_ORDER_ID>"));
  const std::string pushed = SentInvoice("pushInvoiceData");
  EXPECT_EQ(Tag(pushed, "fpqqlsh"), "E2E0001");
  EXPECT_EQ(Tag(pushed, "fphm"), fphm);
  EXPECT_FALSE(Tag(pushed, "pdf_url").empty());
}

}  // namespace
}  // namespace upltest
