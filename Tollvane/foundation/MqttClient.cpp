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
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "Common.h"
#include "Gbk.h"
#include "LogFile.h"
#include "JobPlace.h"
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

// A job file written under its temporary name, waiting for its sync.
struct PendingJob {
  const AppContext* ctx = nullptr;
  std::string folder, serial, path, temp, content;
  int fd = -1;
  std::chrono::steady_clock::time_point queued{};
  std::uint64_t token = 0;  // of the journal entry held for it; 0: none
};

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
  // Set while the handle is destroyed: a delivery that begins then leaves the message to the
  // library's journal untouched, as the destroy frees it.
  std::atomic<bool> destroying{false};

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

  // Job files written by the message-arrived callback and not durable yet: the job writer syncs
  // them in batches, puts them in place and only then lets their messages leave the journal.
  std::mutex jobMutex;
  std::condition_variable jobCv;
  std::deque<PendingJob> jobs;
  std::vector<PendingJob> jobRetry;  // failed, to be written again after a pause
  bool jobBatchRunning = false;  // the writer works on jobs taken from `jobs`
  bool jobDrop = false;          // a stop waits: jobs whose sync failed are left to the journal
  bool jobQuit = true;           // true while no writer runs
  std::thread jobThread;
  std::uint64_t jobTokens = 0;
};

void DrainJobWriter();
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
    m->journal.recordsUnread = [](const std::string& what) { WriteMqttLog("MQTT消息文件记录不能读取，已跳过", what); };
    return m;
  }();
  return *module;
}

// The socket of the connection that delivered the PUBLISH packet this thread handles now: the
// library writes the packet to its trace ("<socket> <client id> <- PUBLISH ...") on the thread
// that then stores it and acknowledges it.
thread_local int t_publishSocket = -1;
// Set while this thread watches the library's free() of a block it did not allocate.
thread_local bool t_watchFree = false;
thread_local bool t_freeRefused = false;

void OnLibraryTrace(enum MQTTCLIENT_TRACE_LEVELS /*level*/, char* message) {
  if (message == nullptr) return;
  if (t_watchFree && std::strstr(message, "Failed to remove heap item") != nullptr) t_freeRefused = true;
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

// Whether the library's free() leaves a block alone that it did not allocate itself (a build that
// tracks its heap refuses it, and says so in its trace); asked once, after the library made its
// first client (before that, its trace is not running). Then the journal frees what it handed to
// the library; a build that frees such blocks itself needs nothing more.
bool LibraryLeavesForeignBlocks() {
  static const bool leaves = [] {
    void* probe = std::malloc(1);
    if (probe == nullptr) return false;
    t_watchFree = true;
    t_freeRefused = false;
    MQTTClient_free(probe);
    t_watchFree = false;
    if (t_freeRefused) std::free(probe);
    return t_freeRefused;
  }();
  return leaves;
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
  // Before the journal closes: what the writer still holds is either in place or left to it.
  DrainJobWriter();
  // The library waits only a short while for its thread to leave a callback; one still inside (a
  // slow disk) reads the message and topic that the destroy frees. Callbacks never take this
  // module's client lock, so they can always finish; the bound is for the unforeseen.
  // A delivery that begins after this reads nothing of its message (the counter is raised before
  // the mark is read, and the mark set before the counter is read: one of the two sees the other).
  m.destroying = true;
  for (int i = 0; i < 3000 && m.callbacksRunning.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  MQTTClient_destroy(&m.client);
  m.destroying = false;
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
    // The library has read the journal's entries.
    MqttJournalHandedOutDone(m.journal, LibraryLeavesForeignBlocks());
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

// The module's threads: each runs while its `quit` flag, guarded by its mutex, is false.
void StartThread(std::mutex& mutex, bool& quit, std::thread& thread, void (*loop)()) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!quit) return;
  quit = false;
  thread = std::thread(loop);
}

void EndThread(std::mutex& mutex, std::condition_variable& cv, bool& quit, std::thread& thread) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
    ending = std::move(thread);
    cv.notify_all();
  }
  if (ending.joinable()) ending.join();
}

