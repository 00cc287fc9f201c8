// The hidden upload form, its folder workers and their per-file steps against the cloud stand-in.

#include <condition_variable>
#include <mutex>
#include <set>

#include <QTimer>

#include "FrmUpLoad.h"
#include "InvoiceDocs.h"
#include "UploadTestSupport.h"
#include "UploadWorkers.h"

namespace upltest {
namespace {

// Both the PDF-address timer and the tax-data timer are set to one hour, so neither fires during a
// test and workers start only from the calls the test makes.
TfrmUpLoad::Intervals Quiet() {
  TfrmUpLoad::Intervals t;
  t.tmgencloud = t.tmUploadSJ = 3600000;
  return t;
}

// A result document waiting in gen/ for its PDF address.
std::string GenDocument(const AppContext& ctx, const std::string& serial) {
  // Builds the result document from MakeFPKJResult for this serial with Answer() and empty last
  // two arguments; the PDF-address tests expect it to come back with its invoice number, pdf_url
  // and sp_url filled in.
  return MakeFPKJResult(ctx, serial, Answer(), "", "");
}

class UploadForm : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // The form owns QTimer objects, so an application instance has to exist before any form is
    // built.
    EnsureApplication();
  }
};

TEST_F(UploadForm, OnlyThePdfRetryAndTheTaxDataUploadRun) {
  // Built with default intervals: the asserts pin those defaults at 5000 ms and 50000 ms, with
  // both retry timers stopped and every busy flag clear.
  TfrmUpLoad form(ctx_, nullptr, TfrmUpLoad::Intervals{});
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.windowTitle().toStdString(), "frmUpLoad");
  EXPECT_FALSE(form.tmUpload_dzfp->isActive());
  EXPECT_FALSE(form.tmupload_cloud->isActive());
  EXPECT_TRUE(form.tmgencloud->isActive());
  EXPECT_TRUE(form.tmUploadSJ->isActive());
  EXPECT_EQ(form.tmgencloud->interval(), 5000);
  EXPECT_EQ(form.tmUploadSJ->interval(), 50000);
  EXPECT_FALSE(form.m_uploadDzfpBusy || form.m_uploadCloudBusy || form.m_genCloudBusy || form.m_uploadSJBusy);
}

TEST(UploadFormIntervals, ReadFromText) {
  // Traced: "tmgencloud=200" gives 200; " tmUploadSJ = 900" is trimmed to 900; "-5" is rejected
  // and tmupload_cloud keeps 5000; the unknown key "bogus" and the entry "x" with no '=' are
  // skipped; tmUpload_dzfp is never named and stays 5000.
  const auto t = TfrmUpLoad::Intervals::FromText("tmgencloud=200, tmUploadSJ = 900,tmupload_cloud=-5,bogus=1,x");
  EXPECT_EQ(t.tmgencloud, 200);
  EXPECT_EQ(t.tmUploadSJ, 900);
  EXPECT_EQ(t.tmupload_cloud, 5000);
  EXPECT_EQ(t.tmUpload_dzfp, 5000);
}

TEST_F(UploadForm, MessagesStartTheRetryFolderWorkers) {
  const std::string fpsc = GetData_DZFPUpLoad(ctx_, DiskRequest(), Answer(), "");
  WriteGbk(Upload("U1.txt"), fpsc + "\r\n");
  WriteGbk(Cloud("C1.txt"), GenDocument(ctx_, "C1") + "\r\n");
  WriteGbk(Gen("G1.txt"), GenDocument(ctx_, "G1") + "\r\n");
  TfrmUpLoad form(ctx_, nullptr, Quiet());

  // A handled message answers 1, and WaitWorkers joins the started workers before the folders are
  // checked.
  EXPECT_EQ(form.WndProc(WM_UPLOAD_DZFP), 1);
  EXPECT_EQ(form.WndProc(WM_UPLOAD_CLOUD), 1);
  form.WaitWorkers();

  EXPECT_FALSE(fs::exists(Upload("U1.txt")));
  EXPECT_FALSE(fs::exists(Cloud("C1.txt")));
  EXPECT_TRUE(fs::exists(Gen("G1.txt")));  // the sub-folder belongs to the PDF retry
  ASSERT_EQ(server_.Count("/upload"), 1);
  // The one upload carries the invoice number from the retry file U1.
  EXPECT_TRUE(Has(server_.Requests("/upload")[0].document, "<FP_HM>00000001</FP_HM>"));
  EXPECT_EQ(Tag(SentInvoice("pushInvoiceData"), "fpqqlsh"), "C1");
  EXPECT_EQ(server_.Count("genpdfurl"), 0);
}

