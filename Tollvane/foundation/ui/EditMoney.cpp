/*
 * Implements the money-entry rules as pure string functions, and a QLineEdit that sends every edit
 * through them. Each key press or paste becomes a candidate text in TypeMoneyChar or
 * DeleteMoneyChar. These strip separators, validate the result with CheckTextMoney, regroup it
 * with AddComma and place the caret by counting the digits that were to the right of the edit; a
 * refused edit leaves the text unchanged. Leaving the edit or pressing Enter pads the text to the
 * configured number of decimals. Entering selects the first digit of a zero value, so typing
 * replaces it. All limits come from the one MoneyFormat the control holds.
 */
#include "EditMoney.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QKeySequence>

#include <algorithm>

namespace money {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string WithoutCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

int NonCommaCount(std::string_view text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return c != ','; }));
}

// The caret position in `text` with `right` non-separator characters after it, kept directly
// behind the character before it (not behind a separator).
int CaretWithRight(std::string_view text, int right) {
  // Steps back from the end until `right` non-separators are passed, then moves left over any
  // separators. For "1,234" with right 3 the first loop stops at 2, and the second moves it to 1,
  // just after '1'.
  int pos = static_cast<int>(text.size());
  int seen = 0;
  while (pos > 0 && seen < right) {
    --pos;
    if (text[pos] != ',') ++seen;
  }
  while (pos > 0 && text[pos - 1] == ',') --pos;
  return pos;
}

// A separator goes before each digit that has a multiple of groupSize digits to its right:
// "1234567" with 3 gives "1,234,567".
std::string GroupDigits(std::string_view digits, int groupSize) {
  if (groupSize <= 0) return std::string(digits);
  std::string out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % groupSize == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Splits "-123.45" into sign, integer part and (with its point) the fraction.
struct Parts {
  std::string sign;
  std::string integer;
  bool hasPoint = false;
  std::string fraction;
};

// Only a leading '-' is a sign. Everything after the first '.' is the fraction, so a second point
// would stay inside it; CheckTextMoney refuses such text first.
Parts Split(std::string_view text) {
  Parts parts;
  if (!text.empty() && text.front() == '-') {
    parts.sign = "-";
    text.remove_prefix(1);
  }
  const auto point = text.find('.');
  if (point == std::string_view::npos) {
    parts.integer = std::string(text);
  } else {
    parts.integer = std::string(text.substr(0, point));
    parts.hasPoint = true;
    parts.fraction = std::string(text.substr(point + 1));
  }
  return parts;
}

bool HasDigit(std::string_view text) { return std::any_of(text.begin(), text.end(), IsDigit); }

// An empty integer part becomes "0" and the fraction is padded with zeros: "-.5" with two decimals
// gives "-0.50". With no decimals the point and fraction are dropped and only the integer part is
// grouped.
std::string Padded(std::string text, const MoneyFormat& format) {
  Parts parts = Split(text);
  if (parts.integer.empty()) parts.integer = "0";
  std::string out = parts.sign + parts.integer;
  if (format.decimalDigits > 0) {
    if (static_cast<int>(parts.fraction.size()) < format.decimalDigits) {
      parts.fraction.append(format.decimalDigits - parts.fraction.size(), '0');
    }
    out += "." + parts.fraction;
  }
  return AddComma(out, format.groupSize);
}

}  // namespace

bool CheckTextMoney(std::string_view text, const MoneyFormat& format) {
  // Both are accepted before the other rules; ".00" would otherwise fail the rule that a point
  // needs an integer part.
  if (text.empty() || text == ".00") return true;
  int points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      if (i != 0) return false;
    } else if (c == '.') {
      ++points;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  if (points > 1) return false;
  const Parts parts = Split(text);
  if (static_cast<int>(parts.integer.size()) > format.integerDigits) return false;
  // A leading zero is refused: "05" fails, while "0" and "0.5" pass.
  if (parts.integer.size() > 1 && parts.integer.front() == '0') return false;
  if (parts.hasPoint) {
    // An empty integer part is allowed only without a point, so "-" alone passes and a sign can be
    // typed before any digit.
    if (parts.integer.empty()) return false;
    if (format.decimalDigits <= 0) return false;
    if (static_cast<int>(parts.fraction.size()) > format.decimalDigits) return false;
  }
  return true;
}

std::string CutComma(std::string_view text) {
  std::string out = WithoutCommas(text);
  return out.empty() ? "0" : out;
}

std::string AddCommaHead(std::string_view text, int groupSize) {
  const Parts parts = Split(text);
  return parts.sign + GroupDigits(parts.integer, groupSize);
}