void EnsureReconnectThread() {
  MqttModule& m = M();
  StartThread(m.stateMutex, m.quit, m.reconnectThread, ReconnectLoop);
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

std::string ErrorText(int error) { return plat::SystemErrorWords(error); }

// The job folder, made (one level, its entry synced) when missing.
bool EnsureJobFolder(const std::string& folder, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(folder).lexically_normal();
  if (fs::is_directory(dir, ec)) return true;
  if (!fs::create_directory(dir, ec)) {
    error = folder + "：" + (ec ? ErrorText(ec.value()) : std::string("不是文件夹"));
    return false;
  }
  const fs::path parent = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
  if (!SyncFolder(parent.string())) {
    error = parent.string() + "：" + ErrorText(errno);
    return false;
  }
  return true;
}

// The first half of a job file: its content under a temporary name (which does not end in
// ".txt", so no reader takes it), the write to the disk started. job.fd stays open for the sync.
bool StartJobFile(PendingJob& job, std::string& error) {
  job.path = job.folder + job.serial + ".txt";
  job.temp = job.folder + "." + job.serial + "." + std::to_string(::getpid()) + "-" +
             std::to_string(M().tempCounter++) + ".part";
  if (!EnsureJobFolder(job.folder, error)) return false;
  job.fd = ::open(job.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (job.fd < 0) {
    error = job.temp + "：" + ErrorText(errno);
    return false;
  }
  if (!plat::WriteAll(job.fd, job.content)) {
    error = job.path + "：" + ErrorText(errno != 0 ? errno : EIO);
    ::close(job.fd);
    job.fd = -1;
    ::unlink(job.temp.c_str());
    return false;
  }
  // The sync that follows finds the pages on their way.
  ::sync_file_range(job.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// The second half, for the jobs of one folder: each file synced and renamed to its name, then the
// folder synced once. `done` tells which jobs are durable in place; false when any is not.
// Several files are synced with one sync of their file system: one flush of the disk for the batch
// instead of one per file. It reports a write that failed in any file opened since the first
// job's.
bool FinishJobFiles(std::vector<PendingJob>& jobs, const std::string& folder, std::vector<bool>& done,
                    std::string& error) {
  done.assign(jobs.size(), false);
  int together = 0;
  if (jobs.size() > 1 && jobs.front().fd >= 0 && ::syncfs(jobs.front().fd) != 0) together = errno;
  bool renamed = false;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    PendingJob& job = jobs[i];
    int failure = job.fd >= 0 ? together : EBADF;
    if (failure == 0 && jobs.size() == 1 && ::fsync(job.fd) != 0) failure = errno;
    if (job.fd >= 0 && ::close(job.fd) != 0 && failure == 0) failure = errno;
    job.fd = -1;
    // Never over a file that holds another serial (JobPlace.h): the job may take another name.
    if (failure == 0) {
      const std::string placed = PlaceJobFile(job.temp, job.folder, job.serial, ".txt", QueuedRequestSerial);
      if (placed.empty()) failure = errno != 0 ? errno : EEXIST;
      else job.path = placed;
    }
    if (failure != 0) {
      ::unlink(job.temp.c_str());
      if (error.empty()) error = job.path + "：" + ErrorText(failure);
      continue;
    }
    done[i] = true;
    renamed = true;
  }
  if (renamed && !SyncFolder(folder)) {
    if (error.empty()) error = folder + "：" + ErrorText(errno);
    done.assign(jobs.size(), false);  // in place, but their names may not survive a power cut
  }
  for (bool d : done) {
    if (!d) return false;
  }
  return true;
}

// Writes the job file whole and durable: a reader scanning yun_file never sees it empty or half
// written (an empty job file is deleted by the issuing worker), and once this returns true the
// file and its name in the folder are on the disk, so the message may leave the journal. On
// failure `error` tells why.
bool WriteJobFile(const std::string& content, const std::string& folder, const std::string& serial,
                  std::string& error) {
  std::vector<PendingJob> jobs(1);
  jobs[0].folder = folder;
  jobs[0].serial = serial;
  jobs[0].content = content;
  if (!StartJobFile(jobs[0], error)) return false;
  std::vector<bool> done;
  return FinishJobFiles(jobs, folder, done, error);
}

enum class Saved { Done, Failed, Queued };

// SavePushMessage; `again` for a message handed back before, whose arrival is logged already.
// With `queue`, a job file is only started (Queued, `job` filled) while job files can be
// written; its sync is the job writer's.
Saved SavePush(const AppContext& ctx, const std::string& message, bool again, PendingJob* queue) {
  MqttModule& m = M();
  // A zero byte would end the line early: such a message is logged in a visible form.
  if (!again) WriteRunLog(ctx, message.find('\0') == std::string::npos ? message : VisibleText(message));
  if (!plat::IsValidUtf8(message)) {
    WriteMqttLog("消息不是UTF-8文本，已拒收", message);
    return Saved::Done;
  }
  if (Utf8Length(message) <= 2) return Saved::Done;
  const std::size_t typeBytes = Utf8PrefixBytes(message, 2);
  const std::string type = message.substr(0, typeBytes);
  const std::string body = message.substr(typeBytes);

  const std::string serial = GetTagValue(body, "FPQQLSH");
  if (serial.empty()) {
    WriteMqLog(ctx, "消息流水号为空");
    return Saved::Done;
  }
  if (type != "01") return Saved::Done;
  // A serial that cannot name the files of its request (too long, or a name that could leave its
  // folder) is still kept, under a name no serial can take: the issuing worker refuses it and tells
  // the cloud once, instead of the request being lost without a word.
  const bool ownName = IsSafeFileName(serial + ".txt") && serial.size() <= kMaxSerialNameBytes;
  const std::string name = ownName ? serial : RefusedSerialJobName(serial);
  if (!ownName) WriteMqttLog("消息流水号不能作为文件名，改存为" + name + "，开具时拒绝并通知云端：" + VisibleText(serial));
  std::string content = "<data>" + Base64Encode(body) + "</data>";
  const std::string path = ctx.m_yunFilePath + name + ".txt";
  if (!again) WriteMqLog(ctx, "开始保存消息到文件：" + path);
  std::string error;
  bool written = false;
  if (queue != nullptr && !m.saveFailing) {
    queue->ctx = &ctx;
    queue->folder = ctx.m_yunFilePath;
    queue->serial = name;
    queue->content = std::move(content);
    if (StartJobFile(*queue, error)) return Saved::Queued;
  } else {
    written = WriteJobFile(content, ctx.m_yunFilePath, name, error);
  }
  if (!written) {
    // Once for a full disk or a folder that cannot be written, not once per message or attempt.
    if (!m.saveFailing.exchange(true)) WriteMqttLog("保存消息到文件失败", error);
    return Saved::Failed;
  }
  if (m.saveFailing.exchange(false)) WriteMqttLog("保存消息到文件恢复：" + path);
  WriteMqLog(ctx, "保存消息到文件成功");
  return Saved::Done;
}

// The job writer's pause before it writes again what could not be made durable, doubling while it
// fails.
constexpr int kJobRetryFirstMs = 500;
constexpr int kJobRetryMaxMs = 5000;

// The jobs whose files are durable in place leave the journal; the others are returned.
std::vector<PendingJob> SettleJobs(std::vector<PendingJob>& batch, const std::vector<bool>& done,
                                   const std::string& error) {
  MqttModule& m = M();
  std::vector<PendingJob> failed;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!done[i]) {
      failed.push_back(std::move(batch[i]));
      continue;
    }
    if (batch[i].token != 0) MqttJournalRelease(m.journal, batch[i].token);
    if (m.saveFailing.exchange(false)) WriteMqttLog("保存消息到文件恢复：" + batch[i].path);
    WriteMqLog(*batch[i].ctx, "保存消息到文件成功");
  }
  if (!failed.empty() && !m.saveFailing.exchange(true)) WriteMqttLog("保存消息到文件失败", error);
  return failed;
}

// On the job writer's thread: the files of jobs started by the callback, or (`again`) of jobs that
// failed before, written whole and synced.
std::vector<PendingJob> FinishJobs(std::vector<PendingJob>& batch, bool again) {
  std::string error;
  std::vector<bool> done(batch.size(), false);
  if (!again) {
    FinishJobFiles(batch, batch.front().folder, done, error);
  } else {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::string why;
      done[i] = WriteJobFile(batch[i].content, batch[i].folder, batch[i].serial, why);
      if (!done[i] && error.empty()) error = why;
    }
  }
  return SettleJobs(batch, done, error);
}

