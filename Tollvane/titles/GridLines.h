#pragma once
// The title lists are report lists with grid lines: a thin line along the right and bottom edge
// of every cell, so that long names and remarks stay in their row and column.
#include <QColor>

class QTreeWidget;

namespace titles {

// The colour of the lines (the light grey of a report list's grid).
inline const QColor kGridLineColor{0xD0, 0xD0, 0xD0};

// Draws the grid lines in `list` from now on.
void ShowGridLines(QTreeWidget* list);

}  // namespace titles