std::string AddCommaTail(std::string_view text, int groupSize) {
  const Parts parts = Split(text);
  return parts.sign + GroupDigits(parts.integer, groupSize) + "." + parts.fraction;
}

std::string AddComma(std::string_view text, int groupSize) {
  return text.find('.') == std::string_view::npos ? AddCommaHead(text, groupSize) : AddCommaTail(text, groupSize);
}

// Turns an edit showing ".00" into the value "0.00".
std::string GetTextMoney(std::string_view shown) {
  if (shown.empty()) return "";
  if (shown == ".00") return "0.00";
  return CutComma(shown);
}

// Blank text (empty or all spaces) and "0" show as an empty edit, and text that breaks the rules
// shows as zero. With no decimals, text containing '.' gives nullopt, so SetTextMoney keeps the
// current text. Example: "1234.5" with the default format shows as "1,234.50".
std::optional<std::string> PutTextMoney(std::string_view value, const MoneyFormat& format) {
  const bool blank = std::all_of(value.begin(), value.end(), [](char c) { return c == ' '; });
  if (blank || value == "0") return std::string();
  std::string text = WithoutCommas(value);
  if (!CheckTextMoney(text, format)) text = "0";
  if (format.decimalDigits <= 0 && text.find('.') != std::string::npos) return std::nullopt;
  // Text with no digit left, such as "-", shows as empty.
  if (!HasDigit(text)) return std::string();
  return Padded(text, format);
}

// Leaving an edit that shows ".00" gives "0.00", because Padded fills in the missing integer part.
std::string PadTextMoney(std::string_view shown, const MoneyFormat& format) {
  const std::string text = WithoutCommas(shown);
  if (!HasDigit(text)) return std::string();
  return Padded(text, format);
}

std::optional<MoneyEdit> TypeMoneyChar(std::string_view shown, int selStart, int selLength, char ch,
                                       const MoneyFormat& format) {
  const int size = static_cast<int>(shown.size());
  // Positions outside the text are pulled into it, so the substr calls below cannot throw.
  selStart = std::clamp(selStart, 0, size);
  selLength = std::clamp(selLength, 0, size - selStart);
  const std::string_view after = shown.substr(selStart + selLength);
  const std::string raw = std::string(shown.substr(0, selStart)) + ch + std::string(after);
  const std::string text = WithoutCommas(raw);
  if (!CheckTextMoney(text, format)) return std::nullopt;
  MoneyEdit edit;
  edit.text = AddComma(text, format.groupSize);
  // The caret keeps as many non-separators to its right as there were after the selection. Typing
  // '0' after the '1' in "1,234" gives "10,234", and the caret lands at 2, after "10".
  edit.caret = CaretWithRight(edit.text, NonCommaCount(after));
  return edit;
}

MoneyEdit DeleteMoneyChar(std::string_view shown, int selStart, int selLength, bool backspace,
                          const MoneyFormat& format) {
  const int size = static_cast<int>(shown.size());
  selStart = std::clamp(selStart, 0, size);
  selLength = std::clamp(selLength, 0, size - selStart);
  // A refused deletion keeps the text and puts the caret at the selection's end, or where it was.
  const MoneyEdit unchanged{std::string(shown), selLength > 0 ? selStart + selLength : selStart};

  int from = selStart;
  int to = selStart + selLength;
  if (selLength == 0) {
    if (backspace) {
      if (selStart == 0) return unchanged;
      // Backspace just after a separator only moves the caret left over it; Delete just before one
      // moves it right.
      if (shown[selStart - 1] == ',') return MoneyEdit{std::string(shown), selStart - 1};
      from = selStart - 1;
    } else {
      if (selStart >= size) return unchanged;
      if (shown[selStart] == ',') return MoneyEdit{std::string(shown), selStart + 1};
      to = selStart + 1;
    }
  }
  const std::string_view after = shown.substr(to);
  const std::string text = WithoutCommas(std::string(shown.substr(0, from)) + std::string(after));
  // Removing the '1' of "1,000" would leave "000", which has a leading zero, so the text stays as
  // it was.
  if (!CheckTextMoney(text, format)) return unchanged;
  MoneyEdit edit;
  edit.text = AddComma(text, format.groupSize);
  edit.caret = CaretWithRight(edit.text, NonCommaCount(after));
  return edit;
}

std::string ZeroText(const MoneyFormat& format) {
  return format.decimalDigits > 0 ? "0." + std::string(format.decimalDigits, '0') : "0";
}

}  // namespace money

TEditMoney::TEditMoney(QWidget* parent) : QLineEdit(parent) {
  // Text reaches the edit only through the money rules.
  setContextMenuPolicy(Qt::NoContextMenu);
  setAcceptDrops(false);
  setDragEnabled(false);
}

