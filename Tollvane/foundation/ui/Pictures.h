#pragma once
// The bitmaps of the "images" folder beside the program, and the transparent-colour rule by which
// the forms draw them.
#include <QColor>
#include <QImage>
#include <QWidget>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ui {

// A picture that could not be read: the dialogs that need it are not created.
class EPictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The folder the picture names are relative to: the program's folder unless set (tests, demo).
void SetProgramFolder(const std::filesystem::path& folder);
std::filesystem::path ProgramFolder();

// The full path of a picture name such as "images/wintitle.bmp" or "images//vx.bmp".
std::filesystem::path PicturePath(std::string_view name);
bool PictureExists(std::string_view name);

// Loads the toolkit's picture readers (its image-format plugins), which the first picture read
// loads otherwise.
void LoadPictureReaders();

// Reads a picture; throws EPictureError when the file is missing or is no readable picture.
QImage LoadPicture(std::string_view name);

// A bitmap's transparent colour is the colour of its bottom-left pixel.
QColor TransparentColor(const QImage& image);

// The image with every pixel of its transparent colour made fully transparent (ARGB32).
QImage WithoutTransparentColor(const QImage& image);

// VCL colour values are 0x00BBGGRR.
constexpr QRgb VclColor(unsigned value) {
  return qRgb(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

// The light background of dialogs and message texts (VCL 16380651).
constexpr QRgb kDialogBackground = VclColor(16380651);

}  // namespace ui

// A picture control: draws its picture at the top-left corner or stretched over the whole control;
// when Transparent, the picture's transparent colour is not drawn.
class TImage : public QWidget {
 public:
  explicit TImage(QWidget* parent = nullptr);

  void SetPicture(const QImage& picture);
  // Names the picture file (as for ui::LoadPicture) that the control draws. It is decoded when the
  // control is first painted or its picture is asked for, so a picture on a page that is not shown
  // costs nothing while the window is built; one that cannot be read leaves the control empty.
  void SetPictureFile(std::string name);
  const QImage& Picture() const;
  bool Stretch() const { return m_stretch; }
  void SetStretch(bool stretch);
  bool Transparent() const { return m_transparent; }
  void SetTransparent(bool transparent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Prepare();
  void LoadPendingFile() const;

  mutable std::string m_pendingFile;
  mutable QImage m_picture;
  QImage m_drawn;
  bool m_stretch = false;
  bool m_transparent = false;
};
