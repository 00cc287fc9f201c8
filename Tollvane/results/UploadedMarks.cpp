#include "UploadedMarks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "LogFile.h"
#include "Paths.h"
#include "Publicfunc.h"

namespace fs = std::filesystem;

namespace uploaded {
namespace {

constexpr char kFileName[] = "uploaded.list";
constexpr char kFolderName[] = "uploaded";
constexpr char kSinceName[] = "uploaded.since";
// The head of a segment of checked marks; a list of the first form began with "since=" alone and
// its marks carried no checksum.
constexpr char kHead[] = "marks2 since=";
constexpr char kLegacyHead[] = "since=";
constexpr char kNone[] = "none";
constexpr std::size_t kMaxBytes = 256u << 20;  // far beyond any segment; a bigger file is no list of ours
// A start time later than now by more than this is damage (a clock set back a little since it was
// written is not).
constexpr auto kFutureTolerance = std::chrono::hours(1);

std::mutex& FileMutex() {
  static std::mutex m;
  return m;
}

std::string DataFolder(const AppContext& ctx) {
  std::string base = ctx.m_dataPath;
  if (base.empty()) base = (fs::path(ctx.m_skFilePath) / ".." / ".." / "data").lexically_normal().string();
  for (char& c : base)
    if (c == '\\') c = '/';
  return fs::path(base).lexically_normal().string();
}

std::string Check(const std::string& base64) { return Fnv1aHex(base64); }

std::string MarkLine(const std::string& serial) {
  const std::string b64 = Base64Encode(serial);
  return b64 + "|" + Check(b64) + "\n";
}

// A start time as a copy holds it: "none", a well-formed time not too far ahead, or nothing.
std::optional<std::string> ValidSince(const std::string& value) {
  if (value == kNone) return std::string();
  try {
    const TDateTime t = ParseDateTime(value);
    if (FormatDateTimeText(t) != value) return std::nullopt;  // only the form this program writes
    if (t > NowDateTime() + kFutureTolerance) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

// What one segment holds.
struct Segment {
  bool read = false;      // the file was read whole
  bool checked = false;   // its head is the head of checked marks
  std::optional<std::string> headSince;  // the start time its head gives (when it counts)
  std::size_t marks = 0;  // marks that read
};

// Reads a file whole through one descriptor that follows no link: false when it is missing
// (ENOENT, `missing` set) or cannot be read.
bool ReadWhole(const std::string& path, std::string& text, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxBytes;
  if (ok) {
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == text.size();
  }
  ::close(fd);
  return ok;
}

// Reads a segment's text; its marks go to `serials` (when given).
Segment ParseSegment(const std::string& text, std::set<std::string>* serials) {
  Segment s;
  s.read = true;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // cut short by a crash
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      first = false;
      if (line.rfind(kHead, 0) == 0) {
        s.checked = true;
        s.headSince = ValidSince(line.substr(sizeof kHead - 1));
        continue;
      }
      if (line.rfind(kLegacyHead, 0) == 0) {
        s.headSince = ValidSince(line.substr(sizeof kLegacyHead - 1));
        continue;
      }
    }
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos || bar == 0) continue;
    const std::string b64 = line.substr(0, bar);
    const std::string check = line.substr(bar + 1);
    // A mark of the first form (no checksum) counts only in a list of that form.
    if (check.empty() ? s.checked : check != Check(b64)) continue;
    try {
      const std::string serial = Base64Decode(b64);
      if (serial.empty()) continue;
      ++s.marks;
      if (serials) serials->insert(serial);
    } catch (...) {
    }
  }
  return s;
}

// The closed segments' numbers, in order.
std::vector<unsigned long> SegmentNumbers(const std::string& folder) {
  std::vector<unsigned long> out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() != 11 || name.compare(6, 5, ".list") != 0) continue;
    if (!std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.push_back(std::stoul(name.substr(0, 6)));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::string SegmentName(unsigned long n) {
  char text[16];
  std::snprintf(text, sizeof text, "%06lu.list", n);
  return text;
}

// The lock every reader and writer of the list holds (both programs): a flock on the segment
// folder, which is made when missing. Released when the object goes.
class ListLock {
 public:
  explicit ListLock(const std::string& folder) : guard_(FileMutex()) {
    if (!plat::MakeFolders(folder)) return;
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ListLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// Appends whole lines and syncs them; what a failed write left is cut off again.
bool Append(const std::string& path, const std::string& lines) {
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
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
  return ok;
}

// A new file holding `text`, synced with its folder; false when the name is taken or a step failed.
bool CreateSynced(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = plat::WriteAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok && plat::SyncFolder(fs::path(path).parent_path());
}

// The start time the copies give: the earliest that counts, never after now; "" for none.
struct SinceCopies {
  std::optional<std::string> earliest;  // nullopt: no copy counts
  bool Add(const std::optional<std::string>& copy) {
    if (!copy) return false;
    if (!earliest || *copy < *earliest) earliest = copy;  // "" (none) comes first
    return true;
  }
  std::string Value() const {
    if (!earliest || earliest->empty()) return {};
    const std::string now = FormatDateTimeText(NowDateTime());
    return std::min(*earliest, now);
  }
};

std::optional<std::string> ReadSinceFile(const std::string& path, bool& exists) {
  std::string text;
  bool missing = false;
  const bool read = ReadWhole(path, text, missing);
  exists = !missing;
  if (!read || text.size() < 2 || text.back() != '\n' || text.rfind(kLegacyHead, 0) != 0) return std::nullopt;
  return ValidSince(text.substr(sizeof kLegacyHead - 1, text.size() - sizeof kLegacyHead));
}

// Writes uploaded.since again (whole, synced) with the value.
void WriteSinceFile(const std::string& path, const std::string& since) {
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (!CreateSynced(temp, std::string(kLegacyHead) + (since.empty() ? kNone : since) + "\n") ||
      ::rename(temp.c_str(), path.c_str()) != 0 || !plat::SyncFolder(fs::path(path).parent_path())) {
    ::unlink(temp.c_str());
    WriteLog("上传完成记录的起始时间未能保存:" + path);
  }
}

// Every copy of the start time in the closed segments (their heads).
void AddSegmentHeads(const std::string& folder, SinceCopies& copies) {
  for (unsigned long n : SegmentNumbers(folder)) {
    std::string text;
    bool missing = false;
    if (!ReadWhole(folder + "/" + SegmentName(n), text, missing)) continue;
    const std::size_t end = text.find('\n');
    copies.Add(ParseSegment(text.substr(0, end == std::string::npos ? 0 : end + 1), nullptr).headSince);
  }
}

}  // namespace

std::string Path(const AppContext& ctx) { return (fs::path(DataFolder(ctx)) / kFileName).string(); }
std::string SegmentFolder(const AppContext& ctx) { return (fs::path(DataFolder(ctx)) / kFolderName).string(); }
std::string SincePath(const AppContext& ctx) { return (fs::path(DataFolder(ctx)) / kSinceName).string(); }

bool Mark(const AppContext& ctx, const std::string& serial) {
  const std::string path = Path(ctx);
  const std::string folder = SegmentFolder(ctx);
  const std::string sincePath = SincePath(ctx);
  ListLock lock(folder);
  auto failed = [&](const std::string& what) {
    WriteLog("上传完成记录写入失败:" + what + " " + serial);
    return false;
  };
  if (!lock.Held()) return failed(folder);
  // The open segment goes among the closed ones under the next free number (never over one).
  auto close = [&] {
    const std::vector<unsigned long> numbers = SegmentNumbers(folder);
    for (unsigned long n = numbers.empty() ? 1 : numbers.back() + 1;; ++n) {
      const std::string target = folder + "/" + SegmentName(n);
      const int error = plat::RenameNoReplace(path, target);
      if (error == 0) break;
      if (error != EEXIST) return false;
    }
    return plat::SyncFolder(folder) && plat::SyncFolder(fs::path(path).parent_path());
  };
  std::string text;
  bool missing = false;
  bool open = ReadWhole(path, text, missing);
  SinceCopies copies;
  if (open) {
    const Segment s = ParseSegment(text, nullptr);
    copies.Add(s.headSince);
    // A full segment, one of the first form, or one whose head no longer reads is closed.
    if (!s.checked || s.marks >= kSegmentMarks) {
      open = false;
      const bool closed = text.empty() ? ::unlink(path.c_str()) == 0 && plat::SyncFolder(fs::path(path).parent_path())
                                       : close();
      if (!closed) return failed(path);
    }
  } else if (!missing) {
    // Set aside unread: its marks count for nothing, and new ones go to a segment of their own.
    WriteLog("上传完成记录无法读取，另起一段:" + path);
    if (!close()) return failed(path);
  }
  if (!open) {
    // A new segment carries the start time in its head; the second copy is made whole when it
    // is not.
    bool sinceExists = false;
    const std::optional<std::string> fileSince = ReadSinceFile(sincePath, sinceExists);
    copies.Add(fileSince);
    AddSegmentHeads(folder, copies);
    const std::string since = copies.Value();
    if (!fileSince) WriteSinceFile(sincePath, since);
    if (!CreateSynced(path, std::string(kHead) + (since.empty() ? kNone : since) + "\n")) return failed(path);
  }
  if (Append(path, MarkLine(serial))) return true;
  return failed(path);
}

Marks Load(const AppContext& ctx) {
  Marks marks;
  const std::string path = Path(ctx);
  const std::string folder = SegmentFolder(ctx);
  const std::string sincePath = SincePath(ctx);
  ListLock lock(folder);
  if (!lock.Held()) WriteLog("上传完成记录无法锁定，照常读取:" + folder);
  SinceCopies copies;
  bool anySegment = false;
  auto read = [&](const std::string& file) {
    std::string text;
    bool missing = false;
    if (!ReadWhole(file, text, missing)) {
      if (!missing) {
        anySegment = true;
        WriteLog("上传完成记录无法读取，其中的发票按未上传处理:" + file);
      }
      return;
    }
    anySegment = true;
    copies.Add(ParseSegment(text, &marks.serials).headSince);
  };
  read(path);
  for (unsigned long n : SegmentNumbers(folder)) read(folder + "/" + SegmentName(n));
  bool sinceExists = false;
  const std::optional<std::string> fileSince = ReadSinceFile(sincePath, sinceExists);
  if (!anySegment && !sinceExists) {
    // No part of a list at all: the program before kept none, and left its result files where
    // they are. The list begins now.
    marks.since = FormatDateTimeText(NowDateTime());
    marks.begun = true;
    WriteSinceFile(sincePath, marks.since);
    return marks;
  }
  const bool fileCounts = copies.Add(fileSince);
  if (!copies.earliest)
    WriteLog("上传完成记录的起始时间无法确认，台账中未标记上传完成的发票都将重新上传");
  marks.since = copies.Value();
  if (!fileCounts && anySegment) WriteSinceFile(sincePath, marks.since);
  return marks;
}

}  // namespace uploaded
