#include "MqttClient.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include <unistd.h>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "Publicfunc.h"
#include "RunLog.h"
#include "WorkerThreads.h"

namespace {

constexpr const char* kOnlineTopic = "onlineTopic";
constexpr const char* kWillTopic = "willTopic";
constexpr int kKeepAliveSeconds = 20;
constexpr unsigned long kAnnounceWaitMs = 20000;
constexpr int kDisconnectWaitMs = 10000;

struct MqttModule {
  // The client handle and everything that creates, connects or destroys it.
  std::mutex clientMutex;
  MQTTClient client = nullptr;
  // Number of the current connection; every connect and every stop moves it on, so a
  // reconnection asked for by an older connection is dropped.
  std::uint64_t generation = 0;
  std::atomic<std::uint64_t> currentGeneration{0};

  std::atomic<AppContext*> ctx{nullptr};
  // Callbacks running now; ShutdownMQTT waits for them before it forgets the context.
  std::atomic<int> callbacksRunning{0};

  // The reconnect thread and its one-entry queue.
  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::optional<std::uint64_t> pendingReconnect;
  bool reconnecting = false;
  bool quit = true;  // true while no reconnect thread runs
  std::thread reconnectThread;

  WorkerThreads saves;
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

void* GenerationContext(std::uint64_t generation) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation));
}

std::uint64_t ContextGeneration(void* context) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context));
}

void ShowStatusFor(AppContext& ctx, const std::string& text) {
  WriteRunLog(ctx, text);
  if (ctx.ui.setMqttTipText) ctx.ui.setMqttTipText(text);
}

// Caller holds clientMutex.
void DestroyClientLocked(bool disconnect) {
  MqttModule& m = M();
  if (m.client == nullptr) return;
  if (disconnect && MQTTClient_isConnected(m.client)) MQTTClient_disconnect(m.client, kDisconnectWaitMs);
  MQTTClient_destroy(&m.client);
  m.client = nullptr;
}

// Caller holds clientMutex.
int ConnectLocked(AppContext& ctx) {
  MqttModule& m = M();
  // The handle is replaced by every connect; the client it held (lost, or still connected when
  // StartMQTT runs without a stop before it) is ended first instead of being left behind.
  DestroyClientLocked(true);
  const std::uint64_t generation = ++m.generation;
  m.currentGeneration = generation;

  const std::string uri = ctx.m_mqttUri.get();
  const std::string clientId = ctx.m_mqttClientId.get();
  const std::string willPayload = ctx.m_mqttWillPayload.get();
  const std::string onlinePayload = ctx.m_mqttOnlinePayload.get();
  const std::string pushTopic = ctx.m_mqttPushTopic.get();
  const std::string user = MqttUserOrDefault(ctx.m_mqttname);
  const std::string password = MqttPasswordOrDefault(ctx.m_mqttpwd);

  MQTTClient client = nullptr;
  int rc = MQTTClient_create(&client, uri.c_str(), clientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTCLIENT_SUCCESS) {
    WriteMqLog(ctx, "MQTTClient_create: " + std::to_string(rc) + " " + uri);
    ShowStatusFor(ctx, "连接失败");
    return -1;
  }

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

  MQTTClient_setCallbacks(client, GenerationContext(generation), OnMqttConnectionLost, OnMqttMessageArrived,
                          nullptr);
  rc = MQTTClient_connect(client, &options);
  if (rc != MQTTCLIENT_SUCCESS) {
    MQTTClient_destroy(&client);
    WriteMqLog(ctx, "MQTTClient_connect: " + std::to_string(rc));
    ShowStatusFor(ctx, "连接失败");
    return -1;
  }
  m.client = client;

  MQTTClient_message online = MQTTClient_message_initializer;
  online.payload = const_cast<char*>(onlinePayload.data());
  online.payloadlen = static_cast<int>(onlinePayload.size());
  online.qos = 1;
  online.retained = 0;
  MQTTClient_deliveryToken token = 0;
  if (MQTTClient_publishMessage(client, kOnlineTopic, &online, &token) == MQTTCLIENT_SUCCESS) {
    MQTTClient_waitForCompletion(client, token, kAnnounceWaitMs);
  }
  MQTTClient_subscribe(client, pushTopic.c_str(), 1);

  ShowStatusFor(ctx, "开票功能已启动\n");
  return 0;
}

