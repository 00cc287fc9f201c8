// What was issued survives what happens to the files that record it: the staged main program on
// the disk and cloud stand-ins, with its database deleted, corrupted or locked, its result folder
// or data folder full, and a queued job that can never be issued. The invariants: a serial is
// issued by the disk at most once; a success reply leaves only after the row, the ledger line and
// the result file are synced; what could not be stored is completed while the program runs.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "IssueRun.h"
#include "IssuedLedger.h"

using namespace e2e;

namespace {

class DurabilityRun : public IssueRun {
 protected:
  void SetUp() override {
    IssueRun::SetUp();
    if (HasFatalFailure()) return;
    // The worker that completes what could not be stored runs on this timer.
    SetIni(tree_.App() / "Tollvane.INI", "SETTING", "scantime", "1");
  }
  void TearDown() override {
    IssueRun::TearDown();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  fs::path Data() const { return tree_.Root() / "data"; }
  fs::path SkFolder() const { return world_.fpFile / "sk_file"; }
  fs::path Ledger() const { return Data() / "issued.ledger"; }

  // A small file system of its own on `folder`, seen by this test and the programs it starts (a
  // mount namespace of this process, so nothing outside it sees the mount). False when this
  // machine does not allow it.
  bool SmallDisk(const fs::path& folder, const std::string& size) {
    static bool own = false;
    if (::geteuid() != 0) return false;
    if (!own) {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
      own = true;
    }
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounts_.push_back(folder);
    return true;
  }
  // Fills the file system of `folder` until `pages` pages of it are left.
  void Fill(const fs::path& folder, int pages) {
    Unfill(folder);
    struct statvfs v {};
    ASSERT_EQ(::statvfs(folder.c_str(), &v), 0);
    const long long page = static_cast<long long>(v.f_frsize);
    const long long bytes = static_cast<long long>(v.f_bavail) * page - pages * page;
    const fs::path filler = folder / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (bytes > 0) ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
  }
  void Unfill(const fs::path& folder) { fs::remove(folder / ".filler"); }

  // What the ledger holds, line by line (a damaged line gives an empty serial).
  std::vector<IssuedRecord> LedgerLines() const {
    std::vector<IssuedRecord> out;
    std::ifstream in(Ledger(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      IssuedRecord r;
      if (!IssuedLedger::ParseLine(line, r)) r = IssuedRecord{};
      out.push_back(r);
    }
    return out;
  }
  bool InLedger(const std::string& serial) const {
    for (const auto& r : LedgerLines())
      if (r.serial == serial) return true;
    return false;
  }

  // A reply of 0 promises the row, the ledger line and the result file (or, once the upload took
  // it, its upload): checked at the moment the reply came.
  void ExpectStoredIfAnsweredIssued(const std::string& serial) {
    if (issuecheck::Tag(last_[serial], "result") != "0") return;
    const auto invoices = OnDisk(serial);
    ASSERT_EQ(invoices.size(), 1u) << serial;
    const std::string id = invoices[0].fpdm + invoices[0].fphm;
    EXPECT_TRUE(InLedger(serial)) << serial;
    EXPECT_EQ(issuecheck::Rows(world_.database).count(serial), 1u) << serial;
    const bool file = fs::exists(SkFolder() / (serial + ".sk"));
    EXPECT_TRUE(file || Uploads(id) > 0) << serial << " answered 0 without its result file";
  }

  // Sends until the answer is final (a request that waits is sent again, as a client does).
  bool SendUntilFinal(const std::string& serial, int tries = 20) {
    for (int i = 0; i < tries; ++i) {
      if (Send(serial)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  }

  void ExpectFigures(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
    issuecheck::ExpectOnceEach(issuecheck::Check(world_, requests_), serials);
    // Each invoice reached the upload address once.
    for (const auto& inv : Disk().issued) EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 1) << inv.bz;
  }

  std::vector<fs::path> mounts_;
};

// The database goes (deleted while the program is down; the start copies the empty template in):
// the rows come back from the ledger, and every issued serial sent again is answered as issued
// without a second invoice. A line that a crash tore off the ledger's end hides nothing.
TEST_F(DurabilityRun, ADeletedDatabaseComesBackFromTheLedgerAndNothingIsIssuedTwice) {
  Start();
  const std::vector<std::string> serials = {"DB1", "DB2", "DB3", "DB4", "DB5"};
  for (const auto& s : serials) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    ExpectStoredIfAnsweredIssued(s);
  }
  ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
  Kill();

  for (const char* f : {"data3.db", "data3.db-journal"}) fs::remove(Data() / f);
  // A crash in the middle of an append leaves a torn line at the end: the start of a line whose
  // invoice was recorded again in full once its attempt was settled.
  {
    const std::string text = ReadFile(Ledger());
    const std::size_t last = text.rfind('\n', text.size() - 2);
    const std::string line = text.substr(last == std::string::npos ? 0 : last + 1);
    std::ofstream out(Ledger(), std::ios::binary | std::ios::app);
    out << line.substr(0, 30);
  }
  Start();
  // The rows come back beside the window.
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() >= serials.size(); },
                      std::chrono::seconds(60)));
  const auto rows = issuecheck::Rows(world_.database);
  for (const auto& s : serials) {
    const auto inv = OnDisk(s);
    ASSERT_EQ(inv.size(), 1u) << s;
    const auto row = rows.find(s);
    ASSERT_NE(row, rows.end()) << s << " row not rebuilt";
    EXPECT_EQ(row->second, inv[0].fpdm + inv[0].fphm) << s;
  }
  int again = 0;
  for (const auto& s : serials) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_EQ(issuecheck::Tag(last_[s], "result"), "-1") << last_[s];
    EXPECT_NE(last_[s].find("已开具"), std::string::npos) << last_[s];
    ++again;
  }
  // The ledger goes on after the torn line: a new invoice is appended on a line of its own.
  ASSERT_TRUE(SendUntilFinal("DB6")) << last_["DB6"];
  ExpectStoredIfAnsweredIssued("DB6");
  const auto lines = LedgerLines();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines.back().serial, "DB6");
  EXPECT_EQ(lines[lines.size() - 2].serial, "") << "the torn line stays unreadable";
  std::cout << "[ figures ] re-sent " << again << " issued serials after the database was deleted\n";
  ExpectFigures(6);
}

