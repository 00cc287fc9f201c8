// Storing pushed messages as job files, the client's settings, and the run log gate.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "AppContext.h"
#include "Base64.h"
#include "FndTestUtil.h"
#include "Gbk.h"
#include "MqttClient.h"
#include "Publicfunc.h"
#include "RunLog.h"

namespace fs = std::filesystem;

namespace {

class PushSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<fndtest::ScopedEnv>("TMPDIR", dir_.str());
    yun_ = dir_.path() / "fp_file" / "yun_file";
    ctx_.m_yunFilePath = yun_.string() + "/";
    ctx_.m_timelog = true;
    // The job-folder tree exists from start-up; the job folder itself is made when missing.
    fs::create_directories(yun_.parent_path());
  }
  std::string DayLog(const std::string& prefix) {
    std::string all;
    const fs::path folder = dir_.path() / "Veltranelog";
    if (!fs::exists(folder)) return all;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) all += plat::GbkToUtf8(fndtest::ReadFile(e.path()));
    }
    return all;
  }
  // Every file below the scratch folder except the day logs.
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string rel = fs::relative(e.path(), dir_.path()).string();
      if (e.is_regular_file() && rel.rfind("Veltranelog", 0) != 0) names.insert(rel);
    }
    return names;
  }

  fndtest::ScratchDir dir_;
  std::unique_ptr<fndtest::ScopedEnv> env_;
  fs::path yun_;
  AppContext ctx_;
};

TEST_F(PushSaveTest, RequestBecomesJobFileWithTheBase64OfItsUtf8Body) {
  struct Case {
    std::string message, file, content;
  };
  const std::vector<Case> cases = {
      {"01<REQUEST_COMMON_FPKJ><FPQQLSH>ABC</FPQQLSH><GMF_MC>购方公司</GMF_MC></REQUEST_COMMON_FPKJ>", "ABC.txt",
       "<data>PFJFUVVFU1RfQ09NTU9OX0ZQS0o+PEZQUVFMU0g+QUJDPC9GUFFRTFNIPjxHTUZfTUM+6LSt5pa55YWs5Y+4PC9HTUZfTUM+"
       "PC9SRVFVRVNUX0NPTU1PTl9GUEtKPg==</data>"},
      // Characters without a GBK form are kept byte for byte.
      {"01<FPQQLSH>E1</FPQQLSH><BZ>€😀</BZ>", "E1.txt", "<data>PEZQUVFMU0g+RTE8L0ZQUVFMU0g+PEJaPuKCrPCfmIA8L0JaPg==</data>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    SavePushMessage(ctx_, c.message);
    EXPECT_EQ(fndtest::ReadFile(yun_ / c.file), c.content);
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"fp_file/yun_file/ABC.txt", "fp_file/yun_file/E1.txt"}));
  const std::string mq = DayLog("mq_log_");
  EXPECT_NE(mq.find("开始保存消息到文件：" + ctx_.m_yunFilePath + "ABC.txt"), std::string::npos);
  EXPECT_NE(mq.find("保存消息到文件成功"), std::string::npos);
}

TEST_F(PushSaveTest, ALaterMessageWithTheSameSerialReplacesTheFile) {
  SavePushMessage(ctx_, "01<FPQQLSH>S1</FPQQLSH><A>first, longer body</A>");
  SavePushMessage(ctx_, "01<FPQQLSH>S1</FPQQLSH>");
  EXPECT_EQ(fndtest::ReadFile(yun_ / "S1.txt"), "<data>PEZQUVFMU0g+UzE8L0ZQUVFMU0g+</data>");
  EXPECT_EQ(Files(), (std::set<std::string>{"fp_file/yun_file/S1.txt"}));
}

TEST_F(PushSaveTest, MessagesThatStoreNothing) {
  struct Case {
    std::string message, logLine;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"0", ""},
      {"01", ""},
      {"02<FPQQLSH>T02</FPQQLSH>", ""},
      {"01<REQUEST_COMMON_FPKJ></REQUEST_COMMON_FPKJ>", "消息流水号为空"},
      {"01<FPQQLSH></FPQQLSH>", "消息流水号为空"},
      {"01<FPQQLSH>OK</FPQQLSH>\xc3", "消息不是UTF-8文本，已拒收"},
      {"01<FPQQLSH>\xed\xa0\x80</FPQQLSH>", "消息不是UTF-8文本，已拒收"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SavePushMessage(ctx_, c.message);
    EXPECT_EQ(Files(), std::set<std::string>{});
    if (!c.logLine.empty()) {
      EXPECT_NE(DayLog("mq_log_").find(c.logLine), std::string::npos);
    }
  }
  // Each message is in the run log, the two-character one too.
  EXPECT_NE(DayLog("log_").find(" 01\r\n"), std::string::npos);
}

