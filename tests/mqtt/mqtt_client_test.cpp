// The push client against a real mosquitto broker on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "AppContext.h"
#include "FndTestUtil.h"
#include "Gbk.h"
#include "MqttClient.h"
#include "Publicfunc.h"
#include "MqttTestUtil.h"
#include "WorkerThreads.h"

namespace fs = std::filesystem;
using mqtest::Broker;
using mqtest::Peer;
using mqtest::WaitUntil;

namespace {

const std::string kConnected = "开票功能已启动\n";
const std::string kLost = "\n已断开连接\n";

class MqttBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string tool : {TV_MOSQUITTO, TV_MOSQUITTO_PUB}) {
      if (tool.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "mosquitto is not installed";
    }
    env_ = std::make_unique<fndtest::ScopedEnv>("TMPDIR", dir_.str());
    yun_ = dir_.path() / "fp_file" / "yun_file";
    fs::create_directories(yun_);
    ctx_.m_yunFilePath = yun_.string() + "/";
    ctx_.m_dataPath = (dir_.path() / "data").string() + "/";
    ctx_.m_timelog = true;
    ctx_.ui.setMqttTipText = [this](const std::string& s) { status_.Add(s); };
  }
  void TearDown() override {
    ShutdownMQTT();
    if (broker_) broker_->Stop();
  }
  void StartBroker(const std::string& extra = "") {
    broker_ = std::make_unique<Broker>(dir_.path() / "broker", extra);
    ASSERT_TRUE(broker_->Start()) << broker_->log();
  }
  std::unique_ptr<Peer> ConnectedPeer(const std::string& id) {
    auto peer = std::make_unique<Peer>(broker_->uri(), id);
    EXPECT_EQ(peer->Connect(), 0);
    return peer;
  }
  // Another connection with the client's id makes the broker drop the client's connection. It
  // comes from another process: a client of this process that leaves while ours connects would
  // make the library stop reading for ours.
  bool Kick(const std::string& clientId) {
    const std::string cmd = std::string(TV_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + std::to_string(broker_->port()) +
                            " -i " + clientId + " -t kick -m x -q 0";
    return std::system(cmd.c_str()) == 0;
  }
  bool JobFileAppears(const std::string& name) {
    return WaitUntil([&] { return fs::exists(yun_ / name); });
  }
  std::string DayLog(const std::string& prefix) {
    std::string all;
    const fs::path folder = dir_.path() / "Veltranelog";
    if (!fs::exists(folder)) return all;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += plat::GbkToUtf8(mqtest::ReadFile(e.path()));
    }
    return all;
  }
  std::set<std::string> FilesUnder(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) names.insert(fs::relative(e.path(), root).string());
    }
    return names;
  }

  fndtest::ScratchDir dir_;
  std::unique_ptr<fndtest::ScopedEnv> env_;
  fs::path yun_;
  AppContext ctx_;
  mqtest::StatusLog status_;
  std::unique_ptr<Broker> broker_;
};

