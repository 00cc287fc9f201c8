#pragma once
// The look of every dialog of the program: a borderless window with a drawn caption strip, its own
// system buttons, rounded corners and a light background. Dialogs derive from TfrmBaseForm.
#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <string>

#include "MyButton.h"
#include "Pictures.h"

class QKeyEvent;
class QPainter;

// The window's border icons; the system menu brings the close button.
enum TBorderIcon : unsigned { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };
using TBorderIcons = unsigned;

// Modal results, with the values the callers compare against.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// What a dialog's own design gives the base form before the base form's constructor runs.
struct TFormDesign {
  std::string caption;
  int clientWidth = 400;
  int clientHeight = 300;
  TBorderIcons borderIcons = biSystemMenu | biMinimize | biMaximize;
  // Raise (the dialog is not created) or carry on without a missing base picture.
  bool tolerateMissingPictures = false;
};

namespace ui {
// A font by its design family name, with a CJK font behind it for the Chinese texts.
QFont DesignFont(const QString& family, int pixelSize, bool bold = false);
}  // namespace ui

class TfrmBaseForm : public QDialog {
  Q_OBJECT

 public:
  // Throws ui::EPictureError when a base picture is missing (unless the design tolerates it).
  explicit TfrmBaseForm(QWidget* owner, const TFormDesign& design = {});

  void SetCaption(const std::string& caption);
  const std::string& Caption() const { return m_caption; }
  TBorderIcons BorderIcons() const { return m_borderIcons; }

  // Runs FormCreate once. Called by itself before the form is first shown; a caller that needs
  // what FormCreate sets before that calls it after constructing the form.
  void AfterConstruction();

  // The modal result the form closed with (0 while open).
  int ModalResult() const { return result(); }

  // Controls of the base design.
  TImage* baseForm_Image1 = nullptr;       // caption strip, top, 30 pixels, stretched
  QLabel* baseForm_lblCaption = nullptr;   // caption text at 8,8
  TMyButton* baseForm_btnMin = nullptr;
  TMyButton* baseForm_btnMax = nullptr;
  TMyButton* baseForm_btnClose = nullptr;
  TImage* baseForm_Image2 = nullptr;       // bottom strip, height 0, stretched

  std::string m_caption;
  signed char m_style = 0;  // 2 hides the minimise and maximise buttons

  // done() with mrCancel: a closed form answers Cancel.
  void reject() override;

 protected:
  // The form's handlers. A derived form that overrides one takes its place (no call to the base).
  virtual void FormCreate();
  virtual void FormShow();
  virtual void FormPaint(QPainter& canvas);
  virtual void FormResize();
  virtual void FormMouseDown(Qt::MouseButton button, const QPoint& globalPos);
  virtual void btnSysButtonClick(TMyButton* sender);
  // Keys reach the form first; the base form leaves them alone (Escape does not close it).
  virtual void FormKeyDown(QKeyEvent* event);

  void HideMinMaxForStyle();

  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void LoadBasePictures(bool tolerate);
  void PlaceSystemButtons();
  void LayOutStrips();

  TBorderIcons m_borderIcons;
  bool m_created = false;
  bool m_dragging = false;
  QPoint m_dragOffset;
};