// While pushes stream in (the last batch ended less than kJobStreamGap ago), the writer gathers
// what arrives for up to kJobGather after the oldest job, or until kJobGatherCount are there: the
// folder is synced once per batch. A push that comes alone is synced at once. Jobs that fail wait
// in jobRetry, beside the new ones, and are written again after a pause; a stop gives them up
// (their entries stay in the journal, which hands them over again).
constexpr auto kJobStreamGap = std::chrono::milliseconds(10);
constexpr auto kJobGather = std::chrono::milliseconds(5);
constexpr std::size_t kJobGatherCount = 32;

void JobWriterLoop() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> lock(m.jobMutex);
  Clock::time_point lastBatch{};
  Clock::time_point retryAt{};
  int pauseMs = kJobRetryFirstMs;
  const auto wake = [&] { return m.jobQuit || !m.jobs.empty() || (m.jobDrop && !m.jobRetry.empty()); };
  for (;;) {
    if (m.jobRetry.empty()) {
      m.jobCv.wait(lock, wake);
    } else {
      m.jobCv.wait_until(lock, retryAt, wake);
    }
    if (m.jobDrop || m.jobQuit) {
      m.jobRetry.clear();
      pauseMs = kJobRetryFirstMs;
    }
    const bool retryDue = !m.jobRetry.empty() && Clock::now() >= retryAt;
    if (m.jobs.empty() && !retryDue) {
      m.jobCv.notify_all();  // a stop may wait for the dropped ones
      if (m.jobQuit) break;
      continue;
    }
    std::vector<PendingJob> batch;
    const bool again = m.jobs.empty();
    if (again) {
      batch = std::move(m.jobRetry);
      m.jobRetry.clear();
    } else {
      if (Clock::now() - lastBatch < kJobStreamGap) {
        m.jobCv.wait_until(lock, m.jobs.front().queued + kJobGather,
                           [&] { return m.jobQuit || m.jobDrop || m.jobs.size() >= kJobGatherCount; });
      }
      while (!m.jobs.empty() && (batch.empty() || m.jobs.front().folder == batch.front().folder)) {
        batch.push_back(std::move(m.jobs.front()));
        m.jobs.pop_front();
      }
    }
    m.jobBatchRunning = true;
    lock.unlock();
    std::vector<PendingJob> failed = FinishJobs(batch, again);
    lock.lock();
    m.jobBatchRunning = false;
    lastBatch = Clock::now();
    if (!failed.empty()) {
      if (again || m.jobRetry.empty()) {
        retryAt = lastBatch + std::chrono::milliseconds(pauseMs);
        pauseMs = std::min(pauseMs * 2, kJobRetryMaxMs);
      }
      for (auto& job : failed) m.jobRetry.push_back(std::move(job));
    } else if (again && m.jobRetry.empty()) {
      pauseMs = kJobRetryFirstMs;
    }
    m.jobCv.notify_all();
  }
}

