// Doubts that stay the size of what they could be, and merchant's lines that speak only of what
// exists: the staged main program on the disk and cloud stand-ins, judged by the disk stand-in's
// invoices, the rows, the result files and the cloud's uploads. The invariants: a serial is issued
// by the disk at most once; a damaged ledger line holds only the numbers between the lines written
// in their turn around it, whatever was written late after it or lost since; the merchant's file is
// only the merchant's word, about invoices that existed when the program first read the line.
#include <fstream>

#include "IssueRun.h"
#include "IssuedLedger.h"
#include "LineFields.h"

using namespace e2e;

namespace {

class CheckedLinesRun : public IssueRun {
 protected:
  fs::path Data() const { return tree_.Root() / "data"; }
  fs::path Ledger() const { return Data() / "issued.ledger"; }
  fs::path Ties() const { return AttemptFolder() / "ties.journal"; }

  // Overwrites the serial's ledger line from its 3rd to its 30th byte (its serial and invoice).
  void DamageLine(const std::string& serial) {
    std::string text = ReadFile(Ledger());
    std::size_t at = text.find("1|" + serial + "|");
    if (at == std::string::npos) at = text.find("2|" + serial + "|");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = at + 2; i < at + 30; ++i) text[i] = '#';
    WriteFile(Ledger(), text);
    fs::remove(fs::path(Ledger().string() + ".idx"));  // read again at the start
  }
  // The serial's ledger line written as an earlier version wrote a late line: without its mark.
  void Unmark(const std::string& serial) {
    std::string text = ReadFile(Ledger());
    const std::size_t at = text.find("2|" + serial + "|");
    ASSERT_NE(at, std::string::npos);
    const std::size_t end = text.find('\n', at);
    IssuedRecord r;
    ASSERT_TRUE(IssuedLedger::ParseLine(text.substr(at, end - at), r));
    r.late = false;
    text.replace(at, end - at, IssuedLedger::FormatLine(r));
    WriteFile(Ledger(), text);
    fs::remove(fs::path(Ledger().string() + ".idx"));
  }
  std::string Next(const std::string& number) const {
    std::string next = std::to_string(std::stoll(number) + 1);
    return std::string(number.size() - std::min(number.size(), next.size()), '0') + next;
  }
  // A held request: the program dies while the disk issues it.
  void Held(const std::string& serial) {
    CrashAfterIssue(serial);
    Start();
  }
  void ExpectEachOnce(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
    const auto f = issuecheck::Check(world_, requests_, told_);
    issuecheck::ExpectOnceEach(f, serials);
    for (const auto& inv : Disk().issued)
      if (inv.bz != "outside") EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 1) << inv.bz;
  }
};