TEST_F(UploadForm, OtherMessagesStartNothing) {
  WriteGbk(Upload("U1.txt"), "x");
  TfrmUpLoad form(ctx_, nullptr, Quiet());
  // This message is acknowledged with 1 yet starts no worker, so U1.txt is never sent; an unknown
  // message id answers 0.
  EXPECT_EQ(form.WndProc(WM_UPLOAD_IGNORED), 1);
  EXPECT_EQ(form.WndProc(1126), 0);
  form.WaitWorkers();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UploadForm, RefusedFilesStayForTheNextWorker) {
  WriteGbk(Upload("U2.txt"), "doc");
  WriteGbk(Cloud("C2.txt"), GenDocument(ctx_, "C2"));
  // The refusals cover the first pass only, so the first WaitWorkers leaves both files in place
  // and the second pass is accepted and removes them.
  server_.ScriptUpload(UploadRefused());
  server_.Script("pushInvoiceData", Refused());
  TfrmUpLoad form(ctx_, nullptr, Quiet());
  form.WndProc(WM_UPLOAD_DZFP);
  form.WndProc(WM_UPLOAD_CLOUD);
  form.WaitWorkers();
  EXPECT_TRUE(fs::exists(Upload("U2.txt")));
  EXPECT_TRUE(fs::exists(Cloud("C2.txt")));

  form.WndProc(WM_UPLOAD_DZFP);
  form.WndProc(WM_UPLOAD_CLOUD);
  form.WaitWorkers();
  EXPECT_FALSE(fs::exists(Upload("U2.txt")));
  EXPECT_FALSE(fs::exists(Cloud("C2.txt")));
}

TEST_F(UploadForm, GenFolderIsRetriedUntilTheCloudGivesTheAddress) {
  WriteGbk(Gen("G7.txt"), GenDocument(ctx_, "G7") + "\r\n");
  // The first three address requests are refused, so the file has to survive three timer ticks in
  // gen/.
  server_.Script("genpdfurl", Refused("暂无"), 3);
  TfrmUpLoad::Intervals fast = Quiet();
  // A 20 ms tick lets the four attempts finish within WaitUntil's polling limit.
  fast.tmgencloud = 20;
  TfrmUpLoad form(ctx_, nullptr, fast);

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(Cloud("G7.txt")); }));
  // The cloud copy is waited for first, then the removal of the gen/ file, since both have to have
  // happened before Close.
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Gen("G7.txt")); }));
  form.Close();

  // Three refusals plus the accepted fourth request give 4.
  EXPECT_EQ(server_.Count("genpdfurl"), 4);
  const std::string moved = ReadGbk(Cloud("G7.txt"));
  EXPECT_EQ(Tag(moved, "fpqqlsh"), "G7");
  EXPECT_EQ(Tag(moved, "fphm"), "00000001");
  EXPECT_EQ(Tag(moved, "pdf_url"), server_.BaseUrl() + "/pdf/05000352110000000001.pdf");
  EXPECT_EQ(Tag(moved, "sp_url"), server_.BaseUrl() + "/sp/05000352110000000001");
  // Each request names the invoice by code and number.
  EXPECT_EQ(server_.Requests("genpdfurl")[0].Data("FPQQLSH"), "05000352110000000001");
  EXPECT_EQ(server_.Requests("genpdfurl")[0].Data("NSRSBH"), kTaxNo);
  EXPECT_FALSE(form.m_genCloudBusy);
}

