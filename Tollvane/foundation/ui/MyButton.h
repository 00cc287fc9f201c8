#pragma once
// The owner-drawn image button of every form: one of three background bitmaps by state (normal,
// hover, pressed or checked), an optional icon and a caption.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <functional>
#include <string>

enum TMyButtonAlign { alTextNone = 0, alTextOnRight = 1, alTextOnBottom = 2 };

// A font with its colour, as the forms set them.
struct TMyFont {
  QFont font;
  QColor color = Qt::black;
};

class TMyButton : public QWidget {
  Q_OBJECT

 public:
  explicit TMyButton(QWidget* parent = nullptr);

  // Pictures: the button keeps its own copies. A bitmap's bottom-left colour is not drawn.
  const QImage& Icon() const { return m_icon; }
  void SetIcon(const QImage& icon);
  const QImage& Background() const { return m_bg; }
  void SetBg(const QImage& picture);
  const QImage& BackgroundHover() const { return m_hoverBg; }
  void SetHoverBg(const QImage& picture);
  const QImage& BackgroundActive() const { return m_activeBg; }
  void SetActiveBg(const QImage& picture);

  // Caption font (normal) and the font while hovered or pressed.
  const TMyFont& Font() const { return m_font; }
  void SetFont(const TMyFont& font);
  const TMyFont& HotFont() const { return m_hotFont; }
  void SetHotFont(const TMyFont& font);

  const std::string& Caption() const { return m_caption; }
  void SetText(const std::string& caption);
  void SetCaption(const std::string& caption) { SetText(caption); }
  TMyButtonAlign TextAlign() const { return m_textAlign; }
  void SetTextAlign(TMyButtonAlign align);
  int IconWidth() const { return m_iconWidth; }
  void SetIconWidth(int width);
  int IconHeight() const { return m_iconHeight; }
  void SetIconHeight(int height);
  int Space() const { return m_space; }
  void SetSpace(int space);
  bool Checked() const { return m_checked; }
  void SetChecked(bool checked);

  // The control's free number (the skins give Tag 2 the big button's look).
  int Tag() const { return m_tag; }
  void SetTag(int tag) { m_tag = tag; }

  bool Hovering() const { return m_hover; }
  bool Pressed() const { return m_pressed; }

  // Called when the mouse enters or leaves the enabled button.
  std::function<void(TMyButton*)> OnMouseEnter;
  std::function<void(TMyButton*)> OnMouseLeave;

 signals:
  void clicked(TMyButton* sender);
  void doubleClicked(TMyButton* sender);

 protected:
  virtual void CMMouseEnter();
  virtual void CMMouseLeave();
  virtual void MouseDown(QMouseEvent* event);
  virtual void MouseUp(QMouseEvent* event);
  virtual void DoMouseEnter();
  virtual void DoMouseLeave();
  virtual void Paint(QPainter& canvas);

  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QImage m_icon, m_bg, m_hoverBg, m_activeBg;
  // The same pictures with their transparent colour removed, ready to draw.
  QImage m_iconDrawn, m_bgDrawn, m_hoverDrawn, m_activeDrawn;
  TMyFont m_font;
  TMyFont m_hotFont;
  std::string m_caption;
  TMyButtonAlign m_textAlign = alTextNone;
  int m_iconWidth = 16;
  int m_iconHeight = 16;
  int m_space = 5;
  bool m_checked = false;
  int m_tag = 0;
  bool m_hover = false;
  bool m_pressed = false;
  bool m_clickArmed = false;
};
