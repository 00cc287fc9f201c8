// The ledger of issued invoices on its own: lines that read back whatever the texts hold, damaged
// or torn lines that hide nothing else, look-ups by serial number and by invoice number.
#include <fstream>
#include <string>
#include <vector>

#include "IssuedLedger.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

IssuedRecord Record(const std::string& serial, const std::string& fphm) {
  return IssuedRecord{serial, "026", "050003521100", fphm, "20240315101112", "2024-03-15 10:11:12", "661700000001",
                      "<nRet>0</nRet><data>QUJD</data>"};
}

bool Same(const IssuedRecord& a, const IssuedRecord& b) {
  return a.serial == b.serial && a.fplxdm == b.fplxdm && a.fpdm == b.fpdm && a.fphm == b.fphm && a.kprq == b.kprq &&
         a.time == b.time && a.skpNo == b.skpNo && a.content == b.content;
}

using LedgerTest = TaxdiskTest;

TEST_F(LedgerTest, LinesReadBackWhateverTheyHoldAndDamageIsSeen) {
  for (const std::string serial : {"A1", "a|b", "100%", "two\nlines", "cr\r", "流水号|%0A", ""}) {
    IssuedRecord r = Record(serial, "00000001");
    r.content = "x|y%z\r\n" + serial;
    const std::string line = IssuedLedger::FormatLine(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    IssuedRecord back;
    ASSERT_TRUE(IssuedLedger::ParseLine(line, back)) << line;
    EXPECT_TRUE(Same(r, back)) << line;
    // Any cut or changed byte is refused.
    for (std::size_t cut : {std::size_t{1}, line.size() / 2, line.size() - 1})
      EXPECT_FALSE(IssuedLedger::ParseLine(line.substr(0, cut), back)) << cut;
    std::string changed = line;
    changed[2] = changed[2] == 'Z' ? 'Y' : 'Z';
    EXPECT_FALSE(IssuedLedger::ParseLine(changed, back));
  }
}

TEST_F(LedgerTest, ATornLastLineHidesNothingAndTheNextAppendStartsFresh) {
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S1"), IssuedLedger::Found::No);  // no ledger yet
  ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S1", "00000001")), 0);
  ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S2", "00000002")), 0);
  // A crash cut the next append short.
  {
    std::ofstream out(IssuedLedger::Path(ctx_), std::ios::binary | std::ios::app);
    out << IssuedLedger::FormatLine(Record("S3", "00000003")).substr(0, 30);
  }
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S2"), IssuedLedger::Found::Yes);
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S3"), IssuedLedger::Found::No);
  ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S3", "00000003")), 0);
  ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S4", "00000004")), 0);

  std::vector<IssuedRecord> all;
  ASSERT_TRUE(IssuedLedger::ReadAll(ctx_, all));
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Same(all[i], Record("S" + std::to_string(i + 1), "0000000" + std::to_string(i + 1))));
  IssuedRecord found;
  ASSERT_EQ(IssuedLedger::FindByNumber(ctx_, "050003521100", "00000003", &found), IssuedLedger::Found::Yes);
  EXPECT_EQ(found.serial, "S3");
  ASSERT_EQ(IssuedLedger::FindBySerial(ctx_, "S4", &found), IssuedLedger::Found::Yes);
  EXPECT_TRUE(Same(found, Record("S4", "00000004")));
  EXPECT_EQ(IssuedLedger::FindByNumber(ctx_, "050003521101", "00000003"), IssuedLedger::Found::No);

  // Another copy of the file (restored from elsewhere) is read afresh.
  WriteFile(IssuedLedger::Path(ctx_), IssuedLedger::FormatLine(Record("R1", "00000009")) + "\n");
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S1"), IssuedLedger::Found::No);
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "R1"), IssuedLedger::Found::Yes);
}

}  // namespace
}  // namespace tdk_test
