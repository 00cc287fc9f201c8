// Draws every bitmap of the program's "images" folder: caption strip, system buttons, button skins,
// message-box icons, tabs and the QR-poster backgrounds. Run at build time:
//   make_images <output folder>
// Pictures drawn by the image button lose their bottom-left colour when shown, so each of them has
// that pixel (and, for rounded shapes, the surrounding background) in the key colour magenta.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Pixels of this colour vanish when the image button shows a picture. qRgb gives full alpha, but
// KeyBackground masks alpha out before comparing, so only the colour matters.
const QRgb kKey = qRgb(255, 0, 255);
const QColor kDialogBg(0xEB, 0xF2, 0xF9);
const QColor kStripTop(0x33, 0x85, 0xE6);
const QColor kStripBottom(0x1E, 0x66, 0xC8);
const QColor kBlue(0x2A, 0x7B, 0xE0);

// Output folder that every picture's path is built from. main sets it before any Make function
// runs; the Make functions must not be called before that.
QString g_out;
// Count of pictures that could not be written. Drawing goes on after a failure, so one run reports
// every failing file, and main turns a non-zero count into a failing exit status.
int g_failures = 0;

// The families are a fallback order: the first one installed is used. The CJK-capable families
// come first so the Chinese captions and poster texts have glyphs. Sizes are in pixels, so the
// drawn text does not depend on the screen's resolution.
QFont Font(int pixelSize, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC"),
                    QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelSize);
  font.setBold(bold);
  return font;
}

// Format_RGB32 keeps each pixel as one 32-bit 0xffRRGGBB word. KeyBackground's cast of scan lines
// to QRgb relies on this. The fill is also the colour that anti-aliased edges blend into.
QImage Blank(int w, int h, const QColor& fill) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(fill);
  return image;
}

// The name gets ".bmp" and is placed under g_out. Converting to RGB888 first writes a 24-bit
// bitmap with no alpha channel. A failed write is reported and counted instead of stopping the
// run.
void Save(const QImage& image, const char* name) {
  const QString path = g_out + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".bmp");
  if (!image.convertToFormat(QImage::Format_RGB888).save(path, "BMP")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++g_failures;
  }
}

// Every pixel of exactly the background colour becomes the key colour; so does the bottom-left one.
void KeyBackground(QImage& image, const QColor& background) {
  // Alpha is masked off on both sides so that pixels compare by colour alone. Only exact matches
  // are keyed: anti-aliased edge pixels blended with the background keep their mixed colour.
  const QRgb bg = background.rgb() & 0x00FFFFFF;
  for (int y = 0; y < image.height(); ++y) {
    // This cast is correct only for a 32-bit-per-pixel format, which every image made by Blank
    // has.
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if ((line[x] & 0x00FFFFFF) == bg) line[x] = kKey;
    }
  }
  // The corner is keyed even when the drawn shape covers it, so the picture always carries the key
  // colour where the button reads it.
  image.setPixel(0, image.height() - 1, kKey);
}

// For pictures that cover their whole area (strip buttons, tabs). Those leave no background to
// key, so only the corner pixel is set.
void MarkKeyCorner(QImage& image) { image.setPixel(0, image.height() - 1, kKey); }

// The gradient runs from y 0 to stripHeight whatever the rectangle's height. A 25-pixel system
// button painted with stripHeight 30 shows the top 25/30 of the strip's gradient, the same colours
// the strip has behind it.
void FillStripGradient(QPainter& p, const QRect& rect, int stripHeight) {
  QLinearGradient g(0, 0, 0, stripHeight);
  g.setColorAt(0, kStripTop);
  g.setColorAt(1, kStripBottom);
  p.fillRect(rect, g);
}

// ---- caption strip and bottom bar -------------------------------------------------------------

