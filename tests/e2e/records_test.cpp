// The program's records read back on the staged program, on the disk and cloud stand-ins: a bad
// byte costs one line, the merchant's list of checked invoices is read line by line in the
// encodings a merchant saves and is never written by the program, a merchant's line never
// overrides what the program's records prove, and a held request costs the disk nothing while
// nothing it depends on changed. Judged by the disk stand-in's invoices and journal, the rows, the
// result files and the cloud's journal.
#include <set>

#include "IssueRun.h"

using namespace e2e;

namespace {

class RecordsRun : public IssueRun {
 protected:
  fs::path Journal() const { return AttemptFolder() / "asked.journal"; }
  void ExpectEachOnce(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_).Text() << WaitingText();
    const auto f = issuecheck::Check(world_, requests_, told_);
    issuecheck::ExpectOnceEach(f, serials);
    EXPECT_EQ(f.credited, 0) << f.Text();
    for (const auto& inv : Disk().issued) EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 1) << inv.bz;
  }
  // Two requests whose calls the program died in, each held for the merchant to name its invoice.
  void TwoHeld(const std::string& a, const std::string& b) {
    Start();
    CrashAfterIssue(a);
    Start();
    CrashAfterIssue(b);
    Start();
    for (const std::string& s : {a, b}) {
      EXPECT_FALSE(Send(s)) << last_[s];
      EXPECT_NE(last_[s].find("请人工核对"), std::string::npos) << last_[s];
    }
  }
  int DiskQueries() const { return Calls("FPCX") + Calls("GPXXCX"); }
};

// One flipped bit in a digit of the journal of asked numbers (before: the whole journal unreadable,
// every request refused for good), then a crash while the disk issued: only that line is lost and
// logged by its number; new requests are issued, and the request the program died in waits only for
// the merchant's line.
TEST_F(RecordsRun, AFlippedBitInTheJournalCostsOnlyItsLine) {
  Start();
  IssueAll({"JB1", "JB2"});
  Kill();
  {
    std::string text = ReadFile(Journal());
    const std::size_t at = text.find("|ask|JB1|");
    ASSERT_NE(at, std::string::npos);
    const std::size_t digit = text.find_first_of("0123456789", at + 9);
    text[digit] = static_cast<char>(text[digit] ^ 0x80);  // not UTF-8, not GBK
    WriteFile(Journal(), text);
  }
  Start();
  CrashAfterIssue("JB3");
  Start();
  ASSERT_TRUE(Send("JB4")) << last_["JB4"];
  EXPECT_EQ(issuecheck::Tag(last_["JB4"], "result"), "0") << last_["JB4"];
  EXPECT_FALSE(Send("JB3"));
  EXPECT_NE(last_["JB3"].find("本程序在开具过程中退出"), std::string::npos) << last_["JB3"];
  EXPECT_NE(DayLog().find("开具请求记录中有1行无法读取"), std::string::npos) << DayLog();
  EXPECT_EQ(Tie(), 1) << DayLog();
  ASSERT_TRUE(Send("JB3")) << last_["JB3"];
  EXPECT_EQ(issuecheck::Tag(last_["JB3"], "result"), "0") << last_["JB3"];
  ASSERT_TRUE(Send("JB5")) << last_["JB5"];
  EXPECT_EQ(Calls("FPKJ"), 5);
  ExpectEachOnce(5);
}

// The merchant's list as merchants save it: lines in UTF-8 and in GBK in one file, a full-width
// comma, and a line that reads as neither (before: the whole file read as empty, silently); or the
// whole file saved as UTF-16 by a Windows editor. Each good line releases its request; the bad line
// is refused, logged by its number, and nothing is issued twice.
TEST_F(RecordsRun, TheMerchantsListIsReadLineByLineInEveryEncodingItMayBeSavedIn) {
  struct Case {
    const char* name;
    const char* prefix;
    bool utf16;
  };
  int serials = 0;
  for (const Case& c : {Case{"UTF-8 and GBK lines", "ME", false}, Case{"UTF-16", "MU", true}}) {
    SCOPED_TRACE(c.name);
    const std::string a = std::string(c.prefix) + "1", b = std::string(c.prefix) + "2";
    TwoHeld(a, b);
    const auto [codeA, numberA] = Invoice(a);
    const auto [codeB, numberB] = Invoice(b);
    ASSERT_FALSE(numberA.empty());
    ASSERT_FALSE(numberB.empty());
    const std::string lineA = codeA + "，" + numberA + "，" + a;   // full-width commas
    const std::string lineB = "# 已核对\n" + codeB + " " + numberB + " " + b;  // a comment, blanks
    if (c.utf16) {
      std::string utf16;
      ASSERT_TRUE(plat::Utf8ToUtf16(lineA + "\r\n" + lineB + "\r\n乱码一行\r\n", false, utf16));
      WriteFile(MerchantList(), "\xFF\xFE" + utf16);
    } else {
      WriteFile(MerchantList(), lineA + "\n" + plat::Utf8ToGbk(lineB) + "\n\xFF\xFF\xFF\n");
    }
    const std::string before = ReadFile(MerchantList());
    for (const std::string& s : {a, b}) {
      ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
      EXPECT_EQ(issuecheck::Tag(last_[s], "result"), "0") << last_[s];
      EXPECT_EQ(OnDisk(s).size(), 1u) << s << " issued twice";
    }
    EXPECT_NE(DayLog().find(c.utf16 ? "已核对发票清单第4行“乱码一行”不予采用" : "已核对发票清单第4行不予采用"),
              std::string::npos)
        << DayLog();
    EXPECT_EQ(ReadFile(MerchantList()), before) << "the merchant's file is never written";
    serials += 2;
    Kill();
  }
  ExpectEachOnce(serials);
}

