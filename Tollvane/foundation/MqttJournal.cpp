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

#include "TempDir.h"
#include "Paths.h"

namespace {

constexpr char kPut = 'P';
constexpr char kRemove = 'R';
// A journal without entries is emptied once it grew beyond this.
constexpr off_t kEmptyAt = 1 << 20;

struct Journal {
  std::mutex mutex;
  MqttJournalContext* context = nullptr;
  std::string path;
  int fd = -1;
  off_t size = 0;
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

std::string ErrorText(int error) { return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")"; }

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

// The entries the records give, up to the first record that is not whole; returns the length of
// the whole records.
std::size_t Replay(const std::string& bytes, std::map<std::string, std::string>& entries) {
  std::size_t at = 0;
  std::size_t whole = 0;
  while (at < bytes.size()) {
    const char op = bytes[at++];
    std::size_t keyLength = 0;
    if ((op != kPut && op != kRemove) || !ReadLength(bytes, at, keyLength)) break;
    std::string key = bytes.substr(at, keyLength);
    at += keyLength;
    if (op == kRemove) {
      entries.erase(key);
      whole = at;
      continue;
    }
    std::size_t dataLength = 0;
    if (!ReadLength(bytes, at, dataLength)) break;
    entries[std::move(key)] = bytes.substr(at, dataLength);
    at += dataLength;
    whole = at;
  }
  return whole;
}

std::string PutRecord(const std::string& key, const std::string& data) {
  std::string record(1, kPut);
  AppendLength(record, key.size());
  record += key;
  AppendLength(record, data.size());
  record += data;
  return record;
}

void CountPending(Journal& journal) {
  int n = 0;
  for (const auto& entry : journal.entries) n += IsQueueKey(entry.first) ? 1 : 0;
  journal.context->pendingIncoming = n;
}

// Appends one record; with `sync`, it is on the disk when this returns true. A record that did
// not go in whole is cut off again, so that the next one follows the last whole record. Caller
// holds the journal's mutex. 0 or the error number.
int Append(Journal& journal, const std::string& record, bool sync) {
  if (journal.broken) return EIO;
  int error = 0;
  if (!plat::WriteAll(journal.fd, record)) error = errno != 0 ? errno : EIO;
  if (error == 0 && sync && ::fdatasync(journal.fd) != 0) error = errno;
  if (error == 0) {
    journal.size += static_cast<off_t>(record.size());
    return 0;
  }
  if (::ftruncate(journal.fd, journal.size) != 0) journal.broken = true;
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
    const std::size_t whole = Replay(bytes, journal->entries);
    // Written anew with only the live entries, then appended to. When the disk has no room for
    // the new one, the old one is appended to, after its last whole record.
    std::string live;
    for (const auto& [key, data] : journal->entries) live += PutRecord(key, data);
    if (Compact(*journal, folder, live)) {
      journal->fd = plat::OpenNoFollow(journal->path, true);
      journal->size = static_cast<off_t>(live.size());
    } else {
      journal->fd = plat::OpenNoFollow(journal->path, true);
      journal->size = static_cast<off_t>(whole);
      if (journal->fd >= 0 && bytes.size() != whole &&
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
    *handle = journal.release();
    return 0;
  } catch (...) {
    return MQTTCLIENT_PERSISTENCE_ERROR;
  }
}

int Close(void* handle) {
  auto* journal = static_cast<Journal*>(handle);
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
        journal->context->incomingNotRecorded(journal->path + ": " + ErrorText(error));
    }
    return MQTTCLIENT_PERSISTENCE_ERROR;
  } catch (...) {
    if (incoming && journal->context->incomingNotRecorded) journal->context->incomingNotRecorded(journal->path);
    return MQTTCLIENT_PERSISTENCE_ERROR;
  }
}

int Get(void* handle, char* key, char** buffer, int* buflen) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  const auto it = journal->entries.find(key);
  if (it == journal->entries.end()) return MQTTCLIENT_PERSISTENCE_ERROR;
  // The library frees it with free().
  char* copy = static_cast<char*>(std::malloc(it->second.size() + 1));
  if (copy == nullptr) return MQTTCLIENT_PERSISTENCE_ERROR;
  std::memcpy(copy, it->second.data(), it->second.size());
  *buffer = copy;
  *buflen = static_cast<int>(it->second.size());
  return 0;
}

// Not synced: a removal lost in a power cut only hands the message over once more.
int Remove(void* handle, char* key) {
  try {
    auto* journal = static_cast<Journal*>(handle);
    std::lock_guard<std::mutex> lock(journal->mutex);
    const auto it = journal->entries.find(key);
    if (it == journal->entries.end()) return MQTTCLIENT_PERSISTENCE_ERROR;
    // Gone for the library whatever the file says; a removal that could not be written leaves
    // the entry in the file, to be handed over again after a restart.
    journal->entries.erase(it);
    if (IsQueueKey(key)) --journal->context->pendingIncoming;
    std::string record(1, kRemove);
    AppendLength(record, std::strlen(key));
    record += key;
    if (Append(*journal, record, false) != 0) return MQTTCLIENT_PERSISTENCE_ERROR;
    if (journal->entries.empty() && journal->size > kEmptyAt && ::ftruncate(journal->fd, 0) == 0) journal->size = 0;
    return 0;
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
  // The library frees the array and each key with free().
  auto** array = static_cast<char**>(std::malloc(sizeof(char*) * journal->entries.size()));
  if (array == nullptr) return MQTTCLIENT_PERSISTENCE_ERROR;
  int n = 0;
  for (const auto& entry : journal->entries) {
    char* copy = static_cast<char*>(std::malloc(entry.first.size() + 1));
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
  journal->size = 0;
  journal->broken = false;
  return 0;
}

int ContainsKey(void* handle, char* key) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  return journal->entries.count(key) != 0 ? 0 : MQTTCLIENT_PERSISTENCE_ERROR;
}

}  // namespace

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
