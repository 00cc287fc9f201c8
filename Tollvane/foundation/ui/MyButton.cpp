/*
 * Implements the owner-drawn button. Each picture setter keeps the picture plus a copy with its
 * transparent colour removed, and Paint draws only those copies. The toolkit's mouse events feed
 * CMMouseEnter/CMMouseLeave and MouseDown/MouseUp, which keep m_hover and m_pressed. Paint chooses
 * the active, hover or normal background from those two flags and m_checked. clicked is emitted
 * only on a left release inside the control that follows a left press on it, so pressing and then
 * releasing outside emits nothing.
 */
#include "MyButton.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QString>

#include "Pictures.h"

TMyButton::TMyButton(QWidget* parent) : QWidget(parent) {
  // Windowless in spirit: never takes the focus, and what the bitmaps leave shows the parent.
  setFocusPolicy(Qt::NoFocus);
  // With tracking off, mouseMoveEvent runs only while a mouse button is held; otherwise hover
  // comes from enterEvent and leaveEvent alone.
  setAttribute(Qt::WA_Hover, false);
  setMouseTracking(false);
  m_font.font = font();
  // A 32x32 control at the origin until its form places and sizes it.
  setGeometry(0, 0, 32, 32);
}

void TMyButton::SetIcon(const QImage& icon) {
  m_icon = icon;
  m_iconDrawn = ui::WithoutTransparentColor(icon);
  update();
}

void TMyButton::SetBg(const QImage& picture) {
  m_bg = picture;
  m_bgDrawn = ui::WithoutTransparentColor(picture);
  update();
}

void TMyButton::SetHoverBg(const QImage& picture) {
  m_hoverBg = picture;
  m_hoverDrawn = ui::WithoutTransparentColor(picture);
  update();
}

void TMyButton::SetActiveBg(const QImage& picture) {
  m_activeBg = picture;
  m_activeDrawn = ui::WithoutTransparentColor(picture);
  update();
}

void TMyButton::SetFont(const TMyFont& font) {
  m_font = font;
  QWidget::setFont(font.font);
  update();
}

void TMyButton::SetHotFont(const TMyFont& font) {
  // Handing HotFont() back to itself returns early. Unlike SetFont, the widget's own font is not
  // changed and the repaint is immediate.
  if (&font == &m_hotFont) return;
  m_hotFont = font;
  repaint();
}

void TMyButton::SetText(const std::string& caption) {
  if (caption == m_caption) return;
  m_caption = caption;
  update();
}

void TMyButton::SetTextAlign(TMyButtonAlign align) {
  if (align == m_textAlign) return;
  m_textAlign = align;
  update();
}

void TMyButton::SetIconWidth(int width) {
  if (width == m_iconWidth) return;
  m_iconWidth = width;
  update();
}

void TMyButton::SetIconHeight(int height) {
  if (height == m_iconHeight) return;
  m_iconHeight = height;
  update();
}

void TMyButton::SetSpace(int space) {
  if (space == m_space) return;
  m_space = space;
  update();
}

void TMyButton::SetChecked(bool checked) {
  if (checked == m_checked) return;
  m_checked = checked;
  update();
}

void TMyButton::CMMouseEnter() {
  // A repeated enter is ignored, so OnMouseEnter fires once per entry, and a disabled button never
  // takes the hover look.
  if (m_hover || !isEnabled()) return;
  m_hover = true;
  DoMouseEnter();
  update();
}

void TMyButton::CMMouseLeave() {
  if (!m_hover || !isEnabled()) return;
  m_hover = false;
  // Leaving drops the pressed look, but m_clickArmed stays set: press, drag out, come back and
  // release still emits clicked, though MouseUp then has nothing to undo.
  m_pressed = false;
  DoMouseLeave();
  update();
}

void TMyButton::MouseDown(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && isEnabled() && !m_pressed) {
    m_pressed = true;
    update();
  }
}

void TMyButton::MouseUp(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && isEnabled() && m_pressed) {
    m_pressed = false;
    update();
  }
}

void TMyButton::DoMouseEnter() {
  if (OnMouseEnter) OnMouseEnter(this);
}

void TMyButton::DoMouseLeave() {
  if (OnMouseLeave) OnMouseLeave(this);
}

