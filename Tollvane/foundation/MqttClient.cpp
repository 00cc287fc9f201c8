#include "MqttClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <system_error>

#include <unistd.h>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "MqttJournal.h"
#include "Publicfunc.h"
#include "RunLog.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOnlineTopic = "onlineTopic";
constexpr const char* kWillTopic = "willTopic";
constexpr int kKeepAliveSeconds = 20;
constexpr unsigned long kAnnounceWaitMs = 20000;
constexpr int kDisconnectWaitMs = 10000;

struct MqttModule {
  // The client handle and everything that creates, connects or destroys it.
  std::mutex clientMutex;
  MQTTClient client = nullptr;
  std::string clientUri;  // what the handle was made for
  std::string clientId;
  std::string persistFolder;  // the library keeps pointers to both while the handle lives
  MQTTClient_persistence persistence{};

  std::atomic<AppContext*> ctx{nullptr};
  // Callbacks running now; ShutdownMQTT waits for them before it forgets the context.
  std::atomic<int> callbacksRunning{0};

  // The reconnect thread and what it is asked to do, under stateMutex (taken after clientMutex
  // when both are needed, and never held while calling the library).
  std::mutex stateMutex;
  std::condition_variable stateCv;
  bool wanted = false;  // between StartMQTT and StopMQTT: the connection is to be kept
  bool retry = false;   // a connection is to be made
  std::uint64_t epoch = 0;   // moved on by every StartMQTT and StopMQTT: they overrule an attempt
  std::uint64_t losses = 0;  // lost connections reported so far
  Clock::time_point nextAttempt{};
  int pauseMs = kMqttRetryFirstMs;
  bool quit = true;  // true while no reconnect thread runs
  std::thread reconnectThread;

  std::atomic<unsigned> tempCounter{0};
};

MqttModule& M() {
  static MqttModule* module = new MqttModule;  // lives to the end of the process, like the library
  return *module;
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
}

// The folder of the library's message files: a private folder "mqtt" in the data folder; empty
// (messages kept in memory only) when there is no data folder or it cannot be made.
std::string PersistFolder(const AppContext& ctx) {
  if (ctx.m_dataPath.empty()) return {};
  const std::filesystem::path folder = std::filesystem::path(ctx.m_dataPath) / "mqtt";
  if (!plat::MakePrivateDir(folder)) {
    WriteMqttLog("MQTT消息文件夹不能创建，消息只保存在内存中：" + folder.string());
    return {};
  }
  return folder.string();
}

