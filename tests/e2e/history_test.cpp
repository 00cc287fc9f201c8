// What the program reads back of its own history may be damaged or long: the staged main program
// on the disk and cloud stand-ins, with a ledger line damaged while the database is lost, a
// database whose header is damaged, and a long history whose rows are rebuilt beside the window.
// The invariants: a serial is issued by the disk at most once; a damaged record loses at most
// itself; the program starts and answers whatever its database holds.
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <thread>

#include "IssueRun.h"
#include "IssuedLedger.h"
#include "LedgerHistory.h"

using namespace e2e;

namespace {

class HistoryRun : public IssueRun {
 protected:
  fs::path Data() const { return tree_.Root() / "data"; }
  fs::path Ledger() const { return Data() / "issued.ledger"; }

  // Overwrites bytes [from, to) of the serial's ledger line.
  void DamageLine(const std::string& serial, std::size_t from, std::size_t to) {
    std::string text = ReadFile(Ledger());
    const std::size_t at = text.find("1|" + serial + "|");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = at + from; i < at + to; ++i) text[i] = '#';
    WriteFile(Ledger(), text);
    // Its index goes with it, so the start reads every line again (a line damaged after it was
    // indexed: LineDamagedAfterIndexRun).
    fs::remove(fs::path(Ledger().string() + ".idx"));
  }
  long long RowCount() const { return history::RowCount(world_.database); }
  // One request issued, then a history of 20,000 invoices written beside it and the database lost:
  // the next start brings the rows back beside the window.
  history::Options LongHistoryWithoutDatabase(const std::string& issued, const std::string& prefix, long long firstNumber) {
    Start();
    IssueAll({issued});
    Kill();
    const history::Options o = history::LedgerOnly(prefix, 20000, firstNumber);
    history::Write(Data(), o);
    fs::remove(world_.database);
    return o;
  }
  void ExpectFigures(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
    issuecheck::ExpectOnceEach(issuecheck::Check(world_, requests_), serials);
  }
};

// One flipped bit in a ledger line's serial (DL2 reads EL2), with the database deleted, its header
// damaged, or intact: the line fails its check and vouches for nothing, neither for DL2 nor for EL2.
// The invoice it may hold is tied to DL2 through the journal of asked numbers, so DL2 sent again is
// answered with its own invoice and never issued twice, while EL2 (never sent before) and DL4 are
// issued.
class DamagedLedgerLineRun : public HistoryRun, public ::testing::WithParamInterface<int> {};

TEST_P(DamagedLedgerLineRun, AFlippedBitInASerialIssuesNothingTwice) {
  Start();
  IssueAll({"DL1", "DL2", "DL3"});
  Kill();
  {
    std::string text = ReadFile(Ledger());
    const std::size_t at = text.find("1|DL2|");
    ASSERT_NE(at, std::string::npos);
    text[at + 2] ^= 0x01;  // D -> E
    WriteFile(Ledger(), text);
    fs::remove(fs::path(Ledger().string() + ".idx"));  // read again at the start (see DamageLine)
  }
  if (GetParam() == 2) {
    // the database intact: its row answers
  } else if (GetParam() == 1) {
    std::fstream io(world_.database, std::ios::binary | std::ios::in | std::ios::out);
    io.write(std::string(100, '#').data(), 100);
  } else {
    fs::remove(world_.database);
  }
  Start();
  ASSERT_TRUE(SendUntilFinal("DL4")) << last_["DL4"];
  EXPECT_EQ(issuecheck::Tag(last_["DL4"], "result"), "0") << last_["DL4"];
  for (const std::string s : {"DL2", "EL2", "DL1", "DL2"}) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_EQ(OnDisk(s).size(), 1u) << s << (s == "EL2" ? " not issued" : " issued twice");
  }
  EXPECT_EQ(issuecheck::Tag(last_["EL2"], "result"), "0") << last_["EL2"];
  // DL2 has its row again, with its own invoice.
  const auto rows = issuecheck::Rows(world_.database);
  ASSERT_EQ(rows.count("DL2"), 1u);
  EXPECT_EQ(rows.find("DL2")->second, OnDisk("DL2")[0].fpdm + OnDisk("DL2")[0].fphm);
  ExpectFigures(5);
}
INSTANTIATE_TEST_SUITE_P(Database, DamagedLedgerLineRun, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 2 ? "Intact" : info.param == 1 ? "HeaderDamaged" : "Deleted");
                         });

