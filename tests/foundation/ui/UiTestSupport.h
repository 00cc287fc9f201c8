#pragma once
// Helpers of the user-interface tests: a private copy of the staged pictures, pixel checks and
// answering a modal window from inside its event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>

#include <unistd.h>

#include "Pictures.h"

namespace uitest {

// A fresh folder holding "images/" copied from the staged program folder, minus `leaveOut`.
class PictureFolder {
 public:
  explicit PictureFolder(std::initializer_list<std::string> leaveOut = {}) {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() /
            ("ui_pictures_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "images");
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TV_STAGE_APP) / "images")) {
      const std::string name = entry.path().filename().string();
      bool skip = false;
      for (const std::string& left : leaveOut) skip = skip || name == left;
      if (!skip) std::filesystem::copy_file(entry.path(), root_ / "images" / name);
    }
    ui::SetProgramFolder(root_);
  }
  ~PictureFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline QColor PixelAt(QWidget& widget, int x, int y) { return widget.grab().toImage().pixelColor(x, y); }

// Runs `action` on the modal window once it is up (from inside its event loop).
inline void WhenModal(std::function<void(QWidget*)> action) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    action(modal);
  });
  timer->start();
}

// A widget is shown and has been painted at least once.
inline void ShowAndWait(QWidget& widget) {
  widget.show();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

}  // namespace uitest
