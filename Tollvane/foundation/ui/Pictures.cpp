/*
 * Resolves picture names against a program folder, which is set explicitly or else taken from
 * plat::ProgramDir on first use. Decoded files are cached by file identity, and transparent copies
 * are cached by the source image's cache key. TImage builds on both: a file named to it is decoded
 * only when first needed, and the image it paints is prepared with or without the transparent
 * colour.
 */
#include "Pictures.h"

#include <QImageReader>
#include <QPainter>
#include <QString>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "Paths.h"

namespace ui {
namespace {

std::mutex g_folderMutex;
std::filesystem::path g_folder;
bool g_folderSet = false;

}  // namespace

void SetProgramFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_folder = folder;
  g_folderSet = true;
}

std::filesystem::path ProgramFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  // The first call without SetProgramFolder fixes the folder; a later SetProgramFolder still
  // replaces it.
  if (!g_folderSet) {
    g_folder = plat::ProgramDir();
    g_folderSet = true;
  }
  return g_folder;
}

std::filesystem::path PicturePath(std::string_view name) { return plat::JoinPath(ProgramFolder(), name); }

bool PictureExists(std::string_view name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(PicturePath(name), ec);
}

namespace {

// The windows skin dozens of buttons with the same few pictures: each file is decoded once and
// handed out as shared copies, and decoded again only when the file changed.
struct CachedPicture {
  QImage image;
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
};
std::mutex g_cacheMutex;
std::map<std::string, CachedPicture> g_cache;

}  // namespace

void LoadPictureReaders() { QImageReader::supportedImageFormats(); }

QImage LoadPicture(std::string_view name) {
  const std::filesystem::path path = PicturePath(name);
  struct stat st {};
  // A missing file or a non-file such as a directory throws before the cache is consulted, so a
  // deleted file's cached picture is never returned.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw EPictureError("无法打开图片文件 " + path.string());
  }
  {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    auto it = g_cache.find(path.string());
    // A hit needs the same device, inode, size and nanosecond modification time; a file replaced
    // by a rename gets a new inode and is decoded again.
    if (it != g_cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        it->second.size == st.st_size && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
      return it->second.image;
  }
  // Decoding happens outside the lock; two threads missing the same file both decode it, and the
  // later write's entry stays.
  QImage image(QString::fromStdString(path.string()));
  if (image.isNull()) throw EPictureError("图片文件无法读取 " + path.string());
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache[path.string()] = CachedPicture{image, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return image;
}

QColor TransparentColor(const QImage& image) {
  if (image.isNull()) return QColor();
  // Row height-1, column 0: the bottom-left pixel.
  return QColor(image.pixel(0, image.height() - 1));
}

namespace {

// The buttons of a window draw the same few pictures, three states each: the transparent form of a
// picture is made once and shared. Keyed by the source's cache key, which names one picture with
// one content (a changed copy gets a key of its own). Only button-sized pictures are kept.
std::mutex g_transparentMutex;
std::unordered_map<qint64, QImage> g_transparent;
constexpr qsizetype kTransparentKeptPixels = 256 * 256;
constexpr std::size_t kTransparentKeptPictures = 256;

}  // namespace

QImage WithoutTransparentColor(const QImage& image) {
  if (image.isNull()) return image;
  // At most 65536 pixels: a 256x256 picture is cached, a 300x300 one is converted on every call.
  const bool keep = qsizetype(image.width()) * image.height() <= kTransparentKeptPixels;
  if (keep) {
    std::lock_guard<std::mutex> lock(g_transparentMutex);
    auto it = g_transparent.find(image.cacheKey());
    if (it != g_transparent.end()) return it->second;
  }
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  // Only RGB is compared, with alpha masked off; each matching pixel, the bottom-left one
  // included, becomes 0, fully transparent.
  const QRgb key = out.pixel(0, out.height() - 1) & 0x00FFFFFF;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      if ((line[x] & 0x00FFFFFF) == key) line[x] = 0;
    }
  }
  if (keep) {
    std::lock_guard<std::mutex> lock(g_transparentMutex);
    // At 256 entries the whole map is cleared rather than one entry evicted.
    if (g_transparent.size() >= kTransparentKeptPictures) g_transparent.clear();
    // emplace leaves any entry another thread inserted meanwhile in place.
    g_transparent.emplace(image.cacheKey(), out);
  }
  return out;
}

}  // namespace ui

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const QImage& picture) {
  // An explicit picture cancels any file still waiting to be read.
  m_pendingFile.clear();
  m_picture = picture;
  Prepare();
}

void TImage::SetPictureFile(std::string name) {
  m_pendingFile = std::move(name);
  // Clearing both images means nothing stale is painted before the named file is read.
  m_picture = QImage();
  m_drawn = QImage();
  update();
}

void TImage::LoadPendingFile() const {
  if (m_pendingFile.empty()) return;
  // The name is taken and cleared before reading, so an unreadable file is tried once, not on
  // every paint.
  const std::string name = std::move(m_pendingFile);
  m_pendingFile.clear();
  try {
    m_picture = ui::LoadPicture(name);
  } catch (const ui::EPictureError&) {
    m_picture = QImage();
  }
}

const QImage& TImage::Picture() const {
  LoadPendingFile();
  return m_picture;
}

void TImage::SetStretch(bool stretch) {
  if (m_stretch == stretch) return;
  m_stretch = stretch;
  update();
}

void TImage::SetTransparent(bool transparent) {
  if (m_transparent == transparent) return;
  m_transparent = transparent;
  Prepare();
}

void TImage::Prepare() {
  m_drawn = m_transparent ? ui::WithoutTransparentColor(m_picture) : m_picture;
  update();
}

void TImage::paintEvent(QPaintEvent*) {
  if (!m_pendingFile.empty()) {
    LoadPendingFile();
    m_drawn = m_transparent ? ui::WithoutTransparentColor(m_picture) : m_picture;
  }
  // Nothing is drawn for an empty picture or a control with no area.
  if (m_drawn.isNull() || width() < 1 || height() < 1) return;
  QPainter painter(this);
  if (m_stretch) {
    painter.drawImage(rect(), m_drawn);
  } else {
    // Unstretched, the picture keeps its own size at the top-left and is clipped by the control.
    painter.drawImage(QPoint(0, 0), m_drawn);
  }
}
