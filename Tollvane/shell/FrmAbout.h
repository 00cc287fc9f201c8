#pragma once
// "关于": the program's version and the taxpayer number of the disk in use.
#include <QLabel>

#include <string>

#include "BaseForm.h"
#include "Pictures.h"

struct AppContext;

class TfrmAbout : public TfrmBaseForm {
  Q_OBJECT

 public:
  // `mainCaption` is the main window's caption (kept in the hidden lblInfo). Throws
  // ui::EPictureError when a base picture is missing.
  TfrmAbout(QWidget* owner, const AppContext& ctx, std::string mainCaption);

  QLabel* lblVersion = nullptr;
  QLabel* lblNSRSBH = nullptr;
  QLabel* lblCopyright = nullptr;
  QLabel* lblInfo = nullptr;
  QLabel* Image1 = nullptr;

 protected:
  void FormCreate() override;
  void FormShow() override;

 private:
  const AppContext& m_ctx;
  std::string m_mainCaption;
};
