#include "MqttJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <zlib.h>

#include "TempDir.h"
#include "Paths.h"

namespace {

// A record is a change ('P' put, 'R' remove) in a frame: 'J', the change's length (4 bytes), a
// sequence number (8 bytes, one more than the record before's) and a CRC-32 of length, number and
// change (4 bytes). The file is grown ahead of the records by blocks of zeros, already synced, so
// that syncing a record writes its bytes and nothing about the file itself: a sync of the data
// alone, which no other file's sync holds up. A record torn by a crash or damaged later fails its
// CRC and is passed over; a record left from before the journal was emptied and written again from
// its start has a sequence number lower than every record written since: reading never takes it
// (see Replay). Files of earlier versions hold bare changes; they are read as they stand.
constexpr char kPut = 'P';
constexpr char kRemove = 'R';
constexpr char kFrame = 'J';
constexpr std::size_t kFrameHeader = 1 + 4 + 8 + 4;
// A journal without entries is written again from its start once it grew beyond this.
constexpr off_t kEmptyAt = 1 << 20;
// The zeros written ahead of the records at a time.
constexpr off_t kGrowBy = 256 << 10;

struct Journal {
  std::mutex mutex;
  MqttJournalContext* context = nullptr;
  std::string path;
  int fd = -1;
  off_t size = 0;       // of the records
  off_t allocated = 0;  // of the file: the records, then zeros
  std::uint64_t sequence = 0;  // of the next record
  // A record could not be cut off after a failed append: nothing more is appended to this file.
  bool broken = false;
  // The last incoming entry could not be recorded.
  bool incomingFailing = false;
  std::map<std::string, std::string> entries;
};

bool IsIncomingKey(const char* key) {
  return std::strncmp(key, "q-", 2) == 0 || std::strncmp(key, "r-", 2) == 0;
}
bool IsQueueKey(const std::string& key) { return key.rfind("q-", 0) == 0; }

std::string SafeName(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    out.push_back(plain && !(c == '.' && !out.empty() && out.back() == '.') ? c : '_');
  }
  return out;
}

void AppendLength(std::string& out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

bool ReadLength(const std::string& in, std::size_t& at, std::size_t& n) {
  std::uint32_t v = 0;
  if (at + sizeof v > in.size()) return false;
  std::memcpy(&v, in.data() + at, sizeof v);
  at += sizeof v;
  n = v;
  return at + n <= in.size();
}

using plat::SyncFolder;

std::string ErrorText(int error) { return plat::SystemErrorWords(error); }

// The journal's bytes. Nothing there, or something other than a plain file (a link planted at its
// place is replaced, never followed), reads as empty; a journal that exists and cannot be read
// fails: writing it anew would lose its entries.
bool ReadJournal(const std::string& path, std::string& bytes) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT || errno == ELOOP;
  bool ok = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ok;
}

std::uint32_t Crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One bare change at `at` (ending by `end`), applied to `entries` when given; false when it is
// not whole.
bool ApplyChange(const std::string& bytes, std::size_t& at, std::size_t end,
                 std::map<std::string, std::string>* entries) {
  if (at >= end) return false;
  std::size_t p = at;
  const char op = bytes[p++];
  std::size_t keyLength = 0;
  if ((op != kPut && op != kRemove) || !ReadLength(bytes, p, keyLength) || p + keyLength > end) return false;
  // The library's keys are C strings: one holding a zero byte is damage.
  if (keyLength == 0 || std::memchr(bytes.data() + p, '\0', keyLength) != nullptr) return false;
  const std::size_t keyAt = p;
  p += keyLength;
  if (op == kRemove) {
    if (entries != nullptr) entries->erase(bytes.substr(keyAt, keyLength));
    at = p;
    return true;
  }
  std::size_t dataLength = 0;
  if (!ReadLength(bytes, p, dataLength) || p + dataLength > end) return false;
  if (entries != nullptr) (*entries)[bytes.substr(keyAt, keyLength)] = bytes.substr(p, dataLength);
  at = p + dataLength;
  return true;
}

