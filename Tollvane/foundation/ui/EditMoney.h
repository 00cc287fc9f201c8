#pragma once
// A money-entry edit: digits grouped by "," and a fixed number of decimals, with the rules of what
// may be typed. The rules are plain functions (namespace money) that the control applies.
#include <QLineEdit>

#include <optional>
#include <string>
#include <string_view>

namespace money {

struct MoneyFormat {
  int integerDigits = 9;  // most digits before the point
  int decimalDigits = 2;  // digits after the point
  int groupSize = 3;      // digits per group; 0 or less: no grouping
};

// Texts are ASCII; positions count characters.

// Valid text: "" and ".00"; otherwise digits, one optional "." and a "-" only in front; the
// integer part has at most integerDigits digits and starts with "0" only when it is "0"; with a
// "." the integer part is not empty, the fraction has at most decimalDigits digits and
// decimalDigits is above 0.
bool CheckTextMoney(std::string_view text, const MoneyFormat& format);

// The text without ","; an empty result is "0".
std::string CutComma(std::string_view text);

// Groups the integer part (text without ".": AddCommaHead; with ".": AddCommaTail); the sign
// stays in front of the first group.
std::string AddCommaHead(std::string_view text, int groupSize);
std::string AddCommaTail(std::string_view text, int groupSize);
std::string AddComma(std::string_view text, int groupSize);

// The value of what the edit shows: "" for an empty edit, "0.00" for ".00", else without ",".
std::string GetTextMoney(std::string_view shown);

// What the edit shows for a written value; nullopt when the edit keeps its text.
std::optional<std::string> PutTextMoney(std::string_view value, const MoneyFormat& format);

// Enter and leaving the edit: the fraction padded with "0" to decimalDigits and re-grouped.
// An edit without any digit becomes empty; a missing integer part becomes "0".
std::string PadTextMoney(std::string_view shown, const MoneyFormat& format);

struct MoneyEdit {
  std::string text;
  int caret = 0;
  bool operator==(const MoneyEdit&) const = default;
};

// A typed character replaces the selection (or goes in at the caret). nullopt: refused, the text
// stays as it is. The caret ends after the typed character.
std::optional<MoneyEdit> TypeMoneyChar(std::string_view shown, int selStart, int selLength, char ch,
                                       const MoneyFormat& format);

// Backspace (or Delete) removes the selection, or the character before (after) the caret; a group
// separator there only moves the caret over it. A result that is not valid keeps the text and
// the caret.
MoneyEdit DeleteMoneyChar(std::string_view shown, int selStart, int selLength, bool backspace,
                          const MoneyFormat& format);

// The text shown for zero ("0.00", or "0" without decimals): entering selects its first digit.
std::string ZeroText(const MoneyFormat& format);

}  // namespace money

class TEditMoney : public QLineEdit {
  Q_OBJECT

 public:
  explicit TEditMoney(QWidget* parent = nullptr);

  int Integer() const { return m_format.integerDigits; }
  void SetInteger(int digits) { m_format.integerDigits = digits; }
  int Decimal() const { return m_format.decimalDigits; }
  void SetDecimal(int digits) { m_format.decimalDigits = digits; }
  int Space() const { return m_format.groupSize; }
  void SetSpace(int digits) { m_format.groupSize = digits; }
  const money::MoneyFormat& Format() const { return m_format; }

  std::string TextMoney() const;
  void SetTextMoney(const std::string& value);

 protected:
  void TextMoneyKeyPress(QKeyEvent* event);
  void TextMoneyKeyDown(QKeyEvent* event);
  void TextMoneyExit();
  void TextMoneyEnter();
  void TextMoneyMouseDown();

  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Apply(const money::MoneyEdit& edit);
  void TypeText(const QString& text);
  void SelectZero();

  money::MoneyFormat m_format;
};
