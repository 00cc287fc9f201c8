// The PDF-folder dialog and the scan-interval dialog on the offscreen platform.
#include <QApplication>
#include <QTimer>

#include <string>
#include <vector>

#include "Frmhxset.h"
#include "Tdk2Support.h"

namespace tdk2 {
namespace {

class HxsetDialogTest : public Tdk2Test {
 public:
  // Reads the program INI, not the taxpayer's set.ini.
  std::string Setting(const std::string& key) { return Ini(ProgramIni(), "SETTING", key); }
};

TEST_F(HxsetDialogTest, PdfFolderIsCheckedAndStoredTrimmed) {
  // The stored folder does not exist, yet it is shown as it is.
  WriteFile(ProgramIni(), "[SETTING]\r\npdf_path=/nowhere\r\n");
  Tfrmhxset d(nullptr, ctx_);
  d.show();
  QApplication::processEvents();
  EXPECT_EQ(d.Caption(), "PDF上传设置");
  EXPECT_EQ(d.edtPDF->text().toStdString(), "/nowhere");

  d.edtPDF->clear();
  d.btnOKClick();
  d.edtPDF->setText("   ");
  d.btnOKClick();
  d.edtPDF->setText((root_ / "missing").c_str());
  d.btnOKClick();
  // Whitespace alone passes the empty check and fails the existence check. No failure changes the
  // INI or closes the dialog.
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"pdf路径不能为空", "pdf路径不存在", "pdf路径不存在"}));
  EXPECT_EQ(Setting("pdf_path"), "/nowhere");
  EXPECT_EQ(d.ModalResult(), 0);

  const fs::path folder = root_ / "pdf files";
  fs::create_directories(folder);
  // Surrounding spaces are trimmed before the existence check and before the value is stored.
  d.edtPDF->setText(QString::fromStdString("  " + folder.string() + " "));
  d.btnOKClick();
  EXPECT_EQ(d.ModalResult(), mrOk);
  EXPECT_EQ(Setting("pdf_path"), folder.string());
}

TEST_F(HxsetDialogTest, ScanIntervalDialog) {
  {
    TfrmSet d(nullptr, ctx_);
    // Shown as 5 while scantime is absent from the INI.
    EXPECT_EQ(d.edtTime->text().toStdString(), "5");  // the default
    d.edtTime->clear();
    d.btnOKClick();
    d.edtTime->setText("abc");
    d.btnOKClick();
    EXPECT_EQ(Boxes(), (std::vector<std::string>{"扫描时间不能为空", "扫描时间必须是整数"}));
    EXPECT_EQ(Setting("scantime"), "<missing>");
    d.edtTime->setText("12");
    d.btnOKClick();
    EXPECT_EQ(Setting("scantime"), "12");
    EXPECT_EQ(d.result(), mrOk);
  }
  // The menu item opens the dialog modally with the stored value.
  std::string shown;
  // Runs inside the modal loop, while the global frmSet points at the open dialog. It is reset to
  // nullptr once the dialog returns.
  QTimer::singleShot(0, [&] {
    ASSERT_NE(frmSet, nullptr);
    shown = frmSet->edtTime->text().toStdString();
    frmSet->edtTime->setText("30");
    frmSet->btnOKClick();
  });
  EXPECT_EQ(tdkui::ShowScanTimeDialog(ctx_, nullptr), mrOk);
  EXPECT_EQ(shown, "12");
  EXPECT_EQ(Setting("scantime"), "30");
  EXPECT_EQ(frmSet, nullptr);
}

}  // namespace
}  // namespace tdk2
