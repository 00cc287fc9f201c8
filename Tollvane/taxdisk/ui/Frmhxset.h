#pragma once
// Two small settings dialogs of the main window, both writing the program INI [SETTING]:
// Tfrmhxset "PDF上传设置" (pdf_path: the folder where the golden tax disk's invoicing program
// leaves invoice PDF files, read by the background service's PDF upload) and TfrmSet (scantime:
// the scan interval in seconds).
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <string>

#include "BaseForm.h"

struct AppContext;

class Tfrmhxset : public TfrmBaseForm {
  Q_OBJECT

 public:
  // Throws ui::EPictureError when a base picture is missing.
  Tfrmhxset(QWidget* owner, AppContext& ctx);
  ~Tfrmhxset() override;

  TMyButton* btnOK = nullptr;  // "确定"
  QLabel* Label1 = nullptr;    // "PDF路径："
  QLineEdit* edtPDF = nullptr;

  // Checks the folder and stores it trimmed (mrOk); a box for an empty or missing folder.
  void btnOKClick();

 protected:
  void FormShow() override;

 private:
  AppContext& m_ctx;
};

class TfrmSet : public QDialog {
  Q_OBJECT

 public:
  TfrmSet(QWidget* owner, AppContext& ctx);
  ~TfrmSet() override;

  QLabel* Label1 = nullptr;  // "扫描时间："
  QLineEdit* edtTime = nullptr;
  QPushButton* btnOK = nullptr;
  QLabel* Label2 = nullptr;  // "秒"

  void FormCreate();
  // Stores the whole number and closes; a box for an empty text or one that is no whole number.
  void btnOKClick();

 private:
  AppContext& m_ctx;
};

// The dialogs while they exist (null otherwise).
extern Tfrmhxset* frmhxset;
extern TfrmSet* frmSet;

namespace tdkui {

// The menu item pdfItem: a new Tfrmhxset shown modally and freed; its modal result.
int ShowPdfSettingsDialog(AppContext& ctx, QWidget* owner);
// The menu item N3 "系统设置": a new TfrmSet (owner the main window) shown modally and freed; any
// failure on the way shows "系统设置窗口出现异常！". Its modal result, or -1 after a failure.
int ShowScanTimeDialog(AppContext& ctx, QWidget* owner);

}  // namespace tdkui