// A ledger line damaged where it names its serial and invoice, with the database lost: the line
// vouches for nothing. With the journal of asked numbers the invoice between its neighbours is tied
// to HL2 (asked for it, and the disk gave it within that call): a re-send of HL2 is answered with it
// and HL4 is issued. Without the journal nothing ties it, and every request the disk's account of
// it does not rule out (here all: the same amounts, and the disk reports no remark) is held and
// shown, HL2 and HL4 alike; a line in ledger.checked naming the owner releases them, with the
// database still gone.
TEST_F(HistoryRun, ALedgerLineThatNamesNothingHoldsOnlyWhatItMayHold) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "with the journal of asked numbers" : "without it");
    const std::string p = journal ? "HJ" : "HL";
    Start();
    IssueAll({p + "1", p + "2", p + "3"});
    Kill();
    DamageLine(p + "2", 2, 30);  // its serial and invoice
    fs::remove(world_.database);
    if (!journal) fs::remove(Data() / "attempt" / "asked.journal");
    Start();
    const auto own = OnDisk(p + "2");
    ASSERT_EQ(own.size(), 1u);
    if (!journal) {
      for (const std::string& s : {p + "4", p + "2"}) {
        EXPECT_FALSE(Send(s)) << last_[s];
        const std::string reply = last_[s];
        EXPECT_NE(reply.find("人工核对"), std::string::npos) << reply;
        EXPECT_NE(reply.find("发票代码:" + own[0].fpdm + ",发票号码:" + own[0].fphm), std::string::npos) << reply;
        EXPECT_EQ(reply.find("字节"), std::string::npos) << reply;
        EXPECT_NE(reply.find("流水号" + p + "1之后、流水号" + p + "3之前的一行"), std::string::npos) << reply;
      }
      EXPECT_TRUE(OnDisk(p + "4").empty());
      WriteFile(Data() / "ledger.checked", own[0].fpdm + "," + own[0].fphm + "," + p + "2\n");
    }
    ASSERT_TRUE(SendUntilFinal(p + "4")) << last_[p + "4"];
    EXPECT_EQ(issuecheck::Tag(last_[p + "4"], "result"), "0") << last_[p + "4"];
    ASSERT_TRUE(SendUntilFinal(p + "2")) << last_[p + "2"];
    EXPECT_EQ(OnDisk(p + "2").size(), 1u) << "issued twice";
    EXPECT_EQ(OnDisk(p + "4").size(), 1u);
    // The rows of the lost database come back beside the window before the program goes.
    const std::size_t rows = journal ? 4 : 8;
    ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == rows; }, std::chrono::seconds(60)))
        << issuecheck::Rows(world_.database).size();
    Kill();
  }
  ExpectFigures(8);
}

// A ledger line written late (a held request the merchant tied, stored after later ones) bounds no
// damaged line before it: the program knows it by its own ties. With the database lost and the
// merchant's list deleted, or saved again as UTF-16 by a Windows editor, that knowledge stays (the
// program never kept it in the merchant's file any more): the request whose line was damaged is
// sent again and never issued twice.
TEST_F(HistoryRun, TheMerchantsListLostOrReEncodedChangesNothingTheProgramProved) {
  int serials = 0;
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "the list deleted" : "the list saved as UTF-16");
    const std::string p = deleted ? "LD" : "LU";
    Start();
    ASSERT_TRUE(SendUntilFinal(p + "1")) << last_[p + "1"];
    CrashAfterIssue(p + "2");
    Start();
    ASSERT_TRUE(SendUntilFinal(p + "3")) << last_[p + "3"];
    EXPECT_GE(Tie(), 1) << DayLog();  // (the day log still names the first round's invoice too)
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(AttemptFile(p + "2")); }, std::chrono::seconds(30))) << DayLog();
    Kill();
    DamageLine(p + "3", 2, 30);
    fs::remove(world_.database);
    if (deleted) {
      fs::remove(MerchantList());
    } else {
      std::string utf16;
      ASSERT_TRUE(plat::Utf8ToUtf16(ReadFile(MerchantList()), false, utf16));
      WriteFile(MerchantList(), "\xFF\xFE" + utf16);
    }
    Start();
    for (const std::string& s : {p + "3", p + "4", p + "2", p + "1"}) {
      ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
      EXPECT_EQ(OnDisk(s).size(), 1u) << s << (s == p + "4" ? " not issued" : " issued twice");
    }
    serials += 4;
    // The rows of the lost database come back beside the window before the program goes.
    ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == static_cast<std::size_t>(serials); },
                        std::chrono::seconds(60)))
        << issuecheck::Rows(world_.database).size();
    Kill();
  }
  ExpectFigures(serials);
}