// A database whose table pages are destroyed: the program still starts, the re-sent serials are
// refused as issued on the ledger's word, the damaged file is set aside by itself and replaced, its
// rows come back from the ledger, and a new invoice is issued once with its row in the new file.
TEST_F(DurabilityRun, ACorruptedDatabaseLosesNoIssuedSerial) {
  Start();
  const std::vector<std::string> serials = {"CO1", "CO2", "CO3"};
  for (const auto& s : serials) ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
  ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
  Kill();

  // Every page after the first (the schema) is overwritten.
  {
    const fs::path db = Data() / "data3.db";
    const auto size = fs::file_size(db);
    ASSERT_GT(size, 4096u);
    std::fstream io(db, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(4096);
    const std::string junk(size - 4096, '\xa5');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Start();
  for (const auto& s : serials) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_NE(last_[s].find("已开具"), std::string::npos) << last_[s];
  }
  for (const auto& s : serials) EXPECT_EQ(OnDisk(s).size(), 1u) << s;

  // A new request: issued once, its row stored in the file that took the damaged one's place.
  ASSERT_TRUE(SendUntilFinal("CO4")) << last_["CO4"];
  EXPECT_EQ(issuecheck::Tag(last_["CO4"], "result"), "0") << last_["CO4"];
  EXPECT_EQ(OnDisk("CO4").size(), 1u);
  EXPECT_TRUE(InLedger("CO4"));
  bool setAside = false;
  for (const auto& e : fs::directory_iterator(Data()))
    setAside = setAside || e.path().filename().string().rfind("data3.db.damaged-", 0) == 0;
  EXPECT_TRUE(setAside);
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == 4; }, std::chrono::seconds(60)));
  ExpectFigures(4);
}

// sk_file full: a reply is 0 only once the result file is there; what could not be written is
// written by the running program as soon as there is room, and uploaded once.
TEST_F(DurabilityRun, AFullResultFolderAcknowledgesNothingAndCatchesUpWhileRunning) {
  if (!SmallDisk(SkFolder(), "256k")) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  Start();
  ASSERT_TRUE(SendUntilFinal("SK0")) << last_["SK0"];
  ASSERT_TRUE(Settled()) << WaitingText();

  std::vector<std::string> waiting;
  int notZero = 0;
  for (int pages = 0; pages <= 3; ++pages) {
    const std::string serial = "SK" + std::to_string(pages + 1);
    Fill(SkFolder(), pages);
    if (HasFatalFailure()) return;
    if (Send(serial)) {
      ExpectStoredIfAnsweredIssued(serial);
    } else {
      ++notZero;
      EXPECT_LE(OnDisk(serial).size(), 1u);
      waiting.push_back(serial);
    }
  }
  EXPECT_GE(notZero, 1) << "a full folder must refuse at least the first request";
  // Room again: without a restart the result files are written and uploaded.
  Unfill(SkFolder());
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& s : waiting)
          for (const auto& inv : OnDisk(s))
            if (Uploads(inv.fpdm + inv.fphm) == 0) return false;
        return true;
      },
      std::chrono::seconds(60)))
      << WaitingText();
  for (const auto& s : waiting) ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
  std::cout << "[ figures ] sk_file full: " << notZero << " requests answered not 0\n";
  ExpectFigures(5);
}

