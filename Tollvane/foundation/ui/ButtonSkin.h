#pragma once
// How the forms give their image buttons a look. The main window provides the program's skin
// routine (installed with SetButtonSkinner); until then, and for forms without a main window,
// DefaultButtonSkin applies the same pictures and fonts from the program folder.
#include <functional>

class TMyButton;

namespace ui {

// style 2 (or a button whose Tag is 2): the big button; anything else: the ordinary button.
using ButtonSkinner = std::function<void(TMyButton& button, int style)>;

// nullptr goes back to DefaultButtonSkin.
void SetButtonSkinner(ButtonSkinner skinner);

// Skins through the installed routine, or DefaultButtonSkin. Throws EPictureError for a missing
// picture (the button keeps what it had).
void SkinButton(TMyButton& button, int style);

// Ordinary: "images/button.bmp", "images/button_active.bmp", "images/button_hover.bmp",
// both fonts 10 pt white. Big: "images/bigbtn.bmp", "images/bigbtn_active.bmp",
// "images/bigbtn_hover.bmp", both fonts 10 pt green.
void DefaultButtonSkin(TMyButton& button, int style);

}  // namespace ui