// The framed record at `at` when it is whole, checks out and holds one whole change: its sequence
// number and where it ends. The change's shape is checked before its CRC, so that a search through
// a damaged stretch costs little per candidate.
bool ReadFrame(const std::string& bytes, std::size_t at, std::uint64_t& sequence, std::size_t& end) {
  if (at >= bytes.size() || bytes[at] != kFrame || kFrameHeader > bytes.size() - at) return false;
  std::uint32_t length = 0, crc = 0;
  std::memcpy(&length, bytes.data() + at + 1, sizeof length);
  std::memcpy(&sequence, bytes.data() + at + 5, sizeof sequence);
  std::memcpy(&crc, bytes.data() + at + 13, sizeof crc);
  const std::size_t body = at + kFrameHeader;
  if (length > bytes.size() - body) return false;
  std::size_t p = body;
  if (!ApplyChange(bytes, p, body + length, nullptr) || p != body + length) return false;
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  uLong sum = crc32(crc32(0L, Z_NULL, 0), data + at + 1, 12);
  sum = crc32(sum, data + body, static_cast<uInt>(length));
  if (static_cast<std::uint32_t>(sum) != crc) return false;
  end = p;
  return true;
}

// Where reading goes on after the unreadable record at `at`: the first record further on that
// checks out and came after the last one read (`framed`: one was read, and `next` is the number
// the unreadable record should have had). The record right after the unreadable one's own length
// is tried first, so that a frame hidden inside its damaged change is not taken for a record.
// Records left from before the journal was written again from its start have lower numbers than
// every record of the current round, so they are never taken here once a record was read.
bool FindNextRecord(const std::string& bytes, std::size_t at, bool framed, std::uint64_t next, std::size_t& found,
                    std::uint64_t& sequence) {
  std::size_t end = 0;
  if (bytes[at] == kFrame && kFrameHeader <= bytes.size() - at) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 1, sizeof length);
    const std::size_t after = at + kFrameHeader + length;
    if (length <= bytes.size() - at - kFrameHeader && ReadFrame(bytes, after, sequence, end) &&
        (!framed || sequence == next + 1)) {
      found = after;
      return true;
    }
  }
  for (std::size_t p = bytes.find(kFrame, at + 1); p != std::string::npos; p = bytes.find(kFrame, p + 1)) {
    if (ReadFrame(bytes, p, sequence, end) && (!framed || sequence > next)) {
      found = p;
      return true;
    }
  }
  return false;
}

bool AllZeros(const std::string& bytes, std::size_t from) {
  return bytes.find_first_not_of('\0', from) == std::string::npos;
}

struct ReplayResult {
  std::size_t whole = 0;      // the end of the last record read
  std::uint64_t next = 0;     // the sequence number after it
  std::size_t unreadTail = 0;  // bytes after it that hold no later record (zeros not counted)
  std::vector<std::pair<std::size_t, std::size_t>> damaged;  // offset and length passed over
};

// The entries the records give. A record that cannot be read (damaged, its length field included,
// or the first of the file) is passed over: reading goes on with the next record that checks out
// and is in line, so that one bad spot costs only its own change. Reading ends where no later
// record follows: the zeros ahead of the records, a torn last record, or the records left from
// before the journal was written again from its start (their numbers are lower). Should every
// record of the current round be unreadable, the records found instead are such leftovers; the
// journal was written again from its start only once it held no entry, so every message they put
// is taken away again by a later one of them, and they bring nothing back.
ReplayResult Replay(const std::string& bytes, std::map<std::string, std::string>& entries) {
  ReplayResult replay;
  std::size_t at = 0;
  bool framed = false;
  std::uint64_t& next = replay.next;
  while (at < bytes.size()) {
    std::uint64_t sequence = 0;
    std::size_t end = 0;
    if (!framed && bytes[at] != kFrame) {
      // A bare change of an earlier version; none follows a framed record.
      if (ApplyChange(bytes, at, bytes.size(), &entries)) {
        replay.whole = at;
        continue;
      }
    } else if (ReadFrame(bytes, at, sequence, end) && (!framed || sequence == next)) {
      std::size_t p = at + kFrameHeader;
      ApplyChange(bytes, p, end, &entries);
      framed = true;
      next = sequence + 1;
      at = replay.whole = end;
      continue;
    }
    if (AllZeros(bytes, at)) break;
    std::size_t found = 0;
    if (!FindNextRecord(bytes, at, framed, next, found, sequence)) {
      replay.unreadTail = bytes.size() - at;
      break;
    }
    replay.damaged.push_back({at, found - at});
    framed = true;
    next = sequence;
    at = found;
  }
  return replay;
}

