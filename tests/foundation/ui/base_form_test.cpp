// The base form and the program's message box on real widgets (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTextDocument>
#include <QTest>

#include <filesystem>
#include <memory>

#include "BaseForm.h"
#include "BaseInfo.h"
#include "ButtonSkin.h"
#include "UiService.h"
#include "UiTestSupport.h"

namespace {

// Builds the design every form here receives; the 400×300 default is why the mask test probes
// corners such as (399, 299).
TFormDesign Design(TBorderIcons icons, int width = 400, int height = 300) {
  TFormDesign design;
  design.caption = "测试窗口";
  design.clientWidth = width;
  design.clientHeight = height;
  design.borderIcons = icons;
  return design;
}

// Each test on this fixture gets a fresh PictureFolder, which copies the staged pictures and
// points the program folder at that copy, so deleting a picture affects only the current test.
class BaseFormTest : public ::testing::Test {
 protected:
  uitest::PictureFolder pictures_;
};

// Expected state of one system button; the geometry is compared only when the button is shown.
struct ButtonPlace {
  bool shown;
  QRect geometry;
};

struct SystemButtonCase {
  const char* name;
  TBorderIcons icons;
  ButtonPlace close, max, min;
};

TEST_F(BaseFormTest, SystemButtonsArePlacedFromTheRightEdgeByBorderIcons) {
  const QRect none;
  // The close button is 40 wide at x=355, ending at 395, five pixels in from the 400-wide client;
  // minimise (37 wide) sits at 355−37=318 and maximise at 318−37=281. Without biSystemMenu none of
  // the three shows, even when minimise and maximise are asked for.
  const SystemButtonCase cases[] = {
      {"system menu only", biSystemMenu, {true, QRect(355, 0, 40, 25)}, {false, none}, {false, none}},
      {"system menu and minimise", biSystemMenu | biMinimize, {true, QRect(355, 0, 40, 25)}, {false, none},
       {true, QRect(318, 0, 37, 25)}},
      {"all three", biSystemMenu | biMinimize | biMaximize, {true, QRect(355, 0, 40, 25)},
       {true, QRect(318, 0, 37, 25)}, {true, QRect(281, 0, 37, 25)}},
      {"minimise without system menu", biMinimize | biMaximize, {false, none}, {false, none}, {false, none}},
      {"no border icons", 0, {false, none}, {false, none}, {false, none}},
  };
  for (const SystemButtonCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new form per case, destroyed at the end of the iteration, so no button state carries over
    // between cases.
    TfrmBaseForm form(nullptr, Design(c.icons));
    const std::pair<TMyButton*, ButtonPlace> buttons[] = {
        {form.baseForm_btnClose, c.close}, {form.baseForm_btnMax, c.max}, {form.baseForm_btnMin, c.min}};
    for (const auto& [button, place] : buttons) {
      SCOPED_TRACE(button->objectName().toStdString());
      // isVisibleTo(&form) judges visibility relative to the form, so the check works without
      // showing it.
      EXPECT_EQ(button->isVisibleTo(&form), place.shown);
      if (place.shown) {
        EXPECT_EQ(button->geometry(), place.geometry);
      }
    }
  }
}

TEST_F(BaseFormTest, CaptionStripAndCaptionFollowTheDesign) {
  TfrmBaseForm form(nullptr, Design(biSystemMenu, 500, 320));
  // The caption strip is 30 high across the full width; the bottom strip starts at y=320, the
  // client height, and is zero high.
  EXPECT_EQ(form.baseForm_Image1->geometry(), QRect(0, 0, 500, 30));
  EXPECT_FALSE(form.baseForm_Image1->Picture().isNull());
  EXPECT_EQ(form.baseForm_Image2->geometry(), QRect(0, 320, 500, 0));
  EXPECT_FALSE(form.baseForm_Image2->Picture().isNull());
  EXPECT_EQ(form.baseForm_lblCaption->pos(), QPoint(8, 8));
  EXPECT_EQ(form.baseForm_lblCaption->text(), QStringLiteral("测试窗口"));
  // SetCaption must update the stored caption, the window title and the label together.
  form.SetCaption("新标题");
  EXPECT_EQ(form.m_caption, "新标题");
  EXPECT_EQ(form.windowTitle(), QStringLiteral("新标题"));
  EXPECT_EQ(form.baseForm_lblCaption->text(), QStringLiteral("新标题"));
}

TEST(BaseFormPictures, WithoutTheMaximisePictureTheFormIsMadeAndItsButtonHasNoPictures) {
  // Leaving out the three maximise pictures must not stop the form from being built: that button
  // shows without a background while the close button keeps its picture.
  uitest::PictureFolder pictures({"sys_max.bmp", "sys_max_over.bmp", "sys_max_down.bmp"});
  TfrmBaseForm form(nullptr, Design(biSystemMenu | biMinimize | biMaximize));
  EXPECT_TRUE(form.baseForm_btnMax->Background().isNull());
  EXPECT_TRUE(form.baseForm_btnMax->isVisibleTo(&form));
  EXPECT_FALSE(form.baseForm_btnClose->Background().isNull());
}

TEST(BaseFormPictures, AMissingBasePictureRaisesFromTheConstructor) {
  // Each of these pictures, when missing, must make the constructor throw; each case has its own
  // PictureFolder, removed at the end of the iteration.
  for (const char* missing : {"wintitle.bmp", "bottom_toolbar.bmp", "sys_close_over.bmp", "sys_min_down.bmp"}) {
    SCOPED_TRACE(missing);
    uitest::PictureFolder pictures({missing});
    EXPECT_THROW(TfrmBaseForm(nullptr, Design(biSystemMenu)), ui::EPictureError);
  }
}

TEST(BaseFormPictures, TheMessageBoxStillShowsItsMessageWithoutAnyPicture) {
  uitest::PictureFolder pictures;
  // Removing the whole "images" folder leaves the message box with no picture at all.
  std::filesystem::remove_all(pictures.Root() / "images");
  plat::UiService::SetAnswerer(nullptr);
  ui::InstallProgramMessageBox();
  QString shown;
  // ShowError blocks in the box's event loop, so WhenModal's timer is what reads the memo and then
  // presses Return to close it; "shown" is filled before ShowError returns.
  uitest::WhenModal([&shown](QWidget* modal) {
    auto* box = qobject_cast<TfrmBaseInfo*>(modal);
    ASSERT_NE(box, nullptr);
    shown = box->Memo1->toPlainText();
    EXPECT_TRUE(box->btnOk->isVisible());
    EXPECT_FALSE(box->btnOk->Background().isNull());  // plain shades instead of the skin
    QTest::keyClick(modal, Qt::Key_Return);
  });
  ShowError("数据库打开失败");
  EXPECT_EQ(shown, QStringLiteral("数据库打开失败"));
}

TEST_F(BaseFormTest, DialogsAreRoundedButTheMessageBoxIsSquare) {
  TfrmBaseForm form(nullptr, Design(biSystemMenu));
  uitest::ShowAndWait(form);
  // The form must be shown before its mask is read; the four corner pixels are cut while their
  // neighbours (1,0) and (0,1) stay inside, so rounding removes only the very corners.
  const QRegion mask = form.mask();
  ASSERT_FALSE(mask.isEmpty());
  for (const QPoint corner : {QPoint(0, 0), QPoint(399, 0), QPoint(0, 299), QPoint(399, 299)}) {
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  }
  for (const QPoint inside : {QPoint(1, 0), QPoint(0, 1), QPoint(398, 299), QPoint(200, 150), QPoint(399, 150)}) {
    EXPECT_TRUE(mask.contains(inside)) << inside.x() << "," << inside.y();
  }

  // The message box is checked in the same test for the opposite result: no mask and style 2.
  TfrmBaseInfo box;
  box.m_message = "x";
  uitest::ShowAndWait(box);
  EXPECT_TRUE(box.mask().isEmpty());
  EXPECT_EQ(box.m_style, 2);
}

TEST_F(BaseFormTest, TheFormPaintsTheLightBackgroundUnderTheCaptionStrip) {
  TfrmBaseForm form(nullptr, Design(biSystemMenu));
  uitest::ShowAndWait(form);
  const QImage shot = form.grab().toImage();
  // Both samples lie below the 30-high caption strip; y=298 is one pixel above the bottom of the
  // 300-high client.
  EXPECT_EQ(shot.pixelColor(200, 200), QColor(ui::kDialogBackground));
  EXPECT_EQ(shot.pixelColor(200, 298), QColor(ui::kDialogBackground));
  // The strip is the blue of the caption picture, not the background.
  EXPECT_GT(shot.pixelColor(150, 15).blue(), shot.pixelColor(150, 15).red() + 60);
}

TEST_F(BaseFormTest, DraggingTheCaptionStripMovesANormalWindowOnly) {
  TfrmBaseForm form(nullptr, Design(biSystemMenu));
  form.move(100, 100);
  uitest::ShowAndWait(form);
  const QPoint start = form.pos();

  // The press at (50, 10) is inside the caption strip; moving by (100, 50) must move the form by
  // the same offset.
  QTest::mousePress(form.baseForm_Image1, Qt::LeftButton, Qt::NoModifier, QPoint(50, 10));
  QTest::mouseMove(form.baseForm_Image1, QPoint(150, 60));
  QTest::mouseRelease(form.baseForm_Image1, Qt::LeftButton, Qt::NoModifier, QPoint(150, 60));
  QApplication::processEvents();
  EXPECT_EQ(form.pos(), start + QPoint(100, 50));

  // The right button does not drag.
  const QPoint afterDrag = form.pos();
  // A right-button drag on the form body must leave the position as it was.
  QTest::mousePress(&form, Qt::RightButton, Qt::NoModifier, QPoint(200, 200));
  QTest::mouseMove(&form, QPoint(260, 260));
  QTest::mouseRelease(&form, Qt::RightButton, Qt::NoModifier, QPoint(260, 260));
  QApplication::processEvents();
  EXPECT_EQ(form.pos(), afterDrag);

  // Once maximised, the same left-button drag over the strip must not move the window.
  form.showMaximized();
  QApplication::processEvents();
  const QPoint maximised = form.pos();
  QTest::mousePress(form.baseForm_Image1, Qt::LeftButton, Qt::NoModifier, QPoint(50, 10));
  QTest::mouseMove(form.baseForm_Image1, QPoint(150, 60));
  QTest::mouseRelease(form.baseForm_Image1, Qt::LeftButton, Qt::NoModifier, QPoint(150, 60));
  QApplication::processEvents();
  EXPECT_EQ(form.pos(), maximised);
}

TEST_F(BaseFormTest, TheSystemButtonsCloseMinimiseAndMaximise) {
  TfrmBaseForm form(nullptr, Design(biSystemMenu | biMinimize | biMaximize));
  uitest::ShowAndWait(form);
  // The maximise button toggles: a second click restores the normal state.
  QTest::mouseClick(form.baseForm_btnMax, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(form.windowState() & Qt::WindowMaximized);
  QTest::mouseClick(form.baseForm_btnMax, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(form.windowState() & Qt::WindowMaximized);
  QTest::mouseClick(form.baseForm_btnMin, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_TRUE(form.windowState() & Qt::WindowMinimized);
  form.showNormal();
  QApplication::processEvents();
  QTest::mouseClick(form.baseForm_btnClose, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
  // Closing through the close button hides the form and leaves mrCancel as the modal result.
  EXPECT_EQ(form.ModalResult(), mrCancel);
}

// ---- the message box --------------------------------------------------------------------------

class BaseInfoTest : public BaseFormTest {};

// Expected memo geometry and scroll policy for one message.
struct MemoCase {
  const char* name;
  std::string message;
  QRect geometry;
  Qt::ScrollBarPolicy scroll;
};

TEST_F(BaseInfoTest, TheMemoMovesDownForFewLinesAndScrollsForMany) {
  // The memo's bottom edge stays at 146 (90+56, 72+74, 54+92) while it grows upward 9 pixels per
  // extra line, from one line to at most five; a sixth line keeps the five-line size and turns the
  // scroll bar on. The five-line case uses CRLF to show it counts the same as LF, and an empty
  // message sizes like one line.
  const MemoCase cases[] = {
      {"one line", "一行", QRect(80, 90, 309, 56), Qt::ScrollBarAlwaysOff},
      {"three lines", "1\n2\n3", QRect(80, 72, 309, 74), Qt::ScrollBarAlwaysOff},
      {"five lines", "1\r\n2\r\n3\r\n4\r\n5", QRect(80, 54, 309, 92), Qt::ScrollBarAlwaysOff},
      {"six lines", "1\n2\n3\n4\n5\n6", QRect(80, 54, 309, 92), Qt::ScrollBarAlwaysOn},
      {"empty message", "", QRect(80, 90, 309, 56), Qt::ScrollBarAlwaysOff},
  };
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.name);
    TfrmBaseInfo box;
    box.m_message = c.message;
    uitest::ShowAndWait(box);
    EXPECT_EQ(box.Memo1->geometry(), c.geometry);
    EXPECT_EQ(box.Memo1->verticalScrollBarPolicy(), c.scroll);
    if (c.scroll == Qt::ScrollBarAlwaysOff) {
      // Without a scroll bar every line must be readable.
      EXPECT_LE(box.Memo1->document()->size().height(), box.Memo1->viewport()->height());
    }
    EXPECT_TRUE(box.Memo1->isReadOnly());
    // The read-only memo must not take the focus.
    EXPECT_FALSE(box.Memo1->hasFocus());
  }
}

TEST_F(BaseInfoTest, ALongLineCountsAsTheLinesItWrapsInto) {
  TfrmBaseInfo box;
  // Three 40-character words separated by spaces must wrap into at least three lines, which lifts
  // the memo above the one-line y of 90.
  box.m_message = std::string(40, 'W') + " " + std::string(40, 'W') + " " + std::string(40, 'W');
  EXPECT_GE(box.MemoLineCount(), 3);
  uitest::ShowAndWait(box);
  EXPECT_LT(box.Memo1->y(), 90);
}

TEST_F(BaseInfoTest, IconAndButtonsFollowTheKind) {
  struct Case {
    char kind;
    const char* icon;
    bool cancelShown;
    int okLeft;
  };
  // Only 'Q' shows Cancel, moving OK left to 108; otherwise OK alone is centred, 165+78/2 = 204,
  // half of the 408-wide box. An unknown kind such as 'X' shows no icon.
  const Case cases[] = {
      {'I', "images/icon_info.bmp", false, 165},     {'E', "images/icon_warning.bmp", false, 165},
      {'Q', "images/icon_question.bmp", true, 108},  {'S', "images/icon_success.bmp", false, 165},
      {'X', nullptr, false, 165},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind));
    TfrmBaseInfo box;
    box.m_message = "消息";
    box.m_kind = c.kind;
    uitest::ShowAndWait(box);
    if (c.icon) {
      EXPECT_EQ(box.img->Picture(), ui::LoadPicture(c.icon));
    } else {
      EXPECT_TRUE(box.img->Picture().isNull());
    }
    EXPECT_EQ(box.btnCancel->isVisible(), c.cancelShown);
    EXPECT_EQ(box.btnOk->geometry(), QRect(c.okLeft, 152, 78, 36));
    if (c.cancelShown) {
      EXPECT_EQ(box.btnCancel->geometry(), QRect(216, 152, 78, 36));
    }
    EXPECT_EQ(box.btnOk->Caption(), "确定");
    EXPECT_FALSE(box.baseForm_btnMin->isVisible());
    EXPECT_FALSE(box.baseForm_btnMax->isVisible());
    EXPECT_TRUE(box.baseForm_btnClose->isVisible());
    // As on the base form, the close button ends five pixels in from the right edge: 363+40 = 403
    // = 408−5.
    EXPECT_EQ(box.baseForm_btnClose->geometry(), QRect(363, 0, 40, 25));
    EXPECT_EQ(box.baseForm_lblCaption->text(), QStringLiteral("信息提示"));
    EXPECT_EQ(box.size(), QSize(408, 216));
  }
}

TEST_F(BaseInfoTest, TheIconIsDrawnWithoutItsTransparentColour) {
  TfrmBaseInfo box;
  box.m_message = "消息";
  box.m_kind = 'I';
  uitest::ShowAndWait(box);
  const QImage shot = box.grab().toImage();
  // Corner of the icon: the background shows; its middle: the blue disc.
  EXPECT_EQ(shot.pixelColor(25, 77 + 42), QColor(ui::kDialogBackground));
  // The icon's middle must keep the blue of its disc, well above red.
  const QColor middle = shot.pixelColor(25 + 8, 77 + 21);
  EXPECT_GT(middle.blue(), middle.red() + 60);
}

// A picture control named by file (the scan tab's poster-sized picture) reads its file only when it
// is painted or its picture is asked for, and then draws what a control given the picture draws.
TEST_F(BaseFormTest, APictureNamedByFileIsDrawnOnceTheControlPaints) {
  // The reference picture, loaded once and handed to byPicture directly.
  const QImage icon = ui::LoadPicture("images/icon_info.bmp");
  struct Case {
    const char* name;
    bool transparent;
  };
  // The green ground makes a transparent corner show green, while a plain one keeps the icon's own
  // corner colour.
  for (const Case& c : {Case{"plain", false}, Case{"transparent", true}}) {
    SCOPED_TRACE(c.name);
    QWidget ground;
    ground.setAutoFillBackground(true);
    QPalette palette = ground.palette();
    palette.setColor(QPalette::Window, Qt::green);
    ground.setPalette(palette);
    ground.resize(icon.size());
    // Only byFile is a child of the shown ground and gets painted; byPicture is never shown and
    // serves only for comparing Picture().
    TImage byFile(&ground), byPicture;
    byFile.resize(icon.size());
    byPicture.resize(icon.size());
    byFile.SetTransparent(c.transparent);
    byPicture.SetTransparent(c.transparent);
    // Setting the file only records the name; the file is read when the control paints or its
    // picture is asked for.
    byFile.SetPictureFile("images/icon_info.bmp");
    byPicture.SetPicture(icon);
    uitest::ShowAndWait(ground);
    const QImage drawn = ground.grab().toImage();
    // The icon's bottom-left corner is its transparent colour.
    const QColor corner = drawn.pixelColor(0, icon.height() - 1);
    EXPECT_EQ(corner, c.transparent ? QColor(Qt::green) : icon.pixelColor(0, icon.height() - 1));
    EXPECT_EQ(drawn.pixelColor(icon.width() / 2, icon.height() / 2), icon.pixelColor(icon.width() / 2, icon.height() / 2));
    // After painting, the control given a file name holds the same picture as the one given the
    // image.
    EXPECT_EQ(byFile.Picture(), byPicture.Picture());
  }
}

TEST_F(BaseFormTest, APictureFileThatCannotBeReadLeavesTheControlEmpty) {
  std::filesystem::remove(pictures_.Root() / "images" / "vx.bmp");
  TImage missing;
  missing.resize(40, 40);
  // Painting makes the control try the missing file; the result is an empty picture, not an
  // exception as with the base form's pictures.
  missing.SetPictureFile("images/vx.bmp");
  uitest::ShowAndWait(missing);
  EXPECT_TRUE(missing.Picture().isNull());

  // A picture given after the file name takes its place: the file is not read any more.
  TImage replaced;
  replaced.SetPictureFile("images/vx.bmp");
  const QImage icon = ui::LoadPicture("images/icon_info.bmp");
  // The control is never shown, so the file is not read; the later picture replaces the pending
  // file name.
  replaced.SetPicture(icon);
  EXPECT_EQ(replaced.Picture(), icon);
}

// The transparent form of a picture is shared between the buttons that draw it; a picture whose
// pixels changed since gets a form of its own.
TEST(TransparentColour, EachPictureContentGetsItsOwnTransparentForm) {
  QImage first(4, 4, QImage::Format_RGB32);
  first.fill(Qt::red);
  first.setPixelColor(1, 1, Qt::blue);
  // Red, the colour of the bottom-left pixel (0, 3), becomes fully transparent while the blue
  // pixel stays.
  const QImage firstDrawn = ui::WithoutTransparentColor(first);
  EXPECT_EQ(qAlpha(firstDrawn.pixel(0, 3)), 0);
  EXPECT_EQ(firstDrawn.pixelColor(1, 1), QColor(Qt::blue));
  // The same content again must give an equal image.
  EXPECT_EQ(ui::WithoutTransparentColor(first), firstDrawn);

  // The copy detaches on its first pixel change, so first is left as it was.
  QImage changed = first;
  changed.setPixelColor(1, 1, Qt::red);
  changed.setPixelColor(2, 2, Qt::yellow);
  const QImage changedDrawn = ui::WithoutTransparentColor(changed);
  // With the changed content, red at (1,1) is now transparent while the yellow pixel stays.
  EXPECT_EQ(qAlpha(changedDrawn.pixel(1, 1)), 0);
  EXPECT_EQ(changedDrawn.pixelColor(2, 2), QColor(Qt::yellow));
  // The first picture still draws as it did.
  EXPECT_EQ(ui::WithoutTransparentColor(first).pixelColor(1, 1), QColor(Qt::blue));
}

enum class Action { Enter, Escape, CloseButton, OkButton, CancelButton, OtherKey };

// Runs inside the box's event loop through WhenModal; a failed ASSERT_NE returns from this
// function only, not from the test.
void Perform(QWidget* modal, Action action) {
  auto* box = qobject_cast<TfrmBaseInfo*>(modal);
  ASSERT_NE(box, nullptr);
  switch (action) {
    case Action::Enter: QTest::keyClick(modal, Qt::Key_Return); break;
    case Action::Escape: QTest::keyClick(modal, Qt::Key_Escape); break;
    case Action::CloseButton: QTest::mouseClick(box->baseForm_btnClose, Qt::LeftButton); break;
    case Action::OkButton: QTest::mouseClick(box->btnOk, Qt::LeftButton); break;
    case Action::CancelButton: QTest::mouseClick(box->btnCancel, Qt::LeftButton); break;
    case Action::OtherKey:
      // A and Space must not close the box; Return then closes it so the blocking call can return.
      QTest::keyClick(modal, Qt::Key_A);
      QTest::keyClick(modal, Qt::Key_Space);
      EXPECT_TRUE(modal->isVisible());
      QTest::keyClick(modal, Qt::Key_Return);
      break;
  }
}

struct KeyCase {
  const char* name;
  plat::BoxIcon icon;
  plat::BoxButtons buttons;
  Action action;
  int answer;
};

TEST_F(BaseInfoTest, EnterEscapeAndCloseAnswerEachKindOfBox) {
  using plat::BoxButtons;
  using plat::BoxIcon;
  // Enter always answers IDOK and the close button always IDCANCEL; Escape answers IDOK on a
  // one-button box but IDCANCEL on the question box, and the Cancel button answers IDNO.
  const KeyCase cases[] = {
      {"info Enter", BoxIcon::Information, BoxButtons::Ok, Action::Enter, plat::IDOK},
      {"info Escape", BoxIcon::Information, BoxButtons::Ok, Action::Escape, plat::IDOK},
      {"info close", BoxIcon::Information, BoxButtons::Ok, Action::CloseButton, plat::IDCANCEL},
      {"info other keys", BoxIcon::Information, BoxButtons::Ok, Action::OtherKey, plat::IDOK},
      {"error Enter", BoxIcon::Error, BoxButtons::Ok, Action::Enter, plat::IDOK},
      {"error Escape", BoxIcon::Error, BoxButtons::Ok, Action::Escape, plat::IDOK},
      {"error close", BoxIcon::Error, BoxButtons::Ok, Action::CloseButton, plat::IDCANCEL},
      {"error OK", BoxIcon::Error, BoxButtons::Ok, Action::OkButton, plat::IDOK},
      {"question Enter", BoxIcon::Question, BoxButtons::OkCancel, Action::Enter, plat::IDOK},
      {"question Escape", BoxIcon::Question, BoxButtons::OkCancel, Action::Escape, plat::IDCANCEL},
      {"question close", BoxIcon::Question, BoxButtons::OkCancel, Action::CloseButton, plat::IDCANCEL},
      {"question OK", BoxIcon::Question, BoxButtons::OkCancel, Action::OkButton, plat::IDOK},
      {"question Cancel", BoxIcon::Question, BoxButtons::OkCancel, Action::CancelButton, plat::IDNO},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::BoxRequest request;
    request.text = "请确认";
    request.icon = c.icon;
    request.buttons = c.buttons;
    request.style = plat::BoxStyle::Program;
    const Action action = c.action;
    // The timer must be armed before PresentProgramBox, which blocks until the box is answered.
    uitest::WhenModal([action](QWidget* modal) { Perform(modal, action); });
    EXPECT_EQ(ui::PresentProgramBox(request), c.answer);
  }
}

TEST_F(BaseInfoTest, ShowQuestionIsTrueOnlyForOk) {
  plat::UiService::SetAnswerer(nullptr);
  // Clearing the record first makes the count of 5 cover only the five calls below.
  plat::UiService::ClearRecorded();
  ui::InstallProgramMessageBox();
  // ShowQuestion is true only for the answers that give OK: Enter and the OK button.
  const std::pair<Action, bool> cases[] = {{Action::Enter, true},
                                           {Action::OkButton, true},
                                           {Action::Escape, false},
                                           {Action::CloseButton, false},
                                           {Action::CancelButton, false}};
  for (const auto& [action, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(action));
    uitest::WhenModal([action = action](QWidget* modal) { Perform(modal, action); });
    EXPECT_EQ(ShowQuestion("是否继续?"), expected);
  }
  const auto recorded = plat::UiService::Recorded();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[0].text, "是否继续?");
  // The first recorded request carries the question text, the fixed caption, the program style and
  // both buttons.
  EXPECT_EQ(recorded[0].caption, "信息提示");
  EXPECT_EQ(recorded[0].style, plat::BoxStyle::Program);
  EXPECT_EQ(recorded[0].buttons, plat::BoxButtons::OkCancel);
}