// A serial that cannot name its files is kept under a name of its own (the issuing worker refuses
// and reports it), a name no serial can take; its log line shows it, a zero byte included.
TEST_F(PushSaveTest, RefusedSerialsAreKeptUnderANameNoSerialCanTake) {
  struct Case {
    std::string serial, logged;
  };
  const std::vector<Case> cases = {
      {"../x", "../x"},         {"a/b", "a/b"},   {"a\\b", "a\\\\b"}, {"..", ".."},
      {"x.", "x."},             {std::string("A\0B", 3), "A\\x00B"},
      {std::string(201, 'L'), std::string(201, 'L')},
      // The text of another serial's name: refused for its "..", so it cannot take that name.
      {RefusedSerialJobName("../x"), RefusedSerialJobName("../x")},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const std::string message = "01<REQUEST_COMMON_FPKJ><FPQQLSH>" + c.serial + "</FPQQLSH></REQUEST_COMMON_FPKJ>";
    ASSERT_TRUE(SavePushMessage(ctx_, message));
    const std::string name = RefusedSerialJobName(c.serial);
    EXPECT_EQ(name.rfind("FPQQLSH..", 0), 0u);
    EXPECT_FALSE(IsSafeFileName(name));  // as a serial, refused
    EXPECT_EQ(fndtest::ReadFile(yun_ / (name + ".txt")), "<data>" + Base64Encode(message.substr(2)) + "</data>");
    EXPECT_NE(DayLog("mq_log_").find("改存为" + name + "，开具时拒绝并通知云端：" + c.logged), std::string::npos);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), cases.size());
  EXPECT_EQ(Files().size(), cases.size());
}