std::string Frame(const std::string& change, std::uint64_t sequence) {
  std::string head;
  AppendLength(head, change.size());
  head.append(reinterpret_cast<const char*>(&sequence), sizeof sequence);
  const std::uint32_t crc = Crc(head + change);
  std::string record(1, kFrame);
  record += head;
  record.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  record += change;
  return record;
}

std::string PutRecord(const std::string& key, const std::string& data) {
  std::string record(1, kPut);
  AppendLength(record, key.size());
  record += key;
  AppendLength(record, data.size());
  record += data;
  return record;
}

bool WriteAt(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Zeros written and synced from the end of the file up to `target`. A file that cannot grow is
// put back to its length before. 0 or the error number.
int GrowTo(Journal& journal, off_t target) {
  static const std::string zeros(64 << 10, '\0');
  int error = 0;
  for (off_t at = journal.allocated; at < target && error == 0;) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(zeros.size()), target - at));
    if (!WriteAt(journal.fd, zeros.data(), n, at)) error = errno != 0 ? errno : EIO;
    at += static_cast<off_t>(n);
  }
  if (error == 0 && ::fdatasync(journal.fd) != 0) error = errno;
  if (error == 0) {
    journal.allocated = target;
    return 0;
  }
  if (::ftruncate(journal.fd, journal.allocated) != 0) journal.broken = true;
  return error;
}

// The file grown ahead of the records so that it reaches at least `end`: by a block of kGrowBy,
// or on a disk without room for that, by what the record needs.
int Grow(Journal& journal, off_t end) {
  const int error = GrowTo(journal, ((end + kGrowBy - 1) / kGrowBy) * kGrowBy);
  if (error != ENOSPC && error != EFBIG && error != EDQUOT) return error;
  return GrowTo(journal, ((end + 4095) / 4096) * 4096);
}

void CountPending(Journal& journal) {
  int n = 0;
  for (const auto& entry : journal.entries) n += IsQueueKey(entry.first) ? 1 : 0;
  journal.context->pendingIncoming = n;
}

// Appends one change in its frame; with `sync`, it is on the disk when this returns 0. A record
// that did not go in whole is overwritten with zeros again, so that the next one follows the last
// whole record. Caller holds the journal's mutex. 0 or the error number.
int Append(Journal& journal, const std::string& change, bool sync) {
  if (journal.broken) return EIO;
  const std::string record = Frame(change, journal.sequence);
  const off_t end = journal.size + static_cast<off_t>(record.size());
  if (end > journal.allocated) {
    if (const int error = Grow(journal, end); error != 0) return error;
  }
  int error = 0;
  if (!WriteAt(journal.fd, record.data(), record.size(), journal.size)) error = errno != 0 ? errno : EIO;
  if (error == 0 && sync && ::fdatasync(journal.fd) != 0) error = errno;
  if (error == 0) {
    journal.size = end;
    ++journal.sequence;
    return 0;
  }
  const std::string zeros(record.size(), '\0');
  if (!WriteAt(journal.fd, zeros.data(), zeros.size(), journal.size)) journal.broken = true;
  return error;
}

// Writes the live entries to a new journal and puts it in the old one's place; false (and nothing
// changed) when that cannot be done, for instance on a full disk.
bool Compact(Journal& journal, const std::string& folder, const std::string& live) {
  const std::string temp = journal.path + ".new";
  ::unlink(temp.c_str());
  const int out = plat::OpenNoFollow(temp, false);
  if (out < 0) return false;
  bool ok = plat::WriteAll(out, live) && ::fdatasync(out) == 0;
  if (::close(out) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), journal.path.c_str()) == 0) {
    // Should the new name be lost, the old journal is back, with the same live entries.
    SyncFolder(folder);
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}