std::string TEditMoney::TextMoney() const { return money::GetTextMoney(text().toStdString()); }

void TEditMoney::SetTextMoney(const std::string& value) {
  // nullopt leaves the current text in place.
  if (const auto shown = money::PutTextMoney(value, m_format)) setText(QString::fromStdString(*shown));
}

void TEditMoney::Apply(const money::MoneyEdit& edit) {
  setText(QString::fromStdString(edit.text));
  setCursorPosition(edit.caret);
}

// Applies one character at a time, each against the text and selection the previous one left, so a
// paste follows the same rules as typing. Non-ASCII characters are skipped, and refused characters
// drop out while the rest go in.
void TEditMoney::TypeText(const QString& typed) {
  for (QChar qc : typed) {
    if (qc.unicode() > 0x7F) continue;
    const int start = hasSelectedText() ? selectionStart() : cursorPosition();
    // The selection length in characters; selectionStart gives its left end.
    const int length = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    if (const auto edit = money::TypeMoneyChar(text().toStdString(), start, length, qc.toLatin1(), m_format)) {
      Apply(*edit);
    }
  }
}

void TEditMoney::TextMoneyKeyPress(QKeyEvent* event) { TypeText(event->text()); }

// Any key other than Backspace deletes forwards. Cut also arrives here, where only the selection
// matters.
void TEditMoney::TextMoneyKeyDown(QKeyEvent* event) {
  const bool backspace = event->key() == Qt::Key_Backspace;
  const int start = hasSelectedText() ? selectionStart() : cursorPosition();
  const int length = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
  Apply(money::DeleteMoneyChar(text().toStdString(), start, length, backspace, m_format));
}

// Calls setText only when padding changed the text.
void TEditMoney::TextMoneyExit() {
  const QString padded = QString::fromStdString(money::PadTextMoney(text().toStdString(), m_format));
  if (padded != text()) setText(padded);
}

void TEditMoney::TextMoneyEnter() { SelectZero(); }

void TEditMoney::TextMoneyMouseDown() { SelectZero(); }

void TEditMoney::SelectZero() {
  // Selects only the first digit of the zero text, so typing '5' over "0.00" gives "5.00".
  if (text().toStdString() == money::ZeroText(m_format)) setSelection(0, 1);
}

void TEditMoney::keyPressEvent(QKeyEvent* event) {
  // A paste is typed character by character through the rules rather than inserted whole.
  if (event == QKeySequence::Paste) {
    TypeText(QApplication::clipboard()->text());
    return;
  }
  if (event == QKeySequence::Cut) {
    // Cut copies first, then deletes the selection through the rules; without a selection it does
    // nothing.
    if (hasSelectedText()) {
      copy();
      TextMoneyKeyDown(event);
    }
    return;
  }
  switch (event->key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      // Backspace or Delete with any modifier other than the keypad one falls through, and the
      // word and line deletions below swallow it.
      if (event->modifiers() & ~Qt::KeypadModifier) break;
      TextMoneyKeyDown(event);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter pads the text and moves the caret to the end, then passes the key on so the line
      // edit still handles Return.
      TextMoneyExit();
      setCursorPosition(static_cast<int>(text().size()));
      QLineEdit::keyPressEvent(event);
      return;
    default:
      break;
  }
  const QString typed = event->text();
  const bool control = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  // Printable keys without Control, Alt or Meta go through the rules; anything else reaches the
  // checks below.
  if (!control && !typed.isEmpty() && typed.at(0).isPrint()) {
    TextMoneyKeyPress(event);
    return;
  }
  // Caret movement, selection, copy and the like.
  if (event == QKeySequence::Undo || event == QKeySequence::Redo || event == QKeySequence::DeleteEndOfWord ||
      event == QKeySequence::DeleteStartOfWord || event == QKeySequence::DeleteEndOfLine ||
      event == QKeySequence::DeleteCompleteLine) {
    // Undo, redo and word or line deletions would change the text outside the rules, so these keys
    // are swallowed.
    return;
  }
  QLineEdit::keyPressEvent(event);
}

void TEditMoney::focusInEvent(QFocusEvent* event) {
  // The base handler runs first, so SelectZero's selection is the one that remains.
  QLineEdit::focusInEvent(event);
  TextMoneyEnter();
}

void TEditMoney::focusOutEvent(QFocusEvent* event) {
  // Pads before the base handler, so whatever reacts to losing focus sees the padded text.
  TextMoneyExit();
  QLineEdit::focusOutEvent(event);
}

void TEditMoney::mousePressEvent(QMouseEvent* event) {
  // The base press places the caret first; SelectZero then replaces that with a selection when the
  // value is zero.
  QLineEdit::mousePressEvent(event);
  TextMoneyMouseDown();
}
