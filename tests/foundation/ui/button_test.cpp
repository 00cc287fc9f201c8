// The image button's look by state, from its real pixels.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QSignalSpy>
#include <QTest>

#include "ButtonSkin.h"
#include "MyButton.h"
#include "UiTestSupport.h"

namespace {

// Each state picture, the icon and the host get their own flat colour, so one sampled pixel tells
// which picture was drawn there.
const QColor kParent(0x80, 0x80, 0x80);
const QColor kNormal(Qt::red);
const QColor kHover(Qt::green);
const QColor kActive(Qt::blue);
const QColor kIcon(Qt::yellow);

// A picture of one colour whose bottom-left pixel (its transparent colour) is magenta.
QImage Picture(const QColor& color, int w = 8, int h = 6) {
  // Format_RGB32 is always opaque, so the magenta corner can only show the parent if the button
  // treats that pixel's colour as its transparent key.
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(color);
  image.setPixelColor(0, h - 1, QColor(Qt::magenta));
  return image;
}

// Each test gets a 200 x 100 host filled with kParent and one TMyButton at (20, 20) sized 60 x 30.
// Host coordinates are therefore button coordinates plus (20, 20).
class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.resize(200, 100);
    QPalette palette = host_.palette();
    palette.setColor(QPalette::Window, kParent);
    host_.setPalette(palette);
    // The host paints its own Window colour, and that colour is what the transparent pixels must
    // reveal.
    host_.setAutoFillBackground(true);
    // The button is parented to host_, so Qt destroys it together with the fixture.
    button_ = new TMyButton(&host_);
    button_->setGeometry(20, 20, 60, 30);
    uitest::ShowAndWait(host_);
    // The simulated mouse stays where an earlier test left it: start away from the button.
    QTest::mouseMove(button_, QPoint(5, 5));
    // (190, 90) lies outside the button's host rectangle of x 20..79 and y 20..49.
    QTest::mouseMove(&host_, QPoint(190, 90));
    QApplication::processEvents();
    // Every test starts unhovered. ASSERT stops the test here if that cannot be reached.
    ASSERT_FALSE(button_->Hovering());
  }

  // All pictures are 8 x 6 with a magenta bottom-left pixel. The hover picture is optional so the
  // fallback to the normal picture can be tested.
  void Skin(bool withHover = true) {
    button_->SetBg(Picture(kNormal));
    if (withHover) button_->SetHoverBg(Picture(kHover));
    button_->SetActiveBg(Picture(kActive));
  }

  // The colour in the middle of the button, as drawn over its parent.
  QColor Middle() { return Shot().pixelColor(50, 30); }
  // Pending events are processed first, so a repaint queued by a state change is drawn before
  // grab() renders the host with its child.
  QImage Shot() {
    QApplication::processEvents();
    return host_.grab().toImage();
  }

  // (30, 10) in the button is host (50, 30), the same pixel Middle() samples. The assert keeps a
  // missing hover from being reported as a wrong colour.
  void Enter() {
    QTest::mouseMove(button_, QPoint(30, 10));
    QApplication::processEvents();
    ASSERT_TRUE(button_->Hovering());
  }
  // (150, 80) is outside the button. There is no assert, so each caller checks Hovering() itself.
  void Leave() {
    QTest::mouseMove(&host_, QPoint(150, 80));
    QApplication::processEvents();
  }

  QWidget host_;
  TMyButton* button_ = nullptr;
};

