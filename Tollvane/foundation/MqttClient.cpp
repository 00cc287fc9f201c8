#include "MqttClient.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "MqttJournal.h"
#include "Publicfunc.h"
#include "RunLog.h"
#include "Paths.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOnlineTopic = "onlineTopic";
constexpr const char* kWillTopic = "willTopic";
constexpr int kKeepAliveSeconds = 20;
constexpr unsigned long kAnnounceWaitMs = 20000;
constexpr int kDisconnectWaitMs = 10000;
// A message whose job file could not be written is handed back to the library and asked for
// again after this pause, which doubles while the writes keep failing.
constexpr int kHandBackFirstMs = 500;
constexpr int kHandBackMaxMs = 5000;
// Asking the broker to end a subscription that does not exist makes it answer at once; the
// library hands the program the next message it holds only when something arrives.
constexpr const char* kNudgeSuffix = "/poll";

struct MqttModule {
  // The client handle and everything that creates, connects or destroys it.
  std::mutex clientMutex;
  MQTTClient client = nullptr;
  std::string clientUri;  // what the handle was made for
  std::string clientId;
  std::string nudgeTopic;
  // The journal of the library's messages; the library keeps pointers to both while the handle
  // lives.
  MqttJournalContext journal;
  MQTTClient_persistence persistence{};
  std::atomic<int> brokerPort{-1};  // of the connection the handle makes
  // The journal could not be used for the last client (logged once until it could again).
  std::atomic<bool> journalUnusable{false};
  // An incoming message could not be recorded, so its connection was broken: reconnections wait.
  std::atomic<bool> recordRefused{false};
  // Job files cannot be written (logged once until one could again).
  std::atomic<bool> saveFailing{false};
  // The message last handed back to the library (it comes again with the same address).
  std::atomic<MQTTClient_message*> handedBack{nullptr};
  std::atomic<int> handBackPauseMs{kHandBackFirstMs};

  std::atomic<AppContext*> ctx{nullptr};
  // Callbacks running now; ShutdownMQTT waits for them before it forgets the context.
  std::atomic<int> callbacksRunning{0};

  // The reconnect thread and what it is asked to do, under stateMutex (taken after clientMutex
  // when both are needed, and never held while calling the library).
  std::mutex stateMutex;
  std::condition_variable stateCv;
  bool wanted = false;  // between StartMQTT and StopMQTT: the connection is to be kept
  bool retry = false;   // a connection is to be made
  bool nudge = false;   // messages wait in the library: one is to be asked for, at nudgeAt
  Clock::time_point nudgeAt{};
  std::uint64_t epoch = 0;   // moved on by every StartMQTT and StopMQTT: they overrule an attempt
  std::uint64_t losses = 0;  // lost connections reported so far
  Clock::time_point nextAttempt{};
  int pauseMs = kMqttRetryFirstMs;
  bool quit = true;  // true while no reconnect thread runs
  std::thread reconnectThread;

  std::atomic<unsigned> tempCounter{0};
};

void OnJournalRefused(const std::string& reason);
void OnJournalRecordsAgain();
void RequestNudgeLocked(int delayMs);
void OnLibraryTrace(enum MQTTCLIENT_TRACE_LEVELS level, char* message);

MqttModule& M() {
  // Lives to the end of the process, like the library.
  static MqttModule* module = [] {
    auto* m = new MqttModule;
    m->journal.incomingNotRecorded = OnJournalRefused;
    m->journal.incomingRecordedAgain = OnJournalRecordsAgain;
    return m;
  }();
  return *module;
}

// The socket of the connection that delivered the PUBLISH packet this thread handles now: the
// library writes the packet to its trace ("<socket> <client id> <- PUBLISH ...") on the thread
// that then stores it and acknowledges it.
thread_local int t_publishSocket = -1;

