/*
 * Builds the frame every dialog shares and forwards Qt events to virtual Form* handlers that a
 * derived dialog replaces. The constructor sizes the window, creates the caption strip, caption
 * label, three system buttons and bottom strip, loads their pictures, shows the buttons the border
 * icons ask for, and sets the caption and palette. showEvent runs FormCreate once through
 * AfterConstruction and then FormShow. paintEvent runs FormPaint, and resizeEvent re-lays the
 * strips before FormResize. Mouse press, move and release drag the frameless window, and key
 * presses reach FormKeyDown before any default handling.
 */
#include "BaseForm.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ui {

// Qt tries the families in list order, so a CJK font fills in for glyphs the design family lacks.
QFont DesignFont(const QString& family, int pixelSize, bool bold) {
  QFont font;
  QStringList families{family};
  if (family == QStringLiteral("宋体")) families << QStringLiteral("SimSun");
  families << QStringLiteral("WenQuanYi Micro Hei") << QStringLiteral("Noto Sans CJK SC");
  font.setFamilies(families);
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

}  // namespace ui

namespace {

constexpr int kStripHeight = 30;
constexpr QRgb kFormColor = ui::VclColor(0x804000);

// Reads a base picture; when the design tolerates it, a missing one is reported and replaced.
QImage BasePicture(const char* name, bool tolerate, const QImage& replacement = QImage()) {
  // When the missing picture is not tolerated, ui::EPictureError leaves the constructor.
  if (!tolerate) return ui::LoadPicture(name);
  try {
    return ui::LoadPicture(name);
  } catch (const ui::EPictureError& e) {
    // The missing picture is reported on stderr, and the replacement is an empty image unless one
    // is given.
    std::fprintf(stderr, "%s\n", e.what());
    return replacement;
  }
}

// The window with corner ellipses of `diameter`: a pixel stays when its centre lies inside.
QRegion RoundedRegion(int w, int h, int diameter) {
  // Example with diameter 5, so r is 2.5: row 0 has its centre at 0.5, dy 2, reach 1.5 and inset
  // ceil(0.5) = 1; row 1 has dy 1, reach about 2.29 and inset ceil(-0.29) = 0. Only the first and
  // last rows lose a pixel at each end.
  const double r = diameter / 2.0;
  QRegion region;
  for (int y = 0; y < h; ++y) {
    const double centreY = y + 0.5;
    double dy = 0;
    if (centreY < r) {
      dy = r - centreY;
    } else if (centreY > h - r) {
      dy = centreY - (h - r);
    }
    int inset = 0;
    if (dy > 0) {
      // Leftmost pixel whose centre is inside the corner ellipse.
      const double reach = std::sqrt(std::max(0.0, r * r - dy * dy));
      inset = static_cast<int>(std::ceil(r - reach - 0.5));
      if (inset < 0) inset = 0;
    }
    // Rows narrower than the two insets get no pixels at all.
    if (w - 2 * inset > 0) region += QRect(inset, y, w - 2 * inset, 1);
  }
  return region;
}

// A single pixel; the stretched caption image spreads it over the whole strip.
QImage SolidPicture(QRgb color) {
  QImage image(1, 1, QImage::Format_RGB32);
  image.fill(color);
  return image;
}

}  // namespace