TEST_F(MqttBrokerTest, PushedRequestsBecomeJobFilesAndEverythingElseIsRefused) {
  StartBroker();
  InitMQTT(ctx_, "K1", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0) << broker_->log();
  EXPECT_EQ(status_.All(), (std::vector<std::string>{"开始连接...", kConnected}));

  auto peer = ConnectedPeer("test-publisher");
  const std::string body =
      "<REQUEST_COMMON_FPKJ><FPQQLSH>ABC</FPQQLSH><GMF_MC>购方公司</GMF_MC></REQUEST_COMMON_FPKJ>";
  const std::vector<std::string> payloads = {
      "01" + body,
      "02<FPQQLSH>T02</FPQQLSH>",
      "01<REQUEST_COMMON_FPKJ><GMF_MC>x</GMF_MC></REQUEST_COMMON_FPKJ>",
      "01<FPQQLSH>../x</FPQQLSH>",
      "01<FPQQLSH>a/b</FPQQLSH>",
      "01<FPQQLSH>BAD</FPQQLSH>\xff\xfe",
      "01",
      "01<FPQQLSH>Z9</FPQQLSH>",  // sent last: once it is stored, every message before it was taken
  };
  for (const auto& p : payloads) ASSERT_TRUE(peer->Publish("kpts_K1", p));
  // Stored on the library's thread, one after the other: once the last is there, all are.
  ASSERT_TRUE(JobFileAppears("Z9.txt"));

  EXPECT_EQ(mqtest::ReadFile(yun_ / "ABC.txt"),
            "<data>PFJFUVVFU1RfQ09NTU9OX0ZQS0o+PEZQUVFMU0g+QUJDPC9GUFFRTFNIPjxHTUZfTUM+6LSt5pa55YWs5Y+4PC9HTUZfTUM+"
            "PC9SRVFVRVNUX0NPTU1PTl9GUEtKPg==</data>");
  // The refused serials are kept for the issuing worker to refuse and report.
  EXPECT_EQ(FilesUnder(dir_.path() / "fp_file"),
            (std::set<std::string>{"yun_file/ABC.txt", "yun_file/Z9.txt",
                                   "yun_file/" + RefusedSerialJobName("../x") + ".txt",
                                   "yun_file/" + RefusedSerialJobName("a/b") + ".txt"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "fp_file" / "x"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));

  // A job file shows in the folder before the folder is synced and its save logged.
  EXPECT_TRUE(WaitUntil([&] { return DayLog("mq_log_").find("保存消息到文件成功") != std::string::npos; }));
  const std::string mq = DayLog("mq_log_");
  EXPECT_NE(mq.find("收到消息:"), std::string::npos);
  EXPECT_NE(mq.find("消息流水号为空"), std::string::npos);
  EXPECT_NE(mq.find("开具时拒绝并通知云端：../x"), std::string::npos);
  EXPECT_NE(mq.find("开具时拒绝并通知云端：a/b"), std::string::npos);
  EXPECT_NE(mq.find("消息不是UTF-8文本，已拒收"), std::string::npos);
  EXPECT_NE(mq.find("开始保存消息到文件：" + ctx_.m_yunFilePath + "ABC.txt"), std::string::npos);
  EXPECT_NE(mq.find("保存消息到文件成功"), std::string::npos);
  // The run log holds each message as it came, the two-character one included.
  const std::string run = DayLog("log_");
  EXPECT_NE(run.find(" 01" + body + "\r\n"), std::string::npos);
  EXPECT_NE(run.find(" 01\r\n"), std::string::npos);
}

TEST_F(MqttBrokerTest, OnlineAnnouncementAndLastWillOfAKilledClient) {
  StartBroker();
  auto watcher = ConnectedPeer("test-watcher");
  ASSERT_TRUE(watcher->Subscribe("onlineTopic"));
  ASSERT_TRUE(watcher->Subscribe("willTopic"));

  const pid_t child = mqtest::Spawn(
      {TV_MQTT_PROBE, broker_->address(), "KW", ctx_.m_yunFilePath, (dir_.path() / "probe-data").string() + "/"},
      dir_.path() / "probe.out");
  ASSERT_GT(child, 0);
  const auto online = watcher->Next("onlineTopic");
  ASSERT_TRUE(online.has_value()) << mqtest::ReadFile(dir_.path() / "probe.out") << broker_->log();
  EXPECT_EQ(*online, "KW");
  // The announcement is sent after the connection is made; the probe reports its state after it.
  ASSERT_TRUE(WaitUntil([&] { return mqtest::ReadFile(dir_.path() / "probe.out").find("state=0") != std::string::npos; }));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const auto will = watcher->Next("willTopic");
  ASSERT_TRUE(will.has_value()) << broker_->log();
  EXPECT_EQ(*will, "KW");
}

TEST_F(MqttBrokerTest, UserAndPasswordAreSentAndTheBuiltInOnesAreTheDefault) {
  if (std::string(TV_MOSQUITTO_PASSWD).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "no mosquitto_passwd";
  const fs::path passwords = dir_.path() / "passwords";
  ASSERT_EQ(std::system((std::string(TV_MOSQUITTO_PASSWD) + " -c -b '" + passwords.string() + "' tvuser 's3cret-pw' && " +
                         TV_MOSQUITTO_PASSWD + " -b '" + passwords.string() + "' " + kMqttDefaultUser + " '" +
                         kMqttDefaultPassword + "'")
                            .c_str()),
            0);
  StartBroker("allow_anonymous false\npassword_file " + passwords.string() + "\n");

  struct Case {
    std::string user, password;
    int state;
  };
  for (const Case& c : {Case{"tvuser", "s3cret-pw", 0}, Case{"tvuser", "wrong-pw", -1}, Case{"", "", 0}}) {
    SCOPED_TRACE(c.user + "/" + c.password);
    status_.Clear();
    ctx_.m_mqttname = c.user;
    ctx_.m_mqttpwd = c.password;
    InitMQTT(ctx_, "KP", broker_->address());
    StartMQTT();
    EXPECT_EQ(ctx_.m_mqttState.load(), c.state);
    EXPECT_EQ(MqttConnected(), c.state == 0);
    if (c.state != 0) {
      const std::vector<std::string> first = {"开始连接...", "连接失败", "连接失败:"};
      const auto all = status_.All();
      ASSERT_GE(all.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), first);
      // A refusal is tried again, and again, until the client is stopped.
      EXPECT_TRUE(status_.WaitCount("连接失败", 3));
    }
    StopMQTT();
    EXPECT_FALSE(MqttHasClient());
  }
  // The run log is on; no password reached any log.
  const std::string logs = DayLog("log_") + DayLog("mq_log_");
  EXPECT_FALSE(logs.empty());
  for (const std::string secret : {"s3cret-pw", "wrong-pw", kMqttDefaultPassword}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

TEST_F(MqttBrokerTest, WithoutABrokerTheClientKeepsTryingUntilOneListensAndAStopEndsIt) {
  const int port = mqtest::FreeLoopbackPort();
  InitMQTT(ctx_, "KN", "127.0.0.1:" + std::to_string(port));
  StartMQTT();
  EXPECT_EQ(ctx_.m_mqttState.load(), -1);
  const auto all = status_.All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"开始连接...", "连接失败", "连接失败:"}));
  EXPECT_FALSE(MqttConnected());
  ASSERT_TRUE(status_.WaitCount("连接失败", 3));  // tried again after a pause, twice

  broker_ = std::make_unique<Broker>(dir_.path() / "broker");
  ASSERT_TRUE(broker_->StartOn(port)) << broker_->log();
  ASSERT_TRUE(WaitUntil([&] { return ctx_.m_mqttState.load() == 0; })) << broker_->log();
  EXPECT_EQ(status_.Count(kConnected), 1);
  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_KN", "01<FPQQLSH>N1</FPQQLSH>"));
  EXPECT_TRUE(JobFileAppears("N1.txt"));

  // Stopped while the broker is away: no attempt follows.
  broker_->Stop();
  ASSERT_TRUE(status_.WaitCount(kLost, 1));
  StopMQTT();
  const int failures = status_.Count("连接失败");
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kMqttRetryFirstMs));
  EXPECT_EQ(status_.Count("连接失败"), failures);
  EXPECT_FALSE(MqttHasClient());
}