void TMyButton::Paint(QPainter& canvas) {
  const int w = width();
  const int h = height();

  const QImage* picture = &m_bgDrawn;
  if (m_pressed || m_checked) {
    picture = &m_activeDrawn;
  } else if (m_hover) {
    picture = &m_hoverDrawn;
  }
  // A state without a picture falls back to the normal one; for example, with no hover picture
  // set, hovering draws m_bgDrawn. Whatever is chosen is stretched over the whole control.
  if (picture->width() == 0) picture = &m_bgDrawn;
  if (!picture->isNull()) canvas.drawImage(QRect(0, 0, w, h), *picture);

  const bool drawCaption = m_textAlign != alTextNone && !m_caption.empty();
  const QString text = QString::fromStdString(m_caption);
  // Only hover or press switches to the hot font; a checked button keeps the normal font.
  const TMyFont& font = (m_hover || m_pressed) ? m_hotFont : m_font;
  int tw = 0;
  int th = 0;
  if (drawCaption) {
    canvas.setFont(font.font);
    const QFontMetrics metrics(font.font);
    tw = metrics.horizontalAdvance(text);
    th = metrics.height();
  }

  // The icon is drawn scaled to IconWidth x IconHeight, whatever its own size.
  const bool hasIcon = m_icon.width() >= 1;
  QPoint iconAt;
  // Centred text is the default, used when there is no icon.
  QPoint textAt((w - tw) / 2, (h - th) / 2);
  if (hasIcon) {
    if (m_textAlign == alTextOnRight) {
      // Example: w=100, icon width 16, tw=40, space 5 gives total 61 and x0=(100-61)/2=19, so the
      // icon is at x 19 and the text at 19+16+5=40.
      const int total = m_iconWidth + tw + m_space;
      const int x0 = (w - total) / 2;
      iconAt = QPoint(x0, (h - m_iconHeight) / 2);
      textAt = QPoint(x0 + m_iconWidth + m_space, (h - th) / 2);
    } else if (m_textAlign == alTextOnBottom) {
      const int total = m_iconHeight + th + m_space;
      const int y0 = (h - total) / 2;
      iconAt = QPoint((w - m_iconWidth) / 2, y0);
      textAt = QPoint((w - tw) / 2, y0 + m_iconHeight + m_space);
    } else {
      // With alTextNone the icon is centred alone; drawCaption is false, so no caption is drawn.
      iconAt = QPoint((w - m_iconWidth) / 2, (h - m_iconHeight) / 2);
    }
    canvas.drawImage(QRect(iconAt, QSize(m_iconWidth, m_iconHeight)), m_iconDrawn);
  }

  if (drawCaption) {
    canvas.setPen(font.color);
    // The rectangle is exactly the measured text size, so the caption never wraps.
    canvas.drawText(QRect(textAt, QSize(tw, th)), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  }
}

void TMyButton::paintEvent(QPaintEvent*) {
  QPainter canvas(this);
  Paint(canvas);
}

void TMyButton::enterEvent(QEnterEvent*) { CMMouseEnter(); }

void TMyButton::leaveEvent(QEvent*) { CMMouseLeave(); }

void TMyButton::mousePressEvent(QMouseEvent* event) {
  // Only a left press arms a click; the release checks and clears this flag.
  if (event->button() == Qt::LeftButton) m_clickArmed = true;
  MouseDown(event);
}

void TMyButton::mouseMoveEvent(QMouseEvent* event) {
  // While a button is held the toolkit keeps sending moves here even outside the control:
  // leaving and coming back count as leave and enter.
  const bool inside = rect().contains(event->position().toPoint());
  if (!inside && m_hover) {
    CMMouseLeave();
  } else if (inside && !m_hover) {
    CMMouseEnter();
  }
}

void TMyButton::mouseReleaseEvent(QMouseEvent* event) {
  MouseUp(event);
  if (event->button() != Qt::LeftButton) return;
  // The release must also land inside the control; releasing outside disarms without emitting.
  const bool click = m_clickArmed && rect().contains(event->position().toPoint());
  m_clickArmed = false;
  if (click && isEnabled()) emit clicked(this);
}

void TMyButton::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a double-click arrives here instead of mousePressEvent, so it does not arm
  // a click: a double-click emits one clicked, then one doubleClicked.
  MouseDown(event);
  if (event->button() == Qt::LeftButton && isEnabled()) emit doubleClicked(this);
}