void MakeStrips() {
  // The 400 by 30 caption strip. The gradient covers the whole fill, and a light line on row 0 and
  // a dark line on row 29 edge it.
  QImage strip = Blank(400, 30, kStripBottom);
  {
    QPainter p(&strip);
    FillStripGradient(p, strip.rect(), 30);
    p.setPen(QColor(0x5A, 0x9C, 0xEC));
    p.drawLine(0, 0, 399, 0);
    p.setPen(QColor(0x19, 0x58, 0xAD));
    p.drawLine(0, 29, 399, 29);
  }
  Save(strip, "wintitle");

  // The 400 by 40 bottom bar: a light vertical gradient with a separator line along its top row.
  QImage bottom = Blank(400, 40, kDialogBg);
  {
    QPainter p(&bottom);
    QLinearGradient g(0, 0, 0, 40);
    g.setColorAt(0, QColor(0xF4, 0xF7, 0xFB));
    g.setColorAt(1, QColor(0xE2, 0xE9, 0xF2));
    p.fillRect(bottom.rect(), g);
    p.setPen(QColor(0xC9, 0xD5, 0xE3));
    p.drawLine(0, 0, 399, 0);
  }
  Save(bottom, "bottom_toolbar");

  // The 350 by 90 top band, with its separator line along the bottom row, 89.
  QImage top = Blank(350, 90, kDialogBg);
  {
    QPainter p(&top);
    QLinearGradient g(0, 0, 0, 90);
    g.setColorAt(0, QColor(0xEA, 0xF2, 0xFC));
    g.setColorAt(1, QColor(0xD8, 0xE6, 0xF7));
    p.fillRect(top.rect(), g);
    p.setPen(QColor(0xC9, 0xD5, 0xE3));
    p.drawLine(0, 89, 349, 89);
  }
  Save(top, "top_center");
}

// ---- caption-strip buttons ----------------------------------------------------------------------

enum class SysState { Normal, Over, Down };

using Glyph = std::function<void(QPainter&, const QRectF&)>;

// Every system button is 25 pixels tall. Normal shows only the glyph on the strip gradient. Over
// and Down lay a shade on top: opaque colours for the danger button, otherwise translucent white
// to lighten or translucent black to darken. The glyph follows in a 1.6-pixel white pen.
QImage SysButton(int w, SysState state, bool danger, const Glyph& glyph) {
  QImage image = Blank(w, 25, kStripTop);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The strip's own gradient: the normal button is just its glyph on the strip.
  FillStripGradient(p, image.rect(), 30);
  if (state != SysState::Normal) {
    QColor shade;
    if (danger) {
      shade = state == SysState::Over ? QColor(0xE5, 0x48, 0x3D) : QColor(0xB8, 0x32, 0x2A);
    } else {
      shade = state == SysState::Over ? QColor(255, 255, 255, 56) : QColor(0, 0, 0, 48);
    }
    p.fillRect(image.rect(), shade);
  }
  QPen pen(Qt::white, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  glyph(p, QRectF(0, 0, w, 25));
  // Painting ends before the key pixel is set, so the pixel is written last and nothing painted
  // over it.
  p.end();
  MarkKeyCorner(image);
  return image;
}

void MakeSysButtons() {
  // Glyphs are laid out around the rectangle's centre. For the 40-pixel close button the centre is
  // (20, 12.5), so the cross spans x 15 to 25 and y 7.5 to 17.5.
  const Glyph close = [](QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    p.drawLine(c + QPointF(-5, -5), c + QPointF(5, 5));
    p.drawLine(c + QPointF(-5, 5), c + QPointF(5, -5));
  };
  const Glyph minimise = [](QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    p.drawLine(c + QPointF(-5.5, 1), c + QPointF(5.5, 1));
  };
  const Glyph maximise = [](QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    p.drawRect(QRectF(c.x() - 5, c.y() - 4.5, 10, 9));
  };
  // A circle of radius 3 with eight spokes from 4.8 to 7.0 out, one every 45 degrees. save and
  // restore undo each spoke's translate and rotate, so the rotations do not add up.
  const Glyph settings = [](QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    p.drawEllipse(c, 3.0, 3.0);
    for (int i = 0; i < 8; ++i) {
      p.save();
      p.translate(c);
      p.rotate(45.0 * i);
      p.drawLine(QPointF(0, -4.8), QPointF(0, -7.0));
      p.restore();
    }
  };
  const Glyph tune = [](QPainter& p, const QRectF& r) {
    const QPointF c = r.center();
    for (int i = -1; i <= 1; ++i) {
      const double y = c.y() + 4.0 * i;
      p.drawLine(QPointF(c.x() - 7, y), QPointF(c.x() + 7, y));
      const double knob = c.x() + (i == 0 ? 3.5 : -3.0 * i);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(knob, y), 1.6, 1.6);
      p.setBrush(Qt::NoBrush);
    }
  };

  struct Item {
    const char* name;
    int width;
    bool danger;
    Glyph glyph;
  };
  // Only the close button is 40 wide and uses the danger shades. Each item gives three files: its
  // name, name_over and name_down.
  const Item items[] = {{"sys_close", 40, true, close},   {"sys_min", 37, false, minimise},
                        {"sys_max", 37, false, maximise}, {"sys_set", 37, false, settings},
                        {"sys_lite", 37, false, tune}};
  for (const Item& item : items) {
    const QString base = QString::fromLatin1(item.name);
    Save(SysButton(item.width, SysState::Normal, item.danger, item.glyph), item.name);
    // qPrintable points into a temporary that lives to the end of this statement, so the name
    // stays valid throughout the Save call.
    Save(SysButton(item.width, SysState::Over, item.danger, item.glyph), qPrintable(base + QStringLiteral("_over")));
    Save(SysButton(item.width, SysState::Down, item.danger, item.glyph), qPrintable(base + QStringLiteral("_down")));
  }
}