TfrmBaseForm::TfrmBaseForm(QWidget* owner, const TFormDesign& design)
    : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), m_borderIcons(design.borderIcons) {
  setFont(ui::DesignFont(QStringLiteral("MS Sans Serif"), 11));
  // Sized first, because the strips and the system buttons are placed from width() and height().
  resize(design.clientWidth, design.clientHeight);

  baseForm_Image1 = new TImage(this);
  baseForm_Image1->setObjectName(QStringLiteral("baseForm_Image1"));
  baseForm_Image1->SetStretch(true);

  baseForm_lblCaption = new QLabel(QStringLiteral("窗口标题"), this);
  baseForm_lblCaption->setObjectName(QStringLiteral("baseForm_lblCaption"));
  baseForm_lblCaption->setFont(ui::DesignFont(QStringLiteral("宋体"), 14, true));
  QPalette captionPalette = baseForm_lblCaption->palette();
  captionPalette.setColor(QPalette::WindowText, Qt::white);
  baseForm_lblCaption->setPalette(captionPalette);
  // The caption text is part of the strip the user drags.
  baseForm_lblCaption->setAttribute(Qt::WA_TransparentForMouseEvents);
  baseForm_lblCaption->move(8, 8);

  baseForm_btnMin = new TMyButton(this);
  baseForm_btnMin->setObjectName(QStringLiteral("baseForm_btnMin"));
  baseForm_btnMax = new TMyButton(this);
  baseForm_btnMax->setObjectName(QStringLiteral("baseForm_btnMax"));
  baseForm_btnClose = new TMyButton(this);
  baseForm_btnClose->setObjectName(QStringLiteral("baseForm_btnClose"));
  // Hidden until PlaceSystemButtons shows the ones the border icons ask for; clicks go to the
  // virtual btnSysButtonClick so a derived form can replace it.
  for (TMyButton* button : {baseForm_btnMin, baseForm_btnMax, baseForm_btnClose}) {
    button->hide();
    connect(button, &TMyButton::clicked, this, [this](TMyButton* sender) { btnSysButtonClick(sender); });
  }

  baseForm_Image2 = new TImage(this);
  baseForm_Image2->setObjectName(QStringLiteral("baseForm_Image2"));
  baseForm_Image2->SetStretch(true);
  // The bottom strip starts with height 0 at the bottom edge; LayOutStrips keeps whatever height
  // it is later given.
  baseForm_Image2->setGeometry(0, height(), width(), 0);
  LayOutStrips();

  LoadBasePictures(design.tolerateMissingPictures);
  PlaceSystemButtons();

  // Keeps the form no taller than the screen's available area.
  if (QScreen* screen = this->screen()) setMaximumHeight(screen->availableGeometry().height());

  setWindowTitle(QString::fromStdString(design.caption));
  m_caption = design.caption;
  baseForm_lblCaption->setText(QString::fromStdString(m_caption));
  baseForm_lblCaption->adjustSize();

  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(kFormColor));
  setPalette(palette);
}

void TfrmBaseForm::LoadBasePictures(bool tolerate) {
  // Only the caption strip gets a replacement, a solid colour, when its picture is missing and
  // tolerated.
  baseForm_Image1->SetPicture(BasePicture("images/wintitle.bmp", tolerate, SolidPicture(qRgb(0x1F, 0x6F, 0xD1))));
  baseForm_Image2->SetPicture(BasePicture("images/bottom_toolbar.bmp", tolerate));
  baseForm_btnClose->SetBg(BasePicture("images/sys_close.bmp", tolerate));
  baseForm_btnClose->SetActiveBg(BasePicture("images/sys_close_down.bmp", tolerate));
  baseForm_btnClose->SetHoverBg(BasePicture("images/sys_close_over.bmp", tolerate));
  baseForm_btnMin->SetBg(BasePicture("images/sys_min.bmp", tolerate));
  baseForm_btnMin->SetActiveBg(BasePicture("images/sys_min_down.bmp", tolerate));
  baseForm_btnMin->SetHoverBg(BasePicture("images/sys_min_over.bmp", tolerate));
  // The maximise pictures are optional: without sys_max.bmp the button keeps no pictures, even
  // when the design does not tolerate missing ones.
  if (ui::PictureExists("images/sys_max.bmp")) {
    baseForm_btnMax->SetBg(BasePicture("images/sys_max.bmp", tolerate));
    baseForm_btnMax->SetActiveBg(BasePicture("images/sys_max_down.bmp", tolerate));
    baseForm_btnMax->SetHoverBg(BasePicture("images/sys_max_over.bmp", tolerate));
  }
}

void TfrmBaseForm::PlaceSystemButtons() {
  // Without the system menu no button is shown, not even minimise or maximise.
  if (!(m_borderIcons & biSystemMenu)) return;
  // Example with width 400: close at x 360, 40 wide; maximise at 323; minimise at 286, or at 323
  // when there is no maximise button.
  baseForm_btnClose->setGeometry(width() - 45, 0, 40, 25);
  baseForm_btnClose->show();
  int x = baseForm_btnClose->x() - 37;
  if (m_borderIcons & biMaximize) {
    baseForm_btnMax->setGeometry(x, 0, 37, 25);
    baseForm_btnMax->show();
    x = baseForm_btnMax->x() - 37;
  }
  if (m_borderIcons & biMinimize) {
    baseForm_btnMin->setGeometry(x, 0, 37, 25);
    baseForm_btnMin->show();
  }
}

