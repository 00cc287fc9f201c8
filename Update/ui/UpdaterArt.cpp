/*
 * The updater's pictures are drawn in code with QPainter rather than loaded, and dialog units are
 * turned into pixels. The icons start from a transparent square canvas, and the side picture is
 * filled edge to edge with a gradient. Each shape is antialiased and drawn in a fixed colour. One
 * upward-arrow outline serves both the program icon and the side picture.
 */
#include "UpdaterArt.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "UpdateRun.h"

namespace upd::ui {
namespace {

QPixmap Canvas(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  return pm;
}

// The arrow's head spans r's full width over its upper half, and its shaft, 0.36 of the width and
// centred, fills the lower half.
void DrawArrowUp(QPainter& p, QRectF r, QColor color) {
  QPainterPath path;
  const qreal cx = r.center().x();
  path.moveTo(cx, r.top());
  path.lineTo(r.right(), r.top() + r.height() * 0.5);
  path.lineTo(cx + r.width() * 0.18, r.top() + r.height() * 0.5);
  path.lineTo(cx + r.width() * 0.18, r.bottom());
  path.lineTo(cx - r.width() * 0.18, r.bottom());
  path.lineTo(cx - r.width() * 0.18, r.top() + r.height() * 0.5);
  path.lineTo(r.left(), r.top() + r.height() * 0.5);
  path.closeSubpath();
  p.fillPath(path, color);
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  // Each size gets its own drawing, so QIcon can pick the closest pixmap for each use.
  for (int size : {16, 32, 48}) {
    QPixmap pm = Canvas(size);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(30, 110, 200));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    DrawArrowUp(p, QRectF(size * 0.25, size * 0.18, size * 0.5, size * 0.64), Qt::white);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

QPixmap StepIcon(int state) {
  // The icon follows the style's small-icon size so it matches other small icons, falling back to
  // 16 pixels without a style.
  const int size = QApplication::style() ? QApplication::style()->pixelMetric(QStyle::PM_SmallIconSize) : 16;
  QPixmap pm = Canvas(size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r(1, 1, size - 2, size - 2);
  switch (state) {
    case kStepRunning: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(30, 110, 200));
      p.drawEllipse(r);
      QPainterPath tri;
      tri.moveTo(size * 0.38, size * 0.25);
      tri.lineTo(size * 0.75, size * 0.5);
      tri.lineTo(size * 0.38, size * 0.75);
      tri.closeSubpath();
      p.fillPath(tri, Qt::white);
      break;
    }
    case kStepDone: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(40, 160, 60));
      p.drawEllipse(r);
      QPen pen(Qt::white, size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(pen);
      p.drawPolyline(QPolygonF({QPointF(size * 0.27, size * 0.52), QPointF(size * 0.44, size * 0.7),
                                QPointF(size * 0.74, size * 0.32)}));
      break;
    }
    case kStepFailed: {
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(200, 40, 40));
      p.drawEllipse(r);
      QPen pen(Qt::white, size / 8.0, Qt::SolidLine, Qt::RoundCap);
      p.setPen(pen);
      p.drawLine(QPointF(size * 0.32, size * 0.32), QPointF(size * 0.68, size * 0.68));
      p.drawLine(QPointF(size * 0.68, size * 0.32), QPointF(size * 0.32, size * 0.68));
      break;
    }
    // Any other state, such as idle, gives a null pixmap; the painter is ended first so that it
    // lets go of pm.
    default:
      p.end();
      return QPixmap();
  }
  p.end();
  return pm;
}

// The gradient covers the whole pixmap, so its uninitialised contents never show. The arrow's
// height is w * 0.8, so it follows the width, not the height.
QPixmap SidePicture(QSize size) {
  QPixmap pm(size);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, size.height());
  g.setColorAt(0, QColor(40, 120, 210));
  g.setColorAt(1, QColor(10, 50, 120));
  p.fillRect(pm.rect(), g);
  const qreal w = size.width();
  DrawArrowUp(p, QRectF(w * 0.2, size.height() * 0.18, w * 0.6, w * 0.8), QColor(255, 255, 255, 220));
  p.setPen(QPen(QColor(255, 255, 255, 90), 2));
  for (int i = 0; i < 3; ++i) {
    const qreal y = size.height() * (0.62 + 0.08 * i);
    p.drawLine(QPointF(w * 0.15, y), QPointF(w * 0.85, y));
  }
  p.end();
  return pm;
}

QRect DialogUnits(int x, int y, int w, int h) {
  // Base units of a 9-point dialog font: 7 x 15 pixels per 4 x 8 dialog units.
  auto px = [](int dlu) { return dlu * 7 / 4; };
  auto py = [](int dlu) { return dlu * 15 / 8; };
  // Integer division truncates: DialogUnits(0, 0, 259, 43) gives 259 * 7 / 4 = 453 by 43 * 15 / 8
  // = 80 pixels.
  return QRect(px(x), py(y), px(w), py(h));
}

}  // namespace upd::ui