// ---- buttons ------------------------------------------------------------------------------------

QImage RoundButton(int w, int h, double radius, const QColor& top, const QColor& bottom, const QColor& border) {
  // The shape is drawn on the dialog background, and that background is then keyed. The area
  // outside the rounded corners disappears while blended corner pixels remain.
  QImage image = Blank(w, h, kDialogBg);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  QPainterPath path;
  // The half-pixel inset puts the 1-pixel border on whole pixels instead of smearing it over two.
  path.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), radius, radius);
  p.fillPath(path, g);
  p.setPen(QPen(border, 1));
  p.drawPath(path);
  p.end();
  KeyBackground(image, kDialogBg);
  return image;
}

void MakeButtons() {
  // Each button family comes in three files (plain, hover, active) with the same size and radius
  // and only the colours changed: 78 by 36, 120 by 36 and 260 by 40.
  Save(RoundButton(78, 36, 4, QColor(0x3A, 0x88, 0xE6), QColor(0x24, 0x70, 0xD0), QColor(0x1E, 0x63, 0xC0)), "button");
  Save(RoundButton(78, 36, 4, QColor(0x5A, 0x9C, 0xEC), QColor(0x3A, 0x88, 0xE6), QColor(0x2A, 0x76, 0xD6)),
       "button_hover");
  Save(RoundButton(78, 36, 4, QColor(0x1F, 0x62, 0xBD), QColor(0x1A, 0x56, 0xA8), QColor(0x16, 0x4C, 0x96)),
       "button_active");

  Save(RoundButton(120, 36, 4, QColor(0xFF, 0xFF, 0xFE), QColor(0xF1, 0xF8, 0xF3), QColor(0x2E, 0x9D, 0x4E)), "bigbtn");
  Save(RoundButton(120, 36, 4, QColor(0xF3, 0xFB, 0xF5), QColor(0xE4, 0xF5, 0xE9), QColor(0x2E, 0x9D, 0x4E)),
       "bigbtn_hover");
  Save(RoundButton(120, 36, 4, QColor(0xD6, 0xEE, 0xDD), QColor(0xC6, 0xE7, 0xCF), QColor(0x24, 0x84, 0x40)),
       "bigbtn_active");

  Save(RoundButton(260, 40, 5, QColor(0x3A, 0x88, 0xE6), QColor(0x24, 0x70, 0xD0), QColor(0x1E, 0x63, 0xC0)),
       "btn_login");
  Save(RoundButton(260, 40, 5, QColor(0x5A, 0x9C, 0xEC), QColor(0x3A, 0x88, 0xE6), QColor(0x2A, 0x76, 0xD6)),
       "btn_login_hover");
  Save(RoundButton(260, 40, 5, QColor(0x1F, 0x62, 0xBD), QColor(0x1A, 0x56, 0xA8), QColor(0x16, 0x4C, 0x96)),
       "btn_login_active");
}

