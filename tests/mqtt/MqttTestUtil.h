#pragma once
// A mosquitto broker started on a free loopback port, a Paho peer that publishes and watches
// topics, a recorder of status texts, and small waits. Every wait has a generous cap so that a
// broken build fails instead of hanging; none of them measures speed.
#include <MQTTClient.h>
#include "TestSupport.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace mqtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds cap = kWait) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

using tvtest::ReadFile;

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort() { return tvtest::ReservedLoopbackPort(); }

inline bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Starts a program with its output in a file; the child dies with the thread that started it.
inline pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// mosquitto with persistence in its own folder, listening on 127.0.0.1 only.
class Broker {
 public:
  // `extra` is added to the configuration (for instance a password file).
  explicit Broker(fs::path dir, std::string extra = "") : dir_(std::move(dir)), extra_(std::move(extra)) {
    fs::create_directories(dir_);
  }
  ~Broker() { Stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts on a free port (tries a few in case another test takes one meanwhile).
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreeLoopbackPort();
      if (port_ > 0 && Launch()) return true;
    }
    return false;
  }
  // Starts on the given port (a client may already be trying it).
  bool StartOn(int port) {
    port_ = port;
    return Launch();
  }
  // Stops (the broker saves its sessions) and starts again on the same port.
  bool Restart() {
    Stop();
    return Launch();
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string uri() const { return "tcp://" + address(); }
  std::string log() const { return ReadFile(dir_ / "mosquitto.log"); }

 private:
  bool Launch() {
    const fs::path conf = dir_ / "mosquitto.conf";
    {
      std::ofstream out(conf, std::ios::trunc);
      if (::geteuid() == 0) out << "user root\n";
      out << "listener " << port_ << " 127.0.0.1\n"
          << "persistence true\n"
          << "persistence_location " << dir_.string() << "/\n"
          << "log_dest file " << (dir_ / "mosquitto.log").string() << "\n"
          << "log_type all\n"
          << (extra_.empty() ? std::string("allow_anonymous true\n") : extra_);
    }
    pid_ = Spawn({TV_MOSQUITTO, "-c", conf.string()}, dir_ / "mosquitto.out");
    if (pid_ <= 0) return false;
    const bool up = WaitUntil([&] { return Exited(pid_) || PortAccepts(port_); }, 10s);
    if (!up || Exited(pid_) || !PortAccepts(port_)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    return true;
  }

  fs::path dir_;
  std::string extra_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// A Paho client of the test: publishes and collects what arrives on its subscriptions.
class Peer {
 public:
  // A peer that only publishes (`receives` false) waits for each acknowledgement on the caller's
  // thread, which returns as soon as it arrives.
  Peer(const std::string& uri, const std::string& clientId, bool cleanSession = true, bool receives = true)
      : clean_(cleanSession) {
    MQTTClient_create(&client_, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (receives) MQTTClient_setCallbacks(client_, this, nullptr, &Peer::Arrived, nullptr);
  }
  ~Peer() {
    if (MQTTClient_isConnected(client_)) MQTTClient_disconnect(client_, 1000);
    MQTTClient_destroy(&client_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Connect(const std::string& user = "", const std::string& password = "") {
    MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
    options.cleansession = clean_ ? 1 : 0;
    options.keepAliveInterval = 20;
    if (!user.empty()) options.username = user.c_str();
    if (!password.empty()) options.password = password.c_str();
    return MQTTClient_connect(client_, &options);
  }
  void Disconnect() { MQTTClient_disconnect(client_, 1000); }
  bool Subscribe(const std::string& topic) { return MQTTClient_subscribe(client_, topic.c_str(), 1) == 0; }
  bool Publish(const std::string& topic, const std::string& payload, int qos = 1, unsigned long waitMs = 10000) {
    MQTTClient_message msg = MQTTClient_message_initializer;
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    msg.qos = qos;
    MQTTClient_deliveryToken token = 0;
    if (MQTTClient_publishMessage(client_, topic.c_str(), &msg, &token) != 0) return false;
    return qos == 0 || MQTTClient_waitForCompletion(client_, token, waitMs) == 0;
  }
  // Publishes the payloads at QoS 1 without waiting in between, then waits for their
  // acknowledgements; the number acknowledged in a row from the first.
  std::size_t PublishAll(const std::string& topic, const std::vector<std::string>& payloads,
                         unsigned long waitMs = 10000) {
    std::vector<MQTTClient_deliveryToken> tokens;
    for (const auto& payload : payloads) {
      MQTTClient_message msg = MQTTClient_message_initializer;
      msg.payload = const_cast<char*>(payload.data());
      msg.payloadlen = static_cast<int>(payload.size());
      msg.qos = 1;
      MQTTClient_deliveryToken token = 0;
      if (MQTTClient_publishMessage(client_, topic.c_str(), &msg, &token) != 0) break;
      tokens.push_back(token);
    }
    std::size_t done = 0;
    while (done < tokens.size() && MQTTClient_waitForCompletion(client_, tokens[done], waitMs) == 0) ++done;
    return done;
  }
  // The next payload that arrives on the topic (earlier ones of other topics stay queued).
  std::optional<std::string> Next(const std::string& topic, std::chrono::milliseconds cap = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lock, cap, [&] {
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& m) { return m.first == topic; });
      if (it == queue_.end()) return false;
      found = it->second;
      queue_.erase(it);
      return true;
    });
    return found;
  }

 private:
  static int Arrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* self = static_cast<Peer*>(context);
    std::string topic = topicLen > 0 ? std::string(topicName, topicLen) : std::string(topicName);
    std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->queue_.emplace_back(std::move(topic), std::move(payload));
    }
    self->cv_.notify_all();
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    return 1;
  }

  MQTTClient client_ = nullptr;
  bool clean_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
};