// A ledger line damaged just before a line written late: p2 held (the program died in its call),
// p3 issued, then p2 tied by the merchant and stored after p3 with its older number. The late line
// bounds nothing (before: taken as p3's upper neighbour, p3's span was empty where the program's
// own ties were lost with the database, and p3 was issued twice); the next line written in its turn
// does, so the doubt stays the numbers p3 may be however many invoices follow (before: with the
// journal lost and 4,200 invoices of other software, every request was held "相距过远"). The late
// line is known by its own mark, or, written by an earlier version without one, by the merchant's
// line naming its owner, with the program's ties deleted, cut or with a bit flipped.
TEST_F(CheckedLinesRun, ADamagedLineBeforeALateLineStaysTheSizeOfWhatItCouldBe) {
  struct Case {
    const char* name;
    const char* prefix;
    std::function<void()> lose;  // after the damage, before the next start
    bool unmarked;                               // the late line as an earlier version wrote it
    bool outside;  // p4 issued, then 4,200 invoices of other software and the journal lost
  };
  const std::vector<Case> cases = {
      {"the ties deleted, no database", "LB",
       [this] {
         fs::remove(Ties());
         fs::remove(world_.database);
       },
       false, false},
      {"the ties cut, no database, the late line unmarked", "LC",
       [this] {
         fs::resize_file(Ties(), fs::file_size(Ties()) / 2);
         fs::remove(world_.database);
       },
       true, false},
      {"a bit of the ties flipped, no database, the late line unmarked", "LD",
       [this] {
         std::string text = ReadFile(Ties());
         const std::size_t at = text.rfind("c1|");
         ASSERT_NE(at, std::string::npos);
         text[at + 5] ^= 0x01;
         WriteFile(Ties(), text);
         fs::remove(world_.database);
       },
       true, false},
      {"4,200 invoices of other software, the journal lost", "LA",
       [this] { fs::remove(AttemptFolder() / "asked.journal"); }, false, true},
  };
  EditDisk([](skpsim::DiskState& s) { s.stock["026"].last = 99999999; });  // room for the other software
  int serials = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = c.prefix;
    // The other software's invoices are nobody's request: the figures are taken before them.
    if (c.outside) ExpectEachOnce(serials);
    Start();
    ASSERT_TRUE(SendUntilFinal(p + "1")) << last_[p + "1"];
    Held(p + "2");
    ASSERT_TRUE(SendUntilFinal(p + "3")) << last_[p + "3"];
    EXPECT_GE(Tie(), 1) << DayLog();
    ASSERT_TRUE(SendUntilFinal(p + "2")) << last_[p + "2"];  // stored now: its line follows p3's
    Kill();
    {
      const std::string ledger = ReadFile(Ledger());
      ASSERT_NE(ledger.find("2|" + p + "2|"), std::string::npos) << "a late line carries its mark";
      ASSERT_LT(ledger.find("1|" + p + "3|"), ledger.find("2|" + p + "2|"));
    }
    DamageLine(p + "3");
    if (c.unmarked) Unmark(p + "2");
    if (c.outside) {
      // The database intact: p3's row ties its number, and p4 is issued in its turn.
      Start();
      ASSERT_TRUE(SendUntilFinal(p + "4")) << last_[p + "4"];
      Kill();
      EditDisk([](skpsim::DiskState& s) { tvtest::IssueOutside(s, 4200); });
    }
    c.lose();
    Start();
    for (const std::string& s : {p + "4", p + "3", p + "5", p + "2", p + "1"}) {
      ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
      EXPECT_EQ(OnDisk(s).size(), 1u) << s << " issued " << OnDisk(s).size() << " times";
    }
    for (const std::string& s : {p + "5", c.outside ? p + "5" : p + "4"})
      EXPECT_EQ(issuecheck::Tag(last_[s], "result"), "0") << last_[s];
    EXPECT_EQ(DayLog().find("相距过远"), std::string::npos);
    serials += 5;
    // Each row carries the serial's own invoice.
    ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == static_cast<std::size_t>(serials); },
                        std::chrono::seconds(60)));
    for (const auto& [serial, id] : issuecheck::Rows(world_.database))
      EXPECT_EQ(id, Invoice(serial).first + Invoice(serial).second) << serial;
    Kill();
  }
}

// A wide damaged last line (other software issued 4,200 invoices after it; the database and the
// journal lost): every request that reaches it is held with the exact lines that release it. The
// owner's line "code,number,serial" releases its owner as issued (before: only "-,-," lines were
// read there, the owner stayed held); "-,-,serial" releases a request that was never issued; a
// "-,-," line written afterwards for the owner issues nothing twice.
TEST_F(CheckedLinesRun, TheOwnersLineReleasesAWideLine) {
  EditDisk([](skpsim::DiskState& s) { s.stock["026"].last = 99999999; });
  Start();
  IssueAll({"WO1", "WO2"});
  Kill();
  EditDisk([](skpsim::DiskState& s) { tvtest::IssueOutside(s, 4200); });
  DamageLine("WO2");
  fs::remove(world_.database);
  fs::remove(AttemptFolder() / "asked.journal");
  Start();
  for (const std::string& s : {"WO2", "WO3"}) {
    EXPECT_FALSE(Send(s)) << last_[s];
    EXPECT_NE(last_[s].find("相距过远"), std::string::npos) << last_[s];
    EXPECT_NE(last_[s].find("“-,-," + s + "”"), std::string::npos) << last_[s];
    EXPECT_NE(last_[s].find("“发票代码,发票号码," + s + "”"), std::string::npos) << last_[s];
  }
  const auto [code, number] = Invoice("WO2");
  WriteFile(MerchantList(), code + "," + number + ",WO2\n-,-,WO3\n");
  for (const std::string& s : {"WO2", "WO3"}) {
    ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
    EXPECT_EQ(OnDisk(s).size(), 1u) << s;
  }
  WriteFile(MerchantList(), "-,-,WO2\n-,-,WO3\n");
  ASSERT_TRUE(SendUntilFinal("WO2")) << last_["WO2"];
  EXPECT_EQ(OnDisk("WO2").size(), 1u) << "issued twice";
  EXPECT_EQ(Calls("FPKJ"), 3);
  const auto rows = issuecheck::Rows(world_.database);
  ASSERT_EQ(rows.count("WO2"), 1u);
  EXPECT_EQ(rows.find("WO2")->second, code + number);
  Kill();
}

