#include "IssuedLedger.h"
#include "LineFields.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "IssueAttempt.h"
#include "LogFile.h"
#include "Paths.h"

namespace fs = std::filesystem;

namespace {

using linefields::Checksum;
using linefields::Escape;
using linefields::Fields;
using linefields::Unescape;

constexpr const char* kFileName = "issued.ledger";
constexpr const char* kVersion = "1";      // a line written in its turn
constexpr const char* kLateVersion = "2";  // a line written late (IssuedRecord::late)
constexpr std::size_t kFields = 9;  // version + the eight texts of a record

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

constexpr const char kIndexMagic[8] = {'T', 'V', 'L', 'E', 'D', 'I', 'X', '1'};
constexpr std::size_t kIndexHeader = 32;
constexpr std::size_t kIndexRecord = 40;
// Past this a line is no record of ours: its text is not kept while it is read.
constexpr std::size_t kLongestLine = 1 << 20;

// FNV-1a: the keys are kept in the index file, so they must not change with the library.
std::uint64_t Key(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}
std::uint64_t NumberKey(const std::string& fpdm, const std::string& fphm) {
  return Key(fpdm + '\0' + fphm);
}

// Where one line lies (its line end follows it), and the keys of the record it holds.
struct Entry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t damaged = 0;
  std::uint64_t serialKey = 0;
  std::uint64_t numberKey = 0;
  std::uint32_t lineCrc = 0;  // the checksum that ends a good line
};
using Keys = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// The index of one ledger file, valid while the file is the same one at the same size.
struct Index {
  std::string path;
  bool valid = false;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;        // of the file when it was last read
  off_t terminated = 0;  // bytes of whole lines (with their line end) in `entries`
  bool tail = false;     // the last entry is a line without its line end (a torn append)
  std::vector<Entry> entries;
  Keys bySerial;  // sorted
  Keys byNumber;  // sorted
  std::vector<std::uint32_t> damaged;
  std::size_t saved = 0;     // entries the index file holds
  bool savedClean = false;   // and nothing else

  void Reset(const std::string& p) {
    *this = Index();
    path = p;
  }
  std::size_t Whole() const { return entries.size() - (tail ? 1 : 0); }
};

std::mutex& LedgerMutex() {
  static std::mutex mutex;
  return mutex;
}
Index& TheIndex() {
  static Index index;
  return index;
}

std::string IndexPath(const std::string& ledger) { return ledger + ".idx"; }

// The checksum of a record: of its fields, the 36 bytes before it.
std::uint32_t RecordCrc(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), bytes, 36));
}

