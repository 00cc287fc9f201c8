/*
 * Keeps one program-wide button skin routine behind a mutex and applies it to a button, or applies
 * the picture-based default skin when no routine is installed.
 */
#include "ButtonSkin.h"

#include <mutex>

#include "MyButton.h"
#include "Pictures.h"

namespace ui {
namespace {

// Guards g_skinner. SkinButton copies the routine under the lock and calls it outside the lock, so
// the routine may itself call SetButtonSkinner.
std::mutex g_mutex;
ButtonSkinner g_skinner;

}  // namespace

void SetButtonSkinner(ButtonSkinner skinner) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_skinner = std::move(skinner);
}

void SkinButton(TMyButton& button, int style) {
  ButtonSkinner skinner;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    skinner = g_skinner;
  }
  if (skinner) {
    skinner(button, style);
  } else {
    DefaultButtonSkin(button, style);
  }
}

void DefaultButtonSkin(TMyButton& button, int style) {
  // The big look applies when either the button's Tag or the caller asks for style 2.
  const bool big = button.Tag() == 2 || style == 2;
  const char* normal = big ? "images/bigbtn.bmp" : "images/button.bmp";
  const char* active = big ? "images/bigbtn_active.bmp" : "images/button_active.bmp";
  const char* hover = big ? "images/bigbtn_hover.bmp" : "images/button_hover.bmp";
  // Read all three first, so a missing one leaves the button as it was.
  const QImage normalPicture = LoadPicture(normal);
  const QImage activePicture = LoadPicture(active);
  const QImage hoverPicture = LoadPicture(hover);

  // All pictures have loaded by this point, so the fonts and backgrounds are changed together or
  // not at all.
  TMyFont font;
  font.font = button.Font().font;
  font.font.setPointSize(10);
  font.color = big ? QColor(0, 128, 0) : QColor(Qt::white);
  button.SetFont(font);
  button.SetHotFont(font);
  button.SetBg(normalPicture);
  button.SetActiveBg(activePicture);
  button.SetHoverBg(hoverPicture);
}

}  // namespace ui