// A damaged ledger line whose neighbours lie more than 64 numbers apart (other software issued a
// hundred invoices of other amounts between), with the journal and the database lost: the disk's
// account of each number is read once; the other software's invoices rule out every request, the
// line's own invoice rules out none (the same amounts, and the disk reports no remark). Both
// requests it may be wait, shown with the exact line to add; the merchant's line releases them, and
// nothing is issued twice (before: every request held, with no release).
TEST_F(HistoryRun, AWideDamagedLineHoldsOnlyWhatItMayHoldUntilTheMerchantsLine) {
  Start();
  IssueAll({"WL1", "WL2"});
  Kill();
  EditDisk([](skpsim::DiskState& s) { tvtest::IssueOutside(s, 100); });
  DamageLine("WL2", 2, 30);
  fs::remove(world_.database);
  fs::remove(Data() / "attempt" / "asked.journal");
  Start();
  const auto [code, number] = Invoice("WL2");
  for (const std::string& s : {"WL3", "WL2"}) {
    EXPECT_FALSE(Send(s)) << last_[s];
    EXPECT_EQ(last_[s].find("相距过远"), std::string::npos) << last_[s];
    EXPECT_NE(last_[s].find(code + "," + number + "," + s), std::string::npos) << last_[s];
  }
  EXPECT_EQ(Calls("FPKJ"), 2);
  WriteFile(MerchantList(), code + "," + number + ",WL2\n");
  for (const std::string& s : {"WL3", "WL2"}) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_EQ(OnDisk(s).size(), 1u) << s;
  }
  EXPECT_EQ(Calls("FPKJ"), 3);
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == 3; }, std::chrono::seconds(60)));
  // Each row carries the serial's own invoice (the other software's invoices are nobody's here).
  for (const auto& [serial, id] : issuecheck::Rows(world_.database))
    EXPECT_EQ(id, Invoice(serial).first + Invoice(serial).second) << serial;
  Kill();
}

// A ledger line damaged after its index file was written (a flipped bit in its serial, in place,
// the index file left as it was): a start that trusts the index reads no old line, so the start's
// read-through of the whole ledger must find the line before anyone asks for it. The line in the
// middle, the last line, and both in a row, with the database lost (its row cannot vouch) or
// intact (nothing but the read-through reads the line). A serial such a line held, sent again, is
// not issued twice and is told no other's invoice; new serials are issued.
struct AfterIndexCase {
  const char* name;
  std::vector<int> lines;  // 1-based, of three
  bool dropRows;           // data3.db removed before the start
};
class LineDamagedAfterIndexRun : public HistoryRun, public ::testing::WithParamInterface<AfterIndexCase> {};

