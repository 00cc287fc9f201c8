// Job names on the push road, on the staged program with a real mosquitto broker and the cloud and
// disk stand-ins: a serial too long for a file name and a short serial whose text is that job's
// name (the one earlier versions gave it, or the one given now) are pushed in both orders; serials
// refused for their characters ("../", "/", "\", "..", a zero byte) are pushed twice. Every short
// serial is issued once, every refused one reported to the cloud once, and nothing waits for ever.
#include <QProcess>

#include <map>
#include <set>

#include "IssueChecker.h"
#include "ProgramWorld.h"
#include "Publicfunc.h"

using namespace shelltest;

namespace {

class PushNamesTest : public ProgramWorld {
 protected:
  void SetUp() override {
    ProgramWorld::SetUp();
    ::setenv("WENDLE_INTERVAL_MS", "500", 1);
    ::setenv("TV_QUELLON_INTERVALS", "tmSK=300,tmDZFPUploadCloud=400,tmUpload_dzfp=400,tmCheck=600000", 1);
    world_.diskState = DiskStateFile();
    world_.database = tree_.Root() / "data" / "data3.db";
    world_.fpFile = tree_.Root() / "fp_file";
    world_.cloud = &cloud_;
  }
  void TearDown() override {
    if (run_) {
      run_->Terminate();
      run_.reset();
    }
    ProgramWorld::TearDown();
    for (const char* name : {"WENDLE_INTERVAL_MS", "TV_QUELLON_INTERVALS"}) ::unsetenv(name);
  }

  // "01" + the request with the serial in its remark too; through a file, so that any byte goes.
  bool PushSerial(const std::string& serial) {
    const fs::path file = tree_.Root() / "push.bin";
    WriteFile(file, "01" + RemarkedRequest(serial));
    QProcess pub;
    pub.start(QString::fromLatin1(TV_MOSQUITTO_PUB),
              {"-h", "127.0.0.1", "-p", QString::number(brokerPort_), "-q", "1", "-t",
               QString::fromStdString(std::string("kpts_") + kWorldKeyNo), "-f", QString::fromStdString(file.string())});
    return pub.waitForFinished(10000) && pub.exitCode() == 0;
  }

  // Failure results the cloud took for a serial (as the report names it).
  int Reports(const std::string& serial) const {
    int n = 0;
    for (const auto& r : cloud_.Requests("pushInvoiceData")) {
      const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
      if (r.result == "0" && issuecheck::Tag(doc, "fpqqlsh") == serial && issuecheck::Tag(doc, "returncode") != "0") ++n;
    }
    return n;
  }
  int Jobs() const {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(world_.fpFile / "yun_file", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".txt") ++n;
    return n;
  }
  std::map<std::string, int> OnDisk() const {
    std::map<std::string, int> out;
    skpsim::DiskState disk;
    if (disk.Load(world_.diskState))
      for (const auto& inv : disk.issued) ++out[inv.bz];
    return out;
  }

  std::string MqLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("mq_log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }

  std::unique_ptr<ProgramRun> run_;
  issuecheck::World world_;
};

TEST_F(PushNamesTest, HashNamesMeetNoSerialAndEveryRefusedSerialIsReportedOnce) {
  ASSERT_TRUE(PrepareWorld());
  run_ = std::make_unique<ProgramRun>(tree_, /*acceptQuestions=*/true);
  ASSERT_TRUE(run_->Start());
  ASSERT_TRUE(WaitFor([&] { return DayLogHas("开票功能已启动"); }, std::chrono::seconds(60))) << DayLog();

  const std::string longA = "LA" + std::string(230, '1');
  const std::string longB = "LB" + std::string(230, '2');
  // Short serials whose text is a long serial's job name: the one earlier versions gave it, and
  // the one it gets now (refused as a serial, so it cannot take that name).
  const std::string oldNameA = "FPQQLSH-" + Fnv1aHex(longA);
  const std::string oldNameB = "FPQQLSH-" + Fnv1aHex(longB);
  const std::string newNameA = RefusedSerialJobName(longA);
  const std::string newNameB = RefusedSerialJobName(longB);
  // The order of the pushes: A's long serial first, B's short ones first.
  std::map<std::string, std::string> refused = {
      {longA, longA}, {newNameA, newNameA}, {newNameB, newNameB}, {longB, longB},
      {"../R1", "../R1"}, {"R2/x", "R2/x"}, {"R3\\x", "R3\\x"}, {"R5..", "R5.."},
      {std::string("R4\0x", 4), "R4\\x00x"},  // reported in its visible form
  };
  const std::vector<std::string> order = {longA, oldNameA, newNameA, oldNameB, newNameB, longB,
                                          "../R1", "R2/x", "R3\\x", std::string("R4\0x", 4), "R5.."};
  for (const auto& s : order) ASSERT_TRUE(PushSerial(s)) << s;
  const std::set<std::string> issued = {oldNameA, oldNameB};

  auto lastPost = std::chrono::steady_clock::now() - std::chrono::seconds(2);
  auto done = [&] {
    if (std::chrono::steady_clock::now() - lastPost >= std::chrono::seconds(2)) {
      plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
      lastPost = std::chrono::steady_clock::now();
    }
    const auto disk = OnDisk();
    for (const auto& s : issued)
      if (!disk.count(s)) return false;
    for (const auto& [serial, shown] : refused)
      if (Reports(shown) < 1) return false;
    return Jobs() == 0 && issuecheck::Waiting(world_).empty();
  };
  ASSERT_TRUE(WaitFor(done, std::chrono::seconds(120))) << DayLog();

  // The refused ones once more (a message delivered again): still one report each.
  for (const auto& [serial, shown] : refused) ASSERT_TRUE(PushSerial(serial));
  const auto kept = [&] { return tvtest::CountIn(MqLog(), "开具时拒绝并通知云端"); };
  ASSERT_TRUE(WaitFor([&] { return kept() == 2 * static_cast<int>(refused.size()); }, std::chrono::seconds(60)))
      << MqLog();
  ASSERT_TRUE(WaitFor(done, std::chrono::seconds(120))) << DayLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a scan or two of yun_file and upload_cloud
  ASSERT_TRUE(WaitFor(done, std::chrono::seconds(60))) << DayLog();

  const auto disk = OnDisk();
  for (const auto& s : issued) EXPECT_EQ(disk.count(s) ? disk.at(s) : 0, 1) << s;
  for (const auto& [serial, shown] : refused) {
    EXPECT_EQ(disk.count(serial), 0u) << shown << " issued";
    EXPECT_EQ(Reports(shown), 1) << shown;
  }
  // The zero byte is shown in the log, not cut off.
  EXPECT_NE(MqLog().find("开具时拒绝并通知云端：R4\\x00x"), std::string::npos) << MqLog();
  std::map<std::string, issuecheck::Reply> requests;
  for (const auto& s : issued) requests[s] = issuecheck::Reply::None;
  const issuecheck::Figures f = issuecheck::Check(world_, requests);
  std::cout << "[ figures ] " << f.Text() << "\n";
  EXPECT_EQ(f.duplicates, 0) << f.Text();
  EXPECT_EQ(f.lost, 0) << f.Text();
  EXPECT_EQ(f.credited, 0) << f.Text();
}

}  // namespace