TEST_F(BaseInfoTest, ShowInfoAndShowErrorBuildTheProgramBoxOfTheirKind) {
  plat::UiService::SetAnswerer(nullptr);
  ui::InstallProgramMessageBox();
  // Each function is paired with the box kind it is expected to build.
  for (const auto& [call, kind] : {std::pair<void (*)(const std::string&), char>{ShowInfo, 'I'}, {ShowError, 'E'}}) {
    SCOPED_TRACE(std::string(1, kind));
    char seen = 0;
    QString text;
    uitest::WhenModal([&seen, &text](QWidget* modal) {
      auto* box = qobject_cast<TfrmBaseInfo*>(modal);
      ASSERT_NE(box, nullptr);
      seen = box->m_kind;
      text = box->Memo1->toPlainText();
      // Escape closes a one-button box, so the blocking call returns.
      QTest::keyClick(modal, Qt::Key_Escape);
    });
    call("操作完成");
    EXPECT_EQ(seen, kind);
    EXPECT_EQ(text, QStringLiteral("操作完成"));
  }
}

TEST_F(BaseInfoTest, TheMainWindowsButtonSkinIsUsedWhenInstalled) {
  std::vector<int> styles;
  // The skinner must be installed before the box is constructed; it records each style it is asked
  // for and paints the button green.
  ui::SetButtonSkinner([&styles](TMyButton& button, int style) {
    styles.push_back(style);
    QImage green(10, 10, QImage::Format_RGB32);
    green.fill(Qt::green);
    button.SetBg(green);
  });
  TfrmBaseInfo box;
  // Removed right after construction, so later boxes get the default look.
  ui::SetButtonSkinner(nullptr);
  // Two calls, both with style 0, happen during construction.
  EXPECT_EQ(styles, (std::vector<int>{0, 0}));
  EXPECT_EQ(box.btnOk->Background().pixelColor(5, 5), QColor(Qt::green));
}

}  // namespace