QImage HelpButton(const QColor& ring, const QColor& fill, const QColor& mark) {
  // A 20 by 20 picture holding a circle 17 pixels across, inset by 1.5, and a bold 13-pixel
  // question mark centred on the whole square. The background outside the circle is keyed.
  QImage image = Blank(20, 20, kDialogBg);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(ring, 1.4));
  p.setBrush(fill);
  p.drawEllipse(QRectF(1.5, 1.5, 17, 17));
  p.setPen(mark);
  p.setFont(Font(13, true));
  p.drawText(QRectF(0, 0, 20, 20), Qt::AlignCenter, QStringLiteral("?"));
  p.end();
  KeyBackground(image, kDialogBg);
  return image;
}

void MakeHelp() {
  Save(HelpButton(kBlue, QColor(0xFF, 0xFF, 0xFE), kBlue), "help");
  Save(HelpButton(kBlue, QColor(0xDD, 0xEB, 0xFB), kBlue), "help_over");
  // The pressed state fills the circle with its ring colour and draws the mark in white.
  Save(HelpButton(QColor(0x1A, 0x56, 0xA8), QColor(0x1A, 0x56, 0xA8), Qt::white), "help_down");
}

// ---- tabs of the fill page ----------------------------------------------------------------------

QImage Tab(SysState state, const QString& text) {
  const int w = 175;
  const int h = 34;
  // The state picks the fill of the whole 175 by 34 tab, Down being the lightest. The fill covers
  // everything, so only the corner is keyed.
  QColor fill = state == SysState::Normal ? QColor(0xE4, 0xEB, 0xF3)
                : state == SysState::Over ? QColor(0xEE, 0xF3, 0xF9)
                                          : QColor(0xFF, 0xFF, 0xFE);
  QImage image = Blank(w, h, fill);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(0xC9, 0xD5, 0xE3));
  // A divider on the right edge, kept 4 pixels off the top and bottom.
  p.drawLine(w - 1, 4, w - 1, h - 5);
  // The selected tab gets a 3-pixel blue bar in place of the 1-pixel bottom line.
  if (state == SysState::Down) {
    p.fillRect(QRect(0, h - 3, w, 3), kBlue);
  } else {
    p.drawLine(0, h - 1, w - 1, h - 1);
  }
  if (!text.isEmpty()) {
    p.setFont(Font(14, state == SysState::Down));
    p.setPen(state == SysState::Down ? kBlue : QColor(0x33, 0x33, 0x33));
    // The text box stops 2 pixels above the bottom, so the caption centres above the bar or line.
    p.drawText(QRect(0, 0, w, h - 2), Qt::AlignCenter, text);
  }
  p.end();
  MarkKeyCorner(image);
  return image;
}

void MakeTabs() {
  struct Item {
    const char* name;
    QString text;
  };
  // "tab" has no caption; Tab skips the text for an empty string, which gives a bare skin in all
  // three states.
  const Item items[] = {{"tab", QString()},
                        {"tab_scan", QStringLiteral("扫描二维码填充")},
                        {"tab_search", QStringLiteral("搜索关键字填充")}};
  for (const Item& item : items) {
    const QString base = QString::fromLatin1(item.name);
    Save(Tab(SysState::Normal, item.text), item.name);
    Save(Tab(SysState::Over, item.text), qPrintable(base + QStringLiteral("_over")));
    Save(Tab(SysState::Down, item.text), qPrintable(base + QStringLiteral("_down")));
  }
}

// ---- message-box icons --------------------------------------------------------------------------

QImage Icon(const std::function<void(QPainter&)>& draw) {
  // All four message icons are 43 by 43 and drawn on the dialog background, which is then keyed so
  // only the symbol shows.
  QImage image = Blank(43, 43, kDialogBg);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  p.end();
  KeyBackground(image, kDialogBg);
  return image;
}