void TfrmBaseForm::LayOutStrips() {
  baseForm_Image1->setGeometry(0, 0, width(), kStripHeight);
  // Re-pins the bottom strip to the bottom edge at its current height; the caption strip always
  // keeps kStripHeight.
  const int bottomHeight = baseForm_Image2->height();
  baseForm_Image2->setGeometry(0, height() - bottomHeight, width(), bottomHeight);
}

void TfrmBaseForm::SetCaption(const std::string& caption) {
  m_caption = caption;
  setWindowTitle(QString::fromStdString(caption));
  baseForm_lblCaption->setText(QString::fromStdString(caption));
  baseForm_lblCaption->adjustSize();
}

void TfrmBaseForm::AfterConstruction() {
  // Guards against a second FormCreate when a caller already called AfterConstruction before
  // showing.
  if (m_created) return;
  m_created = true;
  FormCreate();
}

// Escape, the close button and the window system all end with mrCancel.
void TfrmBaseForm::reject() { done(mrCancel); }

// The mask is taken from the size the form has when FormCreate runs.
void TfrmBaseForm::FormCreate() { setMask(RoundedRegion(width(), height(), 5)); }

void TfrmBaseForm::FormShow() { HideMinMaxForStyle(); }

// Also runs HideMinMaxForStyle on every paint, so an m_style set after the form was shown still
// hides the buttons.
void TfrmBaseForm::FormPaint(QPainter& canvas) {
  canvas.fillRect(QRect(0, 0, width(), height()), QColor(ui::kDialogBackground));
  HideMinMaxForStyle();
}

void TfrmBaseForm::FormResize() {}

void TfrmBaseForm::HideMinMaxForStyle() {
  if (m_style != 2) return;
  if (baseForm_btnMin->isVisibleTo(this)) baseForm_btnMin->hide();
  if (baseForm_btnMax->isVisibleTo(this)) baseForm_btnMax->hide();
}

void TfrmBaseForm::FormMouseDown(Qt::MouseButton button, const QPoint& globalPos) {
  if (button != Qt::LeftButton) return;
  // A maximised, minimised or full-screen form is not dragged.
  if (windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)) return;
  // Where the window system moves windows itself (Wayland), hand the drag over; elsewhere the
  // window follows the mouse until the button is released.
  if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland")) && windowHandle() &&
      windowHandle()->startSystemMove()) {
    return;
  }
  m_dragging = true;
  // The offset of the mouse from the window's corner, kept so the form moves with the pointer
  // without jumping.
  m_dragOffset = globalPos - pos();
}

void TfrmBaseForm::btnSysButtonClick(TMyButton* sender) {
  if (sender == baseForm_btnClose) {
    close();
  } else if (sender == baseForm_btnMin) {
    showMinimized();
  } else if (sender == baseForm_btnMax) {
    if (windowState() & Qt::WindowMaximized) {
      showNormal();
    } else {
      showMaximized();
      // The maximised form is also moved to 0,0, the top-left of the screen's coordinates.
      move(0, 0);
    }
  }
}

// Ignored, so keyPressEvent passes the key to QWidget's handler.
void TfrmBaseForm::FormKeyDown(QKeyEvent* event) { event->ignore(); }

void TfrmBaseForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Shows that come from the window system, such as restoring a minimised form, run neither
  // FormCreate nor FormShow.
  if (event->spontaneous()) return;
  AfterConstruction();
  FormShow();
}

void TfrmBaseForm::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  FormPaint(canvas);
}

void TfrmBaseForm::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayOutStrips();
  FormResize();
}

void TfrmBaseForm::mousePressEvent(QMouseEvent* event) {
  // Positions are global, so the drag offset does not change as the window moves.
  FormMouseDown(event->button(), event->globalPosition().toPoint());
}

void TfrmBaseForm::mouseMoveEvent(QMouseEvent* event) {
  if (!m_dragging) return;
  // The button was released without a release event reaching the form; dragging stops.
  if (!(event->buttons() & Qt::LeftButton)) {
    m_dragging = false;
    return;
  }
  move(event->globalPosition().toPoint() - m_dragOffset);
}

void TfrmBaseForm::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) m_dragging = false;
}

void TfrmBaseForm::keyPressEvent(QKeyEvent* event) {
  // Accepted before the handler runs, so a derived FormKeyDown that leaves the event alone
  // consumes the key.
  event->accept();
  FormKeyDown(event);
  // Not handed to QDialog: Escape and Enter mean only what the form's own handler makes of them.
  if (!event->isAccepted()) QWidget::keyPressEvent(event);
}