// The merchant's lines judged by what the program recorded, not by their form:
//  - a "-" line naming the number the disk is about to give (a typo), written before the program's
//    call for it; the program dies in that call. The line was read when the disk had not issued the
//    number: refused and shown, the request stays held (before: "not its own", issued twice); so it
//    stays where the program's record of its reading is lost;
//  - a line in the earlier version's tie form ("…|" and its CRC-32, which anyone can compute)
//    saying "-" of the number the journal proves the request's: only the merchant's word, refused
//    against the proof, the request credited with its own invoice (before: taken for the program's
//    own tie, issued twice).
TEST_F(CheckedLinesRun, AMerchantsLineSpeaksOnlyOfWhatExistedAndOnlyAsTheMerchant) {
  Start();
  ASSERT_TRUE(SendUntilFinal("MA1")) << last_["MA1"];
  const auto [code, number] = Invoice("MA1");
  const std::string ahead = code + "," + Next(number) + ",-";
  WriteFile(MerchantList(), ahead + "\n");
  CrashAfterIssue("MA2");
  Start();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Send("MA2")) << last_["MA2"];
    EXPECT_NE(last_["MA2"].find("请人工核对"), std::string::npos) << last_["MA2"];
  }
  EXPECT_EQ(Invoice("MA2").second, Next(number));
  EXPECT_NE(DayLog().find("已核对发票清单第1行“" + ahead + "”不予采用"), std::string::npos) << DayLog();
  EXPECT_NE(DayLog().find("尚未开具"), std::string::npos) << DayLog();
  EXPECT_EQ(OnDisk("MA2").size(), 1u) << "issued twice";
  // The program's record of when it read the line lost: read again now, the line cannot be told
  // from one written after the invoice, and the journal shows the number asked for: still refused.
  Kill();
  fs::remove(AttemptFolder() / "lines.seen");
  Start();
  EXPECT_FALSE(Send("MA2")) << last_["MA2"];
  EXPECT_NE(DayLog().find("读取清单的记录已丢失"), std::string::npos) << DayLog();
  EXPECT_EQ(OnDisk("MA2").size(), 1u) << "issued twice";
  // Deleted and, once the invoice is checked, written again: read anew, it releases the request.
  WriteFile(MerchantList(), "");
  ASSERT_TRUE(SendUntilFinal("MA3")) << last_["MA3"];
  WriteFile(MerchantList(), code + "," + Next(number) + ",MA2\n");
  ASSERT_TRUE(SendUntilFinal("MA2")) << last_["MA2"];
  EXPECT_EQ(OnDisk("MA2").size(), 1u) << "issued twice";

  // The tie form: the disk issues MA4 inside the call and answers a failure; the invoice query
  // fails too, so nothing is settled before the line is written.
  Fault(tvtest::DiskFault("FPKJ", "issue_then_fail"));
  Fault(tvtest::DiskFault("FPCX", "refuse", {}, -1));
  EXPECT_FALSE(Send("MA4"));
  const auto [code4, number4] = Invoice("MA4");
  ASSERT_FALSE(number4.empty());
  const std::string said = code4 + "," + number4 + ",-";
  WriteFile(MerchantList(), said + "|" + linefields::Checksum(said) + "\n");
  EditDisk([](skpsim::DiskState& s) { s.faults.clear(); });
  ASSERT_TRUE(SendUntilFinal("MA4")) << last_["MA4"];
  EXPECT_EQ(OnDisk("MA4").size(), 1u) << "issued twice";
  EXPECT_NE(DayLog().find("已核对发票清单第1行“" + said + "|"), std::string::npos) << DayLog();
  EXPECT_EQ(Calls("FPKJ"), 4);
  ExpectEachOnce(4);
}

}  // namespace
