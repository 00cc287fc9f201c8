#pragma once
// The title details window "抬头详细信息": the four fields of one title record, a copy button for
// each, and (when titles are filled by screen position) two position fills and the settings module.
#include <QLineEdit>
#include <QTimer>

#include <memory>
#include <string>

#include "BaseForm.h"

struct AppContext;
class CQuarnel;

class TfrmTitleInfo : public TfrmBaseForm {
  Q_OBJECT
 public:
  TfrmTitleInfo(AppContext& ctx, QWidget* owner);
  ~TfrmTitleInfo() override;

  std::string m_titleText;  // set by the opener before showing

  QLineEdit* edtMC = nullptr;
  QLineEdit* edtSBH = nullptr;
  QLineEdit* edtDZDH = nullptr;
  QLineEdit* edtYHZH = nullptr;
  TMyButton* btnCopyMC = nullptr;
  TMyButton* btnCopyNSR = nullptr;
  TMyButton* btnCopyDZDH = nullptr;
  TMyButton* btnCopyYHZH = nullptr;
  TMyButton* btnFillPP = nullptr;
  TMyButton* btnFillZP = nullptr;
  TMyButton* btnset = nullptr;
  TMyButton* btnClose = nullptr;
  QTimer* Timer1 = nullptr;

  // Tests: the settings module's library (default "Quarnel.dll").
  static void SetQuarnelLibrary(const std::string& path);
  bool HasSettingsModule() const { return m_quarnel != nullptr; }

  void FormShow() override;
  void FormClose();
  void btnCloseClick();
  void btnCopyMCClick();
  void btnCopyNSRClick();
  void btnCopyDZDHClick();
  void btnCopyYHZHClick();
  void btnFillPPClick();
  void btnFillZPClick();
  void btnSetClick();
  void Timer1Timer();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void done(int r) override;

 private:
  AppContext& ctx_;
  std::unique_ptr<CQuarnel> m_quarnel;
};

// The window open at the moment (null when none): set by OpenTitleInfo.
extern TfrmTitleInfo* frmTitleInfo;

// Opens the window modally for the record; "抬头查找窗口出现异常！" when that fails. With `topmost`
// the window stays above others (the search results' opening).
void OpenTitleInfo(AppContext& ctx, QWidget* owner, const std::string& record, bool topmost = false);