void OnLibraryTrace(enum MQTTCLIENT_TRACE_LEVELS /*level*/, char* message) {
  if (message == nullptr) return;
  const char* at = std::strstr(message, " <- PUBLISH");
  if (at == nullptr) return;
  const char* id = at;
  while (id > message && id[-1] != ' ') --id;
  if (id - message < 2) return;
  const char* socketEnd = id - 1;
  const char* socket = socketEnd;
  while (socket > message && socket[-1] != ' ') --socket;
  int value = 0;
  for (const char* c = socket; c < socketEnd; ++c) {
    if (*c < '0' || *c > '9' || value > 100000000) {
      t_publishSocket = -1;
      return;
    }
    value = value * 10 + (*c - '0');
  }
  t_publishSocket = socket < socketEnd ? value : -1;
}

// True when fd is a connected TCP socket to the broker's port.
bool IsBrokerSocket(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  int port = -1;
  if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return port >= 0 && port == M().brokerPort.load();
}

// On the library's thread, inside its storing of an incoming message whose journal entry could
// not be made durable. The library acknowledges the message next, whatever the journal said; with
// its connection broken first, the acknowledgement never leaves, the broker keeps the message and
// sends it again after the reconnection.
void OnJournalRefused(const std::string& reason) {
  MqttModule& m = M();
  const bool first = !m.recordRefused.exchange(true);
  const int fd = t_publishSocket;
  const bool broken = IsBrokerSocket(fd) && ::shutdown(fd, SHUT_RDWR) == 0;
  if (!first) return;
  if (broken) {
    WriteMqttLog("MQTT消息不能记录，不确认，断开连接", reason);
  } else {
    WriteMqttLog("MQTT消息不能记录，连接不能断开", reason + "; socket " + std::to_string(fd));
  }
}

void OnJournalRecordsAgain() {
  if (M().recordRefused.exchange(false)) WriteMqttLog("MQTT消息记录恢复");
}

// Counts a callback as running for as long as it uses the context.
class CallbackScope {
 public:
  CallbackScope() { M().callbacksRunning.fetch_add(1); }
  ~CallbackScope() { M().callbacksRunning.fetch_sub(1); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;
};

void ShowStatusFor(AppContext& ctx, const std::string& text) {
  WriteRunLog(ctx, text);
  if (ctx.ui.setMqttTipText) ctx.ui.setMqttTipText(text);
}

// Caller holds clientMutex.
void DestroyClientLocked() {
  MqttModule& m = M();
  if (m.client == nullptr) return;
  if (MQTTClient_isConnected(m.client)) MQTTClient_disconnect(m.client, kDisconnectWaitMs);
  MQTTClient_destroy(&m.client);
  m.client = nullptr;
  m.handedBack = nullptr;  // the library freed what it held
}

// The folder of the library's message journal: "mqtt" in the data folder; empty without one.
std::string JournalFolder(const AppContext& ctx) {
  if (ctx.m_dataPath.empty()) return {};
  return (std::filesystem::path(ctx.m_dataPath) / "mqtt").string();
}

int PortOf(const std::string& uri) {
  const std::size_t colon = uri.rfind(':');
  if (colon == std::string::npos) return 1883;
  const std::string digits = uri.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) return 1883;
  return std::atoi(digits.c_str());
}

// Caller holds clientMutex. A handle for the uri and client id, made when there is none. Without
// its journal the library would acknowledge what it holds only in memory, so there is no handle
// (and no connection) while the journal cannot be used.
bool MakeClientLocked(AppContext& ctx, const std::string& uri, const std::string& clientId) {
  MqttModule& m = M();
  if (m.client != nullptr && (m.clientUri != uri || m.clientId != clientId)) DestroyClientLocked();
  if (m.client != nullptr) return true;
  static std::once_flag traceOnce;
  std::call_once(traceOnce, [] {
    MQTTClient_setTraceCallback(OnLibraryTrace);
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_PROTOCOL);
  });
  m.journal.folder = JournalFolder(ctx);
  m.persistence = MqttJournalPersistence(m.journal);
  m.brokerPort = PortOf(uri);
  int rc = MQTTCLIENT_PERSISTENCE_ERROR;
  if (!m.journal.folder.empty()) {
    rc = MQTTClient_create(&m.client, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_USER, &m.persistence);
  }
  if (rc != MQTTCLIENT_SUCCESS) {
    m.client = nullptr;
    if (!m.journalUnusable.exchange(true)) {
      WriteMqttLog("MQTT消息文件不能使用，不连接：" + (m.journal.folder.empty() ? ctx.m_dataPath : m.journal.folder),
                   std::to_string(rc));
    }
    WriteMqLog(ctx, "MQTTClient_create: " + std::to_string(rc) + " " + uri);
    return false;
  }
  if (m.journalUnusable.exchange(false)) WriteMqttLog("MQTT消息文件可以使用：" + m.journal.folder);
  MQTTClient_setCallbacks(m.client, nullptr, OnMqttConnectionLost, OnMqttMessageArrived, nullptr);
  m.clientUri = uri;
  m.clientId = clientId;
  return true;
}

