#pragma once
// The world of a whole-program test: a copy of the staged tree, the cloud stand-in with the
// merchant's account, a real mosquitto broker, the disk stand-in, and the program INI set for an
// automatic account login on a tax-control disk. Companions of the tree are ended afterwards.
#include <gtest/gtest.h>

#include <QProcess>

#include <optional>
#include <string>

#include "CloudServer.h"
#include "Common.h"
#include "ErpClient.h"
#include "Ini.h"
#include "ShellTestUtil.h"
#include "SkpState.h"
#include "VeskDESComp.h"
#include "Watchdog.h"
#include "WinMsg.h"

namespace shelltest {

inline constexpr char kWorldTaxNo[] = "91330100MA2KTEST01";
inline constexpr char kWorldKeyNo[] = "661700000001";
inline constexpr char kWorldCaption[] = "税控盘661700000001";
inline constexpr char kWorldUser[] = "merchant";
inline constexpr char kWorldPassword[] = "S3cret-pw";

// One request over the ERP port (a line end added) and the whole reply; nullopt when the port did
// not answer.
inline std::optional<std::string> ErpRequest(int port, const std::string& request, const char* from = "127.0.0.1") {
  const int fd = erp_test::Connect(port, from);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (erp_test::SendAll(fd, request + "\r\n")) reply = erp_test::ReadToEnd(fd);
  ::close(fd);
  return reply;
}

class ProgramWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.UseForThisProcess();
    tree_.CopyStage();
    App();
  }
  void TearDown() override {
    // Only the companions of this tree.
    for (const char* exe : {"Quellon.exe", "Wendle.exe", "Ombrel.exe"}) {
      while (shell::KillCompanion(AppFolder(), exe)) {
      }
    }
    if (broker_.state() != QProcess::NotRunning) {
      broker_.terminate();
      broker_.waitForFinished(10000);
    }
  }

  std::string AppFolder() const { return tree_.App().string() + "/"; }
  fs::path Ini() const { return tree_.App() / "Tollvane.INI"; }
  fs::path DiskStateFile() const { return tree_.App() / "SKPLib" / "skp_state.json"; }
  std::string DayLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  bool DayLogHas(const std::string& text) const { return DayLog().find(text) != std::string::npos; }

  bool StartBroker() {
    const fs::path dir = tree_.Root() / "broker";
    fs::create_directories(dir);
    for (int attempt = 0; attempt < 5; ++attempt) {
      brokerPort_ = FreeLoopbackPort();
      WriteFile(dir / "mosquitto.conf", "listener " + std::to_string(brokerPort_) +
                                            " 127.0.0.1\nallow_anonymous true\npersistence false\n" +
                                            "log_dest file " + BrokerLogFile().string() + "\nlog_type all\n" +
                                            (::geteuid() == 0 ? "user root\n" : ""));
      if (LaunchBroker()) return true;
    }
    return false;
  }
  // Stops the broker, which forgets every session and message (it keeps nothing on disk), and
  // starts it again on the same port.
  bool RestartBroker() {
    broker_.terminate();
    broker_.waitForFinished(10000);
    for (int attempt = 0; attempt < 5; ++attempt)
      if (LaunchBroker()) return true;
    return false;
  }
  fs::path BrokerLogFile() const { return tree_.Root() / "broker" / "mosquitto.log"; }
  std::string BrokerLog() const { return ReadFile(BrokerLogFile()); }

  bool LaunchBroker() {
    broker_.start(QString::fromLatin1(TV_MOSQUITTO),
                  {"-c", QString::fromStdString((tree_.Root() / "broker" / "mosquitto.conf").string())});
    if (!broker_.waitForStarted(5000)) return false;
    const auto accepts = [&] {
      const int fd = erp_test::Connect(brokerPort_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    };
    if (WaitFor(accepts, std::chrono::seconds(10))) return true;
    broker_.kill();
    broker_.waitForFinished(5000);
    return false;
  }

  // The cloud stand-in with the account, the broker, and the INI files of an automatic account
  // login on the tax-control disk with push mode on. False when a stand-in did not start.
  bool PrepareWorld() {
    if (cloud_.Start() <= 0) return false;
    sim::CloudServer::Account account;
    account.taxNo = kWorldTaxNo;
    account.user = kWorldUser;
    account.password = kWorldPassword;
    cloud_.AddAccount(account);
    if (!StartBroker()) return false;
    WriteFile(tree_.App() / "SERVER.INI", "[CONNECT]\r\nREQURL=" + cloud_.BaseUrl() + "\r\nUPURL=" + cloud_.UploadUrl() +
                                              "\r\nKPURL=127.0.0.1:" + std::to_string(brokerPort_) + "\r\n");
    erpPort_ = FreeLoopbackPort();
    SetIni(Ini(), "SETTING", "erpport", std::to_string(erpPort_));
    SetIni(Ini(), "SETTING", "mqmode", "1");
    SetIni(Ini(), "SETTING", "timelog", "1");
    SetIni(Ini(), "SETTING", "fpname", kWorldUser);
    SetIni(Ini(), "SETTING", "fpnsr", kWorldTaxNo);
    SetIni(Ini(), "SETTING", "fppwd", TVeskDESComp().EncryStrHex(kWorldPassword, DesPasswordKey()));
    SetIni(Ini(), "SETTING", "autologin", "1");
    SetIni(Ini(), "SETTING", "checkup", "0");
    const fs::path setIni = tree_.App() / kWorldTaxNo / "set.ini";
    fs::create_directories(setIni.parent_path());
    SetIni(setIni, "SETTING", "keytype", "0");
    SetIni(setIni, "SETTING", "skp_kl", "88888888");
    SetIni(setIni, "SETTING", "skp_keypwd", "12345678");
    return true;
  }

  // Changes the disk stand-in's state under its lock (the program may be using the disk).
  template <class F>
  void EditDisk(F&& change) {
    skpsim::DiskState state = skpsim::DiskState::Default();
    if (fs::exists(DiskStateFile())) {
      ASSERT_TRUE(state.Load(DiskStateFile()));
    }
    change(state);
    ASSERT_TRUE(state.Save(DiskStateFile()));
  }

  // The disk calls of one request id so far.
  int DiskCalls(const std::string& id) const {
    int n = 0;
    for (const auto& r : skpsim::ReadJournal(skpsim::JournalPathFor(DiskStateFile())))
      if (r.id == id) ++n;
    return n;
  }

  // The invoice request of the test data with its own serial number (UTF-8 XML).
  static std::string InvoiceRequest(const std::string& serial) {
    std::string text = ReadFile(fs::path(TDK_DATA_DIR) / "request_fixture.xml");
    const std::string from = "<FPQQLSH>TV20240315000001</FPQQLSH>";
    text.replace(text.find(from), from.size(), "<FPQQLSH>" + serial + "</FPQQLSH>");
    return text;
  }

  // The same with the serial number in its remark too, by which a checker ties a disk invoice to
  // its request.
  static std::string RemarkedRequest(const std::string& serial) {
    std::string text = InvoiceRequest(serial);
    const std::size_t from = text.find("<BZ>") + 4;
    text.replace(from, text.find("</BZ>") - from, serial);
    return text;
  }

  // Publishes a pushed invoice request ("01" + the request) on the key number's topic.
  bool Push(const std::string& serial) { return PushMessage("01" + InvoiceRequest(serial)); }
  // Publishes a message on the key number's topic; true once the broker acknowledged it.
  bool PushMessage(const std::string& message) {
    QProcess pub;
    pub.start(QString::fromLatin1(TV_MOSQUITTO_PUB),
              {"-h", "127.0.0.1", "-p", QString::number(brokerPort_), "-q", "1", "-t",
               QString::fromStdString(std::string("kpts_") + kWorldKeyNo), "-m", QString::fromStdString(message)});
    return pub.waitForFinished(10000) && pub.exitCode() == 0;
  }

  TempTree tree_;
  sim::CloudServer cloud_;
  QProcess broker_;
  int brokerPort_ = -1;
  int erpPort_ = -1;
};

}  // namespace shelltest
