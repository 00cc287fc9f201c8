// Nothing pushed is acknowledged before it is on the disk, on the staged program: the real
// Tollvane with its companions, the cloud and disk stand-ins and a real mosquitto broker. The job
// folder (or the push client's journal) lies on a small file system that the test fills up; the
// program is killed right after it acknowledged pushes it could not store; the system calls of one
// push are recorded to show the order of the syncs, the acknowledgement and the journal's removal.
// One checker (IssueChecker.h) judges what was issued.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "IssueChecker.h"
#include "MqttTestUtil.h"
#include "ProgramWorld.h"

using namespace shelltest;

namespace {

const std::string kClientId = std::string("clientid_") + kWorldKeyNo;

class PushDurabilityTest : public ProgramWorld {
 protected:
  void SetUp() override {
    // Before any thread starts: the program and every thread see the small file systems.
    privateMounts_ = mqtest::SmallDisk::PrivateMounts();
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

  fs::path Yun() const { return tree_.Root() / "fp_file" / "yun_file"; }
  std::string MqLog() const {
    return ReadGbkFile(tree_.Tmp() / "Veltranelog" / ("mq_log_" + FormatYyyymmdd(NowDateTime()) + ".txt"));
  }
  // Acknowledgements the broker received from the program.
  int ProgramAcks() const { return mqtest::CountIn(BrokerLog(), "Received PUBACK from " + kClientId + " "); }
  std::set<std::string> JobFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(Yun(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->path().extension() == ".txt") names.insert(name);
    }
    return names;
  }

  static std::string Request(const std::string& serial) { return RemarkedRequest(serial); }
  bool PushSerial(const std::string& serial) {
    requests_[serial] = issuecheck::Reply::None;
    return PushMessage("01" + Request(serial));
  }

  void StartProgram() {
    run_ = std::make_unique<ProgramRun>(tree_, /*acceptQuestions=*/true);
    ASSERT_TRUE(run_->Start());
    ASSERT_TRUE(WaitFor([&] { return DayLogHas("开票功能已启动"); }, std::chrono::seconds(60)))
        << DayLog() << run_->Output() << run_->BoxText();
  }
  void KillProgram() {
    ::kill(static_cast<pid_t>(run_->Pid()), SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return !run_->Running(); }));
    run_.reset();
  }

  // yun_file on a full small file system, the program started, and the requests prefix + 1001...
  // pushed and acknowledged: they are in the program's journal only.
  void PushToAFullJobFolder(mqtest::SmallDisk& disk, const std::string& prefix, int pushes) {
    if (!privateMounts_ || !disk.Mount(Yun(), 64, "0755")) GTEST_SKIP() << "no right to mount a small file system";
    ASSERT_TRUE(disk.Fill());
    ASSERT_TRUE(PrepareWorld());
    StartProgram();
    if (HasFatalFailure()) return;
    for (int i = 1; i <= pushes; ++i) ASSERT_TRUE(PushSerial(prefix + std::to_string(1000 + i)));
    ASSERT_TRUE(WaitFor([&] { return ProgramAcks() == pushes; }, std::chrono::seconds(60))) << BrokerLog();
  }

  // Every pushed request on the disk: the worker is asked to issue the job files (message 1135)
  // while some are missing.
  bool IssueAll() {
    auto lastPost = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    return WaitFor(
        [&] {
          if (std::chrono::steady_clock::now() - lastPost >= std::chrono::seconds(2)) {
            plat::PostMessage(plat::FindWindow("TfrmZDKP", ""), plat::WM_ZDKP_LOCALISSUE, 0, 0);
            lastPost = std::chrono::steady_clock::now();
          }
          skpsim::DiskState disk;
          if (!disk.Load(world_.diskState)) return false;
          std::set<std::string> issued;
          for (const auto& inv : disk.issued) issued.insert(inv.bz);
          for (const auto& [serial, reply] : requests_)
            if (!issued.count(serial)) return false;
          return true;
        },
        std::chrono::seconds(120));
  }
  // Issued, uploaded, and nothing left waiting.
  issuecheck::Figures Settle() {
    WaitFor(
        [&] { return issuecheck::Waiting(world_).empty() && issuecheck::Check(world_, requests_).lost == 0; },
        std::chrono::seconds(90));
    return issuecheck::Check(world_, requests_);
  }

  bool privateMounts_ = false;
  std::unique_ptr<ProgramRun> run_;
  issuecheck::World world_;
  std::map<std::string, issuecheck::Reply> requests_;
};