void MakeIcons() {
  // Warning: a filled triangle with rounded joins, then a white bar and dot making an exclamation
  // mark.
  Save(Icon([](QPainter& p) {
         QPainterPath triangle;
         triangle.moveTo(21.5, 3.5);
         triangle.lineTo(40, 37.5);
         triangle.lineTo(3, 37.5);
         triangle.closeSubpath();
         p.setPen(QPen(QColor(0xE0, 0x8E, 0x0B), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.setBrush(QColor(0xF5, 0xA6, 0x23));
         p.drawPath(triangle);
         p.setPen(Qt::NoPen);
         p.setBrush(Qt::white);
         p.drawRoundedRect(QRectF(19.5, 13, 4, 14), 2, 2);
         p.drawEllipse(QPointF(21.5, 32), 2.3, 2.3);
       }),
       "icon_warning");
  // Information: a filled circle, then a white dot above a rounded bar.
  Save(Icon([](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(kBlue);
         p.drawEllipse(QRectF(2, 2, 39, 39));
         p.setBrush(Qt::white);
         p.drawEllipse(QPointF(21.5, 12.5), 2.6, 2.6);
         p.drawRoundedRect(QRectF(19.3, 17.5, 4.4, 15), 2, 2);
       }),
       "icon_info");
  Save(Icon([](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(0x1E, 0x9B, 0xD7));
         p.drawEllipse(QRectF(2, 2, 39, 39));
         p.setPen(Qt::white);
         p.setFont(Font(27, true));
         p.drawText(QRectF(2, 1, 39, 39), Qt::AlignCenter, QStringLiteral("?"));
       }),
       "icon_question");
  Save(Icon([](QPainter& p) {
         p.setPen(Qt::NoPen);
         p.setBrush(QColor(0x2E, 0xAD, 0x5B));
         p.drawEllipse(QRectF(2, 2, 39, 39));
         QPainterPath check;
         check.moveTo(12, 22);
         check.lineTo(19, 29);
         check.lineTo(31, 15);
         p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
         p.setBrush(Qt::NoBrush);
         p.drawPath(check);
       }),
       "icon_success");
}

// ---- QR posters ---------------------------------------------------------------------------------
// The QR symbol is stretched into a fixed rectangle of each picture; the posters leave it white.

void Centred(QPainter& p, int width, int y, int pixelSize, bool bold, const QColor& color, const QString& text) {
  p.setFont(Font(pixelSize, bold));
  p.setPen(color);
  const QFontMetrics metrics(p.font());
  // The box spans the full width and is one line tall. Aligned to its top, y is the top of the
  // text, not its baseline.
  p.drawText(QRect(0, y, width, metrics.height()), Qt::AlignHCenter | Qt::AlignTop, text);
}

// The white area reaches pad beyond the code. The corner marks, 44 long and 6 thick, sit a further
// 12 out. For the "vx" code from (285, 805) with pad 8, the white starts at (277, 797) and the
// mark box at (265, 785).
void QrFrame(QPainter& p, const QRect& qr, int pad) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRect(qr.adjusted(-pad, -pad, pad, pad));
  // Corner marks around the code.
  p.setPen(QPen(QColor(0x2A, 0x7B, 0xE0), 6, Qt::SolidLine, Qt::SquareCap));
  const QRect o = qr.adjusted(-pad - 12, -pad - 12, pad + 12, pad + 12);
  const int l = 44;
  p.drawLine(o.topLeft(), o.topLeft() + QPoint(l, 0));
  p.drawLine(o.topLeft(), o.topLeft() + QPoint(0, l));
  p.drawLine(o.topRight(), o.topRight() + QPoint(-l, 0));
  p.drawLine(o.topRight(), o.topRight() + QPoint(0, l));
  p.drawLine(o.bottomLeft(), o.bottomLeft() + QPoint(l, 0));
  p.drawLine(o.bottomLeft(), o.bottomLeft() + QPoint(0, -l));
  p.drawLine(o.bottomRight(), o.bottomRight() + QPoint(-l, 0));
  p.drawLine(o.bottomRight(), o.bottomRight() + QPoint(0, -l));
}