TEST_F(MqttBrokerTest, LostConnectionIsMadeAgainAndTheStateFollows) {
  StartBroker();
  InitMQTT(ctx_, "K2", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);

  ASSERT_TRUE(Kick("clientid_K2"));
  ASSERT_TRUE(status_.WaitCount(kLost, 1));
  ASSERT_TRUE(status_.WaitCount(kConnected, 2)) << broker_->log();
  EXPECT_TRUE(WaitUntil([&] { return ctx_.m_mqttState.load() == 0; }));
  const auto all = status_.All();
  const auto lost = std::find(all.begin(), all.end(), kLost);
  ASSERT_NE(lost, all.end());
  ASSERT_NE(lost + 1, all.end());
  EXPECT_EQ((lost + 1)->rfind("     cause: ", 0), 0u);

  // The new connection took up the subscription.
  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_K2", "01<FPQQLSH>R1</FPQQLSH>"));
  EXPECT_TRUE(JobFileAppears("R1.txt"));

  // A start over a live client replaces its connection.
  StartMQTT();
  EXPECT_EQ(ctx_.m_mqttState.load(), 0);
  ASSERT_TRUE(peer->Publish("kpts_K2", "01<FPQQLSH>R2</FPQQLSH>"));
  EXPECT_TRUE(JobFileAppears("R2.txt"));
}