// yun_file on a full file system: every push is acknowledged only once it is in the program's
// journal, the failure to store is logged once, and the program is killed right after the
// acknowledgements. The broker is restarted and forgets everything it held, so what comes back
// can only come from the program's own journal: once there is room again, every push becomes one
// job file and is issued once.
TEST_F(PushDurabilityTest, PushesToAFullJobFolderAreIssuedOnceSpaceComesBack) {
  mqtest::SmallDisk disk;
  constexpr int kPushes = 10;
  PushToAFullJobFolder(disk, "FULL", kPushes);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return MqLog().find("保存消息到文件失败") != std::string::npos; })) << MqLog();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few attempts more
  EXPECT_EQ(mqtest::CountIn(MqLog(), "保存消息到文件失败"), 1) << MqLog();
  EXPECT_TRUE(JobFiles().empty());

  KillProgram();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(RestartBroker());
  disk.Free();
  StartProgram();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return JobFiles().size() == kPushes; }, std::chrono::seconds(60)))
      << JobFiles().size() << "\n" << MqLog();
  ASSERT_TRUE(IssueAll()) << issuecheck::Check(world_, requests_).Text();

  // Full again after it recovered: logged again, and stored once there is room. (The issued job
  // files are gone first: their room would take the next one.)
  ASSERT_TRUE(WaitFor([&] { return JobFiles().empty(); })) << JobFiles().size();
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(PushSerial("FULL2000"));
  ASSERT_TRUE(WaitFor([&] { return mqtest::CountIn(MqLog(), "保存消息到文件失败") == 2; })) << MqLog();
  disk.Free();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Yun() / "FULL2000.txt"); }, std::chrono::seconds(60))) << MqLog();
  ASSERT_TRUE(IssueAll()) << issuecheck::Check(world_, requests_).Text();

  const auto figures = Settle();
  std::cout << "[ figures ] pushes " << requests_.size() << " (" << kPushes
            << " acknowledged while full, then killed), program acknowledgements " << ProgramAcks() << ", "
            << figures.Text() << std::endl;
  EXPECT_EQ(figures.issued, kPushes + 1) << figures.Text();
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  EXPECT_TRUE(figures.problems.empty()) << figures.Text();
}

// Acknowledged pushes wait in the program's journal (yun_file is full) when the program is
// killed, started (its journal written anew, the waiting pushes first) and killed again; then the
// journal's first record and another record's length are damaged, and the broker forgets
// everything. Once there is room, every push whose record was not hit is issued once, from the
// journal alone; each damaged record costs only its own push, and each is logged.
TEST_F(PushDurabilityTest, DamagedJournalRecordsCostOnlyTheirOwnPushes) {
  mqtest::SmallDisk disk;
  constexpr int kPushes = 6;
  PushToAFullJobFolder(disk, "DMGD", kPushes);
  if (IsSkipped() || HasFatalFailure()) return;
  KillProgram();
  if (HasFatalFailure()) return;
  StartProgram();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return mqtest::CountIn(DayLog(), "开票功能已启动") == 2; })) << DayLog();
  KillProgram();
  if (HasFatalFailure()) return;

  fs::path journal;
  for (const auto& e : fs::directory_iterator(tree_.Root() / "data" / "mqtt"))
    if (e.path().extension() == ".journal") journal = e.path();
  ASSERT_EQ(mqtest::DamageJournalRecord(journal, "DMGD1001", mqtest::Damage::Change), 0u) << "not the first record";
  ASSERT_NE(mqtest::DamageJournalRecord(journal, "DMGD1004", mqtest::Damage::Length), std::string::npos);
  requests_.erase("DMGD1001");
  requests_.erase("DMGD1004");

  ASSERT_TRUE(RestartBroker());
  disk.Free();
  StartProgram();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(IssueAll()) << issuecheck::Check(world_, requests_).Text() << "\n" << MqLog();
  const auto figures = Settle();
  std::cout << "[ figures ] pushes " << kPushes << " waiting in the journal, 2 of its records damaged, "
            << figures.Text() << std::endl;
  EXPECT_EQ(figures.issued, kPushes - 2) << figures.Text();
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  EXPECT_TRUE(figures.problems.empty()) << figures.Text();
  EXPECT_EQ(ProgramAcks(), kPushes) << "the broker was restarted: nothing came from it";
  EXPECT_EQ(mqtest::CountIn(MqLog(), "MQTT消息文件记录不能读取"), 2) << MqLog();
  EXPECT_FALSE(fs::exists(Yun() / "DMGD1001.txt"));
  EXPECT_FALSE(fs::exists(Yun() / "DMGD1004.txt"));
}

