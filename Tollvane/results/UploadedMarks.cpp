#include "UploadedMarks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "LogFile.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace uploaded {
namespace {

constexpr char kFileName[] = "uploaded.list";
constexpr char kSince[] = "since=";
constexpr std::size_t kMaxBytes = 256u << 20;  // far beyond any history; a bigger file is no list of ours

std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

std::string Now() { return FormatDateTimeText(NowDateTime()); }

// Appends whole lines and syncs them (the folder too when the file is new); what a failed write
// left is cut off again.
bool Append(const std::string& path, const std::string& lines) {
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (!existed && !plat::MakeFolders(fs::path(path).parent_path())) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A line that a crash cut short is closed first, so it never runs into this one.
  std::string prefix;
  if (ok && st.st_size > 0) {
    char last = '\n';
    ok = ::pread(fd, &last, 1, st.st_size - 1) == 1;
    if (last != '\n') prefix = "\n";
  }
  ok = ok && plat::WriteAll(fd, prefix + lines) && ::fdatasync(fd) == 0;
  if (!ok && st.st_size >= 0 && ::ftruncate(fd, st.st_size) == 0) ::fdatasync(fd);
  ::close(fd);
  return ok && (existed || plat::SyncFolder(fs::path(path).parent_path()));
}

}  // namespace

std::string Path(const AppContext& ctx) {
  std::string base = ctx.m_dataPath;
  if (base.empty()) base = (fs::path(ctx.m_skFilePath) / ".." / ".." / "data").lexically_normal().string();
  for (char& c : base)
    if (c == '\\') c = '/';
  return (fs::path(base) / kFileName).lexically_normal().string();
}

bool Mark(const AppContext& ctx, const std::string& serial) {
  std::lock_guard<std::mutex> lock(FileMutex());
  const std::string path = Path(ctx);
  std::error_code ec;
  // Started here as at start-up: what was recorded before it was handled without a list.
  const std::string head = fs::exists(path, ec) ? "" : std::string(kSince) + Now() + "\n";
  if (Append(path, head + Base64Encode(serial) + "|\n")) return true;
  WriteLog("上传完成记录写入失败:" + path + " " + serial);
  return false;
}

Marks Load(const AppContext& ctx) {
  std::lock_guard<std::mutex> lock(FileMutex());
  Marks marks;
  const std::string path = Path(ctx);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) {
      WriteLog("上传完成记录无法读取:" + path);
      return marks;
    }
    marks.readable = true;  // `since` stays empty: nothing before now is rebuilt
    if (!Append(path, std::string(kSince) + Now() + "\n")) WriteLog("上传完成记录无法建立:" + path);
    return marks;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    marks.readable = got == text.size();
  }
  ::close(fd);
  if (!marks.readable) {
    WriteLog("上传完成记录无法读取:" + path);
    return marks;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool whole = end != std::string::npos;
    if (!whole) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!whole) break;  // cut short by a crash
    if (line.rfind(kSince, 0) == 0) {
      if (marks.since.empty()) marks.since = line.substr(sizeof kSince - 1);
    } else if (line.size() > 1 && line.back() == '|') {
      try {
        marks.serials.insert(Base64Decode(std::string_view(line).substr(0, line.size() - 1)));
      } catch (...) {
      }
    }
  }
  // A list whose first line was lost takes nothing as done before it: rebuilding costs an upload,
  // losing costs an invoice.
  if (marks.since.empty()) marks.since = "0000-00-00 00:00:00";
  return marks;
}

}  // namespace uploaded
