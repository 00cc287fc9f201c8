/*
 * Reads and writes INI files stored in GBK while callers pass and receive UTF-8. Each file is
 * parsed into a Document of Line records that keep their bytes as on disk, so untouched lines are
 * written back unchanged apart from line ends, which always become CRLF. TIniFile parses the file
 * again at every read, and writes through Modify, which takes an flock on a sibling .lock file,
 * rereads the file, applies a change and swaps the result in by rename. IniSnapshot keeps one
 * parsed Document under a mutex and parses again only when the file's stat identity changes.
 * Section and key names match without regard to ASCII case, and the first occurrence answers a
 * read.
 */
#include "Ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "Gbk.h"
#include "Paths.h"

namespace plat {
namespace {

// Only spaces and tabs are trimmed; one CR before each LF is taken off earlier, in
// Document::Parse.
constexpr std::string_view kBlanks = " \t";
constexpr size_t npos = std::string_view::npos;

// Gives an empty view for an all-blank input; otherwise the span from the first to the last
// non-blank byte, e.g. " a b\t" -> "a b".
std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names are compared as UTF-8, where bytes of multi-byte characters never fall into the ASCII
// range, so folding ASCII letters alone cannot confuse two different characters.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Used as the key of the seen sets, so names that differ only in ASCII case count as one.
std::string LowerCopy(std::string_view s) {
  std::string r(s);
  std::transform(r.begin(), r.end(), r.begin(), LowerAscii);
  return r;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool FromGbk(std::string_view gbk, std::string& utf8) {
  // ASCII bytes are the same in GBK and UTF-8, so they are copied without calling the converter.
  if (IsAscii(gbk)) {
    utf8.assign(gbk);
    return true;
  }
  return GbkToUtf8(gbk, utf8);
}

bool ToGbk(std::string_view utf8, std::string& gbk) {
  if (IsAscii(utf8)) {
    gbk.assign(utf8);
    return true;
  }
  return Utf8ToGbk(utf8, gbk);
}

// The trail byte of a GBK character may be "]" (0x5D), so the closing bracket of a section
// header is searched character by character.
size_t FindCloseBracket(std::string_view raw, size_t from) {
  // A byte in 0x81..0xFE is a lead byte, so the byte after it is skipped: in "[\xB0\x5D]" the 0x5D
  // at index 2 is passed over and 3 is returned.
  for (size_t i = from; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == ']') return i;
    if (c >= 0x81 && c <= 0xFE) ++i;
  }
  return npos;
}

std::string_view StripQuotes(std::string_view v) {
  // Only a matching pair is removed: 'a' -> a, while 'a" or a lone quote stays as it is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// One line of the file. raw is what gets written back; the other fields are derived from it by
// ParseLine and serve only lookups.
struct Line {
  enum Kind { Other, Section, Key };
  std::string raw;      // bytes as on disk, without the line end
  Kind kind = Other;
  bool nameOk = false;  // the name is valid GBK
  bool valueOk = false; // the value is valid GBK (keys)
  std::string name;     // UTF-8
  std::string value;    // UTF-8, trimmed and unquoted
  std::string rawName;  // trimmed key name as on disk, kept when the value is replaced
};

// Blank lines and lines starting with ';' stay Other. A line starting with '[' is a Section even
// without a closing bracket, and its name then runs to the end. Any other line is a Key only with
// an '=' and a non-empty name before it; the value runs from the first '=', so "a=b=c" gives key a
// and value "b=c".
Line ParseLine(std::string raw) {
  Line line;
  line.raw = std::move(raw);
  std::string_view t = Trim(line.raw);
  if (t.empty() || t.front() == ';') return line;
  if (t.front() == '[') {
    line.kind = Line::Section;
    size_t close = FindCloseBracket(t, 1);
    std::string_view name = Trim(t.substr(1, close == npos ? npos : close - 1));
    line.nameOk = FromGbk(name, line.name);
    return line;
  }
  size_t eq = t.find('=');
  if (eq == npos) return line;
  std::string_view name = Trim(t.substr(0, eq));
  if (name.empty()) return line;
  line.kind = Line::Key;
  line.rawName.assign(name);
  line.nameOk = FromGbk(name, line.name);
  line.valueOk = FromGbk(StripQuotes(Trim(t.substr(eq + 1))), line.value);
  // An undecodable value reads as absent through valueOk, not as empty text.
  if (!line.valueOk) line.value.clear();
  return line;
}

struct Document {
  std::vector<Line> lines;

  // Splits on LF and drops one CR before it, so both LF and CRLF files parse. A final line end
  // adds no empty line: for "a\n" the loop ends once start reaches the size. Empty content gives
  // no lines.
  static Document Parse(std::string_view content) {
    Document doc;
    // Every read parses the whole file again; sized once, the lines are not moved at each growth.
    doc.lines.reserve(static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1);
    size_t start = 0;
    while (start < content.size()) {
      size_t nl = content.find('\n', start);
      size_t end = nl == npos ? content.size() : nl;
      std::string_view l = content.substr(start, end - start);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      doc.lines.push_back(ParseLine(std::string(l)));
      if (nl == npos) break;
      start = nl + 1;
    }
    return doc;
  }

  // Every line, the last one too, ends in CRLF, so an LF-only file, or one without a final line
  // end, serializes to different bytes and Modify rewrites it in full.
  std::string Serialize() const {
    std::string out;
    for (const auto& l : lines) {
      out += l.raw;
      out += "\r\n";
    }
    return out;
  }

  bool IsHeaderOf(const Line& l, std::string_view section) const {
    // A header whose name is not valid GBK never matches, so none of its keys can be reached by
    // name.
    return l.kind == Line::Section && l.nameOk && EqualNoCase(l.name, section);
  }

  // Calls f(index) for every key line inside a section of that name, in file order.
  void ForEachKey(std::string_view section, const std::function<void(size_t)>& f) const {
    // Every header resets inside, so a later header with the same name reopens the section, and
    // keys of repeated sections are all visited.
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const Line& l = lines[i];
      if (l.kind == Line::Section) {
        inside = IsHeaderOf(l, section);
      } else if (inside && l.kind == Line::Key) {
        f(i);
      }
    }
  }

  // The line that answers a read of the key: the first occurrence of its name.
  std::optional<size_t> FindKey(std::string_view section, std::string_view key) const {
    std::optional<size_t> found;
    ForEachKey(section, [&](size_t i) {
      // !found keeps the first match; later duplicates are visited but ignored.
      if (!found && lines[i].nameOk && EqualNoCase(lines[i].name, key)) found = i;
    });
    return found;
  }

  std::optional<size_t> FindHeader(std::string_view section) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the first header of that name is returned; Set adds new keys there.
      if (IsHeaderOf(lines[i], section)) return i;
    }
    return std::nullopt;
  }