// The checksum at the end of a line (its last eight characters), 0 when there is none.
std::uint32_t LineCrc(std::string_view line) {
  if (line.size() < 9 || line[line.size() - 9] != '|') return 0;
  std::uint32_t value = 0;
  for (char c : line.substr(line.size() - 8)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

void PutRecord(const Entry& e, unsigned char* out) {
  std::memset(out, 0, kIndexRecord);
  std::memcpy(out, &e.offset, 8);
  std::memcpy(out + 8, &e.length, 4);
  std::memcpy(out + 12, &e.damaged, 4);
  std::memcpy(out + 16, &e.serialKey, 8);
  std::memcpy(out + 24, &e.numberKey, 8);
  std::memcpy(out + 32, &e.lineCrc, 4);
  const std::uint32_t crc = RecordCrc(out);
  std::memcpy(out + 36, &crc, 4);
}

// Adds the keys of entries [from, end) and keeps the key lists sorted.
void AddKeys(Index& index, std::size_t from) {
  const std::size_t serials = index.bySerial.size();
  const std::size_t numbers = index.byNumber.size();
  for (std::size_t i = from; i < index.entries.size(); ++i) {
    const Entry& e = index.entries[i];
    if (e.damaged) {
      index.damaged.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    index.bySerial.emplace_back(e.serialKey, static_cast<std::uint32_t>(i));
    index.byNumber.emplace_back(e.numberKey, static_cast<std::uint32_t>(i));
  }
  for (auto [keys, old] : {std::make_pair(&index.bySerial, serials), std::make_pair(&index.byNumber, numbers)}) {
    std::sort(keys->begin() + static_cast<std::ptrdiff_t>(old), keys->end());
    std::inplace_merge(keys->begin(), keys->begin() + static_cast<std::ptrdiff_t>(old), keys->end());
  }
}

// Takes the keys of a good entry out of the key lists.
void EraseKeys(Index& index, std::uint32_t at) {
  const Entry& e = index.entries[at];
  for (auto [keys, key] : {std::make_pair(&index.bySerial, e.serialKey), std::make_pair(&index.byNumber, e.numberKey)}) {
    const auto it = std::lower_bound(keys->begin(), keys->end(), std::make_pair(key, at));
    if (it != keys->end() && *it == std::make_pair(key, at)) keys->erase(it);
  }
}

// Takes the torn last line out again: the bytes after it may have completed it since.
void DropTail(Index& index) {
  if (!index.tail) return;
  const std::uint32_t at = static_cast<std::uint32_t>(index.entries.size() - 1);
  const Entry e = index.entries.back();
  if (e.damaged) {
    index.damaged.pop_back();
  } else {
    EraseKeys(index, at);
  }
  index.entries.pop_back();
  index.tail = false;
}

// A line that read when it was indexed and no longer does: from now on it counts as damaged, in
// memory and in the index file.
void MarkDamaged(Index& index, std::uint32_t at) {
  Entry& e = index.entries[at];
  if (e.damaged) return;
  EraseKeys(index, at);
  e.damaged = 1;
  index.damaged.insert(std::lower_bound(index.damaged.begin(), index.damaged.end(), at), at);
  index.savedClean = false;
  WriteLog("开具台账中有一行无法读取（已跳过），第" + std::to_string(std::size_t{at} + 1) + "行");
}

// Reads what the index file holds of this ledger: records that check out, each line starting where
// the one before ended, and the last one ending on a line end of the ledger.
void LoadIndexFile(Index& index, int ledgerFd, const struct stat& st) {
  const int fd = ::open(IndexPath(index.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat is {};
  std::string bytes;
  if (::fstat(fd, &is) == 0 && S_ISREG(is.st_mode) && is.st_size >= static_cast<off_t>(kIndexHeader))
    ReadAt(fd, 0, static_cast<std::size_t>(is.st_size), bytes);
  ::close(fd);
  if (bytes.size() < kIndexHeader || std::memcmp(bytes.data(), kIndexMagic, 8) != 0) return;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::memcpy(&dev, bytes.data() + 8, 8);
  std::memcpy(&ino, bytes.data() + 16, 8);
  if (dev != static_cast<std::uint64_t>(st.st_dev) || ino != static_cast<std::uint64_t>(st.st_ino)) return;
  std::uint64_t end = 0;
  std::size_t at = kIndexHeader;
  for (; at + kIndexRecord <= bytes.size(); at += kIndexRecord) {
    const auto* r = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    std::uint32_t crc = 0;
    std::memcpy(&crc, r + 36, 4);
    Entry e;
    std::memcpy(&e.offset, r, 8);
    std::memcpy(&e.length, r + 8, 4);
    std::memcpy(&e.damaged, r + 12, 4);
    std::memcpy(&e.serialKey, r + 16, 8);
    std::memcpy(&e.numberKey, r + 24, 8);
    std::memcpy(&e.lineCrc, r + 32, 4);
    if (crc != RecordCrc(r) || e.offset != end || e.offset + e.length + 1 > static_cast<std::uint64_t>(st.st_size))
      break;
    end = e.offset + e.length + 1;
    index.entries.push_back(e);
  }
  // The ledger may have been written over in place (a copy from elsewhere): the first and the last
  // good line must still end as the index says, and the last one with its line end.
  std::string last;
  bool fits = end == 0 || (ReadAt(ledgerFd, static_cast<off_t>(end - 1), 1, last) && last == "\n");
  const Entry* firstGood = nullptr;
  const Entry* lastGood = nullptr;
  for (const Entry& e : index.entries)
    if (!e.damaged) {
      if (!firstGood) firstGood = &e;
      lastGood = &e;
    }
  for (const Entry* e : {firstGood, lastGood}) {
    std::string tail;
    if (fits && e)
      fits = e->length >= 9 && ReadAt(ledgerFd, static_cast<off_t>(e->offset + e->length - 9), 9, tail) &&
             LineCrc(tail) == e->lineCrc;
  }
  if (!fits) {
    index.entries.clear();
    return;
  }
  index.terminated = static_cast<off_t>(end);
  index.saved = index.entries.size();
  index.savedClean = at == bytes.size();
  AddKeys(index, 0);
}

// Brings the index file up to the whole lines of the index: appends when it holds exactly what
// it should, else writes it anew beside and renames it. It is a cache: failures are only logged.
void SaveIndexFile(Index& index) {
  const std::size_t whole = index.Whole();
  if (whole == index.saved && index.savedClean) return;
  const std::string path = IndexPath(index.path);
  const bool append = index.savedClean && index.saved > 0 && index.saved < whole;
  std::string bytes;
  if (!append) {
    bytes.assign(kIndexHeader, '\0');
    std::memcpy(bytes.data(), kIndexMagic, 8);
    const std::uint64_t dev = static_cast<std::uint64_t>(index.dev);
    const std::uint64_t ino = static_cast<std::uint64_t>(index.ino);
    std::memcpy(bytes.data() + 8, &dev, 8);
    std::memcpy(bytes.data() + 16, &ino, 8);
  }
  const std::size_t from = append ? index.saved : 0;
  const std::size_t head = bytes.size();
  bytes.resize(head + (whole - from) * kIndexRecord);
  for (std::size_t i = from; i < whole; ++i)
    PutRecord(index.entries[i], reinterpret_cast<unsigned char*>(bytes.data() + head + (i - from) * kIndexRecord));
  bool ok = false;
  if (append) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    ok = fd >= 0 && ::fstat(fd, &st) == 0 &&
         st.st_size == static_cast<off_t>(kIndexHeader + index.saved * kIndexRecord) && plat::WriteAll(fd, bytes);
    if (fd >= 0) ::close(fd);
  } else {
    const std::string temp = path + ".tmp";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    ok = fd >= 0 && plat::WriteAll(fd, bytes);
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
  }
  index.saved = ok ? whole : 0;
  index.savedClean = ok;
  if (!ok) WriteLog("开具台账索引无法写入（下次启动重新读取台账）:" + path);
}

// Indexes the lines from `from` to the end of the file.
bool Scan(Index& index, int fd, off_t from) {
  const std::size_t first = index.entries.size();
  std::string pending;
  std::size_t pendingLength = 0;
  off_t lineStart = from;
  off_t pos = from;
  std::vector<char> buffer(1 << 20);
  auto take = [&](bool whole) {
    Entry e;
    e.offset = static_cast<std::uint64_t>(lineStart);
    e.length = static_cast<std::uint32_t>(std::min<std::size_t>(pendingLength, UINT32_MAX));
    IssuedRecord r;
    if (pendingLength <= kLongestLine && IssuedLedger::ParseLine(pending, r)) {
      e.serialKey = Key(r.serial);
      e.numberKey = NumberKey(r.fpdm, r.fphm);
      e.lineCrc = LineCrc(pending);
    } else {
      e.damaged = 1;
      if (whole)
        WriteLog("开具台账中有一行无法读取（已跳过），第" + std::to_string(index.entries.size() + 1) + "行");
    }
    index.entries.push_back(e);
    index.tail = !whole;
    pending.clear();
    pendingLength = 0;
  };
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    const char* p = buffer.data();
    const char* endp = p + n;
    while (p < endp) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(endp - p)));
      const char* stop = nl ? nl : endp;
      const std::size_t count = static_cast<std::size_t>(stop - p);
      if (pendingLength + count <= kLongestLine) pending.append(p, count);
      pendingLength += count;
      if (!nl) break;
      take(true);
      lineStart = pos + (nl - buffer.data()) + 1;
      index.terminated = lineStart;
      p = nl + 1;
    }
    pos += n;
  }
  if (pendingLength > 0) take(false);
  AddKeys(index, first);
  return true;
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
  const bool same = index.valid && index.path == path && index.exists && index.dev == st.st_dev &&
                    index.ino == st.st_ino && st.st_size >= index.terminated;
  if (same && index.size == st.st_size) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  if (same) {
    DropTail(index);
  } else {
    index.Reset(path);
    if (S_ISREG(st.st_mode)) LoadIndexFile(index, fd, st);
  }
  bool ok = Scan(index, fd, index.terminated);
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
  index.size = index.entries.empty() ? 0
                                     : static_cast<off_t>(index.entries.back().offset + index.entries.back().length +
                                                          (index.tail ? 0 : 1));
  if (index.size < after.st_size) index.size = after.st_size;
  SaveIndexFile(index);
  return true;
}