// The data folder (database, attempt records, ledger) full, with a few pages left each time: no
// reply is 0 unless all is stored, nothing is issued twice, and all is completed once there is room.
TEST_F(DurabilityRun, AFullDataFolderAcknowledgesNothingItDidNotStore) {
  if (!SmallDisk(Data(), "4m")) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  Start();
  ASSERT_TRUE(SendUntilFinal("DF0")) << last_["DF0"];

  std::vector<std::string> waiting;
  int notZero = 0;
  for (int pages = 0; pages <= 6; ++pages) {
    const std::string serial = "DF" + std::to_string(pages + 1);
    Fill(Data(), pages);
    if (HasFatalFailure()) return;
    // Refused at once (-99: the attempt record could not be written, the disk was not asked) or
    // left waiting (4), but never 0 unless all is stored.
    if (!Send(serial)) waiting.push_back(serial);
    if (issuecheck::Tag(last_[serial], "result") != "0") ++notZero;
    ExpectStoredIfAnsweredIssued(serial);
    EXPECT_LE(OnDisk(serial).size(), 1u) << serial;
  }
  EXPECT_GE(notZero, 1);
  Unfill(Data());
  for (const auto& s : waiting) ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
  for (const auto& s : waiting) EXPECT_LE(OnDisk(s).size(), 1u) << s;
  std::cout << "[ figures ] data folder full: " << notZero << " requests answered not 0\n";
  ExpectFigures(8);
  // Appends cut short by the full disk were taken out again: every line reads, one per invoice.
  std::set<std::string> inLedger;
  for (const auto& r : LedgerLines()) {
    EXPECT_FALSE(r.serial.empty()) << "a damaged line in the ledger";
    inLedger.insert(r.serial);
  }
  for (const auto& inv : Disk().issued) EXPECT_EQ(inLedger.count(inv.bz), 1u) << inv.bz;
}

// Another process holds the database locked while a request is issued: the answer is not 0, the
// invoice is not issued or uploaded twice, and once the lock goes it is completed.
TEST_F(DurabilityRun, ALockedDatabaseGivesNoFalseSuccessAndNoSecondUpload) {
  Start();
  ASSERT_TRUE(SendUntilFinal("LK0")) << last_["LK0"];
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(world_.database.c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE; DELETE FROM t_invoice WHERE 0;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(Send("LK1"));
  EXPECT_NE(issuecheck::Tag(last_["LK1"], "result"), "0") << last_["LK1"];
  EXPECT_EQ(OnDisk("LK1").size(), 1u);
  // Sent again while still locked: the same invoice, still not 0.
  EXPECT_FALSE(Send("LK1"));
  EXPECT_NE(issuecheck::Tag(last_["LK1"], "result"), "0") << last_["LK1"];
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);

  ASSERT_TRUE(SendUntilFinal("LK1")) << last_["LK1"];
  ExpectFigures(2);
}