TEST_P(LineDamagedAfterIndexRun, TheStartReadsItThroughAndIssuesNothingTwice) {
  const AfterIndexCase c = GetParam();
  const std::string p = std::string("IX") + c.name[0] + c.name[1] + (c.dropRows ? "D" : "K");
  Start();
  IssueAll({p + "1", p + "2", p + "3"});
  Kill();
  const fs::path index = Ledger().string() + ".idx";
  const std::string indexBefore = ReadFile(index);
  ASSERT_EQ(indexBefore.size(), 32u + 3u * 40u);
  std::vector<std::string> victims;
  for (const int line : c.lines) {
    victims.push_back(p + std::to_string(line));
    const std::string text = ReadFile(Ledger());
    const std::size_t at = text.find("1|" + victims.back() + "|");
    ASSERT_NE(at, std::string::npos);
    // In place: the same file, so the index file still fits it.
    std::fstream io(Ledger(), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(at + 2 + p.size() - 1));
    const char flipped = static_cast<char>(text[at + 2 + p.size() - 1] ^ 0x01);
    io.write(&flipped, 1);
    ASSERT_TRUE(io.good());
  }
  ASSERT_EQ(ReadFile(index), indexBefore);
  if (c.dropRows) fs::remove(world_.database);
  // The first run's pass wrote the same line into the day's log: this start's pass is the next one.
  const auto passes = [&] { return tvtest::CountIn(DayLog(), "开具台账检查完毕"); };
  const int passesBefore = passes();
  Start();
  EXPECT_TRUE(WaitFor([&] { return passes() > passesBefore; }, std::chrono::seconds(60))) << DayLog();
  const std::string log = DayLog();
  for (const int line : c.lines)
    EXPECT_NE(log.find("开具台账中有一行无法读取（已跳过），第" + std::to_string(line) + "行"), std::string::npos) << log;
  EXPECT_NE(log.find("无法读取的行:" + std::to_string(c.lines.size())), std::string::npos) << log;
  EXPECT_EQ(log.find("位置:"), std::string::npos) << log;
  // The index file now says so: the next start knows the line without reading it.
  EXPECT_NE(ReadFile(index), indexBefore);

  for (const std::string& victim : victims) {
    ASSERT_TRUE(SendUntilFinal(victim)) << last_[victim];
    EXPECT_EQ(OnDisk(victim).size(), 1u) << "issued twice: " << last_[victim];
  }
  const std::string next = p + "4";
  ASSERT_TRUE(SendUntilFinal(next)) << last_[next];
  EXPECT_EQ(issuecheck::Tag(last_[next], "result"), "0") << last_[next];
  for (int i = 1; i <= 3; ++i) {
    const std::string s = p + std::to_string(i);
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_EQ(OnDisk(s).size(), 1u) << s;
  }
  // Each serial once, each with its own invoice: in its row, its upload and what its client was told.
  ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_, told_).Text() << WaitingText();
  issuecheck::ExpectOnceEach(issuecheck::Check(world_, requests_, told_), 4);
  const auto rows = issuecheck::Rows(world_.database);
  for (const std::string& victim : victims) {
    ASSERT_EQ(rows.count(victim), 1u) << victim;
    EXPECT_EQ(rows.find(victim)->second, OnDisk(victim)[0].fpdm + OnDisk(victim)[0].fphm) << victim;
  }
}
INSTANTIATE_TEST_SUITE_P(Where, LineDamagedAfterIndexRun,
                         ::testing::Values(AfterIndexCase{"MiddleRowsLost", {2}, true},
                                           AfterIndexCase{"LastRowsLost", {3}, true},
                                           AfterIndexCase{"MiddleRowsKept", {2}, false},
                                           AfterIndexCase{"LastRowsKept", {3}, false}),
                         [](const ::testing::TestParamInfo<AfterIndexCase>& info) { return std::string(info.param.name); });
// Two damaged lines in a row, the last line among them: the settling of the first re-send appends
// its record again after them, a line of a lower number written later. It must not be taken as the
// bound after the second one (whose number would no longer be considered, and its serial issued a
// second time).
INSTANTIATE_TEST_SUITE_P(TwoInARow, LineDamagedAfterIndexRun,
                         ::testing::Values(AfterIndexCase{"BothRowsLost", {2, 3}, true}),
                         [](const ::testing::TestParamInfo<AfterIndexCase>& info) { return std::string(info.param.name); });

// A database whose header is damaged: the program starts, keeps the damaged file aside, rebuilds
// the rows from the ledger, answers re-sends as issued and issues new requests.
TEST_F(HistoryRun, ADatabaseWithADamagedHeaderIsSetAsideAndRebuilt) {
  Start();
  IssueAll({"HD1", "HD2", "HD3"});
  Kill();
  {
    std::fstream io(world_.database, std::ios::binary | std::ios::in | std::ios::out);
    const std::string junk(100, '\x5a');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Start();
  EXPECT_EQ(run_->BoxText().find("打开数据库失败"), std::string::npos) << run_->BoxText();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(Data()))
    if (e.path().filename().string().rfind("data3.db.damaged-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]).substr(0, 100), std::string(100, '\x5a'));
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == 3; }, std::chrono::seconds(60)));
  for (const std::string s : {"HD1", "HD2", "HD3"}) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_NE(last_[s].find("已开具"), std::string::npos) << last_[s];
  }
  ASSERT_TRUE(SendUntilFinal("HD4")) << last_["HD4"];
  EXPECT_EQ(issuecheck::Tag(last_["HD4"], "result"), "0") << last_["HD4"];
  ExpectFigures(4);
}