// Caller holds clientMutex.
int ConnectLocked(AppContext& ctx) {
  MqttModule& m = M();
  const std::string uri = ctx.m_mqttUri.get();
  const std::string clientId = ctx.m_mqttClientId.get();
  const std::string willPayload = ctx.m_mqttWillPayload.get();
  const std::string onlinePayload = ctx.m_mqttOnlinePayload.get();
  const std::string pushTopic = ctx.m_mqttPushTopic.get();
  const std::string user = MqttUserOrDefault(ctx.m_mqttname);
  const std::string password = MqttPasswordOrDefault(ctx.m_mqttpwd);

  if (!MakeClientLocked(ctx, uri, clientId)) {
    ShowStatusFor(ctx, "连接失败");
    return -1;
  }
  // A connect replaces the connection there is. The handle itself stays: its queue may hold
  // messages that were received and not stored yet.
  if (MQTTClient_isConnected(m.client)) MQTTClient_disconnect(m.client, kDisconnectWaitMs);

  MQTTClient_willOptions will = MQTTClient_willOptions_initializer;
  will.topicName = kWillTopic;
  will.message = willPayload.c_str();
  will.retained = 0;
  will.qos = 0;

  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.keepAliveInterval = kKeepAliveSeconds;
  options.cleansession = 0;
  options.username = user.c_str();
  options.password = password.c_str();
  options.will = &will;

  const int rc = MQTTClient_connect(m.client, &options);
  if (rc != MQTTCLIENT_SUCCESS) {
    WriteMqLog(ctx, "MQTTClient_connect: " + std::to_string(rc));
    ShowStatusFor(ctx, "连接失败");
    return -1;
  }

  MQTTClient_message online = MQTTClient_message_initializer;
  online.payload = const_cast<char*>(onlinePayload.data());
  online.payloadlen = static_cast<int>(onlinePayload.size());
  online.qos = 1;
  online.retained = 0;
  MQTTClient_deliveryToken token = 0;
  if (MQTTClient_publishMessage(m.client, kOnlineTopic, &online, &token) == MQTTCLIENT_SUCCESS) {
    MQTTClient_waitForCompletion(m.client, token, kAnnounceWaitMs);
  }
  MQTTClient_subscribe(m.client, pushTopic.c_str(), 1);
  m.nudgeTopic = pushTopic + kNudgeSuffix;

  ShowStatusFor(ctx, "开票功能已启动\n");
  // Messages kept from before (the journal's, after a restart) are handed over one for each
  // packet that arrives.
  if (m.journal.pendingIncoming > 0) {
    std::lock_guard<std::mutex> stateLock(m.stateMutex);
    RequestNudgeLocked(0);
  }
  return 0;
}

// Caller holds stateMutex. A message is to be asked for after `delayMs`.
void RequestNudgeLocked(int delayMs) {
  MqttModule& m = M();
  m.nudge = true;
  m.nudgeAt = Clock::now() + std::chrono::milliseconds(delayMs);
  m.stateCv.notify_all();
}

// Caller holds stateMutex. The next attempt after the current pause; the pause doubles.
void ScheduleRetryLocked() {
  MqttModule& m = M();
  m.retry = true;
  m.nextAttempt = Clock::now() + std::chrono::milliseconds(m.pauseMs);
  m.pauseMs = std::min(m.pauseMs * 2, kMqttRetryMaxMs);
  m.stateCv.notify_all();
}