// The push client's journal on a full file system: a push cannot be recorded, so the program does
// not acknowledge it (it breaks the connection first, at every delivery, and logs that once); the
// broker keeps it. Once there is room, it is recorded, acknowledged, stored and issued once.
TEST_F(PushDurabilityTest, PushesThatCannotBeRecordedAreNotAcknowledged) {
  mqtest::SmallDisk disk;
  if (!privateMounts_ || !disk.Mount(tree_.Root() / "data" / "mqtt", 64)) {
    GTEST_SKIP() << "no right to mount a small file system";
  }
  // Full before the program starts: its journal is made empty and has no page whose slack could
  // take a record.
  ASSERT_TRUE(disk.Fill());
  ASSERT_TRUE(PrepareWorld());
  StartProgram();
  if (HasFatalFailure()) return;

  constexpr int kPushes = 3;
  for (int i = 1; i <= kPushes; ++i) ASSERT_TRUE(PushSerial("JRNL" + std::to_string(1000 + i)));
  ASSERT_TRUE(WaitFor([&] { return mqtest::CountIn(DayLog(), "已断开连接") >= 2; }, std::chrono::seconds(60)))
      << MqLog();
  EXPECT_EQ(ProgramAcks(), 0) << BrokerLog();
  EXPECT_EQ(mqtest::CountIn(MqLog(), "MQTT消息不能记录，不确认"), 1) << MqLog();

  disk.Free();
  ASSERT_TRUE(WaitFor([&] { return ProgramAcks() >= kPushes; }, std::chrono::seconds(90))) << BrokerLog();
  ASSERT_TRUE(IssueAll()) << issuecheck::Check(world_, requests_).Text();
  const auto figures = Settle();
  std::cout << "[ figures ] pushes " << kPushes << " while the journal was full, program acknowledgements "
            << ProgramAcks() << ", " << figures.Text() << std::endl;
  EXPECT_EQ(figures.issued, kPushes) << figures.Text();
  EXPECT_EQ(figures.duplicates, 0) << figures.Text();
  EXPECT_EQ(figures.lost, 0) << figures.Text();
  EXPECT_TRUE(figures.problems.empty()) << figures.Text();
}

// One system call as strace shows it: where it began and where it ended in the record.
struct Call {
  std::string name;
  std::string text;  // of the line that began it
  std::size_t begin = 0;
  std::size_t end = 0;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The calls of an strace record made with -f: a call cut by another thread's ("<unfinished ...>")
// ends at its "resumed" line.
std::vector<Call> ReadCalls(const std::vector<std::string>& lines) {
  std::vector<Call> calls;
  std::map<std::string, std::size_t> open;  // pid -> call
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string pid = line.substr(0, space);
    const std::size_t at = line.find_first_not_of(' ', space);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at);
    if (rest.rfind("<... ", 0) == 0) {
      if (auto it = open.find(pid); it != open.end()) {
        calls[it->second].end = i;
        open.erase(it);
      }
      continue;
    }
    const std::size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    Call call{rest.substr(0, paren), rest, i, i};
    if (rest.find("<unfinished ...>") != std::string::npos) open[pid] = calls.size();
    calls.push_back(call);
  }
  return calls;
}