  // Pairs of readable keys of a section, each name once (its first occurrence decides).
  std::vector<std::pair<std::string, std::string>> Values(std::string_view section) const {
    // The first occurrence claims a name even when its value is not valid GBK; that key is then
    // left out, and no later duplicate is used in its place.
    std::vector<std::pair<std::string, std::string>> result;
    std::set<std::string> seen;
    ForEachKey(section, [&](size_t i) {
      const Line& l = lines[i];
      if (!l.nameOk || !seen.insert(LowerCopy(l.name)).second) return;
      if (l.valueOk) result.emplace_back(l.name, l.value);
    });
    return result;
  }

  // An existing key keeps its trimmed on-disk name and gets the new value, e.g. "  port = 1" set
  // to 2 becomes "port=2". A missing key is added to the first section of that name. A missing
  // section is appended, with one blank line before it unless the file already ends in a blank
  // line. Text is stored as GBK in raw, and ParseLine derives the UTF-8 fields again.
  void Set(std::string_view section, std::string_view sectionGbk, std::string_view key,
           std::string_view keyGbk, std::string_view valueGbk) {
    if (auto idx = FindKey(section, key)) {
      lines[*idx] = ParseLine(lines[*idx].rawName + "=" + std::string(valueGbk));
      return;
    }
    std::string keyLine = std::string(keyGbk) + "=" + std::string(valueGbk);
    if (auto header = FindHeader(section)) {
      // After the last non-blank line of the section, so that blank lines between sections stay.
      size_t insertAt = *header + 1;
      for (size_t j = *header + 1; j < lines.size() && lines[j].kind != Line::Section; ++j) {
        if (!Trim(lines[j].raw).empty()) insertAt = j + 1;
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), ParseLine(keyLine));
      return;
    }
    if (!lines.empty() && !Trim(lines.back().raw).empty()) lines.push_back(ParseLine(""));
    lines.push_back(ParseLine("[" + std::string(sectionGbk) + "]"));
    lines.push_back(ParseLine(keyLine));
  }

  // Removes every section with that name, each header together with all lines up to the next
  // header, comments included; lines before the first header are kept.
  void EraseSection(std::string_view section) {
    std::vector<Line> kept;
    bool inside = false;
    for (auto& l : lines) {
      if (l.kind == Line::Section) inside = IsHeaderOf(l, section);
      if (!inside) kept.push_back(std::move(l));
    }
    lines.swap(kept);
  }

  void DeleteKey(std::string_view section, std::string_view key) {
    // Marks first and copies afterwards, because erasing inside ForEachKey would shift the indexes
    // it hands out. Every occurrence of the key in every section of that name is removed.
    std::vector<bool> drop(lines.size(), false);
    ForEachKey(section, [&](size_t i) {
      if (lines[i].nameOk && EqualNoCase(lines[i].name, key)) drop[i] = true;
    });
    std::vector<Line> kept;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(lines[i]));
    }
    lines.swap(kept);
  }
};

