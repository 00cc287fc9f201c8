#pragma once
// Small pieces the disk dialogs share: labels, edits and button skins on the program's pictures.
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <string>

class TMyButton;

namespace tdkui {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }
inline std::string S(const QLineEdit* edit) { return edit->text().toStdString(); }

QLabel* MakeLabel(QWidget* parent, const char* text, int x, int y, int pixelSize = 14);
QLineEdit* MakeEdit(QWidget* parent, int x, int y, int width, int maxLength);
TMyButton* MakeButton(QWidget* parent, const char* name, const char* caption, int x, int y, int w, int h);

// A background colour (VCL value) filled behind the panel.
void SetPanelColor(QWidget* panel, unsigned vclColor);

// The skin routine of the main window when given, else the default skin; a missing picture leaves
// the button as it was (logged).
void Skin(TMyButton& button, int style, const std::function<void(TMyButton&, int)>& skinner);

// Only when "images/<name>.bmp" exists: normal := it, hover := "<name>_over.bmp", pressed :=
// "<name>_down.bmp"; otherwise the button keeps its pictures.
void NamedSkin(TMyButton& button, const std::string& name);

// Opens the address in the desktop's browser (nothing for an empty address).
void OpenUrl(const std::string& url);

}  // namespace tdkui
