#pragma once
// The QR-code posters customers scan to hand in their invoice titles: the customer and WeChat
// enterprise posters (TfrmUserScan) and the Ctrip poster (TfrmXCScan).
#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <memory>
#include <string>

#include "BaseForm.h"

struct AppContext;

namespace titles {

// The symbol of the text: one pixel per module, no quiet margin, 32-bit (dark 0xFF000000, light
// 0xFFFFFFFF). Null for an empty text or a text no symbol can hold. Version: the smallest that
// holds the text; error correction L; 8-bit mode; case-sensitive.
std::unique_ptr<QImage> RenderQrBitmap(const std::string& text);

// The customer poster's address for a remark (already trimmed; "" gives "remark=" with nothing).
std::string CustomerQrText(AppContext& ctx, const std::string& remark);
// The Ctrip poster's address.
std::string XcQrText(AppContext& ctx, const std::string& remark, const std::string& bizName);

// Open the poster windows modally. False when the window failed (its message was shown; the
// caller then closes the main window).
bool OpenUserScan(AppContext& ctx, QWidget* owner, int mode, const std::string& qrText);
bool OpenXCScan(AppContext& ctx, QWidget* owner);

// Where "下载图片" saves: asks the merchant for a file name ("" = cancelled). Replaceable for tests.
using SaveFileChooser = std::function<std::string(const std::string& defaultExt)>;
void SetSaveFileChooser(SaveFileChooser chooser);

}  // namespace titles

class TfrmUserScan : public TfrmBaseForm {
  Q_OBJECT
 public:
  TfrmUserScan(AppContext& ctx, QWidget* owner);

  int mode = 1;  // 1 customer poster, 2 WeChat enterprise poster
  std::string qrText;
  std::string firstQrText;

  QLabel* lblTitle = nullptr;
  QLineEdit* edtSearch = nullptr;
  TMyButton* btnSearch = nullptr;
  QLabel* lblTitleSub2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  TImage* imgEWM = nullptr;
  TImage* imgBack = nullptr;
  TMyButton* btnOk = nullptr;

  void FormShow() override;
  void btnSearchClick();
  void btnOkClick();
  void DrawPoster();

 protected:
  void FormPaint(QPainter& canvas) override;

 private:
  AppContext& ctx_;
};

class TfrmXCScan : public TfrmBaseForm {
  Q_OBJECT
 public:
  TfrmXCScan(AppContext& ctx, QWidget* owner);

  std::string qrText;
  QLineEdit* edtMC = nullptr;
  QLineEdit* edtSearch = nullptr;
  TMyButton* btnSearch = nullptr;
  TMyButton* btnaddtext = nullptr;
  TImage* imgEWM = nullptr;
  TImage* imgBack = nullptr;
  TMyButton* btnOk = nullptr;

  void FormShow() override;
  void btnSearchClick();
  void btnaddtextClick();
  void btnOkClick();
  void DrawPoster();

 protected:
  void FormPaint(QPainter& canvas) override;

 private:
  AppContext& ctx_;
};