QImage TallPoster(const QColor& top, const QColor& bottom, const QRect& qr, const QString& title,
                  const QString& subtitle, const QStringList& below) {
  const int w = 1171;
  const int h = 1793;
  QImage image = Blank(w, h, top);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, top);
  g.setColorAt(1, bottom);
  p.fillRect(image.rect(), g);
  // Soft circles for depth.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 22));
  p.drawEllipse(QPointF(1050, 160), 260, 260);
  p.drawEllipse(QPointF(90, 1650), 220, 220);

  // The title goes 560 above the code if that leaves more than 60 at the top, otherwise at 90. For
  // "vx" (code top 805) it lands at 245. For "wx" (top 565) 5 is too small, so it lands at 90.
  const int titleY = qr.top() - 560 > 60 ? qr.top() - 560 : 90;
  Centred(p, w, titleY, 112, true, Qt::white, title);
  Centred(p, w, titleY + 150, 44, false, QColor(255, 255, 255, 230), subtitle);

  // The white card reaches 90 beyond the code at each side, 150 above it and 180 below it. The
  // shadow, the same card moved down 10, is drawn first so the card covers all of it but its lower
  // edge.
  const QRect card(qr.left() - 90, qr.top() - 150, qr.width() + 180, qr.height() + 330);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 40));
  p.drawRoundedRect(card.translated(0, 10), 36, 36);
  p.setBrush(Qt::white);
  p.drawRoundedRect(card, 36, 36);
  Centred(p, w, qr.top() - 110, 38, false, QColor(0x44, 0x44, 0x44), QStringLiteral("请使用手机扫描下方二维码"));
  QrFrame(p, qr, 8);
  Centred(p, w, qr.bottom() + 60, 36, false, QColor(0x66, 0x66, 0x66), QStringLiteral("提交开票信息后，请告知收银员"));

  // Extra lines start 70 below the card, 70 apart. For "wx" the code is 615 tall, so the card runs
  // from 415 to 1359 and the lines sit at 1429, 1499 and 1569.
  int y = card.bottom() + 70;
  for (const QString& line : below) {
    Centred(p, w, y, 40, false, Qt::white, line);
    y += 70;
  }
  Centred(p, w, h - 90, 30, false, QColor(255, 255, 255, 200), QStringLiteral("电子发票 · 便捷开票服务"));
  p.end();
  return image;
}

void MakePosters() {
  Save(TallPoster(QColor(0x1E, 0x66, 0xC8), QColor(0x5A, 0xA2, 0xF0), QRect(QPoint(285, 805), QPoint(886, 1419)),
                  QStringLiteral("扫码开票"), QStringLiteral("扫一扫 · 填写抬头 · 快速开票"), {}),
       "vx");
  Save(TallPoster(QColor(0x12, 0x8C, 0x78), QColor(0x43, 0xC6, 0xAC), QRect(QPoint(285, 565), QPoint(886, 1179)),
                  QStringLiteral("扫码提交抬头"), QStringLiteral("企业开票 · 信息一次填写"),
                  {QStringLiteral("① 扫描二维码"), QStringLiteral("② 填写发票抬头"),
                   QStringLiteral("③ 等待开具电子发票")}),
       "wx");

  // The small poster: its top band is the colour the enterprise name is written on.
  const int w = 598;
  // The small poster is 598 by 757 with a 321-pixel-square code area.
  const int h = 757;
  const QRect qr(QPoint(139, 220), QPoint(459, 540));
  QImage image = Blank(w, h, QColor(0xF2, 0xF5, 0xFF));
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  // The gradient fills from y 100 down only. The 100 rows above keep Blank's flat colour.
  QLinearGradient g(0, 100, 0, h);
  g.setColorAt(0, QColor(0x1A, 0x90, 0xC2));
  g.setColorAt(1, QColor(0x4F, 0xB6, 0xE0));
  p.fillRect(QRect(0, 100, w, h - 100), g);
  Centred(p, w, 118, 40, true, Qt::white, QStringLiteral("扫码开票"));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(qr.adjusted(-30, -30, 30, 30), 18, 18);
  QrFrame(p, qr, 6);
  Centred(p, w, 600, 24, false, Qt::white, QStringLiteral("扫描二维码，提交开票抬头"));
  Centred(p, w, 700, 18, false, QColor(255, 255, 255, 210), QStringLiteral("电子发票 · 便捷开票服务"));
  p.end();
  Save(image, "xc");
}

