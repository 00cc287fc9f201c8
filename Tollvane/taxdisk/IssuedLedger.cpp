#include "IssuedLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "IssueAttempt.h"
#include "LogFile.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "issued.ledger";
constexpr const char* kVersion = "1";
constexpr std::size_t kFields = 9;  // version + the eight texts of a record

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '|': out += "%7C"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const std::string code = text.substr(i + 1, 2);
    if (code == "25") out.push_back('%');
    else if (code == "7C") out.push_back('|');
    else if (code == "0A") out.push_back('\n');
    else if (code == "0D") out.push_back('\r');
    else return false;
    i += 2;
  }
  return true;
}

std::string Checksum(const std::string& text) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(crc));
  return buf;
}

bool ReadAt(int fd, off_t offset, std::size_t length, std::string& out) {
  out.assign(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

using plat::SyncFolder;

// Where each readable line lies; the texts are read again from the file when asked for.
struct Entry {
  std::string serial;
  std::string fpdm;
  std::string fphm;
  off_t offset = 0;
  std::size_t length = 0;
};

// The index of one ledger file, valid while the file is the same one at the same size (only this
// process appends to it, and it keeps the index up to date when it does).
struct Index {
  std::string path;
  bool valid = false;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> bySerial;
  std::map<std::pair<std::string, std::string>, std::size_t> byNumber;

  void Add(const IssuedRecord& r, off_t offset, std::size_t length) {
    entries.push_back(Entry{r.serial, r.fpdm, r.fphm, offset, length});
    bySerial.emplace(r.serial, entries.size() - 1);
    byNumber.emplace(std::make_pair(r.fpdm, r.fphm), entries.size() - 1);
  }
  void Reset(const std::string& p) {
    *this = Index();
    path = p;
  }
};

std::mutex& LedgerMutex() {
  static std::mutex mutex;
  return mutex;
}
Index& TheIndex() {
  static Index index;
  return index;
}

// Brings the index up to date with the file: false when the file exists but cannot be read.
bool Refresh(Index& index, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    index.Reset(path);
    index.valid = true;
    return true;
  }
  if (index.valid && index.path == path && index.exists && index.dev == st.st_dev && index.ino == st.st_ino &&
      index.size == st.st_size)
    return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  index.Reset(path);
  std::string pending;
  off_t lineStart = 0;
  off_t pos = 0;
  char buffer[65536];
  bool ok = true;
  auto take = [&](std::size_t length) {
    IssuedRecord r;
    if (IssuedLedger::ParseLine(pending, r)) {
      index.Add(r, lineStart, length);
    } else if (!pending.empty()) {
      WriteLog("开具台账中有一行无法读取（已跳过），位置:" + std::to_string(lineStart));
    }
    pending.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\n') {
        take(pending.size());
        lineStart = pos + i + 1;
      } else {
        pending.push_back(buffer[i]);
      }
    }
    pos += n;
  }
  if (ok && !pending.empty()) take(pending.size());
  struct stat after {};
  if (ok && ::fstat(fd, &after) != 0) ok = false;
  ::close(fd);
  if (!ok) {
    index.Reset(path);
    return false;
  }
  index.valid = true;
  index.exists = true;
  index.dev = after.st_dev;
  index.ino = after.st_ino;
  index.size = pos;
  return true;
}

IssuedLedger::Found Lookup(const AppContext& ctx, const std::function<const Entry*(const Index&)>& find,
                           IssuedRecord* out) {
  std::lock_guard<std::mutex> lock(LedgerMutex());
  Index& index = TheIndex();
  const std::string path = IssuedLedger::Path(ctx);
  if (!Refresh(index, path)) {
    WriteLog("开具台账无法读取:" + path);
    return IssuedLedger::Found::Unreadable;
  }
  const Entry* entry = find(index);
  if (!entry) return IssuedLedger::Found::No;
  if (!out) return IssuedLedger::Found::Yes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string line;
  const bool read = fd >= 0 && ReadAt(fd, entry->offset, entry->length, line);
  if (fd >= 0) ::close(fd);
  if (!read || !IssuedLedger::ParseLine(line, *out)) {
    index.valid = false;
    WriteLog("开具台账无法读取:" + path);
    return IssuedLedger::Found::Unreadable;
  }
  return IssuedLedger::Found::Yes;
}

}  // namespace