TEST_F(UploadForm, GenFileRefusedStaysAndIsNotMoved) {
  WriteGbk(Gen("G8.txt"), GenDocument(ctx_, "G8"));
  server_.Script("genpdfurl", Refused());
  // A refused request gives a nonzero result, and the file neither leaves gen/ nor gets a copy in
  // the cloud folder.
  EXPECT_NE(GenCloudThread::GenPdfFile(ctx_, Gen("G8.txt").string()), 0);
  EXPECT_TRUE(fs::exists(Gen("G8.txt")));
  EXPECT_FALSE(fs::exists(Cloud("G8.txt")));
}

TEST_F(UploadForm, GenFileWhoseNameWaitsInUploadCloudLeavesThatFileUnchanged) {
  WriteGbk(Gen("G9.txt"), GenDocument(ctx_, "G9"));
  WriteGbk(Cloud("G9.txt"), "earlier result");
  // When the cloud folder already holds this name, the call still returns 0 and drops the gen/
  // file, but it does not overwrite the earlier result.
  EXPECT_EQ(GenCloudThread::GenPdfFile(ctx_, Gen("G9.txt").string()), 0);
  EXPECT_FALSE(fs::exists(Gen("G9.txt")));
  EXPECT_EQ(ReadGbk(Cloud("G9.txt")), "earlier result");
}

TEST_F(UploadForm, GenFileStaysWhenTheMovedDocumentCannotBeWritten) {
  WriteGbk(Gen("G10.txt"), GenDocument(ctx_, "G10"));
  // The cloud folder is pointed at a folder that does not exist, so writing the moved document
  // fails after the one server request; the failure is reported and the gen/ file is kept.
  ctx_.m_uploadCloudPath = (root_ / "no_such_folder").string() + "/";
  EXPECT_NE(GenCloudThread::GenPdfFile(ctx_, Gen("G10.txt").string()), 0);
  EXPECT_TRUE(fs::exists(Gen("G10.txt")));
  EXPECT_EQ(server_.Count("genpdfurl"), 1);
}

TEST_F(UploadForm, BusyFlagIsClearedWhenAStepFails) {
  WriteGbk(Cloud("C3.txt"), "x");
  int calls = 0;
  TfrmUpLoad::Steps steps;
  // A step that throws on every call shows whether the worker clears its busy flag on the way out.
  steps.pushCloudFile = [&](AppContext&, const std::string&) -> int {
    ++calls;
    throw std::runtime_error("step failed");
  };
  TfrmUpLoad form(ctx_, nullptr, Quiet(), steps);
  // Calls the timer handler directly instead of waiting for a tick.
  form.tmupload_cloudTimer();
  form.WaitWorkers();
  EXPECT_FALSE(form.m_uploadCloudBusy);
  // This second tick can only start a worker if the exception left m_uploadCloudBusy false; the
  // step never succeeds, so C3.txt stays.
  form.tmupload_cloudTimer();
  form.WaitWorkers();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fs::exists(Cloud("C3.txt")));
}

TEST_F(UploadForm, TimerTickDoesNotStartASecondWorkerOfAKind) {
  WriteGbk(Gen("G11.txt"), "x");
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  TfrmUpLoad::Steps steps;
  // The step blocks until the test sets release, which keeps the first worker busy through the
  // next two ticks.
  steps.genPdfFile = [&](AppContext&, const std::string&) {
    std::unique_lock<std::mutex> lock(m);
    ++calls;
    cv.wait(lock, [&] { return release; });
    return 0;
  };
  TfrmUpLoad form(ctx_, nullptr, Quiet(), steps);
  form.tmgencloudTimer();
  // These ticks find m_genCloudBusy still set and start nothing; a second worker would call the
  // step again for G11.txt and make calls 2.
  form.tmgencloudTimer();
  form.tmgencloudTimer();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  form.WaitWorkers();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(form.m_genCloudBusy);
}