enum class ReadResult { Ok, Missing, Failed };

// Missing is kept apart from Failed so that Modify can create a new file but never overwrites one
// it could not read. A directory or other non-regular file counts as Failed. EINTR is retried; any
// other read error discards what was read.
ReadResult ReadAll(const std::filesystem::path& file, std::string& out) {
  out.clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::Missing : ReadResult::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::Failed;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return ReadResult::Failed;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadResult::Ok;
}

Document Load(const std::filesystem::path& file) {
  std::string content;
  ReadAll(file, content);  // an unreadable file reads as empty: every read gives its default
  return Document::Parse(content);
}

// The lock is taken on a separate file, because ReplaceFile gives the INI a new inode at each
// rename, and a lock on the old inode would not exclude a writer that opens the new one.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile) {
    fd_ = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return;
    // flock blocks until the lock is held; only an interrupted wait is retried, and any other
    // error leaves Held() false.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes the new content beside the file and renames it into place, keeping the file's mode.
bool ReplaceFile(const std::filesystem::path& file, std::string_view content, bool existed) {
  // The temporary name joins the pid and this counter, e.g. "app.ini.tmp.4242.7"; being atomic,
  // the counter gives two threads different numbers.
  static std::atomic<unsigned> counter{0};
  mode_t mode = 0;
  if (existed) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    mode = st.st_mode & 07777;
  }
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL makes a name already on disk fail with EEXIST, and the next number is tried, up to 100
  // times. A new file gets 0666 less the umask; an existing one has its mode copied by fchmod.
  // fsync runs before rename so the data is on disk before the name switches, and on any failure
  // the temporary is removed and the original file stays.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = file;
    temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, content);
  if (ok && existed) ok = ::fchmod(fd, mode) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// One atomic read-modify-write. `change` returns false to abandon the write.
bool Modify(const std::filesystem::path& file, const std::function<bool(Document&)>& change) {
  std::filesystem::path lockFile = file;
  lockFile += ".lock";
  // The lock spans read, change and rename, so of two writers the second sees the first one's
  // result instead of overwriting it.
  FileLock lock(lockFile);
  if (!lock.Held()) return false;
  std::string content;
  ReadResult r = ReadAll(file, content);
  if (r == ReadResult::Failed) return false;  // never replace a file whose content we could not see
  Document doc = Document::Parse(content);
  if (!change(doc)) return false;
  std::string updated = doc.Serialize();
  // Unchanged bytes are not written again, so the file's identity stays and IniSnapshot readers
  // keep their cache.
  if (r == ReadResult::Ok && updated == content) return true;
  // A change to a missing file that leaves no lines, e.g. deleting a key, does not create an empty
  // file.
  if (r == ReadResult::Missing && doc.lines.empty()) return true;
  return ReplaceFile(file, updated, r == ReadResult::Ok);
}