// The line of an entry, read again from the file.
bool ReadEntry(const std::string& path, const Entry& e, std::string& line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ReadAt(fd, static_cast<off_t>(e.offset), std::min<std::size_t>(e.length, kLongestLine), line);
  ::close(fd);
  return ok;
}

// The first readable record among the entries of `key` that `matches`.
IssuedLedger::Found Lookup(const AppContext& ctx, bool bySerial, std::uint64_t key,
                           const std::function<bool(const IssuedRecord&)>& matches, IssuedRecord* out) {
  std::lock_guard<std::mutex> lock(LedgerMutex());
  Index& index = TheIndex();
  const std::string path = IssuedLedger::Path(ctx);
  if (!Refresh(index, path)) {
    WriteLog("开具台账无法读取:" + path);
    return IssuedLedger::Found::Unreadable;
  }
  const Keys& keys = bySerial ? index.bySerial : index.byNumber;
  std::vector<std::uint32_t> candidates;
  for (auto it = std::lower_bound(keys.begin(), keys.end(), std::make_pair(key, std::uint32_t{0}));
       it != keys.end() && it->first == key; ++it)
    candidates.push_back(it->second);
  bool damaged = false;
  for (const std::uint32_t at : candidates) {
    std::string line;
    if (!ReadEntry(path, index.entries[at], line)) {
      WriteLog("开具台账无法读取:" + path);
      return IssuedLedger::Found::Unreadable;
    }
    IssuedRecord r;
    if (!IssuedLedger::ParseLine(line, r)) {
      // Damaged since it was indexed: it joins the damaged lines, which the issuer settles.
      MarkDamaged(index, at);
      damaged = true;
      continue;
    }
    if (!matches(r)) continue;
    if (out) *out = std::move(r);
    return IssuedLedger::Found::Yes;
  }
  if (damaged) SaveIndexFile(index);
  return IssuedLedger::Found::No;
}