// One attempt of the reconnect thread; 0 connected. Skipped (-1) when a start or stop came
// after the attempt was decided.
int ReconnectOnce(std::uint64_t epoch) {
  MqttModule& m = M();
  std::lock_guard<std::mutex> clientLock(m.clientMutex);
  {
    std::lock_guard<std::mutex> stateLock(m.stateMutex);
    if (m.epoch != epoch || !m.wanted) return -1;
  }
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return -1;
  // A late report of a connection that was already made again finds the client connected.
  int rc = 0;
  if (m.client == nullptr || !MQTTClient_isConnected(m.client)) {
    WriteMqLog(*ctx, "重新连接");
    rc = ConnectLocked(*ctx);
  }
  if (rc == 0) ctx->m_mqttState = 0;
  return rc;
}

// Asks the broker for an answer, so that the library hands over the next message it holds.
void NudgeOnce(std::uint64_t epoch) {
  MqttModule& m = M();
  std::lock_guard<std::mutex> clientLock(m.clientMutex);
  {
    std::lock_guard<std::mutex> stateLock(m.stateMutex);
    if (m.epoch != epoch || !m.wanted) return;
  }
  if (m.client == nullptr || !MQTTClient_isConnected(m.client) || m.nudgeTopic.empty()) return;
  MQTTClient_unsubscribe(m.client, m.nudgeTopic.c_str());
}

void ReconnectLoop() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> lock(m.stateMutex);
  for (;;) {
    m.stateCv.wait(lock, [&] { return m.quit || (m.wanted && (m.retry || m.nudge)); });
    if (m.quit) break;
    if (!m.retry) {
      const std::uint64_t epoch = m.epoch;
      // Its time; a stop, a start, a lost connection or the end cuts the wait short.
      if (m.stateCv.wait_until(lock, m.nudgeAt, [&] { return m.quit || m.epoch != epoch || m.retry; })) continue;
      m.nudge = false;
      lock.unlock();
      NudgeOnce(epoch);
      lock.lock();
      continue;
    }
    // The pause; a stop, a start or the end cuts it short.
    const std::uint64_t epoch = m.epoch;
    if (m.stateCv.wait_until(lock, m.nextAttempt, [&] { return m.quit || m.epoch != epoch; })) continue;
    const std::uint64_t losses = m.losses;
    lock.unlock();
    const int rc = ReconnectOnce(epoch);
    lock.lock();
    if (m.epoch != epoch) continue;  // the start or stop decides what comes next
    if (rc != 0) {
      ScheduleRetryLocked();
    } else if (m.losses == losses) {
      m.retry = false;
      // A broker that keeps sending what cannot be recorded is not asked again at once.
      if (!m.recordRefused) m.pauseMs = kMqttRetryFirstMs;
    }
  }
}

void EnsureReconnectThread() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.stateMutex);
  if (!m.quit) return;
  m.quit = false;
  m.reconnectThread = std::thread(ReconnectLoop);
}

