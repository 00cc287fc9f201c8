#pragma once
// A length limit for what the user types into an edit box, unlike QLineEdit::setMaxLength, which
// also cuts every text the program puts into the box: a stored value longer than the limit would
// be shown cut and written back cut by the next save.
#include <QLineEdit>

namespace ui {

// Typing or pasting that would make the box's text longer than `maxChars` characters is refused.
// Texts the program sets stay whole; a longer text set by the program may still be edited.
void LimitTyping(QLineEdit* edit, int maxChars);

}  // namespace ui