// The status texts shown in lblzdkptips, in order. `onText` may hold the showing thread.
class StatusLog {
 public:
  void Add(const std::string& text) {
    if (onText) onText(text);
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(text);
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
  }
  bool WaitCount(const std::string& text, int n) {
    return WaitUntil([&] { return Count(text) >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }
  std::function<void(const std::string&)> onText;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// A small file system (tmpfs) mounted over a folder in a mount namespace of this process's own:
// the threads and programs it starts afterwards see it, nothing outside does, and it goes with the
// process. Mounting needs the right to (root, as in CI); Mount() says whether it worked.
class SmallDisk {
 public:
  // Moves the calling thread into a private mount namespace. Call it on the main thread before
  // any other thread starts: threads and processes take the namespace of the one that made them.
  static bool PrivateMounts() {
    static const bool done =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return done;
  }
  SmallDisk() = default;
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // `kib` KiB over `folder` (made when missing), with the folder mode given.
  bool Mount(const fs::path& folder, int kib, const std::string& mode = "0700") {
    if (!PrivateMounts()) return false;
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(kib) + "k,mode=" + mode;
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    folder_ = folder;
    return mounted_;
  }
  // Takes up every free byte (a file of its own, kept open); empty files can still be made.
  bool Fill() {
    const int fd = ::open((folder_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  void Free() { ::unlink((folder_ / ".filler").c_str()); }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

using tvtest::CountIn;

// How a journal record is damaged: a byte of its change flipped, or its length field spoilt.
enum class Damage { Change, Length };

// Damages the record of the push client's journal `file` (its framed records: 'J', the change's
// length in 4 bytes, a number in 8, a CRC in 4, the change) whose change holds `marker`; returns
// its offset, or std::string::npos when no record holds it.
inline std::size_t DamageJournalRecord(const fs::path& file, const std::string& marker, Damage damage) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::size_t at = 0; at + 17 <= bytes.size() && bytes[at] == 'J';) {
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + 1, sizeof length);
    const std::size_t end = at + 17 + length;
    if (end > bytes.size()) break;
    const std::size_t hit = bytes.find(marker, at + 17);
    if (hit != std::string::npos && hit + marker.size() <= end) {
      if (damage == Damage::Change) bytes[hit] ^= 0x20;
      if (damage == Damage::Length) bytes[at + 3] = '\x7f';
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return out ? at : std::string::npos;
    }
    at = end;
  }
  return std::string::npos;
}

}  // namespace mqtest