// A long history and a lost database: the rows come back beside the window. A request that comes
// meanwhile is checked against the whole ledger (a re-sent serial of the history is refused with
// its own invoice, a new one is issued), and the window answers its messages.
TEST_F(HistoryRun, ALongHistoryIsRebuiltBesideTheWindow) {
  const history::Options o = LongHistoryWithoutDatabase("RB1", "HIST", 60000000);
  if (HasFatalFailure()) return;
  Start();
  const long long total = o.count + 1;
  // The window answers while the rows come back (a message handled on its thread).
  const plat::HWND window = plat::FindWindow("TfrmMain", "");
  ASSERT_NE(window, 0);
  const long long atMessage = RowCount();
  intptr_t result = 0;
  EXPECT_TRUE(plat::SendMessageTimeout(window, 0, 0, 0, 0, &result));
  const std::string last = history::SerialOf(o, o.count - 1);
  ASSERT_TRUE(SendUntilFinal(last)) << last_[last];
  const long long atAnswer = RowCount();
  EXPECT_NE(last_[last].find("发票号码:" + history::Number(o.firstNumber + o.count - 1)), std::string::npos)
      << last_[last];
  ASSERT_TRUE(SendUntilFinal("RB2")) << last_["RB2"];
  EXPECT_EQ(issuecheck::Tag(last_["RB2"], "result"), "0") << last_["RB2"];
  EXPECT_EQ(OnDisk("RB1").size(), 1u);
  EXPECT_EQ(OnDisk("RB2").size(), 1u);
  EXPECT_TRUE(OnDisk(last).empty());
  ASSERT_TRUE(WaitFor([&] { return RowCount() == total + 1; }, std::chrono::seconds(300))) << RowCount();
  std::cout << "[ figures ] rows when the window answered: " << atMessage << ", when the re-send was answered: "
            << atAnswer << " of " << total << "\n";
}

// Twelve requests at once right after a start, and twelve more once the rows of a long history
// are coming back beside the window: the issuers and the rebuild meet in the ledger (an issuer's
// line is there before its row), and each serial ends with one row, the one of the invoice it was
// issued, each issued once.
TEST_F(HistoryRun, RequestsAtOnceWhileTheRowsComeBackLeaveOneRowEach) {
  const history::Options o = LongHistoryWithoutDatabase("CR0", "CRH", 61000000);
  if (HasFatalFailure()) return;
  std::vector<std::string> serials;
  std::vector<fs::path> jobs;
  for (int i = 1; i <= 24; ++i) {
    serials.push_back("CR" + std::to_string(i));
    jobs.push_back(Job(serials.back()));
    requests_[serials.back()];
  }
  const long long total = o.count + 1 + static_cast<long long>(serials.size());
  // Each client sends again while it is told busy, until its answer is final.
  const auto burst = [&](std::size_t from) {
    std::vector<std::thread> clients;
    for (std::size_t i = from; i < from + 12; ++i)
      clients.emplace_back([this, job = jobs[i]] {
        const std::string request = Gbk("<?xml version=\"1.0\" encoding=\"GBK\"?><business><id>filekp</id><filename>" +
                                        job.string() + "</filename></business>");
        for (int n = 0; n < 600; ++n) {
          const auto reply = Exchange(erpPort_, request);
          if (reply && (issuecheck::Tag(*reply, "result") == "0" || reply->find("已开具") != std::string::npos)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    for (auto& c : clients) c.join();
  };
  Start();
  burst(0);
  const long long afterFirst = RowCount();
  ASSERT_TRUE(WaitFor([&] { return RowCount() > afterFirst; }, std::chrono::seconds(60))) << "no rebuild";
  const long long atSecond = RowCount();
  burst(12);
  const long long afterSecond = RowCount();
  std::cout << "[ figures ] rows after the first twelve: " << afterFirst << ", when the second twelve began: " << atSecond
            << ", when they were answered: " << afterSecond << " of " << total << "\n";
  for (const std::string& s : serials) ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
  ASSERT_TRUE(WaitFor([&] { return RowCount() == total; }, std::chrono::seconds(300))) << RowCount();
  const auto rows = issuecheck::Rows(world_.database);
  EXPECT_EQ(static_cast<long long>(rows.size()), total);
  serials.push_back("CR0");
  for (const std::string& s : serials) {
    EXPECT_EQ(rows.count(s), 1u) << s;
    const auto disk = OnDisk(s);
    ASSERT_EQ(disk.size(), 1u) << s;
    EXPECT_EQ(rows.find(s)->second, disk[0].fpdm + disk[0].fphm) << s;
  }
  // (The history's invoices are on no disk: the checker of the whole run would count them as
  // credited with invoices the disk never issued.)
}

}  // namespace