bool HasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != npos; }

// Built with an explicit length of 3 so that the NUL byte belongs to the set; a plain literal
// would end before it.
const std::string_view kLineBreaks("\r\n\0", 3);

// Names and values that would change the file's structure are refused.
bool GoodSection(std::string_view section) { return !section.empty() && !HasAny(section, kLineBreaks) && !HasAny(section, "]"); }

// A key starting with '[' or ';' would parse back as a header or a comment, and an '=' would split
// it, so the written key could not be found again. A value may hold '=', since only the first one
// splits.
bool GoodKey(std::string_view key) {
  return !key.empty() && !HasAny(key, kLineBreaks) && !HasAny(key, "=") && key.front() != '[' && key.front() != ';';
}

bool GoodValue(std::string_view value) { return !HasAny(value, kLineBreaks); }

// Windows-style names such as "conf\\app.ini" become "conf/app.ini".
std::filesystem::path NormalisePath(const std::filesystem::path& file) {
  std::string s = file.string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return std::filesystem::path(s);
}

}  // namespace

// Accepts an optional sign, then decimal digits or hex digits after "$", "0x" or "x".
// "-2147483648" reaches the limit 2147483648, and 0u - bits wraps to 0x80000000, which is INT_MIN.
// Blanks, other characters or an empty digit run return false and leave value untouched.
bool ParseIniInteger(std::string_view s, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned base = 10;
  std::string_view rest = s.substr(i);
  if (rest.starts_with("$")) {
    base = 16;
    i += 1;
  } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
    base = 16;
    i += 2;
  } else if (rest.starts_with("x") || rest.starts_with("X")) {
    base = 16;
    i += 1;
  }
  if (i >= s.size()) return false;
  // Hexadecimal fills the 32 bits (so "$FFFFFFFF" is -1); decimal must fit the int range.
  const uint64_t limit = base == 16 ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
  uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    acc = acc * base + d;
    // Checked after every digit, so acc stays at most limit * 16 + 15 and cannot overflow 64 bits.
    if (acc > limit) return false;
  }
  uint32_t bits = static_cast<uint32_t>(acc);
  if (negative) bits = 0u - bits;
  value = static_cast<int32_t>(bits);
  return true;
}

TIniFile::TIniFile(const std::filesystem::path& file) : file_(NormalisePath(file)) {}

// Parses the whole file at every call, so a change by another process shows at once; an unreadable
// file and a value that is not valid GBK both read as absent.
std::optional<std::string> TIniFile::ReadValue(std::string_view section, std::string_view key) const {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return std::nullopt;
  Document doc = Load(file_);
  auto idx = doc.FindKey(section, key);
  if (!idx || !doc.lines[*idx].valueOk) return std::nullopt;
  return doc.lines[*idx].value;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = ReadValue(section, key);
  return v ? *v : std::string(def);
}

int TIniFile::ReadInteger(std::string_view section, std::string_view key, int def) const {
  auto v = ReadValue(section, key);
  int result = def;
  if (v && ParseIniInteger(*v, result)) return result;
  return def;
}

// Any non-zero integer is true; text such as "true" does not parse, so def is returned.
bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  return WriteStrings(section, {{std::string(key), std::string(value)}});
}