// What reading passed over, told through the context: each damaged stretch, and a last record
// that could not be read (cut short by a crash, or damaged). Records left from before the journal
// was written again from its start are not told: they are expected after such a round.
void ReportUnread(const MqttJournalContext& ctx, const std::string& path, const std::string& bytes,
                  const ReplayResult& replay) {
  if (!ctx.recordsUnread) return;
  for (const auto& [at, length] : replay.damaged) {
    ctx.recordsUnread(path + ": " + std::to_string(length) + " damaged bytes at " + std::to_string(at) +
                      " passed over, the records after them read");
  }
  if (replay.unreadTail == 0) return;
  const std::size_t from = bytes.size() - replay.unreadTail;
  std::uint64_t sequence = 0;
  std::size_t found = 0;
  if (ReadFrame(bytes, from, sequence, found) || FindNextRecord(bytes, from, false, 0, found, sequence)) return;
  ctx.recordsUnread(path + ": the last record, at " + std::to_string(from) + ", could not be read");
}

// The journal also under the name path + ".damaged" (in place of an earlier one), synced with its
// folder by the rename that follows.
bool KeepAside(const std::string& path) {
  const std::string aside = path + ".damaged";
  if (::unlink(aside.c_str()) != 0 && errno != ENOENT) return false;
  return ::link(path.c_str(), aside.c_str()) == 0;
}