TEST_F(MqttBrokerTest, QueuedMessageArrivesAfterBrokerRestart) {
  StartBroker();
  InitMQTT(ctx_, "K3", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);

  // Sent while the client is away: the broker keeps it for the session, across its restart.
  StopMQTT();
  {
    auto peer = ConnectedPeer("test-publisher");
    ASSERT_TRUE(peer->Publish("kpts_K3", "01<FPQQLSH>Q1</FPQQLSH>"));
  }
  ASSERT_TRUE(broker_->Restart()) << broker_->log();
  EXPECT_FALSE(fs::exists(yun_ / "Q1.txt"));
  StartMQTT();
  EXPECT_EQ(ctx_.m_mqttState.load(), 0);
  EXPECT_TRUE(JobFileAppears("Q1.txt")) << broker_->log();

  // The broker goes away under a connected client: it comes back by itself once the broker does.
  broker_->Stop();
  ASSERT_TRUE(status_.WaitCount(kLost, 1));
  ASSERT_TRUE(status_.WaitCount("连接失败", 2));
  EXPECT_EQ(ctx_.m_mqttState.load(), -1);
  ASSERT_TRUE(broker_->Restart()) << broker_->log();
  ASSERT_TRUE(WaitUntil([&] { return ctx_.m_mqttState.load() == 0; })) << broker_->log();
  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_K3", "01<FPQQLSH>Q2</FPQQLSH>"));
  EXPECT_TRUE(JobFileAppears("Q2.txt")) << broker_->log();
}

TEST_F(MqttBrokerTest, StopRacingTheReconnectionLeavesNoClient) {
  StartBroker();
  InitMQTT(ctx_, "K4", broker_->address());
  // Each round the stop comes at another moment of the reconnection: before it is asked for,
  // while it is made, or after it was made. Every way ends without a client, and nothing
  // connects afterwards.
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    StartMQTT();
    ASSERT_EQ(ctx_.m_mqttState.load(), 0);
    ASSERT_TRUE(Kick("clientid_K4"));
    ASSERT_TRUE(status_.WaitCount(kLost, round));
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    StopMQTT();
    EXPECT_FALSE(MqttHasClient());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kMqttRetryFirstMs));
    EXPECT_FALSE(MqttHasClient());
  }
}

// The program killed while pushes stream in, again and again: the library confirms a push to the
// broker when it reads it, before the job file is written, so what it read and had not stored yet
// must come back from its journal when the program starts again. Every acknowledged push ends as
// a job file.
TEST_F(MqttBrokerTest, PushesTakenButNotStoredSurviveAKilledProgram) {
  StartBroker();
  constexpr int kPushes = 400;
  const std::string data = (dir_.path() / "probe-data").string() + "/";
  int round = 0;
  auto startProbe = [&]() -> pid_t {
    const fs::path out = dir_.path() / ("probe" + std::to_string(++round) + ".out");
    const pid_t pid = mqtest::Spawn({TV_MQTT_PROBE, broker_->address(), "KC", ctx_.m_yunFilePath, data}, out);
    EXPECT_TRUE(WaitUntil([&] { return mqtest::ReadFile(out).find("state=0") != std::string::npos; }))
        << mqtest::ReadFile(out);
    return pid;
  };
  auto stored = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(yun_)) n += e.path().extension() == ".txt" ? 1 : 0;
    return n;
  };
  pid_t probe = startProbe();  // the session exists from here on

  const fs::path lines = dir_.path() / "pushes.txt";
  {
    std::ofstream out(lines, std::ios::binary);
    for (int i = 0; i < kPushes; ++i) out << "01<FPQQLSH>KC" << 1000 + i << "</FPQQLSH><BZ>" << std::string(600, 'x') << "</BZ>\n";
  }
  const std::string push = std::string(TV_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " + std::to_string(broker_->port()) +
                           " -q 1 -t kpts_KC -l < '" + lines.string() + "'";
  ASSERT_EQ(std::system(push.c_str()), 0);  // every push acknowledged by the broker

  for (int kill = 1; kill <= 6; ++kill) {
    SCOPED_TRACE(kill);
    const int before = stored();
    ASSERT_TRUE(WaitUntil([&] { return stored() > before + 3 || stored() == kPushes; }));
    ::kill(probe, SIGKILL);
    ::waitpid(probe, nullptr, 0);
    probe = startProbe();
  }
  EXPECT_TRUE(WaitUntil([&] { return stored() == kPushes; })) << stored() << " of " << kPushes;
  for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(fs::exists(yun_ / ("KC" + std::to_string(1000 + i) + ".txt"))) << i;
  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
}

}  // namespace