// The merchant's line against the program's proof. A "-" line for the number the journal proves is
// the request's (a typo of one digit meant for another invoice; the call returned and the disk gave
// the number within it, but its answer was lost): refused and shown, the request is credited with
// its own invoice and never issued again. A line naming, for a held request's number, a serial
// that a good ledger line already gives another invoice: refused, the request stays held, nothing is
// issued twice.
TEST_F(RecordsRun, AMerchantsLineNeverOverridesTheProgramsProof) {
  Start();
  ASSERT_TRUE(Send("PR1"));
  // The disk issues PR2 and answers a failure; the invoice query fails too, so nothing is settled.
  // The disk issues in the middle of a long call: certainly inside it, as the journal proves.
  Fault(tvtest::DiskFault("FPKJ", "issue_then_fail"));
  Fault(tvtest::DiskFault("FPCX", "refuse", {}, -1));
  EXPECT_FALSE(Send("PR2"));
  EXPECT_NE(last_["PR2"].find("请稍后重试"), std::string::npos) << last_["PR2"];
  const auto [code, number] = Invoice("PR2");
  ASSERT_FALSE(number.empty());
  WriteFile(MerchantList(), code + "," + number + ",-\n");
  EditDisk([](skpsim::DiskState& s) { s.faults.clear(); });
  // (The running program's own settling pass may take it up before the re-send does.)
  ASSERT_TRUE(SendUntilFinal("PR2")) << last_["PR2"];
  EXPECT_EQ(OnDisk("PR2").size(), 1u) << "issued again";
  EXPECT_NE(DayLog().find("已核对发票清单第1行“" + code + "," + number + ",-”不予采用"), std::string::npos) << DayLog();

  // PR3 held (the program died in its call); the merchant names PR1, whose ledger line holds
  // another invoice.
  Kill();
  Start();
  CrashAfterIssue("PR3");
  Start();
  const auto [code3, number3] = Invoice("PR3");
  WriteFile(MerchantList(), code + "," + number + ",-\n" + code3 + "," + number3 + ",PR1\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(Send("PR3")) << last_["PR3"];
    EXPECT_NE(last_["PR3"].find("请人工核对"), std::string::npos) << last_["PR3"];
  }
  EXPECT_NE(DayLog().find("已核对发票清单第2行“" + code3 + "," + number3 + ",PR1”不予采用"), std::string::npos)
      << DayLog();
  EXPECT_EQ(OnDisk("PR3").size(), 1u) << "issued again";
  // The line corrected: released.
  WriteFile(MerchantList(), code3 + "," + number3 + ",PR3\n");
  ASSERT_TRUE(SendUntilFinal("PR3")) << last_["PR3"];
  EXPECT_EQ(Calls("FPKJ"), 3);
  ExpectEachOnce(3);
}

// A pushed request held for the merchant is scanned every few seconds: while nothing it depends on
// changed, a scan asks the disk nothing (before: an invoice query and a number query every scan).
TEST_F(RecordsRun, AHeldPushedRequestCostsTheDiskNothingPerScan) {
  Start();
  ASSERT_TRUE(Send("HP1"));
  CrashAfterPushedIssue("HP2");
  Start();
  ASSERT_TRUE(WaitFor([&] { return DayLog().find("开具请求待人工核对：流水号HP2") != std::string::npos; })) << DayLog();
  const auto scans = [&] { return tvtest::CountIn(DayLog(), "getInvoiceData(fpqqlsh):HP2"); };
  const int queries = DiskQueries();
  const int seen = scans();
  for (int i = 0; i < 3; ++i) {
    const int before = scans();
    ASSERT_TRUE(PostLocalIssue());
    ASSERT_TRUE(WaitFor([&] { return scans() > before; }, std::chrono::seconds(30))) << DayLog();
  }
  EXPECT_GE(scans(), seen + 3);
  EXPECT_EQ(DiskQueries(), queries) << "a held pushed request asked the disk again";
  EXPECT_TRUE(fs::exists(YunJob("HP2")));
  // The merchant's line is taken up by the next scan.
  EXPECT_EQ(Tie(), 1) << DayLog();
  ASSERT_TRUE(PostLocalIssue());
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(YunJob("HP2")); })) << DayLog();
  EXPECT_EQ(Calls("FPKJ"), 2);
  ExpectEachOnce(2);
}

}  // namespace