// The journal opened for writing at given offsets (never through a link).
int OpenForWriting(const std::string& path) {
  const int fd = plat::OpenNoFollow(path, true);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Open(void** handle, const char* clientID, const char* serverURI, void* context) {
  try {
    auto* ctx = static_cast<MqttJournalContext*>(context);
    const std::string& folder = ctx->folder;
    std::error_code ec;
    const bool existed = std::filesystem::is_directory(folder, ec);
    if (!plat::MakePrivateDir(folder)) return MQTTCLIENT_PERSISTENCE_ERROR;
    if (!existed) {
      // The new folder's own entry in its parent, or the journal may vanish with it.
      std::filesystem::path parent = std::filesystem::path(folder).lexically_normal();
      if (!parent.has_filename()) parent = parent.parent_path();
      SyncFolder(parent.parent_path().string());
    }
    auto journal = std::make_unique<Journal>();
    journal->context = ctx;
    journal->path = folder + "/" + SafeName(std::string(clientID) + "-" + serverURI) + ".journal";
    std::string bytes;
    if (!ReadJournal(journal->path, bytes)) return MQTTCLIENT_PERSISTENCE_ERROR;
    const ReplayResult replay = Replay(bytes, journal->entries);
    ReportUnread(*ctx, journal->path, bytes, replay);
    // Written anew with only the live entries, then appended to. A journal with damaged records
    // is kept beside under another name first, so that the bytes passed over stay for a person
    // to look at. When the disk has no room for the new one (or the damaged one cannot be kept),
    // the old one is appended to, after its last whole record.
    std::string live;
    std::uint64_t sequence = 0;
    for (const auto& [key, data] : journal->entries) live += Frame(PutRecord(key, data), sequence++);
    const bool aside = !replay.damaged.empty() && KeepAside(journal->path);
    if ((replay.damaged.empty() || aside) && Compact(*journal, folder, live)) {
      journal->fd = OpenForWriting(journal->path);
      journal->size = journal->allocated = static_cast<off_t>(live.size());
      journal->sequence = sequence;
    } else {
      // The damaged stretches stay in the journal itself, which is appended to.
      if (aside) ::unlink((journal->path + ".damaged").c_str());
      journal->fd = OpenForWriting(journal->path);
      journal->size = journal->allocated = static_cast<off_t>(replay.whole);
      journal->sequence = replay.next;
      if (journal->fd >= 0 && bytes.size() != replay.whole &&
          (::ftruncate(journal->fd, journal->size) != 0 || ::fdatasync(journal->fd) != 0)) {
        ::close(journal->fd);
        journal->fd = -1;
      }
      if (journal->fd >= 0 && !SyncFolder(folder)) {
        ::close(journal->fd);
        journal->fd = -1;
      }
    }
    if (journal->fd < 0) return MQTTCLIENT_PERSISTENCE_ERROR;
    CountPending(*journal);
    {
      std::lock_guard<std::mutex> hold(ctx->holdMutex);
      ctx->open = journal.get();
      ctx->holdNext = 0;
      ctx->held.clear();
      ctx->releasedEarly.clear();
    }
    *handle = journal.release();
    return 0;
  } catch (...) {
    return MQTTCLIENT_PERSISTENCE_ERROR;
  }
}

int Close(void* handle) {
  auto* journal = static_cast<Journal*>(handle);
  {
    // Entries still held stay in the file, to be handed over again.
    MqttJournalContext& ctx = *journal->context;
    std::lock_guard<std::mutex> hold(ctx.holdMutex);
    if (ctx.open == journal) {
      ctx.open = nullptr;
      ctx.holdNext = 0;
      ctx.held.clear();
      ctx.releasedEarly.clear();
    }
  }
  if (journal->fd >= 0) ::close(journal->fd);
  delete journal;
  return 0;
}

int Put(void* handle, char* key, int bufcount, char* buffers[], int buflens[]) {
  auto* journal = static_cast<Journal*>(handle);
  const bool incoming = IsIncomingKey(key);
  int error = 0;
  try {
    std::string data;
    for (int i = 0; i < bufcount; ++i) data.append(buffers[i], static_cast<std::size_t>(buflens[i]));
    const std::string record = PutRecord(key, data);
    std::lock_guard<std::mutex> lock(journal->mutex);
    error = Append(*journal, record, true);
    if (error == 0) {
      const bool added = journal->entries.insert_or_assign(key, std::move(data)).second;
      if (added && IsQueueKey(key)) ++journal->context->pendingIncoming;
      if (incoming && journal->incomingFailing) {
        journal->incomingFailing = false;
        if (journal->context->incomingRecordedAgain) journal->context->incomingRecordedAgain();
      }
      return 0;
    }
    if (incoming) {
      journal->incomingFailing = true;
      if (journal->context->incomingNotRecorded)
        journal->context->incomingNotRecorded(journal->path + "：" + ErrorText(error));
    }
    return MQTTCLIENT_PERSISTENCE_ERROR;
  } catch (...) {
    if (incoming && journal->context->incomingNotRecorded) journal->context->incomingNotRecorded(journal->path);
    return MQTTCLIENT_PERSISTENCE_ERROR;
  }
}

// A block handed to the library, which frees it with free() once it is done with it.
void* HandOut(MqttJournalContext& ctx, std::size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  try {
    std::lock_guard<std::mutex> lock(ctx.handedOutMutex);
    ctx.handedOut.push_back(block);
  } catch (...) {
    std::free(block);
    return nullptr;
  }
  return block;
}

int Get(void* handle, char* key, char** buffer, int* buflen) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  const auto it = journal->entries.find(key);
  if (it == journal->entries.end()) return MQTTCLIENT_PERSISTENCE_ERROR;
  char* copy = static_cast<char*>(HandOut(*journal->context, it->second.size() + 1));
  if (copy == nullptr) return MQTTCLIENT_PERSISTENCE_ERROR;
  std::memcpy(copy, it->second.data(), it->second.size());
  *buffer = copy;
  *buflen = static_cast<int>(it->second.size());
  return 0;
}

// Caller holds the journal's mutex; the entry is gone from `entries`. Not synced: a removal lost
// in a power cut only hands the message over once more. A removal that could not be written
// leaves the entry in the file, to be handed over again after a restart.
int AppendRemoval(Journal& journal, const std::string& key) {
  std::string record(1, kRemove);
  AppendLength(record, key.size());
  record += key;
  if (Append(journal, record, false) != 0) return MQTTCLIENT_PERSISTENCE_ERROR;
  // The records after the next one written at the start are out of line, so never read again.
  if (journal.entries.empty() && journal.size > kEmptyAt) journal.size = 0;
  return 0;
}