TEST_F(UploadForm, CloseWaitsForTheRunningWorkerAndStartsNoMore) {
  for (const char* name : {"A.txt", "B.txt", "C.txt"}) WriteGbk(Gen(name), "x");
  std::mutex m;
  std::condition_variable cv;
  bool inStep = false;
  std::atomic<int> calls{0};
  TfrmUpLoad::Steps steps;
  // The step first signals that it is running, then sleeps 50 ms, so that Close arrives while the
  // first of the three files is still in hand.
  steps.genPdfFile = [&](AppContext&, const std::string&) {
    {
      std::lock_guard<std::mutex> lock(m);
      inStep = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++calls;
    return 0;
  };
  TfrmUpLoad form(ctx_, nullptr, Quiet(), steps);
  form.WndProc(WM_UPLOAD_GENPDF);
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inStep; });
  }
  // Close waits for that step to end, stops the scan before B and C, and stops the timer.
  form.Close();
  // The file in hand was finished; the scan ended there.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(form.m_genCloudBusy);
  EXPECT_FALSE(form.tmgencloud->isActive());
  // A message after Close starts no worker, so calls stays at 1.
  form.WndProc(WM_UPLOAD_GENPDF);
  form.WaitWorkers();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(form.m_genCloudBusy);
}

// ---- the folder walk ----

TEST_F(UploadForm, ScanFolderTakesOneLevelOfFilesWithTheExtension) {
  const fs::path dir = root_ / "scan";
  // Files with different letter case, another extension, no extension, a subfolder, a folder named
  // like a file and a symlink out of the folder; only a.txt and B.TXT are taken, so the match
  // ignores case, stays on one level and skips folders and links.
  WriteFile(dir / "a.txt", "x");
  WriteFile(dir / "B.TXT", "x");
  WriteFile(dir / "c.sk", "x");
  WriteFile(dir / "noext", "x");
  WriteFile(dir / "sub" / "d.txt", "x");
  fs::create_directories(dir / "e.txt");  // a folder with the extension
  WriteFile(root_ / "outside.txt", "secret");
  fs::create_symlink(root_ / "outside.txt", dir / "link.txt");

  std::set<std::string> seen;
  upload::ScanFolder(dir.string(), ".txt", [&](const std::string& path) { seen.insert(path); });
  EXPECT_EQ(seen, (std::set<std::string>{(dir / "a.txt").string(), (dir / "B.TXT").string()}));

  seen.clear();
  // A missing folder calls the step for nothing and does not throw.
  upload::ScanFolder((root_ / "missing").string(), ".txt", [&](const std::string& path) { seen.insert(path); });
  EXPECT_TRUE(seen.empty());
}

TEST_F(UploadForm, ScanFolderGoesOnAfterAStepThatRaisesAndStopsWhenAsked) {
  const fs::path dir = root_ / "scan2";
  for (const char* name : {"1.txt", "2.txt", "3.txt"}) WriteFile(dir / name, "x");
  int calls = 0;
  // The trailing '/' is accepted, and each exception is caught per file, so all three files are
  // still visited.
  upload::ScanFolder(dir.string() + "/", ".txt", [&](const std::string&) {
    ++calls;
    throw std::runtime_error("bad file");
  });
  EXPECT_EQ(calls, 3);

  std::atomic<bool> stop{false};
  calls = 0;
  // The stop flag is checked between files; the first step sets it, so the scan ends after one
  // call.
  upload::ScanFolder(
      dir.string(), ".txt",
      [&](const std::string&) {
        ++calls;
        stop = true;
      },
      &stop);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace upltest