bool TIniFile::WriteInteger(std::string_view section, std::string_view key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

// Every name and value is checked and converted before the file is locked, so one bad item writes
// nothing. All items share one Modify, with one read and one rename. A key repeated in values ends
// with its last value, since Set finds the line the earlier item wrote.
bool TIniFile::WriteStrings(std::string_view section,
                            const std::vector<std::pair<std::string, std::string>>& values) {
  section = Trim(section);
  std::string sectionGbk;
  if (!GoodSection(section) || !ToGbk(section, sectionGbk)) return false;
  struct Item {
    std::string_view key;
    std::string keyGbk, valueGbk;
  };
  std::vector<Item> items;
  for (const auto& [k, v] : values) {
    // key views the caller's string, which outlives the Modify call below.
    Item item{Trim(k), {}, {}};
    if (!GoodKey(item.key) || !GoodValue(v)) return false;
    if (!ToGbk(item.key, item.keyGbk) || !ToGbk(v, item.valueGbk)) return false;
    items.push_back(std::move(item));
  }
  return Modify(file_, [&](Document& doc) {
    for (const auto& item : items) doc.Set(section, sectionGbk, item.key, item.keyGbk, item.valueGbk);
    return true;
  });
}

// The members are mutable because ReadValue is const yet refreshes the cache; the mutex serialises
// that refresh.
struct IniSnapshot::Impl {
  std::filesystem::path file;
  mutable std::mutex mutex;
  mutable bool read = false;
  mutable struct stat seen {};
  mutable bool existed = false;
  mutable Document doc;

  // Device and inode catch a file replaced by rename; size and the modification and change times,
  // to the nanosecond, catch edits in place.
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // The document as the file holds it now (the caller holds the mutex).
  const Document& Current() const {
    struct stat now {};
    const bool exists = ::stat(file.c_str(), &now) == 0;
    // A file that stays missing keeps the cached empty document without another read.
    if (read && exists == existed && (!exists || Same(now, seen))) return doc;
    std::string content;
    // A read that fails parses as empty, as in Load, and that document is cached until the stat
    // identity changes.
    ReadAll(file, content);
    // The identity is taken before the reading: a change during it is seen at the next read.
    doc = Document::Parse(content);
    seen = now;
    existed = exists;
    read = true;
    return doc;
  }
};

IniSnapshot::IniSnapshot(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
  impl_->file = NormalisePath(file);
}

// Defined here, where Impl is complete, as the deleter of unique_ptr requires.
IniSnapshot::~IniSnapshot() = default;

const std::filesystem::path& IniSnapshot::FileName() const { return impl_->file; }

std::optional<std::string> IniSnapshot::ReadValue(std::string_view section, std::string_view key) const {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Document& doc = impl_->Current();
  auto idx = doc.FindKey(section, key);
  if (!idx || !doc.lines[*idx].valueOk) return std::nullopt;
  return doc.lines[*idx].value;
}

std::string IniSnapshot::ReadString(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = ReadValue(section, key);
  return v ? *v : std::string(def);
}

int IniSnapshot::ReadInteger(std::string_view section, std::string_view key, int def) const {
  auto v = ReadValue(section, key);
  int result = def;
  if (v && ParseIniInteger(*v, result)) return result;
  return def;
}

// True only when the section holds at least one key whose name and value are valid GBK; an empty
// header counts as absent.
bool TIniFile::SectionExists(std::string_view section) const { return !ReadSection(section).empty(); }

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return ReadValue(section, key).has_value();
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> keys;
  for (auto& [k, v] : ReadSectionValues(section)) keys.push_back(std::move(k));
  return keys;
}

// Names in file order, each once in the spelling of its first header; headers that are not valid
// GBK are left out.
std::vector<std::string> TIniFile::ReadSections() const {
  Document doc = Load(file_);
  std::vector<std::string> result;
  std::set<std::string> seen;
  for (const auto& l : doc.lines) {
    if (l.kind == Line::Section && l.nameOk && seen.insert(LowerCopy(l.name)).second) result.push_back(l.name);
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(std::string_view section) const {
  section = Trim(section);
  if (section.empty()) return {};
  return Load(file_).Values(section);
}

// The name is not checked with GoodSection. If no header matches, the lines stay as they were, and
// Modify rewrites the file only if serializing changes its bytes.
bool TIniFile::EraseSection(std::string_view section) {
  section = Trim(section);
  if (section.empty()) return false;
  return Modify(file_, [&](Document& doc) {
    doc.EraseSection(section);
    return true;
  });
}

// A missing file stays missing, since Modify writes nothing for a document without lines.
bool TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  section = Trim(section);
  key = Trim(key);
  if (section.empty() || key.empty()) return false;
  return Modify(file_, [&](Document& doc) {
    doc.DeleteKey(section, key);
    return true;
  });
}

}  // namespace plat