std::string IssuedLedger::Path(const AppContext& ctx) {
  // Beside the attempt records: both are the issuer's own memory, apart from the database.
  return (fs::path(IssueAttempt::Folder(ctx)).parent_path().parent_path() / kFileName).string();
}

std::string IssuedLedger::FormatLine(const IssuedRecord& r) {
  std::string body = kVersion;
  for (const std::string* field : {&r.serial, &r.fplxdm, &r.fpdm, &r.fphm, &r.kprq, &r.time, &r.skpNo, &r.content})
    body += "|" + Escape(*field);
  return body + "|" + Checksum(body);
}

bool IssuedLedger::ParseLine(const std::string& line, IssuedRecord& out) {
  const std::size_t bar = line.rfind('|');
  if (bar == std::string::npos) return false;
  const std::string body = line.substr(0, bar);
  if (line.substr(bar + 1) != Checksum(body)) return false;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t next = body.find('|', start);
    fields.push_back(body.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos) break;
    start = next + 1;
  }
  if (fields.size() != kFields || fields[0] != kVersion) return false;
  IssuedRecord r;
  std::string* targets[] = {&r.serial, &r.fplxdm, &r.fpdm, &r.fphm, &r.kprq, &r.time, &r.skpNo, &r.content};
  for (std::size_t i = 0; i < kFields - 1; ++i)
    if (!Unescape(fields[i + 1], *targets[i])) return false;
  out = std::move(r);
  return true;
}

int IssuedLedger::Append(const AppContext& ctx, const IssuedRecord& record) {
  std::lock_guard<std::mutex> lock(LedgerMutex());
  const std::string path = Path(ctx);
  const std::string folder = fs::path(path).parent_path().string();
  plat::MakeFolders(folder);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    WriteLog("开具台账无法写入:" + path);
    return -1;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  const off_t size = ok ? st.st_size : 0;
  // A line cut off by a crash stays as it is; this one starts on a line of its own.
  std::string prefix;
  if (ok && size > 0) {
    std::string last;
    ok = ReadAt(fd, size - 1, 1, last);
    if (ok && last != "\n") prefix = "\n";
  }
  const std::string line = FormatLine(record);
  ok = ok && plat::WriteAll(fd, prefix + line + "\n") && ::fsync(fd) == 0;
  if (!ok) {
    // What did get in is taken out again, so that the file holds only whole lines it reported.
    if (::ftruncate(fd, size) == 0) ::fsync(fd);
  }
  ::close(fd);
  if (!ok) {
    WriteLog("开具台账写入失败:" + path + " " + record.serial);
    TheIndex().valid = false;
    return -1;
  }
  if (!existed) SyncFolder(folder);
  Index& index = TheIndex();
  if (index.valid && index.path == path && index.exists && index.dev == st.st_dev && index.ino == st.st_ino &&
      index.size == size) {
    index.Add(record, size + static_cast<off_t>(prefix.size()), line.size());
    index.size = size + static_cast<off_t>(prefix.size() + line.size() + 1);
  } else {
    index.valid = false;
  }
  return 0;
}

IssuedLedger::Found IssuedLedger::FindBySerial(const AppContext& ctx, const std::string& serial, IssuedRecord* out) {
  return Lookup(ctx, [&](const Index& index) -> const Entry* {
    const auto it = index.bySerial.find(serial);
    return it == index.bySerial.end() ? nullptr : &index.entries[it->second];
  }, out);
}

IssuedLedger::Found IssuedLedger::FindByNumber(const AppContext& ctx, const std::string& fpdm,
                                               const std::string& fphm, IssuedRecord* out) {
  return Lookup(ctx, [&](const Index& index) -> const Entry* {
    const auto it = index.byNumber.find(std::make_pair(fpdm, fphm));
    return it == index.byNumber.end() ? nullptr : &index.entries[it->second];
  }, out);
}

bool IssuedLedger::ReadAll(const AppContext& ctx, std::vector<IssuedRecord>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(LedgerMutex());
  const std::string path = Path(ctx);
  std::error_code ec;
  if (!fs::exists(path, ec)) return !ec;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    IssuedRecord r;
    if (ParseLine(line, r)) out.push_back(std::move(r));
  }
  return !in.bad();
}
