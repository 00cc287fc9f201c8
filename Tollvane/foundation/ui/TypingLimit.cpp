#include "TypingLimit.h"

#include <QValidator>

namespace ui {
namespace {

// The box asks the validator after every change. A change by typing that makes the text invalid
// is undone; a text the program sets is kept either way (it is only marked as not acceptable).
class LengthValidator : public QValidator {
 public:
  LengthValidator(int maxChars, QObject* parent) : QValidator(parent), maxChars_(maxChars) {}
  State validate(QString& input, int&) const override { return input.size() > maxChars_ ? Invalid : Acceptable; }

 private:
  int maxChars_;
};

}  // namespace

void LimitTyping(QLineEdit* edit, int maxChars) {
  edit->setMaxLength(32767);  // the toolkit's default: no cut
  edit->setValidator(new LengthValidator(maxChars, edit));
}

}  // namespace ui