void ReconnectLoop() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> queueLock(m.queueMutex);
  for (;;) {
    m.queueCv.wait(queueLock, [&] { return m.quit || m.pendingReconnect.has_value(); });
    if (m.quit) {
      m.pendingReconnect.reset();
      break;
    }
    const std::uint64_t generation = *m.pendingReconnect;
    m.pendingReconnect.reset();
    m.reconnecting = true;
    queueLock.unlock();
    {
      std::lock_guard<std::mutex> clientLock(m.clientMutex);
      AppContext* ctx = m.ctx.load();
      // Only the connection that was lost is replaced; after a stop or a newer connect there is
      // nothing to do.
      if (ctx != nullptr && m.client != nullptr && m.generation == generation) {
        WriteMqLog(*ctx, "重新连接");
        ConnectLocked(*ctx);
      } else if (ctx != nullptr) {
        WriteMqLog(*ctx, "连接已停止或已更换，不再重连");
      }
    }
    queueLock.lock();
    m.reconnecting = false;
    m.queueCv.notify_all();
  }
  m.reconnecting = false;
  m.queueCv.notify_all();
}

void EnsureReconnectThread() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.queueMutex);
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
  ctx->m_mqttState = -1;
  ShowStatusFor(*ctx, "开始连接...");
  if (ConnectLocked(*ctx) == 0) {
    ctx->m_mqttState = 0;
  } else {
    ctx->m_mqttState = -1;
    ShowStatusFor(*ctx, "连接失败:");
  }
}

void StopMQTT() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  m.generation++;
  m.currentGeneration = m.generation;
  DestroyClientLocked(true);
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
  WriteMqLog(*ctx, "收到消息:\n");
  if (!SaveMQTTThread::Start(*ctx, std::move(text))) WriteMqttLog("消息未能保存：无法启动保存线程");
  return 1;
}

void OnMqttConnectionLost(void* context, char* cause) {
  CallbackScope scope;
  MqttModule& m = M();
  AppContext* ctx = m.ctx.load();
  if (ctx == nullptr) return;
  const std::uint64_t generation = ContextGeneration(context);
  ShowStatusFor(*ctx, "\n已断开连接\n");
  ShowStatusFor(*ctx, std::string("     cause: ") + (cause != nullptr ? cause : "") + "\n");
  // A late report of an older connection must not mark a newer one as lost.
  if (generation == m.currentGeneration.load()) ctx->m_mqttState = -1;
  {
    std::lock_guard<std::mutex> lock(m.queueMutex);
    if (m.quit) return;
    m.pendingReconnect = generation;
  }
  m.queueCv.notify_all();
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

SaveMQTTThread::SaveMQTTThread(const AppContext& ctx, std::string message)
    : ctx_(ctx), message_(std::move(message)) {}

void SaveMQTTThread::Execute() { SavePushMessage(ctx_, message_); }

bool SaveMQTTThread::Start(const AppContext& ctx, std::string message) {
  auto job = std::make_shared<SaveMQTTThread>(ctx, std::move(message));
  return MqttWorkers().Start([job] { job->Execute(); });
}

WorkerThreads& MqttWorkers() { return M().saves; }

void WaitMqttReconnectIdle() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> lock(m.queueMutex);
  m.queueCv.wait(lock, [&] { return !m.pendingReconnect.has_value() && !m.reconnecting; });
}

bool MqttHasClient() {
  MqttModule& m = M();
  std::lock_guard<std::mutex> lock(m.clientMutex);
  return m.client != nullptr;
}

void ShutdownMQTT() {
  MqttModule& m = M();
  std::thread reconnectThread;
  {
    std::lock_guard<std::mutex> lock(m.queueMutex);
    m.quit = true;
    reconnectThread = std::move(m.reconnectThread);
  }
  m.queueCv.notify_all();
  if (reconnectThread.joinable()) reconnectThread.join();
  StopMQTT();
  m.ctx = nullptr;
  while (m.callbacksRunning.load() > 0) std::this_thread::yield();
  m.saves.JoinAll();
}