namespace {

// Acknowledgements the broker received from the client, by its log.
int Acks(const Broker& broker, const std::string& clientId) {
  return mqtest::CountIn(broker.log(), "Received PUBACK from " + clientId + " ");
}

// The job folder cannot be written (a plain file stands where its parent folder belongs): every
// push is acknowledged (it is in the journal), logged once as not stored, handed back and stored
// as soon as the folder can be written, in the order sent. A second failure after the recovery is
// logged again; a push left waiting when the client stops comes back from the journal after it
// starts again, although the broker has nothing left to send.
TEST_F(MqttBrokerTest, PushesThatCannotBeStoredAreHandedBackUntilTheyAre) {
  StartBroker();
  const fs::path parent = dir_.path() / "jobs";
  const fs::path yun = parent / "yun_file";
  auto block = [&] {
    fs::remove_all(parent);
    fndtest::WriteFile(parent, "not a folder");
  };
  auto unblock = [&] {
    fs::remove(parent);
    fs::create_directories(parent);
  };
  block();
  ctx_.m_yunFilePath = yun.string() + "/";
  InitMQTT(ctx_, "KB", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);

  auto peer = ConnectedPeer("test-publisher");
  constexpr int kPushes = 5;
  for (int i = 1; i <= kPushes; ++i) ASSERT_TRUE(peer->Publish("kpts_KB", "01<FPQQLSH>B" + std::to_string(i) + "</FPQQLSH>"));
  ASSERT_TRUE(WaitUntil([&] { return Acks(*broker_, "clientid_KB") == kPushes; })) << broker_->log();
  // Handed back and tried again a few times meanwhile: one line.
  ASSERT_TRUE(WaitUntil([&] { return DayLog("mq_log_").find("保存消息到文件失败") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件失败"), 1) << DayLog("mq_log_");
  // Why, in the merchant's words and the error's number, not the system's English.
  EXPECT_NE(DayLog("mq_log_").find("路径中有一部分不是文件夹（系统错误码20）"), std::string::npos) << DayLog("mq_log_");
  EXPECT_EQ(DayLog("mq_log_").find("Not a directory"), std::string::npos);
  EXPECT_FALSE(fs::exists(yun));

  unblock();
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(yun / ("B" + std::to_string(kPushes) + ".txt")); })) << DayLog("mq_log_");
  EXPECT_EQ(FilesUnder(yun), (std::set<std::string>{"B1.txt", "B2.txt", "B3.txt", "B4.txt", "B5.txt"}));
  // The last file shows in the folder before the folder is synced and the recovery logged.
  EXPECT_TRUE(WaitUntil([&] { return mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件恢复") >= 1; }));
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件恢复"), 1);
  // Each message's arrival is logged once, whatever the attempts.
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "收到消息:"), kPushes);

  // Fails anew: logged anew. The client stops with the push waiting and starts again.
  block();
  ASSERT_TRUE(peer->Publish("kpts_KB", "01<FPQQLSH>B6</FPQQLSH>"));
  ASSERT_TRUE(WaitUntil([&] { return mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件失败") == 2; }));
  EXPECT_EQ(Acks(*broker_, "clientid_KB"), kPushes + 1);
  StopMQTT();
  unblock();
  StartMQTT();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(yun / "B6.txt"); })) << DayLog("mq_log_");
  EXPECT_EQ(Acks(*broker_, "clientid_KB"), kPushes + 1) << "B6 came from the journal, not from the broker";
}

// Acknowledged pushes wait in the journal while the job folder cannot be written; the client is
// stopped and its journal damaged: its first record, a record in the middle, or a record's length.
// After the start each push whose record was not hit is stored (from the journal alone: the
// broker sends nothing again), the damaged one costs only itself, and the damage is logged.
TEST_F(MqttBrokerTest, AcknowledgedPushesOutliveADamagedJournalRecord) {
  StartBroker();
  const fs::path parent = dir_.path() / "jobs";
  const fs::path yun = parent / "yun_file";
  ctx_.m_yunFilePath = yun.string() + "/";
  struct Row {
    const char* name;
    int hit;  // the push whose record is damaged
    mqtest::Damage damage;
  };
  const std::vector<Row> rows = {
      {"first record", 1, mqtest::Damage::Change},
      {"middle record", 3, mqtest::Damage::Change},
      {"middle record's length", 2, mqtest::Damage::Length},
      {"first record's length", 1, mqtest::Damage::Length},
  };
  constexpr int kPushes = 5;
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = "KR" + std::to_string(++row);
    const std::string serial = "R" + std::to_string(row) + "-";
    fs::remove_all(parent);
    fndtest::WriteFile(parent, "not a folder");
    InitMQTT(ctx_, id, broker_->address());
    StartMQTT();
    ASSERT_EQ(ctx_.m_mqttState.load(), 0);
    auto peer = ConnectedPeer("test-publisher");
    for (int i = 1; i <= kPushes; ++i)
      ASSERT_TRUE(peer->Publish("kpts_" + id, "01<FPQQLSH>" + serial + std::to_string(i) + "</FPQQLSH>"));
    ASSERT_TRUE(WaitUntil([&] { return Acks(*broker_, "clientid_" + id) == kPushes; })) << broker_->log();
    // Started once more, the journal is written anew: the waiting pushes are its first records.
    StopMQTT();
    StartMQTT();
    StopMQTT();

    fs::path journal;
    for (const auto& e : fs::directory_iterator(dir_.path() / "data" / "mqtt"))
      if (e.path().extension() == ".journal" && e.path().filename().string().find(id + "-") != std::string::npos)
        journal = e.path();
    const std::size_t at =
        mqtest::DamageJournalRecord(journal, serial + std::to_string(r.hit) + "</FPQQLSH>", r.damage);
    ASSERT_NE(at, std::string::npos);
    if (r.hit == 1) {
      ASSERT_EQ(at, 0u);
    }

    const int toldBefore = mqtest::CountIn(DayLog("mq_log_"), "MQTT消息文件记录不能读取");
    fs::remove(parent);
    fs::create_directories(parent);
    StartMQTT();
    std::set<std::string> expected;
    for (int i = 1; i <= kPushes; ++i)
      if (i != r.hit) expected.insert(serial + std::to_string(i) + ".txt");
    // Handed over in the order of their numbers: once the last is stored, every other one was.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(yun / (serial + std::to_string(kPushes) + ".txt")); }))
        << DayLog("mq_log_");
    EXPECT_EQ(FilesUnder(yun), expected);
    EXPECT_EQ(Acks(*broker_, "clientid_" + id), kPushes) << "came from the journal, not from the broker";
    EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "MQTT消息文件记录不能读取"), toldBefore + 1) << DayLog("mq_log_");
    EXPECT_TRUE(fs::exists(journal.string() + ".damaged"));
    StopMQTT();
  }
}