// The number of bytes of the first `count` characters of UTF-8 text.
std::size_t Utf8PrefixBytes(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  while (count > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

using plat::SyncFolder;

std::string ErrorText(int error) { return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")"; }

// Writes the job file whole and durable: a reader scanning yun_file never sees it empty or half
// written (an empty job file is deleted by the issuing worker), and once this returns true the
// file and its name in the folder are on the disk, so the message may leave the journal. The
// temporary name does not end in ".txt". The folder is made (one level) when missing. On failure
// `error` tells why.
bool WriteJobFile(const std::string& content, const std::string& folder, const std::string& serial,
                  std::string& error) {
  namespace fs = std::filesystem;
  const std::string path = folder + serial + ".txt";
  const std::string temp =
      folder + "." + serial + "." + std::to_string(::getpid()) + "-" + std::to_string(M().tempCounter++) + ".part";
  std::error_code ec;
  const fs::path dir = fs::path(folder).lexically_normal();
  if (!fs::is_directory(dir, ec)) {
    if (!fs::create_directory(dir, ec)) {
      error = folder + ": " + (ec ? ec.message() : std::string("not a folder"));
      return false;
    }
    const fs::path parent = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
    if (!SyncFolder(parent.string())) {
      error = parent.string() + ": " + ErrorText(errno);
      return false;
    }
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = temp + ": " + ErrorText(errno);
    return false;
  }
  int failure = plat::WriteAll(fd, content) ? 0 : errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    error = path + ": " + ErrorText(failure);
    return false;
  }
  if (!SyncFolder(folder)) {
    error = folder + ": " + ErrorText(errno);
    return false;
  }
  return true;
}

// SavePushMessage; `again` for a message handed back before, whose arrival is logged already.
bool SavePush(const AppContext& ctx, const std::string& message, bool again) {
  MqttModule& m = M();
  if (!again) WriteRunLog(ctx, message);
  if (!plat::IsValidUtf8(message)) {
    WriteMqttLog("消息不是UTF-8文本，已拒收", message);
    return true;
  }
  if (Utf8Length(message) <= 2) return true;
  const std::size_t typeBytes = Utf8PrefixBytes(message, 2);
  const std::string type = message.substr(0, typeBytes);
  const std::string body = message.substr(typeBytes);

  const std::string serial = GetTagValue(body, "FPQQLSH");
  if (serial.empty()) {
    WriteMqLog(ctx, "消息流水号为空");
    return true;
  }
  if (type != "01") return true;
  if (!IsSafeFileName(serial)) {
    WriteMqttLog("消息流水号不能作为文件名，已拒收：" + serial);
    return true;
  }

  const std::string content = "<data>" + Base64Encode(body) + "</data>";
  const std::string path = ctx.m_yunFilePath + serial + ".txt";
  if (!again) WriteMqLog(ctx, "开始保存消息到文件：" + path);
  std::string error;
  if (!WriteJobFile(content, ctx.m_yunFilePath, serial, error)) {
    // Once for a full disk or a folder that cannot be written, not once per message or attempt.
    if (!m.saveFailing.exchange(true)) WriteMqttLog("保存消息到文件失败", error);
    return false;
  }
  if (m.saveFailing.exchange(false)) WriteMqttLog("保存消息到文件恢复：" + path);
  WriteMqLog(ctx, "保存消息到文件成功");
  return true;
}

}  // namespace

std::string MqttUserOrDefault(std::string_view iniValue) {
  return iniValue.empty() ? std::string(kMqttDefaultUser) : std::string(iniValue);
}

std::string MqttPasswordOrDefault(std::string_view iniValue) {
  return iniValue.empty() ? std::string(kMqttDefaultPassword) : std::string(iniValue);
}

void InitMQTT(AppContext& ctx, const std::string& identity, const std::string& brokerAddress) {
  ctx.m_mqttId = identity;
  ctx.m_mqttClientId = "clientid_" + identity;
  ctx.m_mqttPushTopic = "kpts_" + identity;
  ctx.m_mqttOnlinePayload = identity;
  ctx.m_mqttWillPayload = identity;
  ctx.m_mqttUri = "tcp://" + (brokerAddress.empty() ? std::string(kMqttDefaultBroker) : brokerAddress);
  M().ctx = &ctx;
  EnsureReconnectThread();
}

void StartMQTT() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return;
  {
    std::lock_guard<std::mutex> stateLock(m.stateMutex);
    ++m.epoch;
    m.wanted = true;
    m.retry = false;
    m.pauseMs = kMqttRetryFirstMs;
    m.stateCv.notify_all();
  }
  ctx->m_mqttState = -1;
  ShowStatusFor(*ctx, "开始连接...");
  if (ConnectLocked(*ctx) == 0) {
    ctx->m_mqttState = 0;
    return;
  }
  ctx->m_mqttState = -1;
  ShowStatusFor(*ctx, "连接失败:");
  // Refused or not reachable: tried again until it works or the client is stopped.
  std::lock_guard<std::mutex> stateLock(m.stateMutex);
  ScheduleRetryLocked();
}

void StopMQTT() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  {
    std::lock_guard<std::mutex> stateLock(m.stateMutex);
    ++m.epoch;
    m.wanted = false;
    m.retry = false;
    m.nudge = false;
    m.stateCv.notify_all();
  }
  DestroyClientLocked();
}

int ConnectMQTT() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return -1;
  return ConnectLocked(*ctx);
}