// Caller holds clientMutex. A handle for the uri and client id, made when there is none.
bool MakeClientLocked(AppContext& ctx, const std::string& uri, const std::string& clientId) {
  MqttModule& m = M();
  if (m.client != nullptr && (m.clientUri != uri || m.clientId != clientId)) DestroyClientLocked();
  if (m.client != nullptr) return true;
  m.persistFolder = PersistFolder(ctx);
  m.persistence = MqttJournalPersistence(m.persistFolder);
  int rc = MQTTClient_create(&m.client, uri.c_str(), clientId.c_str(),
                             m.persistFolder.empty() ? MQTTCLIENT_PERSISTENCE_NONE : MQTTCLIENT_PERSISTENCE_USER,
                             m.persistFolder.empty() ? nullptr : &m.persistence);
  if (rc != MQTTCLIENT_SUCCESS && !m.persistFolder.empty()) {
    WriteMqttLog("MQTT消息文件不能使用，消息只保存在内存中：" + m.persistFolder, std::to_string(rc));
    m.persistFolder.clear();
    rc = MQTTClient_create(&m.client, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  }
  if (rc != MQTTCLIENT_SUCCESS) {
    m.client = nullptr;
    WriteMqLog(ctx, "MQTTClient_create: " + std::to_string(rc) + " " + uri);
    return false;
  }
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

  ShowStatusFor(ctx, "开票功能已启动\n");
  return 0;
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

void ReconnectLoop() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> lock(m.stateMutex);
  for (;;) {
    m.stateCv.wait(lock, [&] { return m.quit || (m.wanted && m.retry); });
    if (m.quit) break;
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
      m.pauseMs = kMqttRetryFirstMs;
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

// Writes the job file whole: a reader scanning yun_file never sees it empty or half written (an
// empty job file is deleted by the issuing worker). The temporary name does not end in ".txt".
bool WriteJobFile(const std::string& content, const std::string& folder, const std::string& serial) {
  namespace fs = std::filesystem;
  const std::string path = folder + serial + ".txt";
  const std::string temp =
      folder + "." + serial + "." + std::to_string(::getpid()) + "-" + std::to_string(M().tempCounter++) + ".part";
  if (SaveUtf8TextFile(content, temp) != 0) {
    std::error_code ec;
    fs::remove(temp, ec);
    return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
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
  // The payload is not zero-terminated; it is taken by its length, and like any text up to a zero
  // byte inside it.
  std::string text;
  if (message != nullptr && message->payload != nullptr && message->payloadlen > 0) {
    const char* bytes = static_cast<const char*>(message->payload);
    const std::size_t length = static_cast<std::size_t>(message->payloadlen);
    const void* zero = std::memchr(bytes, 0, length);
    text.assign(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : length);
  }
  MQTTClient_freeMessage(&message);
  MQTTClient_free(topicName);

  AppContext* ctx = M().ctx.load();
  if (ctx == nullptr) return 1;
  // Stored here, on the library's thread: the message leaves the library's queue (and its file)
  // only once its job file is written, and the next message waits for it.
  try {
    WriteMqLog(*ctx, "收到消息:\n");
    SavePushMessage(*ctx, text);
  } catch (...) {
    WriteMqttLog("保存消息到文件异常");
  }
  return 1;
}

void OnMqttConnectionLost(void* /*context*/, char* cause) {
  CallbackScope scope;
  MqttModule& m = M();
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return;
  ShowStatusFor(*ctx, "\n已断开连接\n");
  ShowStatusFor(*ctx, std::string("     cause: ") + (cause != nullptr ? cause : "") + "\n");
  ctx->m_mqttState = -1;
  // The first attempt comes at once, the next ones after a growing pause.
  std::lock_guard<std::mutex> lock(m.stateMutex);
  ++m.losses;
  if (m.quit || !m.wanted) return;
  m.retry = true;
  m.nextAttempt = Clock::now();
  m.stateCv.notify_all();
}

void SavePushMessage(const AppContext& ctx, const std::string& message) {
  WriteRunLog(ctx, message);
  if (!plat::IsValidUtf8(message)) {
    WriteMqttLog("消息不是UTF-8文本，已拒收", message);
    return;
  }
  if (Utf8Length(message) <= 2) return;
  const std::size_t typeBytes = Utf8PrefixBytes(message, 2);
  const std::string type = message.substr(0, typeBytes);
  const std::string body = message.substr(typeBytes);

  const std::string serial = GetTagValue(body, "FPQQLSH");
  if (serial.empty()) {
    WriteMqLog(ctx, "消息流水号为空");
    return;
  }
  if (type != "01") return;
  if (!IsSafeFileName(serial)) {
    WriteMqttLog("消息流水号不能作为文件名，已拒收：" + serial);
    return;
  }

  const std::string content = "<data>" + Base64Encode(body) + "</data>";
  const std::string path = ctx.m_yunFilePath + serial + ".txt";
  try {
    WriteMqLog(ctx, "开始保存消息到文件：" + path);
    if (WriteJobFile(content, ctx.m_yunFilePath, serial)) {
      WriteMqLog(ctx, "保存消息到文件成功");
    } else {
      WriteMqLog(ctx, "保存消息到文件失败");
    }
  } catch (...) {
    WriteMqLog(ctx, "保存消息到文件异常");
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