// A job file that is written and then cannot be put in place (folders stand at its name and at
// every other name it may take): the push was acknowledged and its callback done, so only the
// journal still holds it. The writer
// tries again after a pause and stores it once the way is free, logging the failure once and the
// recovery; the pushes beside it are stored meanwhile. One that still fails when the client stops
// comes back from the journal after it starts again, although the broker has nothing to send.
TEST_F(MqttBrokerTest, AJobFileThatCannotBePutInPlaceStaysInTheJournalUntilItIs) {
  StartBroker();
  InitMQTT(ctx_, "KW", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);
  // A folder holds no serial: the job takes its next name (JobPlace.h) unless every one is taken.
  const auto block = [&](const std::string& stem) {
    fs::create_directories(yun_ / (stem + ".txt") / "inside");
    for (int n = 1; n < 100; ++n) fs::create_directories(yun_ / (stem + ".." + std::to_string(n) + ".txt"));
  };
  const auto unblock = [&](const std::string& stem) {
    fs::remove_all(yun_ / (stem + ".txt"));
    for (int n = 1; n < 100; ++n) fs::remove_all(yun_ / (stem + ".." + std::to_string(n) + ".txt"));
  };
  block("W1");

  auto peer = ConnectedPeer("test-publisher");
  for (const char* serial : {"W1", "W2", "W3"}) {
    ASSERT_TRUE(peer->Publish("kpts_KW", std::string("01<FPQQLSH>") + serial + "</FPQQLSH>"));
  }
  ASSERT_TRUE(JobFileAppears("W2.txt"));
  ASSERT_TRUE(JobFileAppears("W3.txt"));
  ASSERT_TRUE(WaitUntil([&] { return DayLog("mq_log_").find("保存消息到文件失败") != std::string::npos; }));
  // Logged again only after a write worked in between (W2 and W3 may have been): the retries
  // that keep failing add nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int failures = mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件失败");
  EXPECT_LE(failures, 2) << DayLog("mq_log_");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件失败"), failures) << DayLog("mq_log_");
  EXPECT_TRUE(fs::is_directory(yun_ / "W1.txt"));
  EXPECT_EQ(Acks(*broker_, "clientid_KW"), 3);

  unblock("W1");
  ASSERT_TRUE(WaitUntil([&] { return fs::is_regular_file(yun_ / "W1.txt"); }, std::chrono::seconds(20)))
      << DayLog("mq_log_");
  EXPECT_EQ(FilesUnder(yun_), (std::set<std::string>{"W1.txt", "W2.txt", "W3.txt"}));
  // The file shows in the folder before the folder is synced and the recovery logged.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string log = DayLog("mq_log_");
    const std::size_t recovered = log.rfind("保存消息到文件恢复");
    return recovered != std::string::npos && recovered > log.rfind("保存消息到文件失败");
  })) << DayLog("mq_log_");

  block("W4");
  ASSERT_TRUE(peer->Publish("kpts_KW", "01<FPQQLSH>W4</FPQQLSH>"));
  ASSERT_TRUE(WaitUntil([&] { return mqtest::CountIn(DayLog("mq_log_"), "保存消息到文件失败") == failures + 1; }));
  StopMQTT();
  unblock("W4");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(fs::exists(yun_ / "W4.txt")) << "the writer gave it up at the stop";
  StartMQTT();
  EXPECT_TRUE(WaitUntil([&] { return fs::is_regular_file(yun_ / "W4.txt"); })) << DayLog("mq_log_");
  EXPECT_EQ(Acks(*broker_, "clientid_KW"), 4) << "W4 came from the journal, not from the broker";
  EXPECT_EQ(FilesUnder(yun_), (std::set<std::string>{"W1.txt", "W2.txt", "W3.txt", "W4.txt"}));
}