// What can be made out of a damaged line: every run of fields that starts like a record.
void ReadDamaged(const std::string& text, DamagedLine& out) {
  const std::vector<std::string> fields = Fields(text);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  // A record starts with its version; one whose line end was lost follows the checksum before it.
  auto starts = [](const std::string& f) {
    if (f == kVersion || f == kLateVersion) return true;
    if ((f.size() != 9 && f.size() != 10) || (f.back() != kVersion[0] && f.back() != kLateVersion[0])) return false;
    return f.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  for (std::size_t at = 0; at + 1 < fields.size(); ++at) {
    if (!starts(fields[at])) continue;
    std::string serial, fplxdm, fpdm, fphm;
    if (!Unescape(fields[at + 1], serial) || serial.empty()) continue;
    out.serials.push_back(serial);
    if (at + 4 < fields.size() && Unescape(fields[at + 2], fplxdm) && Unescape(fields[at + 3], fpdm) &&
        Unescape(fields[at + 4], fphm) && digits(fpdm) && digits(fphm))
      out.numbers.push_back({fplxdm, fpdm, fphm, true, serial});
  }
}

// The numbers of one invoice code that lie between the good lines around a damaged one.
void GuessFromNeighbours(const std::string& before, const std::string& after, DamagedLine& out) {
  IssuedRecord a, b;
  const bool hasBefore = !before.empty() && IssuedLedger::ParseLine(before, a);
  const bool hasAfter = !after.empty() && IssuedLedger::ParseLine(after, b);
  auto number = [](const std::string& s, long long& n) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = std::stoll(s);
    return true;
  };
  auto add = [&](const IssuedRecord& like, long long n) {
    std::string text = std::to_string(n);
    if (text.size() < like.fphm.size()) text.insert(0, like.fphm.size() - text.size(), '0');
    out.numbers.push_back({like.fplxdm, like.fpdm, text, false, {}});
  };
  long long from = 0, to = 0;
  if (hasBefore && hasAfter && a.fpdm == b.fpdm && a.fplxdm == b.fplxdm && number(a.fphm, from) &&
      number(b.fphm, to) && to > from && to - from <= 16) {
    for (long long n = from + 1; n < to; ++n) add(a, n);
  } else {
    // The line before says where the numbers went on; so may the one after.
    if (hasBefore && number(a.fphm, from))
      for (long long n = from + 1; n <= from + 4; ++n) add(a, n);
    if (hasAfter && number(b.fphm, to))
      for (long long n = std::max(1LL, to - 4); n < to; ++n) add(b, n);
  }
}

}  // namespace

