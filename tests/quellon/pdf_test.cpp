// The PDF upload: every invoice PDF under the PDF folder goes up once and is recorded in t_fppdf;
// a failed upload is tried again on the next tick.
#include <gtest/gtest.h>

#include <algorithm>

#include "Base64.h"
#include "QlnServiceFixture.h"
#include "UpPDFThread.h"

namespace qlntest {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class PdfUpload : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pdfDir_ = tree_->root() / "pdf";
    fs::create_directories(pdfDir_);
    tree_->Ini("Tollvane.INI", {{"pdf_path", pdfDir_.string()}});
  }
  void Tick() {
    core_->tmuploadpdfTimer();
    core_->WaitWorkers();
  }
  // "FP_DM/FP_HM" of every uploadpdf request so far, sorted.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests("uploadpdf")) out.push_back(r.Data("FP_DM") + "/" + r.Data("FP_HM"));
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> Rows() { return PdfRows(tree_->data() / "base.db3"); }

  fs::path pdfDir_;
};

TEST_F(PdfUpload, EachInvoicePdfGoesUpOnceAndIsRecorded) {
  const std::string bytes("%PDF-1.4\0\xff\x01 content", 20);
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", bytes);
  WriteFile(pdfDir_ / "044001900222_00054321.PDF", "B");
  WriteFile(pdfDir_ / "month" / "044001900333_00011111_copy.pdf", "C");
  WriteFile(pdfDir_ / "0440'01;--_9 9.pdf", "D");  // quotes and the like stay plain values
  WriteFile(pdfDir_ / "nounderscore.pdf", "E");
  WriteFile(pdfDir_ / "044001900444_00022222.txt", "F");
  Start();

  Tick();
  EXPECT_EQ(Sent(), Sorted({"044001900111/00012345", "044001900222/00054321", "044001900333/00011111",
                            "0440'01;--/9 9"}));
  for (const auto& r : server_.Requests("uploadpdf")) {
    EXPECT_EQ(r.Data("NSRSBH"), kTaxNo);
    EXPECT_EQ(r.Data("JQBH"), kKeyNo);
    if (r.Data("FP_DM") == "044001900111") {
      EXPECT_EQ(Base64Decode(r.Data("PDF_CONTENT")), bytes);
    }
  }
  EXPECT_EQ(Rows(), Sorted({"04400190011100012345|044001900111|00012345|1|",
                            "04400190022200054321|044001900222|00054321|1|",
                            "04400190033300011111|044001900333|00011111|1|", "0440'01;--9 9|0440'01;--|9 9|1|"}));

  // The next tick finds every row: nothing is sent. The files stay where they are.
  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 4);
  EXPECT_TRUE(fs::exists(pdfDir_ / "044001900111_00012345.pdf"));
}

// A copy of the template that a power cut left empty: the service makes the table it needs, so
// what goes up is recorded (and not sent again on every tick).
TEST_F(PdfUpload, AnEmptiedDatabaseGetsItsTableAndRecordsTheUploads) {
  WriteFile(tree_->data() / "base.db3", "");
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", "A");
  Start();
  Tick();
  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 1);
  EXPECT_EQ(Rows(), std::vector<std::string>{"04400190011100012345|044001900111|00012345|1|"});
}

TEST_F(PdfUpload, FailedUploadIsNotRecordedAndGoesUpAgain) {
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", "A");
  Start();
  server_.Script("uploadpdf", sim::CloudServer::Code(1001, "服务异常"));
  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 1);
  EXPECT_TRUE(Rows().empty());

  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 2);
  EXPECT_EQ(Rows(), std::vector<std::string>{"04400190011100012345|044001900111|00012345|1|"});
}

TEST_F(PdfUpload, PdfTheCloudAlreadyHasCountsAsUploaded) {
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", "A");
  WriteFile(pdfDir_ / "044001900111_00099999.pdf", "B");
  Start();
  server_.Script("uploadpdf", sim::CloudServer::Code(1002, "发票pdf已存在"));
  server_.Script("uploadpdf", sim::CloudServer::Code(1002, "其他错误"));
  Tick();
  // One of the two was taken as already there, the other failed with the same code.
  EXPECT_EQ(Rows().size(), 1u);
  Tick();
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(server_.Count("uploadpdf"), 3);
}

TEST_F(PdfUpload, FolderIsReadAgainAndGetsItsSeparator) {
  auto& ctx = Start().Context();
  Tick();
  EXPECT_EQ(ctx.m_pdf_path.get(), pdfDir_.string() + "/");
  tree_->Ini("Tollvane.INI", {{"pdf_path", pdfDir_.string() + "/"}});
  Tick();
  EXPECT_EQ(ctx.m_pdf_path.get(), pdfDir_.string() + "/");
  // A folder that does not exist is taken as written and gives nothing.
  tree_->Ini("Tollvane.INI", {{"pdf_path", pdfDir_.string() + "-gone"}});
  Tick();
  EXPECT_EQ(ctx.m_pdf_path.get(), pdfDir_.string() + "-gone");
  EXPECT_EQ(server_.Count("uploadpdf"), 0);
}

TEST_F(PdfUpload, NothingWithoutTaxNumberOrFolderAtStart) {
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", "A");
  tree_->Ini("Tollvane.INI", {{"pdf_path", ""}});
  auto& ctx = Start().Context();
  // A folder set while the service runs is taken at its next start.
  tree_->Ini("Tollvane.INI", {{"pdf_path", pdfDir_.string()}});
  Tick();
  EXPECT_EQ(ctx.m_pdf_path.get(), "");
  EXPECT_EQ(server_.Count("uploadpdf"), 0);

  tree_->Ini("Tollvane.INI", {{"fpnsr", ""}});
  Start();
  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 0);
}

TEST_F(PdfUpload, WithoutTheTableEveryTickSendsAgain) {
  // kpmode 0: no database, so nothing remembers what went up.
  WriteFile(pdfDir_ / "044001900111_00012345.pdf", "A");
  tree_->Ini("Tollvane.INI", {{"kpmode", "0"}});
  Start();
  Tick();
  Tick();
  EXPECT_EQ(server_.Count("uploadpdf"), 2);
  EXPECT_TRUE(Rows().empty());
}

TEST(PdfNames, CodeAndNumberFromTheFileName) {
  struct Case {
    std::string file;
    bool ok;
    std::string fpdm, fphm;
  } cases[] = {
      {"C_N.pdf", true, "C", "N"},
      {"C_N_x.PDF", true, "C", "N"},
      {"C_.pdf", true, "C", ""},
      {"_N.pdf", true, "", "N"},
      {"CN.pdf", false, "", ""},
      {".pdf", false, "", ""},
      {"_.pdf", true, "", ""},
  };
  for (const auto& c : cases) {
    std::string fpdm, fphm;
    EXPECT_EQ(quellon::SplitPdfName(c.file, fpdm, fphm), c.ok) << c.file;
    if (c.ok) {
      EXPECT_EQ(fpdm, c.fpdm) << c.file;
      EXPECT_EQ(fphm, c.fphm) << c.file;
    }
  }
}

}  // namespace
}  // namespace qlntest
