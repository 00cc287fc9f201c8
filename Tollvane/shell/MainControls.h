#pragma once
// Small makers of the main window's controls, shared by the files that build its parts (the
// window itself, the page group, the menus and the tray).
#include <QLabel>
#include <QLineEdit>
#include <QRect>
#include <QString>
#include <QWidget>

#include <string>

#include "MyButton.h"

namespace mainui {

inline QString Q(const std::string& text) { return QString::fromStdString(text); }

inline QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(x, y);
  label->adjustSize();
  return label;
}

inline QWidget* MakePanel(QWidget* parent, const char* name, const QRect& geometry) {
  auto* panel = new QWidget(parent);
  panel->setObjectName(QString::fromLatin1(name));
  panel->setGeometry(geometry);
  return panel;
}

inline TMyButton* MakeButton(QWidget* parent, const char* name, const char* caption, const QRect& geometry) {
  auto* button = new TMyButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->SetCaption(caption);
  if (*caption) button->SetTextAlign(alTextOnRight);
  button->setGeometry(geometry);
  return button;
}

inline QLineEdit* MakeEdit(QWidget* parent, const char* name, const QRect& geometry) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QString::fromLatin1(name));
  edit->setGeometry(geometry);
  return edit;
}

}  // namespace mainui