std::string IssuedLedger::Path(const AppContext& ctx) {
  // Beside the attempt records: both are the issuer's own memory, apart from the database.
  return (fs::path(IssueAttempt::Folder(ctx)).parent_path().parent_path() / kFileName).string();
}

std::string IssuedLedger::FormatLine(const IssuedRecord& record) {
  const IssuedRecord& r = record;
  std::string body = record.late ? kLateVersion : kVersion;
  for (const std::string* field : {&r.serial, &r.fplxdm, &r.fpdm, &r.fphm, &r.kprq, &r.time, &r.skpNo, &r.content})
    body += "|" + Escape(*field);
  return body + "|" + Checksum(body);
}

bool IssuedLedger::ParseLine(const std::string& line, IssuedRecord& out) {
  const std::size_t bar = line.rfind('|');
  if (bar == std::string::npos) return false;
  const std::string body = line.substr(0, bar);
  if (line.substr(bar + 1) != Checksum(body)) return false;
  const std::vector<std::string> fields = Fields(body);
  if (fields.size() != kFields || (fields[0] != kVersion && fields[0] != kLateVersion)) return false;
  IssuedRecord r;
  r.late = fields[0] == kLateVersion;
  std::string* targets[] = {&r.serial, &r.fplxdm, &r.fpdm, &r.fphm, &r.kprq, &r.time, &r.skpNo, &r.content};
  for (std::size_t i = 0; i < kFields - 1; ++i)
    if (!Unescape(fields[i + 1], *targets[i])) return false;
  out = std::move(r);
  return true;
}

int IssuedLedger::Append(const AppContext& ctx, const IssuedRecord& record) {
  std::lock_guard<std::mutex> lock(LedgerMutex());
  const std::string path = Path(ctx);
  if (linefields::AppendSynced(path, [&](bool) { return FormatLine(record) + "\n"; }) != 0) {
    WriteLog("开具台账写入失败:" + path + " " + record.serial);
    TheIndex().valid = false;
    return -1;
  }
  // The new line (and the torn one it follows, if any) join the index; the rest is known already.
  Refresh(TheIndex(), path);
  return 0;
}

IssuedLedger::Found IssuedLedger::FindBySerial(const AppContext& ctx, const std::string& serial, IssuedRecord* out) {
  return Lookup(ctx, true, Key(serial), [&](const IssuedRecord& r) { return r.serial == serial; }, out);
}

IssuedLedger::Found IssuedLedger::FindByNumber(const AppContext& ctx, const std::string& fpdm,
                                               const std::string& fphm, IssuedRecord* out) {
  return Lookup(ctx, false, NumberKey(fpdm, fphm),
                [&](const IssuedRecord& r) { return r.fpdm == fpdm && r.fphm == fphm; }, out);
}