// At most this many job files wait for their sync; the library's thread waits for room.
constexpr std::size_t kMaxPendingJobs = 64;

void EnsureJobWriter() {
  MqttModule& m = M();
  StartThread(m.jobMutex, m.jobQuit, m.jobThread, JobWriterLoop);
}

// Returns once every job file handed to the writer is durable, or given up (left to the journal).
void DrainJobWriter() {
  MqttModule& m = M();
  std::unique_lock<std::mutex> lock(m.jobMutex);
  m.jobDrop = true;
  m.jobCv.notify_all();
  m.jobCv.wait(lock, [&] { return m.jobQuit || (m.jobs.empty() && !m.jobBatchRunning && m.jobRetry.empty()); });
  m.jobDrop = false;
}

void StopJobWriter() {
  MqttModule& m = M();
  EndThread(m.jobMutex, m.jobCv, m.jobQuit, m.jobThread);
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
  EnsureJobWriter();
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
  // The handle is being destroyed: the message stays in the library's journal for the next start.
  if (m.destroying.load()) return 0;
  AppContext* ctx = m.ctx.load();
  // Kept by the library (and its journal) until a later call takes it.
  if (ctx == nullptr || message == nullptr) return 0;
  // The payload is not zero-terminated; it is taken by its length.
  std::string text;
  if (message->payload != nullptr && message->payloadlen > 0) {
    const char* bytes = static_cast<const char*>(message->payload);
    const std::size_t length = static_cast<std::size_t>(message->payloadlen);
    // A sender that ends its text with zero bytes has them dropped; one inside stays, so that a
    // serial holding one is refused and reported as what it is, not cut short.
    std::size_t end = length;
    while (end > 0 && bytes[end - 1] == '\0') --end;
    text.assign(bytes, end);
  }
  const bool again = m.handedBack.load() == message;
  // Stored on the library's thread, or started here and made durable by the job writer: either
  // way the message leaves the journal only once its job file is on the disk.
  Saved saved = Saved::Failed;
  PendingJob job;
  try {
    if (!again) WriteMqLog(*ctx, "收到消息:\n");
    saved = SavePush(*ctx, text, again, &job);
  } catch (...) {
    if (!m.saveFailing.exchange(true)) WriteMqttLog("保存消息到文件异常");
  }
  if (saved == Saved::Queued) {
    std::unique_lock<std::mutex> lock(m.jobMutex);
    m.jobCv.wait(lock, [&] { return m.jobs.size() < kMaxPendingJobs || m.jobQuit; });
    if (m.jobQuit) {
      // No writer (the program is ending): finished here.
      lock.unlock();
      std::vector<PendingJob> one;
      one.push_back(std::move(job));
      std::vector<bool> done;
      std::string error;
      saved = FinishJobFiles(one, one.front().folder, done, error) ? Saved::Done : Saved::Failed;
    } else {
      // The library removes the message's entry when this returns; it stays until the writer is
      // done with the file. A message without an entry (QoS 0) holds nothing.
      job.token = message->qos > 0 ? ++m.jobTokens : 0;
      if (job.token != 0) MqttJournalHoldNextRemoval(m.journal, job.token);
      job.queued = Clock::now();
      m.jobs.push_back(std::move(job));
      m.jobCv.notify_all();
    }
  }
  if (saved != Saved::Failed) {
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
    return SavePush(ctx, message, false, nullptr) == Saved::Done;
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
  EndThread(m.stateMutex, m.stateCv, m.quit, m.reconnectThread);
  StopMQTT();
  StopJobWriter();
  m.ctx = nullptr;
  while (m.callbacksRunning.load() > 0) std::this_thread::yield();
}