// The first call from `from` on that `match` takes; calls.size() when none.
template <class F>
std::size_t Find(const std::vector<Call>& calls, std::size_t from, F match) {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (match(calls[i])) return i;
  return calls.size();
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A write to the journal as strace shows it (the journal writes its records at given offsets).
bool IsJournalWrite(const Call& c) {
  return (c.name == "write" || c.name == "pwrite64") && Has(c.text, ".journal>, ");
}

// The journal record of a removal: the change 'R', the key's length in 4 bytes, the key "q-...".
bool HoldsRemoval(const std::string& text) {
  for (int length = 3; length <= 12; ++length) {
    if (Has(text, "R\\" + std::to_string(length) + "\\0\\0\\0q-")) return true;
  }
  return false;
}

// The system calls of one push, recorded with strace on the running program: the journal entry
// that holds the message is synced before the acknowledgement (PUBACK, bytes 0x40 0x02) is written
// to the broker's socket; the job file is synced, renamed into yun_file and the folder synced
// before the journal's removal record is written.
TEST_F(PushDurabilityTest, OnePushIsSyncedBeforeItsAcknowledgementAndItsJobFileBeforeItLeavesTheJournal) {
  const std::string strace = TV_STRACE;
  if (strace.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(PrepareWorld());
  StartProgram();
  if (HasFatalFailure()) return;

  const pid_t program = static_cast<pid_t>(run_->Pid());
  const fs::path record = tree_.Root() / "push.strace";
  const pid_t tracer = mqtest::Spawn({strace, "-f", "-qq", "-yy", "-s", "65536", "-o", record.string(), "-e",
                                      "trace=openat,write,pwrite64,writev,sendmsg,sendto,fsync,fdatasync,rename,renameat,"
                                      "renameat2,unlink",
                                      "-p", std::to_string(program)},
                                     tree_.Root() / "strace.out");
  ASSERT_GT(tracer, 0);
  // Every thread of the program is traced.
  const auto traced = [&] {
    std::error_code ec;
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(program) + "/task", ec)) {
      ++threads;
      const std::string status = ReadFile(task.path() / "status");
      if (!Has(status, "TracerPid:\t" + std::to_string(tracer) + "\n")) return false;
    }
    return threads > 0;
  };
  ASSERT_TRUE(WaitFor(traced, std::chrono::seconds(30))) << ReadFile(tree_.Root() / "strace.out");

  const std::string serial = "STRC0001";
  ASSERT_TRUE(PushSerial(serial));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Yun() / (serial + ".txt")); })) << MqLog();
  // The library removes the entry once the program took the message.
  ASSERT_TRUE(WaitFor([&] {
    const auto calls = ReadCalls(SplitLines(ReadFile(record)));
    return std::any_of(calls.begin(), calls.end(), [](const Call& c) { return IsJournalWrite(c) && HoldsRemoval(c.text); });
  })) << ReadFile(record);
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);

  const auto calls = ReadCalls(SplitLines(ReadFile(record)));
  const std::size_t none = calls.size();
  const std::string brokerPort = ":" + std::to_string(brokerPort_) + "]>";
  const auto journalWrite = IsJournalWrite;
  const auto isSync = [](const Call& c) { return c.name == "fsync" || c.name == "fdatasync"; };
  // A sync's only argument is its descriptor: "(fd</path>)", or "(fd</path> <unfinished ...>" when
  // another thread's call came between its start and its end.
  const auto syncs = [&](const Call& c, const std::string& path) {
    return isSync(c) && (Has(c.text, path + ">)") || Has(c.text, path + "> <unfinished"));
  };

  const std::size_t entry = Find(calls, 0, [&](const Call& c) { return journalWrite(c) && Has(c.text, serial); });
  ASSERT_NE(entry, none) << "no journal entry holds the push\n" << ReadFile(record);
  const std::size_t entrySync = Find(calls, entry, [&](const Call& c) { return syncs(c, ".journal"); });
  const std::size_t puback = Find(calls, entry, [&](const Call& c) {
    return (c.name == "writev" || c.name == "write" || c.name == "sendmsg" || c.name == "sendto") &&
           Has(c.text, brokerPort) && Has(c.text, "\"@\\2");
  });
  ASSERT_NE(entrySync, none) << "the journal entry is never synced";
  ASSERT_NE(puback, none) << "no acknowledgement to the broker";
  EXPECT_LT(calls[entrySync].end, calls[puback].begin) << "the acknowledgement left before the entry was synced";

  const std::size_t rename = Find(calls, entry, [&](const Call& c) {
    return c.name.rfind("rename", 0) == 0 && Has(c.text, "yun_file/" + serial + ".txt\"");
  });
  ASSERT_NE(rename, none) << "the job file is never put in place";
  const std::size_t fileSync = Find(calls, entry, [&](const Call& c) { return isSync(c) && Has(c.text, "." + serial + "."); });
  const std::size_t folderSync = Find(calls, rename, [&](const Call& c) { return syncs(c, "yun_file"); });
  const std::size_t removal = Find(calls, entry, [&](const Call& c) { return journalWrite(c) && HoldsRemoval(c.text); });
  ASSERT_NE(fileSync, none) << "the job file is never synced";
  ASSERT_NE(folderSync, none) << "yun_file is never synced after the rename";
  ASSERT_NE(removal, none);
  EXPECT_LT(calls[fileSync].end, calls[rename].begin);
  EXPECT_LT(calls[folderSync].end, calls[removal].begin) << "the entry left the journal before the job file was durable";

  // The record, shortened to what matters.
  std::cout << "[ record ] the system calls of one push, in order:\n";
  for (std::size_t i : {entry, entrySync, puback, fileSync, rename, folderSync, removal}) {
    const std::string& text = calls[i].text;
    std::cout << "  " << calls[i].name << ": " << text.substr(0, std::min<std::size_t>(text.size(), 150))
              << (calls[i].end != calls[i].begin ? "  ... ended at line " + std::to_string(calls[i].end) : "")
              << "  (line " << calls[i].begin << ")\n";
  }
  std::cout << std::flush;
}

}  // namespace
