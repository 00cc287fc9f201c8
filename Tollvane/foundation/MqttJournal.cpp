#include "MqttJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "TempDir.h"

namespace {

constexpr char kPut = 'P';
constexpr char kRemove = 'R';
// A journal without entries is emptied once it grew beyond this.
constexpr off_t kEmptyAt = 1 << 20;

struct Journal {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  off_t size = 0;
  std::map<std::string, std::string> entries;
};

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

bool WriteAllFd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadFileNoFollow(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return bytes;
}

// The entries the records give, up to the first record that is not whole.
void Replay(const std::string& bytes, std::map<std::string, std::string>& entries) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char op = bytes[at++];
    std::size_t keyLength = 0;
    if (!ReadLength(bytes, at, keyLength)) return;
    std::string key = bytes.substr(at, keyLength);
    at += keyLength;
    if (op == kRemove) {
      entries.erase(key);
      continue;
    }
    std::size_t dataLength = 0;
    if (op != kPut || !ReadLength(bytes, at, dataLength)) return;
    entries[std::move(key)] = bytes.substr(at, dataLength);
    at += dataLength;
  }
}

std::string PutRecord(const std::string& key, const std::string& data) {
  std::string record(1, kPut);
  AppendLength(record, key.size());
  record += key;
  AppendLength(record, data.size());
  record += data;
  return record;
}

int Open(void** handle, const char* clientID, const char* serverURI, void* context) {
  try {
    const std::string& folder = *static_cast<std::string*>(context);
    if (!plat::MakePrivateDir(folder)) return MQTTCLIENT_PERSISTENCE_ERROR;
    auto journal = std::make_unique<Journal>();
    journal->path = folder + "/" + SafeName(std::string(clientID) + "-" + serverURI) + ".journal";
    Replay(ReadFileNoFollow(journal->path), journal->entries);
    // Written anew with only the live entries, then appended to.
    std::string live;
    for (const auto& [key, data] : journal->entries) live += PutRecord(key, data);
    const std::string temp = journal->path + ".new";
    ::unlink(temp.c_str());
    const int out = plat::OpenNoFollow(temp, false);
    if (out < 0) return MQTTCLIENT_PERSISTENCE_ERROR;
    const bool written = WriteAllFd(out, live);
    ::close(out);
    if (!written || ::rename(temp.c_str(), journal->path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return MQTTCLIENT_PERSISTENCE_ERROR;
    }
    journal->fd = plat::OpenNoFollow(journal->path, true);
    if (journal->fd < 0) return MQTTCLIENT_PERSISTENCE_ERROR;
    journal->size = static_cast<off_t>(live.size());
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
  try {
    auto* journal = static_cast<Journal*>(handle);
    std::string data;
    for (int i = 0; i < bufcount; ++i) data.append(buffers[i], static_cast<std::size_t>(buflens[i]));
    const std::string record = PutRecord(key, data);
    std::lock_guard<std::mutex> lock(journal->mutex);
    if (!WriteAllFd(journal->fd, record)) return MQTTCLIENT_PERSISTENCE_ERROR;
    journal->size += static_cast<off_t>(record.size());
    journal->entries[key] = std::move(data);
    return 0;
  } catch (...) {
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

int Remove(void* handle, char* key) {
  try {
    auto* journal = static_cast<Journal*>(handle);
    std::lock_guard<std::mutex> lock(journal->mutex);
    if (journal->entries.find(key) == journal->entries.end()) return MQTTCLIENT_PERSISTENCE_ERROR;
    std::string record(1, kRemove);
    AppendLength(record, std::strlen(key));
    record += key;
    if (!WriteAllFd(journal->fd, record)) return MQTTCLIENT_PERSISTENCE_ERROR;
    journal->size += static_cast<off_t>(record.size());
    journal->entries.erase(key);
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
  if (::ftruncate(journal->fd, 0) != 0) return MQTTCLIENT_PERSISTENCE_ERROR;
  journal->size = 0;
  return 0;
}

int ContainsKey(void* handle, char* key) {
  auto* journal = static_cast<Journal*>(handle);
  std::lock_guard<std::mutex> lock(journal->mutex);
  return journal->entries.count(key) != 0 ? 0 : MQTTCLIENT_PERSISTENCE_ERROR;
}

}  // namespace

MQTTClient_persistence MqttJournalPersistence(std::string& folder) {
  MQTTClient_persistence p{};
  p.context = &folder;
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