void ShowStatus(const std::string& text) {
  CallbackScope scope;
  if (AppContext* ctx = M().ctx.load()) ShowStatusFor(*ctx, text);
}

int OnMqttMessageArrived(void* /*context*/, char* topicName, int /*topicLen*/, MQTTClient_message* message) {
  CallbackScope scope;
  MqttModule& m = M();
  AppContext* ctx = m.ctx.load();
  // Kept by the library (and its journal) until a later call takes it.
  if (ctx == nullptr || message == nullptr) return 0;
  // The payload is not zero-terminated; it is taken by its length, and like any text up to a zero
  // byte inside it.
  std::string text;
  if (message->payload != nullptr && message->payloadlen > 0) {
    const char* bytes = static_cast<const char*>(message->payload);
    const std::size_t length = static_cast<std::size_t>(message->payloadlen);
    const void* zero = std::memchr(bytes, 0, length);
    text.assign(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : length);
  }
  const bool again = m.handedBack.load() == message;
  // Stored here, on the library's thread: the message leaves the library's queue (and its
  // journal) only once its job file is on the disk.
  bool handled = false;
  try {
    if (!again) WriteMqLog(*ctx, "收到消息:\n");
    handled = SavePush(*ctx, text, again);
  } catch (...) {
    if (!m.saveFailing.exchange(true)) WriteMqttLog("保存消息到文件异常");
  }
  if (handled) {
    m.handedBack = nullptr;
    m.handBackPauseMs = kHandBackFirstMs;
    // The journal still counts this one until the library removes it; after a hand-back, a copy
    // the broker sent again may wait behind it uncounted (its entry could not be written then).
    const bool more = m.journal.pendingIncoming > 1 || again;
    MQTTClient_freeMessage(&message);
    MQTTClient_free(topicName);
    if (more) {
      std::lock_guard<std::mutex> lock(m.stateMutex);
      RequestNudgeLocked(0);
    }
    return 1;
  }
  // Not stored: the library keeps the message and hands it over again when asked, after a pause.
  // The pause is not taken here: the library's one thread serves every client of the process.
  m.handedBack = message;
  const int pauseMs = m.handBackPauseMs.load();
  m.handBackPauseMs = std::min(pauseMs * 2, kHandBackMaxMs);
  std::lock_guard<std::mutex> lock(m.stateMutex);
  RequestNudgeLocked(pauseMs);
  return 0;
}

void OnMqttConnectionLost(void* /*context*/, char* cause) {
  CallbackScope scope;
  MqttModule& m = M();
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return;
  ShowStatusFor(*ctx, "\n已断开连接\n");
  ShowStatusFor(*ctx, std::string("     cause: ") + (cause != nullptr ? cause : "") + "\n");
  ctx->m_mqttState = -1;
  // The first attempt comes at once, the next ones after a growing pause; a connection broken
  // because a message could not be recorded waits from the first.
  std::lock_guard<std::mutex> lock(m.stateMutex);
  ++m.losses;
  if (m.quit || !m.wanted) return;
  if (m.recordRefused) {
    ScheduleRetryLocked();
    return;
  }
  m.retry = true;
  m.nextAttempt = Clock::now();
  m.stateCv.notify_all();
}

bool SavePushMessage(const AppContext& ctx, const std::string& message) {
  try {
    return SavePush(ctx, message, false);
  } catch (...) {
    WriteMqLog(ctx, "保存消息到文件异常");
    return false;
  }
}

bool MqttHasClient() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  return m.client != nullptr;
}

bool MqttConnected() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  return m.client != nullptr && MQTTClient_isConnected(m.client);
}

void ShutdownMQTT() {
  MqttModule& m = M();
  std::thread reconnectThread;
  {
    std::lock_guard<std::mutex> lock(m.stateMutex);
    m.quit = true;
    reconnectThread = std::move(m.reconnectThread);
    m.stateCv.notify_all();
  }
  if (reconnectThread.joinable()) reconnectThread.join();
  StopMQTT();
  m.ctx = nullptr;
  while (m.callbacksRunning.load() > 0) std::this_thread::yield();
}