bool IssuedLedger::ForEachNotIn(const AppContext& ctx, const std::vector<std::string>& serials,
                                const std::function<void(const IssuedRecord&)>& each) {
  // Which lines to read is decided under the lock; they are read without it, so that the look-ups
  // of requests do not wait for a long walk (lines are never moved or rewritten).
  std::vector<Entry> wanted;
  const std::string path = Path(ctx);
  {
    std::lock_guard<std::mutex> lock(LedgerMutex());
    Index& index = TheIndex();
    if (!Refresh(index, path)) return false;
    // By key: a line whose key none of the serials has holds none of them.
    std::vector<std::uint64_t> keys;
    keys.reserve(serials.size());
    for (const std::string& s : serials) keys.push_back(Key(s));
    std::sort(keys.begin(), keys.end());
    for (const Entry& e : index.entries)
      if (!e.damaged && !std::binary_search(keys.begin(), keys.end(), e.serialKey)) wanted.push_back(e);
  }
  if (wanted.empty()) return true;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  std::string line;
  std::vector<std::uint64_t> damaged;
  for (const Entry& e : wanted) {
    if (!ReadAt(fd, static_cast<off_t>(e.offset), e.length, line)) {
      ok = false;
      break;
    }
    IssuedRecord r;
    if (!ParseLine(line, r)) {
      damaged.push_back(e.offset);
      continue;
    }
    each(r);
  }
  ::close(fd);
  if (!damaged.empty()) {
    // Lines damaged since they were indexed join the damaged lines.
    std::lock_guard<std::mutex> lock(LedgerMutex());
    Index& index = TheIndex();
    if (index.valid && index.path == path) {
      for (const std::uint64_t offset : damaged) {
        const auto it = std::lower_bound(index.entries.begin(), index.entries.end(), offset,
                                         [](const Entry& e, std::uint64_t o) { return e.offset < o; });
        if (it != index.entries.end() && it->offset == offset)
          MarkDamaged(index, static_cast<std::uint32_t>(it - index.entries.begin()));
      }
      SaveIndexFile(index);
    }
  }
  return ok;
}

bool IssuedLedger::NotIn(const AppContext& ctx, const std::vector<std::string>& serials, std::vector<std::string>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(LedgerMutex());
  Index& index = TheIndex();
  if (!Refresh(index, Path(ctx))) return false;
  // By key only: reading every line to confirm it would read the whole history at each start. Two
  // serials sharing a 64-bit key would at worst keep one row out of the ledger; the row itself
  // still answers for its serial.
  for (const std::string& s : serials) {
    const std::uint64_t key = Key(s);
    const auto it = std::lower_bound(index.bySerial.begin(), index.bySerial.end(), std::make_pair(key, std::uint32_t{0}));
    if (it == index.bySerial.end() || it->first != key) out.push_back(s);
  }
  return true;
}

bool IssuedLedger::DamagedLines(const AppContext& ctx, std::vector<DamagedLine>& out,
                                const std::function<bool(const IssuedRecord&)>& late) {
  out.clear();
  std::lock_guard<std::mutex> lock(LedgerMutex());
  Index& index = TheIndex();
  const std::string path = Path(ctx);
  if (!Refresh(index, path)) return false;
  const auto inTurn = [&](const IssuedRecord& r) { return !r.late && !(late && late(r)); };
  auto number = [](const std::string& s, long long& n) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = std::stoll(s);
    return true;
  };
  for (const std::uint32_t at : index.damaged) {
    const Entry& e = index.entries[at];
    DamagedLine line;
    line.offset = static_cast<long long>(e.offset);
    line.length = e.length;
    if (ReadEntry(path, e, line.text)) ReadDamaged(line.text, line);
    // The nearest good lines on either side written in their turn: a late line carries an older
    // number and bounds nothing.
    std::string before, after;
    IssuedRecord a;
    for (std::size_t i = at; i-- > 0;) {
      if (index.entries[i].damaged) continue;
      std::string text;
      IssuedRecord r;
      if (!ReadEntry(path, index.entries[i], text) || !ParseLine(text, r) || !inTurn(r)) continue;
      before = std::move(text);
      a = std::move(r);
      break;
    }
    for (std::size_t i = at + 1; i < index.entries.size(); ++i) {
      if (index.entries[i].damaged) continue;
      std::string text;
      IssuedRecord r;
      if (!ReadEntry(path, index.entries[i], text) || !ParseLine(text, r) || !inTurn(r)) continue;
      // Numbers of one roll grow in turn: one not above the line before was written late.
      long long from = 0, to = 0;
      if (!before.empty() && r.fpdm == a.fpdm && number(a.fphm, from) && number(r.fphm, to) && to <= from) continue;
      after = std::move(text);
      break;
    }
    auto neighbour = [](const std::string& text, DamagedLine::Neighbour& out) {
      IssuedRecord r;
      if (text.empty() || !IssuedLedger::ParseLine(text, r)) return;
      out = {true, r.serial, r.fplxdm, r.fpdm, r.fphm};
    };
    neighbour(before, line.before);
    neighbour(after, line.after);
    if (line.numbers.empty()) GuessFromNeighbours(before, after, line);
    out.push_back(std::move(line));
  }
  return true;
}

