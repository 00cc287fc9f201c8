/*
 * Shared builders for the dialogs: labels, edits and buttons with fixed fonts and geometry, panel
 * backgrounds from VCL colour numbers, button skins with an optional hook, and URL opening. Skin
 * errors are logged here and never propagate. A missing picture therefore leaves a button
 * unskinned instead of stopping a dialog's construction.
 */
#include "TdkUiCommon.h"

#include "UrlOpener.h"

#include <QDesktopServices>
#include <QPalette>

#include <exception>

#include "BaseForm.h"
#include "ButtonSkin.h"
#include "LogFile.h"
#include "MyButton.h"
#include "Pictures.h"
#include "TypingLimit.h"

namespace tdkui {

QLabel* MakeLabel(QWidget* parent, const char* text, int x, int y, int pixelSize) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setFont(ui::DesignFont(QStringLiteral("宋体"), pixelSize));
  label->move(x, y);
  // Sizing comes after the font and text are set, so the label fits the chosen pixel size.
  label->adjustSize();
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, int x, int y, int width, int maxLength) {
  auto* edit = new QLineEdit(parent);
  // Stored values the dialogs load may be longer: the limit is for typing only.
  if (maxLength > 0) ui::LimitTyping(edit, maxLength);
  edit->setFont(ui::DesignFont(QStringLiteral("宋体"), 14));
  // Every edit is 26 pixels high; only the position and width vary.
  edit->setGeometry(x, y, width, 26);
  return edit;
}

TMyButton* MakeButton(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h) {
  auto* button = new TMyButton(parent);
  button->setObjectName(QString::fromUtf8(name));
  button->setGeometry(x, y, w, h);
  button->SetText(caption);
  button->SetTextAlign(alTextOnRight);
  return button;
}

void SetPanelColor(QWidget* panel, unsigned vclColor) {
  QPalette palette = panel->palette();
  palette.setColor(QPalette::Window, QColor(ui::VclColor(vclColor)));
  panel->setPalette(palette);
  // Without auto-fill a plain QWidget does not paint its Window colour, so the palette change
  // would not show.
  panel->setAutoFillBackground(true);
}

void Skin(TMyButton& button, int style, const std::function<void(TMyButton&, int)>& skinner) {
  try {
    if (skinner) skinner(button, style);
    else ui::SkinButton(button, style);
  } catch (const std::exception& e) {
    WriteLog(std::string("button skin: ") + e.what());
  }
}

void NamedSkin(TMyButton& button, const std::string& name) {
  const std::string normal = "images/" + name + ".bmp";
  // With no normal picture the button stays unskinned and nothing is logged. The hover and down
  // pictures are not tested first, so an error on them can leave only the normal background set.
  if (!ui::PictureExists(normal)) return;
  try {
    button.SetBg(ui::LoadPicture(normal));
    button.SetHoverBg(ui::LoadPicture("images/" + name + "_over.bmp"));
    button.SetActiveBg(ui::LoadPicture("images/" + name + "_down.bmp"));
  } catch (const std::exception& e) {
    WriteLog(std::string("button skin: ") + e.what());
  }
}

// Forwards to plat::OpenUrl unchanged.
void OpenUrl(const std::string& url) { plat::OpenUrl(url); }

}  // namespace tdkui