// No job file goes over one that holds another serial: a name taken by another request's job (an
// ERP program's choice, or a file that does not read) stays, and the push takes the next name no
// serial can take; one of the same serial is replaced.
TEST_F(PushSaveTest, ANameTakenByAnotherSerialIsNeverWrittenOver) {
  fs::create_directories(yun_);
  const std::string other = "<data>" + Base64Encode("<FPQQLSH>OTHER</FPQQLSH>") + "</data>\r\n";
  fndtest::WriteFile(yun_ / "P1.txt", other);
  fndtest::WriteFile(yun_ / "P2.txt", "not a job");
  ASSERT_TRUE(SavePushMessage(ctx_, "01<FPQQLSH>P1</FPQQLSH>"));
  ASSERT_TRUE(SavePushMessage(ctx_, "01<FPQQLSH>P2</FPQQLSH>"));
  ASSERT_TRUE(SavePushMessage(ctx_, "01<FPQQLSH>P1</FPQQLSH><A>again</A>"));
  EXPECT_EQ(fndtest::ReadFile(yun_ / "P1.txt"), other);
  EXPECT_EQ(fndtest::ReadFile(yun_ / "P2.txt"), "not a job");
  EXPECT_EQ(fndtest::ReadFile(yun_ / "P1..1.txt"), "<data>" + Base64Encode("<FPQQLSH>P1</FPQQLSH><A>again</A>") + "</data>");
  EXPECT_EQ(fndtest::ReadFile(yun_ / "P2..1.txt"), "<data>" + Base64Encode("<FPQQLSH>P2</FPQQLSH>") + "</data>");
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(PushSaveTest, TypeIsTwoCharactersNotTwoBytes) {
  // "发票" is two characters of three bytes each; the serial is there, the type is not "01".
  SavePushMessage(ctx_, "发票<FPQQLSH>C1</FPQQLSH>");
  SavePushMessage(ctx_, "发票");  // two characters: run log only
  EXPECT_EQ(Files(), std::set<std::string>{});
  EXPECT_EQ(DayLog("mq_log_").find("消息流水号为空"), std::string::npos);
}

TEST_F(PushSaveTest, MissingFolderIsMadeAndAnUnwritableOneIsLogged) {
  ASSERT_FALSE(fs::exists(yun_));
  SavePushMessage(ctx_, "01<FPQQLSH>N1</FPQQLSH>");
  EXPECT_TRUE(fs::exists(yun_ / "N1.txt"));

  // The job folder's place is taken by a plain file.
  const fs::path blocked = dir_.path() / "blocked";
  fndtest::WriteFile(blocked, "x");
  ctx_.m_yunFilePath = (blocked / "yun_file").string() + "/";
  SavePushMessage(ctx_, "01<FPQQLSH>N2</FPQQLSH>");
  EXPECT_EQ(Files(), (std::set<std::string>{"blocked", "fp_file/yun_file/N1.txt"}));
  EXPECT_NE(DayLog("mq_log_").find("保存消息到文件失败"), std::string::npos);
}

TEST_F(PushSaveTest, RefusalsAreLoggedEvenWithTheRunLogOff) {
  ctx_.m_timelog = false;
  SavePushMessage(ctx_, "01<FPQQLSH>../y</FPQQLSH>");
  SavePushMessage(ctx_, "01<FPQQLSH>G1</FPQQLSH>");
  EXPECT_TRUE(fs::exists(yun_ / "G1.txt"));
  const std::string mq = DayLog("mq_log_");
  EXPECT_NE(mq.find("开具时拒绝并通知云端：../y"), std::string::npos);
  EXPECT_EQ(mq.find("保存消息到文件成功"), std::string::npos);
  EXPECT_EQ(DayLog("log_"), "");
}

TEST_F(PushSaveTest, RunAndMqLogsFollowTheTimelogSwitch) {
  ctx_.m_timelog = false;
  WriteRunLog(ctx_, "off-run");
  WriteMqLog(ctx_, "off-mq");
  EXPECT_FALSE(fs::exists(dir_.path() / "Veltranelog") && !fs::is_empty(dir_.path() / "Veltranelog"));

  ctx_.m_timelog = true;
  WriteRunLog(ctx_, "on-run");
  WriteMqLog(ctx_, "on-mq", "the detail", "MQ:");
  const std::string run = DayLog("log_");
  const std::string mq = DayLog("mq_log_");
  EXPECT_NE(run.find(" on-run\r\n"), std::string::npos);
  EXPECT_EQ(run.find("mq"), std::string::npos);
  EXPECT_NE(mq.find("MQ: \r\non-mq\r\n"), std::string::npos);
  EXPECT_NE(mq.find("系统输出] \r\nthe detail\r\n"), std::string::npos);
  EXPECT_EQ((run + mq).find("off-"), std::string::npos);
}

TEST(MqttSettingsTest, InitFillsTheFieldsAndConnectsNothing) {
  struct Case {
    std::string identity, address, uri;
  };
  for (const Case& c : {Case{"K", "", std::string("tcp://") + kMqttDefaultBroker},
                        Case{"661234567890", "10.1.2.3:1884", "tcp://10.1.2.3:1884"}}) {
    AppContext ctx;
    InitMQTT(ctx, c.identity, c.address);
    EXPECT_EQ(ctx.m_mqttId.get(), c.identity);
    EXPECT_EQ(ctx.m_mqttClientId.get(), "clientid_" + c.identity);
    EXPECT_EQ(ctx.m_mqttPushTopic.get(), "kpts_" + c.identity);
    EXPECT_EQ(ctx.m_mqttOnlinePayload.get(), c.identity);
    EXPECT_EQ(ctx.m_mqttWillPayload.get(), c.identity);
    EXPECT_EQ(ctx.m_mqttUri.get(), c.uri);
    EXPECT_EQ(ctx.m_mqttState.load(), -1);
    EXPECT_FALSE(MqttHasClient());
    ShutdownMQTT();
  }
  EXPECT_EQ(std::string(kMqttDefaultBroker).substr(std::string(kMqttDefaultBroker).rfind(':')), ":1883");
}

TEST(MqttSettingsTest, BuiltInUserAndPasswordWhenTheIniLeavesThemEmpty) {
  EXPECT_EQ(MqttUserOrDefault(""), "kbxiAyazHxqcbiXpml");
  EXPECT_EQ(MqttPasswordOrDefault(""), "wqzt@870@215");
  EXPECT_EQ(MqttUserOrDefault("me"), "me");
  EXPECT_EQ(MqttPasswordOrDefault("pw"), "pw");
}

TEST(MqttSettingsTest, StartBeforeInitDoesNothing) {
  ShutdownMQTT();
  StartMQTT();
  EXPECT_EQ(ConnectMQTT(), -1);
  EXPECT_FALSE(MqttHasClient());
}

}  // namespace