bool IssuedLedger::CheckWhole(const AppContext& ctx, const std::function<bool()>& next, CheckFigures* figures) {
  // A turn of ~4 KB lines is about 1 MB read; the lock is held only to take its entries.
  constexpr std::size_t kTurn = 256;
  const std::string path = Path(ctx);
  CheckFigures f;
  if (figures) *figures = f;
  dev_t dev = 0;
  ino_t ino = 0;
  {
    std::lock_guard<std::mutex> lock(LedgerMutex());
    Index& index = TheIndex();
    if (!Refresh(index, path)) {
      WriteLog("开具台账无法读取:" + path);
      return false;
    }
    if (!index.exists) {
      f.whole = true;
      if (figures) *figures = f;
      return true;
    }
    dev = index.dev;
    ino = index.ino;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
    // Replaced since: a ledger that is another file is read whole when it is indexed.
    if (fd >= 0) ::close(fd);
    WriteLog("开具台账检查未完成（台账文件已更换）:" + path);
    return false;
  }
  // The index of this very file, brought up to date under the lock; false once it names another.
  auto same = [&](Index& index) {
    return Refresh(index, path) && index.exists && index.dev == dev && index.ino == ino;
  };
  std::vector<std::pair<std::uint32_t, Entry>> turn;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> failed;  // entry, offset
  std::string line;
  std::size_t from = 0;
  bool ok = true;
  bool stopped = false;
  while (ok) {
    turn.clear();
    {
      std::lock_guard<std::mutex> lock(LedgerMutex());
      Index& index = TheIndex();
      if (!same(index)) {
        ok = false;
        break;
      }
      // Lines appended during the pass were read when they were indexed.
      const std::size_t whole = index.Whole();
      for (; from < whole && turn.size() < kTurn; ++from)
        if (!index.entries[from].damaged) turn.emplace_back(static_cast<std::uint32_t>(from), index.entries[from]);
      if (turn.empty()) break;
    }
    const std::size_t before = failed.size();
    for (const auto& [at, e] : turn) {
      if (e.length > kLongestLine) {
        failed.emplace_back(at, e.offset);
        continue;
      }
      if (!ReadAt(fd, static_cast<off_t>(e.offset), e.length, line)) {
        ok = false;
        break;
      }
      ++f.read;
      IssuedRecord r;
      if (!ParseLine(line, r) || LineCrc(line) != e.lineCrc || Key(r.serial) != e.serialKey ||
          NumberKey(r.fpdm, r.fphm) != e.numberKey)
        failed.emplace_back(at, e.offset);
    }
    if (failed.size() > before) {
      std::lock_guard<std::mutex> lock(LedgerMutex());
      Index& index = TheIndex();
      if (same(index))
        for (std::size_t i = before; i < failed.size(); ++i)
          if (failed[i].first < index.entries.size() && index.entries[failed[i].first].offset == failed[i].second)
            MarkDamaged(index, failed[i].first);
    }
    if (ok && !next()) {
      stopped = true;
      break;
    }
  }
  ::close(fd);
  f.found = failed.size();
  f.whole = ok && !stopped;
  {
    std::lock_guard<std::mutex> lock(LedgerMutex());
    Index& index = TheIndex();
    if (same(index)) {
      // Marked again: an index read anew from its file meanwhile (after a failed append) would
      // have lost what was marked only in memory.
      for (const auto& [at, offset] : failed)
        if (at < index.entries.size() && index.entries[at].offset == offset) MarkDamaged(index, at);
      if (!failed.empty()) SaveIndexFile(index);
      f.damaged = index.damaged.size();
    }
  }
  if (!ok) WriteLog("开具台账检查未完成（台账无法读取或已更换）:" + path);
  if (figures) *figures = f;
  return ok;
}