int Remove(void* handle, char* key) {
  try {
    auto* journal = static_cast<Journal*>(handle);
    MqttJournalContext& ctx = *journal->context;
    if (IsQueueKey(key)) {
      // Locks in this order only: holdMutex, then the journal's.
      std::lock_guard<std::mutex> hold(ctx.holdMutex);
      if (ctx.holdNext != 0) {
        const std::uint64_t token = std::exchange(ctx.holdNext, 0);
        if (ctx.releasedEarly.erase(token) == 0) {
          std::lock_guard<std::mutex> lock(journal->mutex);
          if (journal->entries.count(key) == 0) return MQTTCLIENT_PERSISTENCE_ERROR;
          // Taken by the program: no longer waiting in the library.
          ctx.held[token] = key;
          --ctx.pendingIncoming;
          return 0;
        }
      }
    }
    std::lock_guard<std::mutex> lock(journal->mutex);
    const auto it = journal->entries.find(key);
    if (it == journal->entries.end()) return MQTTCLIENT_PERSISTENCE_ERROR;
    // Gone for the library whatever the file says.
    journal->entries.erase(it);
    if (IsQueueKey(key)) --ctx.pendingIncoming;
    return AppendRemoval(*journal, key);
  } catch (...) {
    return MQTTCLIENT_PERSISTENCE_ERROR;
  }
}

int Keys(void* handle, char*** keys, int* nkeys) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  *keys = nullptr;
  *nkeys = 0;
  if (journal->entries.empty()) return 0;
  auto** array = static_cast<char**>(HandOut(*journal->context, sizeof(char*) * journal->entries.size()));
  if (array == nullptr) return MQTTCLIENT_PERSISTENCE_ERROR;
  int n = 0;
  for (const auto& entry : journal->entries) {
    char* copy = static_cast<char*>(HandOut(*journal->context, entry.first.size() + 1));
    if (copy == nullptr) break;
    std::memcpy(copy, entry.first.c_str(), entry.first.size() + 1);
    array[n++] = copy;
  }
  *keys = array;
  *nkeys = n;
  return 0;
}

int Clear(void* handle) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  journal->entries.clear();
  journal->context->pendingIncoming = 0;
  if (::ftruncate(journal->fd, 0) != 0 || ::fdatasync(journal->fd) != 0) return MQTTCLIENT_PERSISTENCE_ERROR;
  journal->size = journal->allocated = 0;
  journal->broken = false;
  return 0;
}

int ContainsKey(void* handle, char* key) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  return journal->entries.count(key) != 0 ? 0 : MQTTCLIENT_PERSISTENCE_ERROR;
}

}  // namespace

void MqttJournalHoldNextRemoval(MqttJournalContext& context, std::uint64_t token) {
  std::lock_guard<std::mutex> hold(context.holdMutex);
  context.holdNext = token;
}

void MqttJournalRelease(MqttJournalContext& context, std::uint64_t token) {
  try {
    std::lock_guard<std::mutex> hold(context.holdMutex);
    auto* journal = static_cast<Journal*>(context.open);
    if (journal == nullptr) return;
    const auto it = context.held.find(token);
    if (it == context.held.end()) {
      context.releasedEarly.insert(token);
      return;
    }
    const std::string key = std::move(it->second);
    context.held.erase(it);
    std::lock_guard<std::mutex> lock(journal->mutex);
    if (journal->entries.erase(key) != 0) AppendRemoval(*journal, key);
  } catch (...) {
    // Left in the journal: handed over once more after a restart.
  }
}

void MqttJournalHandedOutDone(MqttJournalContext& context, bool libraryLeftThem) {
  std::vector<void*> blocks;
  {
    std::lock_guard<std::mutex> lock(context.handedOutMutex);
    blocks.swap(context.handedOut);
  }
  if (libraryLeftThem) {
    for (void* block : blocks) std::free(block);
  }
}

MQTTClient_persistence MqttJournalPersistence(MqttJournalContext& context) {
  MQTTClient_persistence p{};
  p.context = &context;
  p.popen = Open;
  p.pclose = Close;
  p.pput = Put;
  p.pget = Get;
  p.premove = Remove;
  p.pkeys = Keys;
  p.pclear = Clear;
  p.pcontainskey = ContainsKey;
  return p;
}
