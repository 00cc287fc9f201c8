/*
 * Replaces a title list's item delegate with one that paints each cell normally and then draws
 * light grey lines along its right and bottom edges.
 */
#include "GridLines.h"

#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>

namespace titles {
namespace {

class GridLineDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyledItemDelegate::paint(painter, option, index);
    // Saving and restoring the painter keeps the grid pen from leaking into later painting.
    painter->save();
    painter->setPen(kGridLineColor);
    const QRect r = option.rect;
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->restore();
  }
};

}  // namespace

void ShowGridLines(QTreeWidget* list) { list->setItemDelegate(new GridLineDelegate(list)); }

}  // namespace titles