// The program's own picture (tray and task bar): a blue tile with a white invoice sheet and a
// tick; and the picture of the automatic-invoicing page: the same sheet on a light band.
void InvoiceSheet(QPainter& p, const QRectF& r) {
  // Sizes are fractions of the rectangle, so the same sheet draws at 32 by 42 on the tile and 36
  // by 50 on the page.
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(r, r.width() * 0.08, r.width() * 0.08);
  p.setPen(QPen(kBlue, r.width() * 0.07, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) {
    // Text lines at 25, 42 and 59 percent of the height. The last one ends 45 percent from the
    // right edge, so it is shorter.
    const double y = r.top() + r.height() * (0.25 + 0.17 * i);
    p.drawLine(QPointF(r.left() + r.width() * 0.2, y), QPointF(r.right() - r.width() * (i == 2 ? 0.45 : 0.2), y));
  }
  p.setPen(QPen(QColor(0x2E, 0xB8, 0x5C), r.width() * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // A tick in the lower right of the sheet, with its pen about 11 percent of the sheet's width.
  const QPointF tick[] = {QPointF(r.left() + r.width() * 0.55, r.top() + r.height() * 0.78),
                          QPointF(r.left() + r.width() * 0.68, r.top() + r.height() * 0.9),
                          QPointF(r.left() + r.width() * 0.95, r.top() + r.height() * 0.62)};
  p.drawPolyline(tick, 3);
}

void MakeProgramPictures() {
  // Unlike the other pictures this one keeps an alpha channel: it starts transparent and is
  // written as PNG directly. Save would convert it to a bitmap with no alpha.
  QImage icon(64, 64, QImage::Format_ARGB32);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 64);
    g.setColorAt(0, kStripTop);
    g.setColorAt(1, kStripBottom);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    InvoiceSheet(p, QRectF(16, 10, 32, 42));
  }
  const QString iconPath = g_out + QStringLiteral("/tollvane.png");
  // Failures here are reported and counted the same way Save does it.
  if (!icon.save(iconPath, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(iconPath));
    ++g_failures;
  }

  // The page picture: a horizontal gradient band with a blue disc and the sheet centred on it.
  QImage page = Blank(350, 110, QColor(0xFA, 0xFC, 0xFF));
  {
    QPainter p(&page);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 350, 0);
    g.setColorAt(0, QColor(0xE3, 0xEE, 0xFB));
    g.setColorAt(1, QColor(0xF7, 0xFA, 0xFF));
    p.fillRect(QRect(0, 0, 350, 110), g);
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(175, 55), 46, 46);
    InvoiceSheet(p, QRectF(157, 28, 36, 50));
  }
  Save(page, "zdkp_main");
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, kept apart from the 1 used when the folder cannot be
  // made.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  // This must be set before QGuiApplication is built, since the platform is chosen then. The
  // offscreen platform lets the tool run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A build machine has no user session: the toolkit's note about that is noise here.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtWarningMsg && message.contains(QStringLiteral("XDG_RUNTIME_DIR"))) return;
    std::fprintf(stderr, "%s\n", qPrintable(message));
  });
  // Fonts and text drawing need a QGuiApplication to exist.
  QGuiApplication app(argc, argv);
  g_out = QString::fromLocal8Bit(argv[1]);
  // mkpath also succeeds when the folder already exists, so reruns into the same folder work.
  if (!QDir().mkpath(g_out)) {
    std::fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  // The Make functions share no state but g_out and g_failures. Each runs even after earlier write
  // failures, and the exit status reflects them all.
  MakeStrips();
  MakeSysButtons();
  MakeButtons();
  MakeHelp();
  MakeTabs();
  MakeIcons();
  MakePosters();
  MakeProgramPictures();
  return g_failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