// The cycle is normal, hover, pressed, then released. After release the pointer is still inside,
// so the look returns to hover, not normal, before leaving shows normal again.
TEST_F(ButtonTest, PaintsTheBackgroundOfEachState) {
  Skin();
  EXPECT_EQ(Middle(), kNormal);
  Enter();
  EXPECT_EQ(Middle(), kHover);
  QTest::mousePress(button_, Qt::LeftButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_TRUE(button_->Pressed());
  EXPECT_EQ(Middle(), kActive);
  QTest::mouseRelease(button_, Qt::LeftButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_FALSE(button_->Pressed());
  EXPECT_EQ(Middle(), kHover);
  Leave();
  EXPECT_FALSE(button_->Hovering());
  EXPECT_EQ(Middle(), kNormal);
}

// Checked overrides hover, so active shows whether hovered or not. Unchecking while hovered falls
// back to the hover picture, not the normal one.
TEST_F(ButtonTest, ACheckedButtonShowsTheActivePictureHoveredOrNot) {
  Skin();
  button_->SetChecked(true);
  EXPECT_EQ(Middle(), kActive);
  Enter();
  EXPECT_EQ(Middle(), kActive);
  button_->SetChecked(false);
  EXPECT_EQ(Middle(), kHover);
}

TEST_F(ButtonTest, WithoutAHoverPictureTheNormalOneStays) {
  Skin(/*withHover=*/false);
  Enter();
  EXPECT_EQ(Middle(), kNormal);
}

TEST_F(ButtonTest, ThePicturesTransparentColourShowsTheParent) {
  Skin();
  const QImage shot = Shot();
  // The picture is stretched 8 x 6 -> 60 x 30: its bottom-left pixel covers 7 x 5 pixels.
  EXPECT_EQ(shot.pixelColor(20, 49), kParent);
  // 60 / 8 = 7.5 and 30 / 6 = 5, so the corner covers host x 20..26 and y 45..49. x 28 and y 44
  // lie just past it, and x 19 is left of the button edge at 20.
  EXPECT_EQ(shot.pixelColor(26, 45), kParent);
  EXPECT_EQ(shot.pixelColor(28, 49), kNormal);
  EXPECT_EQ(shot.pixelColor(20, 44), kNormal);
  EXPECT_EQ(shot.pixelColor(19, 49), kParent);  // outside the button
}

// Moving out while the button is held drops both pressed and hovered state. Releasing outside
// emits no click, a left click inside emits one, and a right click emits none.
TEST_F(ButtonTest, PressingLeavingAndReleasingEndsThePressedLookWithoutAClick) {
  Skin();
  QSignalSpy clicks(button_, &TMyButton::clicked);
  Enter();
  QTest::mousePress(button_, Qt::LeftButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_EQ(Middle(), kActive);
  // Button point (120, 60) is host (140, 80), beyond the 60 x 30 rectangle.
  QTest::mouseMove(button_, QPoint(120, 60));  // outside, the button still held
  QApplication::processEvents();
  EXPECT_FALSE(button_->Pressed());
  EXPECT_FALSE(button_->Hovering());
  EXPECT_EQ(Middle(), kNormal);
  QTest::mouseRelease(button_, Qt::LeftButton, Qt::NoModifier, QPoint(120, 60));
  EXPECT_EQ(clicks.count(), 0);

  QTest::mouseClick(button_, Qt::LeftButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_EQ(clicks.count(), 1);
  QTest::mouseClick(button_, Qt::RightButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_EQ(clicks.count(), 1);
}

// The move and click are sent straight to the disabled widget, yet neither hover nor a clicked
// signal may follow.
TEST_F(ButtonTest, ADisabledButtonNeitherHoversNorPressesNorClicks) {
  Skin();
  QSignalSpy clicks(button_, &TMyButton::clicked);
  button_->setEnabled(false);
  QTest::mouseMove(button_, QPoint(30, 10));
  QTest::mouseClick(button_, Qt::LeftButton, Qt::NoModifier, QPoint(30, 10));
  EXPECT_FALSE(button_->Hovering());
  EXPECT_EQ(Middle(), kNormal);
  EXPECT_EQ(clicks.count(), 0);
}

// Whole images are compared. The button's initial alignment must draw no caption at all, and
// switching to alTextOnRight must change at least one pixel.
TEST_F(ButtonTest, NoCaptionIsDrawnWithTextAlignNone) {
  Skin();
  const QImage bare = Shot();
  button_->SetCaption("确定");
  EXPECT_EQ(Shot(), bare);
  button_->SetTextAlign(alTextOnRight);
  EXPECT_NE(Shot(), bare);
}

TEST_F(ButtonTest, IconAndCaptionAreCentredAsOneBlock) {
  Skin();
  button_->setGeometry(10, 10, 120, 40);
  TMyFont font;
  font.font = button_->Font().font;
  font.font.setPixelSize(12);
  font.color = Qt::white;
  button_->SetFont(font);
  button_->SetIcon(Picture(kIcon, 16, 16));
  button_->SetCaption("OK");
  // Widths are measured with the same font, so the expectations follow the platform's metrics. If
  // tw were 14, the text-on-right icon would sit at x = (120 - 35) / 2 = 42 and y = (40 - 16) / 2
  // = 12.
  const int tw = QFontMetrics(font.font).horizontalAdvance(QStringLiteral("OK"));
  const int th = QFontMetrics(font.font).height();

  struct Case {
    TMyButtonAlign align;
    QPoint icon;  // top-left of the icon in the button
  };
  const Case cases[] = {
      {alTextOnRight, QPoint((120 - (16 + tw + 5)) / 2, (40 - 16) / 2)},
      {alTextOnBottom, QPoint((120 - 16) / 2, (40 - (16 + th + 5)) / 2)},
      {alTextNone, QPoint((120 - 16) / 2, (40 - 16) / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.align));
    button_->SetTextAlign(c.align);
    const QImage shot = Shot();
    // This converts button coordinates to host coordinates, since the button sits at (10, 10).
    const QPoint at = c.icon + QPoint(10, 10);
    // Icon colour at columns 1 and 15 of the top row, and not at -1, 16 or the row above, pins the
    // left, right and top edges of a 16 x 16 box.
    EXPECT_EQ(shot.pixelColor(at + QPoint(1, 0)), kIcon);
    EXPECT_EQ(shot.pixelColor(at + QPoint(15, 0)), kIcon);
    EXPECT_NE(shot.pixelColor(at + QPoint(-1, 0)), kIcon);
    EXPECT_NE(shot.pixelColor(at + QPoint(16, 0)), kIcon);
    EXPECT_NE(shot.pixelColor(at + QPoint(1, -1)), kIcon);
    // The icon's own transparent corner shows the button's picture.
    EXPECT_EQ(shot.pixelColor(at + QPoint(0, 15)), kNormal);
  }
}

// No skin pictures are set and the fonts differ only in colour, so strong red inside the button
// can only come from the hot caption.
TEST_F(ButtonTest, TheHotFontIsUsedWhileHovered) {
  button_->SetCaption("A");
  button_->SetTextAlign(alTextOnRight);
  TMyFont normal;
  normal.font = button_->Font().font;
  normal.font.setPixelSize(20);
  normal.color = Qt::black;
  TMyFont hot = normal;
  hot.color = Qt::red;
  button_->SetFont(normal);
  button_->SetHotFont(hot);
  auto hasRed = [this] {
    // (20, 20, 60, 30) is exactly the button's rectangle in host coordinates.
    const QImage shot = Shot().copy(20, 20, 60, 30);
    for (int y = 0; y < shot.height(); ++y)
      for (int x = 0; x < shot.width(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        // A threshold is used instead of exact red because antialiased glyph edges blend with the
        // background. The black normal font never passes it.
        if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return true;
      }
    return false;
  };
  EXPECT_FALSE(hasRed());
  Enter();
  EXPECT_TRUE(hasRed());
}

// The cases give small pictures for tag 0 with style 0 or 1, and big ones for style 2 or tag 2.
// The big look uses green (0, 128, 0) text and the small look white; the hot colour matches and
// the point size is 10 in both.
TEST(ButtonSkin, TheDefaultSkinPicksTheBigButtonForStyleOrTagTwo) {
  uitest::PictureFolder pictures;
  const QImage button = ui::LoadPicture("images/button.bmp");
  const QImage big = ui::LoadPicture("images/bigbtn.bmp");
  struct Case {
    int tag, style;
    bool bigLook;
  };
  for (const Case& c : {Case{0, 0, false}, Case{0, 2, true}, Case{2, 0, true}, Case{0, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.tag) + "/" + std::to_string(c.style));
    TMyButton b;
    b.SetTag(c.tag);
    ui::DefaultButtonSkin(b, c.style);
    // QImage equality compares pixel content, so the background must match the loaded file
    // exactly.
    EXPECT_EQ(b.Background(), c.bigLook ? big : button);
    EXPECT_EQ(b.Font().color, c.bigLook ? QColor(0, 128, 0) : QColor(Qt::white));
    EXPECT_EQ(b.HotFont().color, b.Font().color);
    EXPECT_EQ(b.Font().font.pointSize(), 10);
  }
}

// With a folder set up from only button_hover.bmp, the skin must throw EPictureError and leave the
// existing background untouched, not half-applied.
TEST(ButtonSkin, AMissingSkinPictureLeavesTheButtonAsItWas) {
  uitest::PictureFolder pictures({"button_hover.bmp"});
  TMyButton b;
  const QImage own = Picture(kNormal);
  b.SetBg(own);
  EXPECT_THROW(ui::DefaultButtonSkin(b, 0), ui::EPictureError);
  EXPECT_EQ(b.Background(), own);
}

}  // namespace