// The journal's file system is full: a push cannot be recorded, so it is not acknowledged: the
// connection is broken before the library's acknowledgement leaves, again at each redelivery, and
// logged once. Once there is room, the next delivery is recorded, acknowledged and stored.
TEST_F(MqttBrokerTest, APushThatCannotBeRecordedIsNotAcknowledged) {
  mqtest::SmallDisk disk;
  if (!disk.Mount(dir_.path() / "data" / "mqtt", 64)) GTEST_SKIP() << "no right to mount a small file system";
  StartBroker();
  InitMQTT(ctx_, "KF", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);
  ASSERT_TRUE(disk.Fill());

  // More than a page, so that no slack of the journal's last page takes it.
  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_KF", "01<FPQQLSH>F1</FPQQLSH><BZ>" + std::string(6000, 'x') + "</BZ>"));
  ASSERT_TRUE(status_.WaitCount(kLost, 2)) << DayLog("mq_log_");
  EXPECT_EQ(Acks(*broker_, "clientid_KF"), 0) << broker_->log();
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "MQTT消息不能记录，不确认"), 1) << DayLog("mq_log_");
  EXPECT_EQ(DayLog("mq_log_").find("连接不能断开"), std::string::npos) << DayLog("mq_log_");

  disk.Free();
  ASSERT_TRUE(WaitUntil([&] { return Acks(*broker_, "clientid_KF") == 1; }, std::chrono::seconds(60))) << broker_->log();
  EXPECT_TRUE(JobFileAppears("F1.txt"));
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "MQTT消息记录恢复"), 1);
  EXPECT_TRUE(WaitUntil([&] { return ctx_.m_mqttState.load() == 0; }));
}

