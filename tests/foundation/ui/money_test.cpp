// The money edit's rules, as tables, and the control driven by real key presses.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "EditMoney.h"
#include "UiTestSupport.h"

namespace {

using money::MoneyEdit;
using money::MoneyFormat;

// The cases show the default format allows nine integer digits, two decimals and groups of three,
// the same as MoneyFormat{9, 2, 3}.
const MoneyFormat kDefault;

TEST(MoneyRules, CheckTextMoney) {
  struct Case {
    const char* text;
    MoneyFormat format;
    bool valid;
  };
  // The fields are integer digits, decimal digits and group size. short3 {3, 2, 3} accepts
  // "999.99" and rejects "1000".
  const MoneyFormat noDecimals{9, 0, 3};
  const MoneyFormat short3{3, 2, 3};
  // Validity covers partial input. Empty, a lone "-", "12." and ".00" pass. Leading zeros, a point
  // with no integer part (".00" aside), separators, spaces and letters fail.
  const Case cases[] = {
      {"", kDefault, true},
      {".00", kDefault, true},
      {".00", noDecimals, true},
      {"0", kDefault, true},
      {"0.5", kDefault, true},
      {"0.50", kDefault, true},
      {"1234567.89", kDefault, true},
      {"123456789", kDefault, true},
      {"1234567890", kDefault, false},  // ten integer digits
      {"-", kDefault, true},            // a sign being typed
      {"-12.3", kDefault, true},
      {"1-2", kDefault, false},
      {"--1", kDefault, false},
      {"1.2.3", kDefault, false},
      {"1.234", kDefault, false},
      {"12.", kDefault, true},
      {".5", kDefault, false},          // point without integer part
      {"-.5", kDefault, false},
      {"00", kDefault, false},
      {"01", kDefault, false},
      {"-0", kDefault, true},
      {"1,234", kDefault, false},       // separators are removed before checking
      {"12a", kDefault, false},
      {" 12", kDefault, false},
      {"12.5", noDecimals, false},
      {"12", noDecimals, true},
      {"999.99", short3, true},
      {"1000", short3, false},
  };
  for (const Case& c : cases) {
    // The text is quoted so the empty and leading-space cases stay distinguishable in failure
    // output.
    EXPECT_EQ(money::CheckTextMoney(c.text, c.format), c.valid) << '"' << c.text << '"';
  }
}

// AddComma groups integer digits leftwards from the point, and a group size of 0 or -1 leaves the
// text ungrouped. CutComma reverses this, except that empty maps to "0".
TEST(MoneyRules, GroupingAndCutting) {
  struct Case {
    const char* text;
    int group;
    const char* grouped;
  };
  const Case cases[] = {
      {"1234567.50", 3, "1,234,567.50"}, {"-1234.5", 3, "-1,234.5"}, {"123", 3, "123"},
      {"1234", 3, "1,234"},              {"-123456", 3, "-123,456"}, {"12345678", 4, "1234,5678"},
      {"1234567", 0, "1234567"},         {"1234567", -1, "1234567"}, {".00", 3, ".00"},
      {"", 3, ""},                       {"-", 3, "-"},              {"12.", 3, "12."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(money::AddComma(c.text, c.group), c.grouped) << c.text;
    EXPECT_EQ(money::CutComma(c.grouped), std::string(c.text).empty() ? "0" : c.text) << c.grouped;
  }
}

// Valid input is padded to the format's decimals and grouped. "", "0", blanks and "-" show empty,
// while invalid input and ".00" show "0.00". Every case here yields a value.
TEST(MoneyRules, WritingAndReadingTextMoney) {
  struct Case {
    const char* written;
    MoneyFormat format;
    std::optional<std::string> shown;
    std::string read;
  };
  const MoneyFormat noDecimals{9, 0, 3};
  const MoneyFormat noGroups{9, 2, 0};
  const Case cases[] = {
      {"1234567.5", kDefault, "1,234,567.50", "1234567.50"},
      {"-1234567.5", kDefault, "-1,234,567.50", "-1234567.50"},
      {"1,234.5", kDefault, "1,234.50", "1234.50"},
      {"12", kDefault, "12.00", "12.00"},
      {"0.5", kDefault, "0.50", "0.50"},
      {"0.00", kDefault, "0.00", "0.00"},
      {"", kDefault, "", ""},
      {"0", kDefault, "", ""},
      {"   ", kDefault, "", ""},
      {"abc", kDefault, "0.00", "0.00"},      // not valid: zero
      {"1.234", kDefault, "0.00", "0.00"},    // too many decimals: zero
      {"1234567890", kDefault, "0.00", "0.00"},
      {".00", kDefault, "0.00", "0.00"},
      {"-", kDefault, "", ""},
      {"1234567", noDecimals, "1,234,567", "1234567"},
      {"1234567", noGroups, "1234567.00", "1234567.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const auto shown = money::PutTextMoney(c.written, c.format);
    EXPECT_EQ(shown, c.shown);
    // GetTextMoney is only checked on texts PutTextMoney produced. It drops grouping but keeps
    // padding, so "1,234,567.50" reads as "1234567.50".
    if (shown) {
      EXPECT_EQ(money::GetTextMoney(*shown), c.read);
    }
  }
  EXPECT_EQ(money::GetTextMoney(".00"), "0.00");
  EXPECT_EQ(money::GetTextMoney(""), "");
}

// TypeMoneyChar returns the regrouped text and the caret counted in that new text, or nullopt for
// a refused key. For example, "123" with '4' typed at 3 becomes "1234", then "1,234" with caret 5,
// because a separator was added before the caret.
TEST(MoneyRules, TypingKeepsTheTextValidAndGrouped) {
  struct Case {
    const char* shown;
    int selStart, selLength;
    char typed;
    std::optional<MoneyEdit> result;
  };
  const Case cases[] = {
      {"", 0, 0, '1', MoneyEdit{"1", 1}},
      {"123", 3, 0, '4', MoneyEdit{"1,234", 5}},
      {"1,234", 0, 0, '5', MoneyEdit{"51,234", 1}},
      {"1,234", 2, 0, '9', MoneyEdit{"19,234", 2}},      // typed before the "2": caret after the "9"
      {"1,234", 1, 0, '9', MoneyEdit{"19,234", 2}},      // typed right after the separator
      {"1,234", 5, 0, '.', MoneyEdit{"1,234.", 6}},
      {"1,234.5", 7, 0, '6', MoneyEdit{"1,234.56", 8}},
      {"1,234.56", 8, 0, '7', std::nullopt},             // a third decimal
      {"1,234.5", 7, 0, '.', std::nullopt},              // a second point
      {"1,234", 5, 0, 'a', std::nullopt},                // letters never enter
      {"", 0, 0, '-', MoneyEdit{"-", 1}},
      {"-", 1, 0, '1', MoneyEdit{"-1", 2}},
      {"-1,234", 6, 0, '5', MoneyEdit{"-12,345", 7}},
      {"123", 1, 0, '-', std::nullopt},                  // sign only in front
      {"0", 1, 0, '0', std::nullopt},                    // no leading zeros
      {"0.00", 0, 1, '7', MoneyEdit{"7.00", 1}},          // the selected zero is replaced
      {"123,456,789", 11, 0, '1', std::nullopt},         // ten integer digits
      {"1,234", 0, 5, '8', MoneyEdit{"8", 1}},           // all selected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + " + " + c.typed + " at " + std::to_string(c.selStart));
    EXPECT_EQ(money::TypeMoneyChar(c.shown, c.selStart, c.selLength, c.typed, kDefault), c.result);
  }
}

// DeleteMoneyChar always returns a MoneyEdit, and a refused or empty deletion keeps the text. For
// "12,345" with backspace at 4, the "3" goes, "1245" regroups to "1,245", and the caret lands
// after the "2" at 3.
TEST(MoneyRules, BackspaceAndDelete) {
  struct Case {
    const char* shown;
    int selStart, selLength;
    bool backspace;
    MoneyEdit result;
  };
  const Case cases[] = {
      {"1,234", 5, 0, true, {"123", 3}},
      {"1,234", 2, 0, true, {"1,234", 1}},      // before the caret a separator: only the caret moves
      {"1,234", 1, 0, false, {"1,234", 2}},     // after the caret a separator: only the caret moves
      {"12,345", 4, 0, true, {"1,245", 3}},
      {"12,345", 0, 0, false, {"2,345", 0}},
      {"1,234", 0, 0, true, {"1,234", 0}},      // nothing before the caret
      {"1,234", 5, 0, false, {"1,234", 5}},     // nothing after it
      {"100", 1, 0, true, {"100", 1}},          // would leave "00": refused
      {"1.5", 1, 0, true, {"1.5", 1}},          // would leave ".5": refused
      {"0.00", 1, 0, true, {".00", 0}},         // ".00" is a valid text
      {"1,234.56", 2, 3, true, {"1.56", 1}},    // a selection is removed
      {"-1,234", 1, 0, true, {"1,234", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + (c.backspace ? " backspace at " : " delete at ") + std::to_string(c.selStart));
    EXPECT_EQ(money::DeleteMoneyChar(c.shown, c.selStart, c.selLength, c.backspace, kDefault), c.result);
  }
}

// Padding fills the decimals and turns ".00" into "0.00", while an empty text or a lone sign
// becomes empty. With zero decimals only grouping is applied.
TEST(MoneyRules, EnterAndLeavingPadTheDecimals) {
  const std::pair<const char*, const char*> cases[] = {
      {"1,234", "1,234.00"}, {"1,234.5", "1,234.50"}, {"12.", "12.00"}, {"0.00", "0.00"},
      {".00", "0.00"},       {"", ""},                {"-", ""},        {"-7", "-7.00"},
  };
  for (const auto& [shown, padded] : cases) {
    EXPECT_EQ(money::PadTextMoney(shown, kDefault), padded) << shown;
  }
  EXPECT_EQ(money::PadTextMoney("1234", MoneyFormat{9, 0, 3}), "1,234");
}

// A second line edit gives focus somewhere to go, so the edit's focus-in and focus-out handling
// both run.
TEST(EditMoneyControl, TypedKeysEnterTheTextThroughTheRules) {
  QWidget host;
  auto* edit = new TEditMoney(&host);
  auto* other = new QLineEdit(&host);
  other->move(0, 40);
  uitest::ShowAndWait(host);
  host.activateWindow();
  // Real key clicks and focus changes need an active window, so the test stops here if the window
  // never activates.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  edit->setFocus();
  QApplication::processEvents();

  // 'a' and 'x' are refused, leaving "1234.56", which shows grouped. The later "7." is refused
  // twice, once as a third decimal and once as a second point.
  QTest::keyClicks(edit, "12a34.5x6");
  EXPECT_EQ(edit->text(), QStringLiteral("1,234.56"));
  QTest::keyClicks(edit, "7.");
  EXPECT_EQ(edit->text(), QStringLiteral("1,234.56"));
  EXPECT_EQ(edit->TextMoney(), "1234.56");

  // Backspace over the decimals and the point, then Enter pads again and puts the caret at the end.
  for (int i = 0; i < 3; ++i) QTest::keyClick(edit, Qt::Key_Backspace);
  // Three backspaces from the end remove "6", "5" and ".".
  EXPECT_EQ(edit->text(), QStringLiteral("1,234"));
  // The caret is put at 0 to show that Enter moves it to the end, position 8 being the length of
  // "1,234.00".
  edit->setCursorPosition(0);
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_EQ(edit->text(), QStringLiteral("1,234.00"));
  EXPECT_EQ(edit->cursorPosition(), 8);

  edit->SetTextMoney("1234567.5");
  EXPECT_EQ(edit->text(), QStringLiteral("1,234,567.50"));
  EXPECT_EQ(edit->TextMoney(), "1234567.50");
  edit->SetTextMoney("-98765.4");
  EXPECT_EQ(edit->text(), QStringLiteral("-98,765.40"));

  // Showing zero, entering the control selects the first digit so typing replaces it.
  edit->SetTextMoney("0.00");
  // Focus leaves and returns so that focus-in runs while the text shows zero.
  other->setFocus();
  QApplication::processEvents();
  edit->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(edit->selectedText(), QStringLiteral("0"));
  QTest::keyClicks(edit, "8");
  EXPECT_EQ(edit->text(), QStringLiteral("8.00"));

  // Leaving pads the decimals.
  edit->setText(QStringLiteral("5"));
  other->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(edit->text(), QStringLiteral("5.00"));
}

}  // namespace