// A queued job whose request is no XML: the cloud is told once that it failed, the job leaves the
// scanned folder, and later scans neither try it again nor tell the cloud again.
TEST_F(DurabilityRun, AMalformedPushedJobIsReportedOnceAndPutAside) {
  Start();
  const fs::path yun = world_.fpFile / "yun_file";
  WriteFile(yun / "BAD1.txt", "<data>" + Base64Encode("<REQUEST_COMMON_FPKJ><FPQQLSH>BAD1</FPQQLSH>") + "</data>");
  auto post1135 = [&] {
    const std::string command = "XDG_RUNTIME_DIR='" + tree_.Run().string() + "' '" + TV_STAGE_APP +
                                "/../tools/winmsg' --class TfrmZDKP --title '自动开票' --post 1135 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  auto pushes = [&] {
    int n = 0;
    for (const auto& r : cloud_.Requests("pushInvoiceData")) {
      const std::string doc = sim::CloudServer::DecodeField(r.Data("INVOICE"));
      if (issuecheck::Tag(doc, "fpqqlsh") == "BAD1") {
        EXPECT_EQ(issuecheck::Tag(doc, "returncode"), "-3") << doc;
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(post1135());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(yun / "BAD1.txt"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(fs::exists(yun / "bad" / "BAD1.txt"));
  ASSERT_TRUE(WaitFor([&] { return pushes() == 1 && issuecheck::Waiting(world_).empty(); }, std::chrono::seconds(60)))
      << WaitingText();

  // Two more scans, the second with a good job behind it: when that one is issued, the scans are
  // over, and the bad job was neither tried nor reported again.
  ASSERT_TRUE(post1135());
  WriteFile(yun / "GOOD1.txt", "<data>" + Base64Encode(Request("GOOD1")) + "</data>");
  ASSERT_TRUE(post1135());
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(yun / "GOOD1.txt"); }, std::chrono::seconds(30)));
  requests_["GOOD1"] = issuecheck::Reply::Issued;
  ASSERT_TRUE(Settled()) << WaitingText();
  EXPECT_EQ(pushes(), 1);
  EXPECT_TRUE(OnDisk("BAD1").empty());
  EXPECT_EQ(OnDisk("GOOD1").size(), 1u);
}

// The system calls of one ERP request: the ledger line, the row and the result file are synced
// (and the result file in place) before the first byte of the success reply leaves.
TEST_F(DurabilityRun, TheReplyLeavesOnlyAfterRowLedgerAndResultFileAreSynced) {
  if (::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  Start();
  ASSERT_TRUE(SendUntilFinal("ST0")) << last_["ST0"];  // the first issue makes the ledger
  const int pid = ProgramPid(tree_.App());
  ASSERT_GT(pid, 0);
  const fs::path trace = tree_.Root() / "strace.txt";
  const fs::path err = tree_.Root() / "strace.err";
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::execlp("strace", "strace", "-f", "-y", "-s", "64", "-e",
             "trace=fsync,fdatasync,rename,renameat,renameat2,sendto,write", "-o", trace.c_str(), "-p",
             std::to_string(pid).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(tracer, 0);
  // strace says on its error output when it holds every thread.
  const bool attached =
      WaitFor([&] { return ReadFile(err).find("attached") != std::string::npos; }, std::chrono::seconds(20));
  if (attached) Send("ST1");
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  ASSERT_TRUE(attached) << ReadFile(err);
  ASSERT_EQ(issuecheck::Tag(last_["ST1"], "result"), "0") << last_["ST1"];

  // Lines in the order the calls ended; a call another thread interrupted ends at its "resumed".
  std::ifstream in(trace);
  std::string line;
  std::map<std::string, std::string> pendingPath;  // thread -> the fd path of its unfinished call
  long index = 0;
  long ledgerSync = -1, rowSync = -1, skSync = -1, skRename = -1, reply = -1;
  const std::regex call(R"(^(\d+)\s+(\w+)\((\d+)<([^>]*)>(.*)$)");
  const std::regex resumed(R"(^(\d+)\s+<\.\.\. (\w+) resumed>(.*)$)");
  std::vector<std::string> kept;
  while (std::getline(in, line)) {
    ++index;
    std::smatch m;
    std::string name, path, rest;
    if (std::regex_match(line, m, call)) {
      name = m[2];
      path = m[4];
      rest = m[5];
      if (rest.find("<unfinished ...>") != std::string::npos) {
        pendingPath[m[1].str() + name] = path + "\t" + rest;
        continue;
      }
    } else if (std::regex_match(line, m, resumed)) {
      name = m[2];
      const auto it = pendingPath.find(m[1].str() + name);
      if (it == pendingPath.end()) continue;
      path = it->second.substr(0, it->second.find('\t'));
      rest = it->second.substr(it->second.find('\t') + 1) + m[3].str();
      pendingPath.erase(it);
    } else if (line.find("rename") != std::string::npos && line.find("ST1.sk") != std::string::npos &&
               line.find("= 0") != std::string::npos) {
      if (skRename < 0) skRename = index;
      kept.push_back(line);
      continue;
    } else {
      continue;
    }
    const bool ok = rest.find("= 0") != std::string::npos || (name == "sendto" && rest.find("= -") == std::string::npos);
    if (!ok) continue;
    if ((name == "fsync" || name == "fdatasync")) {
      if (path.ends_with("/issued.ledger") && ledgerSync < 0 && reply < 0) ledgerSync = index;
      if (path.find("/data3.db") != std::string::npos && reply < 0) rowSync = index;
      if (path.find("ST1.sk") != std::string::npos && skSync < 0) skSync = index;
      kept.push_back(line);
    }
    if (name == "sendto" && rest.find("<business><id>filekp</id><result>0") != std::string::npos && reply < 0) {
      reply = index;
      kept.push_back(line);
    }
  }
  std::string shown;
  for (const auto& k : kept) shown += "\n  " + k;
  std::cout << "[ trace ] one filekp request:" << shown << "\n";
  ASSERT_GT(reply, 0) << "no reply in the trace" << shown;
  EXPECT_GT(ledgerSync, 0) << shown;
  EXPECT_GT(rowSync, 0) << shown;
  EXPECT_GT(skSync, 0) << shown;
  EXPECT_GT(skRename, 0) << shown;
  EXPECT_LT(ledgerSync, reply) << shown;
  EXPECT_LT(rowSync, reply) << shown;
  EXPECT_LT(skSync, reply) << shown;
  EXPECT_LT(skRename, reply) << shown;
}

}  // namespace