// Both full: the journal cannot record the push and the job folder cannot take it. It is not
// acknowledged while the journal is full, is acknowledged once the journal has room, waits while the
// job folder is full, and ends as one job file.
TEST_F(MqttBrokerTest, APushMeetingAFullJournalAndAFullJobFolderEndsStoredOnce) {
  mqtest::SmallDisk journalDisk;
  if (!journalDisk.Mount(dir_.path() / "data" / "mqtt", 64)) GTEST_SKIP() << "no right to mount a small file system";
  mqtest::SmallDisk jobDisk;
  ASSERT_TRUE(jobDisk.Mount(yun_, 64, "0755"));
  ASSERT_TRUE(jobDisk.Fill());
  StartBroker();
  InitMQTT(ctx_, "KD", broker_->address());
  StartMQTT();
  ASSERT_EQ(ctx_.m_mqttState.load(), 0);
  ASSERT_TRUE(journalDisk.Fill());

  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_KD", "01<FPQQLSH>D1</FPQQLSH><BZ>" + std::string(6000, 'x') + "</BZ>"));
  ASSERT_TRUE(status_.WaitCount(kLost, 2));
  EXPECT_EQ(Acks(*broker_, "clientid_KD"), 0);

  journalDisk.Free();
  ASSERT_TRUE(WaitUntil([&] { return Acks(*broker_, "clientid_KD") == 1; }, std::chrono::seconds(60))) << broker_->log();
  ASSERT_TRUE(WaitUntil([&] { return DayLog("mq_log_").find("保存消息到文件失败") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(yun_ / "D1.txt"));

  jobDisk.Free();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(yun_ / "D1.txt"); }, std::chrono::seconds(60))) << DayLog("mq_log_");
  std::set<std::string> files = FilesUnder(yun_);
  files.erase(".filler");
  EXPECT_EQ(files, std::set<std::string>{"D1.txt"});
  EXPECT_EQ(Acks(*broker_, "clientid_KD"), 1);
}

// Without a journal the library would acknowledge what it keeps only in memory: no connection
// while the journal's folder cannot be made, logged once; it connects once it can.
TEST_F(MqttBrokerTest, WithoutAUsableJournalTheClientDoesNotConnect) {
  StartBroker();
  const fs::path data = dir_.path() / "blocked-data";
  fndtest::WriteFile(data, "not a folder");
  ctx_.m_dataPath = data.string() + "/";
  InitMQTT(ctx_, "KJ", broker_->address());
  StartMQTT();
  EXPECT_EQ(ctx_.m_mqttState.load(), -1);
  EXPECT_FALSE(MqttHasClient());
  ASSERT_TRUE(status_.WaitCount("连接失败", 3));
  EXPECT_EQ(mqtest::CountIn(DayLog("mq_log_"), "MQTT消息文件不能使用，不连接"), 1) << DayLog("mq_log_");
  EXPECT_EQ(mqtest::CountIn(broker_->log(), "as clientid_KJ"), 0);

  fs::remove(data);
  ASSERT_TRUE(WaitUntil([&] { return ctx_.m_mqttState.load() == 0; }, std::chrono::seconds(60))) << DayLog("mq_log_");
  auto peer = ConnectedPeer("test-publisher");
  ASSERT_TRUE(peer->Publish("kpts_KJ", "01<FPQQLSH>J1</FPQQLSH>"));
  EXPECT_TRUE(JobFileAppears("J1.txt"));
}

}  // namespace
