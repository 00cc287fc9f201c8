// The ledger of issued invoices on its own: lines that read back whatever the texts hold, damaged
// or torn lines that hide nothing else, look-ups by serial number and by invoice number.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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
  ASSERT_TRUE(IssuedLedger::ForEachNotIn(ctx_, {}, [&](const IssuedRecord& r) { all.push_back(r); }));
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

class LedgerIndexTest : public LedgerTest {
 protected:
  // The in-memory index forgets this ledger (another one is asked), so the next look-up starts
  // from the index file, as a new start of the program does.
  void Forget() {
    AppContext other;
    other.m_dataPath = (root_ / "elsewhere").string() + "/";
    IssuedLedger::FindBySerial(other, "nobody");
  }
  fs::path Ledger() const { return IssuedLedger::Path(ctx_); }
  fs::path IndexFile() const { return Ledger().string() + ".idx"; }
  void Fill(int count) {
    for (int i = 1; i <= count; ++i)
      ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S" + std::to_string(i), Number(i))), 0);
  }
  static std::string Number(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%08d", i);
    return text;
  }
  // Every serial 1..count reads back whole, by serial and by number; one more is not there.
  void ExpectAll(int count, const std::string& label) {
    for (int i = 1; i <= count; ++i) {
      IssuedRecord r;
      ASSERT_EQ(IssuedLedger::FindBySerial(ctx_, "S" + std::to_string(i), &r), IssuedLedger::Found::Yes) << label << i;
      EXPECT_TRUE(Same(r, Record("S" + std::to_string(i), Number(i)))) << label << i;
      ASSERT_EQ(IssuedLedger::FindByNumber(ctx_, "050003521100", Number(i)), IssuedLedger::Found::Yes) << label << i;
    }
    EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S" + std::to_string(count + 1)), IssuedLedger::Found::No) << label;
  }
  // Rewrites one line of the ledger in place (same file, same size).
  void EditLine(const std::string& serial, const std::function<void(std::string&)>& edit) {
    std::string text = ReadFile(Ledger());
    const std::size_t at = text.find("|" + serial + "|");
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    std::string line = text.substr(start, text.find('\n', start) - start);
    const std::size_t size = line.size();
    edit(line);
    ASSERT_EQ(line.size(), size);
    text.replace(start, size, line);
    std::fstream io(Ledger(), std::ios::binary | std::ios::in | std::ios::out);
    io.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

// The index file is a cache: whatever happened to it, every line is found again from the ledger,
// and a start with a good one reads only the lines written after it.
TEST_F(LedgerIndexTest, WhateverHappensToTheIndexFileEveryLineIsFound) {
  Fill(40);
  ASSERT_TRUE(fs::exists(IndexFile()));
  const std::string good = ReadFile(IndexFile());
  ASSERT_EQ(good.size(), 32u + 40u * 40u);
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"intact", [] {}},
      {"gone", [&] { fs::remove(IndexFile()); }},
      {"cut in a record", [&] { WriteFile(IndexFile(), good.substr(0, 32 + 40 * 17 + 13)); }},
      {"a record changed", [&] {
         std::string bad = good;
         bad[32 + 40 * 5 + 20] ^= 0x10;
         WriteFile(IndexFile(), bad);
       }},
      {"no index at all", [&] { WriteFile(IndexFile(), std::string(4000, 'x')); }},
      {"of an older ledger", [&] {
         // The ledger was copied back (another file); the index names the one before.
         fs::copy_file(Ledger(), Ledger().string() + ".copy");
         fs::rename(Ledger().string() + ".copy", Ledger());
         WriteFile(IndexFile(), good);
       }},
      {"behind the ledger", [&] {
         // Lines written while the index could not be: it holds the first ten only.
         WriteFile(IndexFile(), good.substr(0, 32 + 40 * 10));
       }},
  };
  for (const auto& [label, damage] : cases) {
    Forget();
    damage();
    Forget();
    ExpectAll(40, label + ": ");
    // What was read again is written back whole.
    EXPECT_EQ(fs::file_size(IndexFile()), 32u + 40u * 40u) << label;
  }
  // A start with a good index file reads no line: a line damaged since is seen only when asked for
  // (or by the read-through of the whole ledger: TheReadThroughFindsALineDamagedSinceItWasIndexed).
  {
    std::string text = ReadFile(Ledger());
    text[text.find("|S7|") + 60] ^= 0x01;
    std::fstream io(Ledger(), std::ios::binary | std::ios::in | std::ios::out);
    io.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  Forget();
  std::vector<DamagedLine> damaged;
  ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
  EXPECT_TRUE(damaged.empty());
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S7"), IssuedLedger::Found::No);
  ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
  EXPECT_EQ(damaged.size(), 1u);
  EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S8"), IssuedLedger::Found::Yes);
  WriteFile(Ledger(), "");
  fs::remove(IndexFile());
  Forget();
  Fill(40);

  // Appends keep the index file whole: a start finds the new lines too.
  ASSERT_EQ(IssuedLedger::Append(ctx_, Record("S41", Number(41))), 0);
  EXPECT_EQ(fs::file_size(IndexFile()), 32u + 40u * 41u);
  Forget();
  ExpectAll(41, "appended: ");
}

// A line damaged on the disk hides only itself; what can still be read of it is reported, and the
// numbers between its neighbours stand in for a number that cannot.
TEST_F(LedgerIndexTest, ADamagedLineHidesOnlyItselfAndTellsWhatItMayHold) {
  struct Case {
    std::string label;
    std::function<void(std::string&)> damage;
    std::vector<std::string> serials;  // read from the line
    std::vector<std::string> numbers;  // with "*" for a number guessed from the neighbours
    std::vector<std::string> hidden;   // serials no longer found
  };
  const std::vector<Case> cases = {
      {"a byte of its content", [](std::string& l) { l[l.size() - 40] ^= 0x01; }, {"S3"}, {"00000003"}, {"S3"}},
      {"its serial and number", [](std::string& l) { std::fill(l.begin() + 2, l.begin() + 30, '#'); },
       {std::string(28, '#')}, {"*00000003"}, {"S3"}},
      {"its line end", [](std::string& l) { l += ""; }, {"S3", "S4"}, {"00000003", "00000004"}, {"S3", "S4"}},
  };
  for (const Case& c : cases) {
    fs::remove(Ledger());
    fs::remove(IndexFile());
    Forget();
    Fill(5);
    if (c.label == "its line end") {
      std::string text = ReadFile(Ledger());
      const std::size_t s4 = text.find("1|S4|");
      text[s4 - 1] = 'x';
      WriteFile(Ledger(), text);
    } else {
      EditLine("S3", c.damage);
    }
    for (int pass = 0; pass < 2; ++pass) {
      // Found damaged when the line is asked for (pass 0, the index knew it as good) and when the
      // ledger is read from the start (pass 1).
      // A lost line end leaves both records readable where the index points; only a start that
      // reads the ledger itself sees the two as one damaged line.
      if (c.label == "its line end") fs::remove(IndexFile());
      if (pass == 1 || c.label == "its line end") Forget();
      for (int i = 1; i <= 5; ++i) {
        const std::string serial = "S" + std::to_string(i);
        const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), serial) != c.hidden.end();
        EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, serial),
                  hidden ? IssuedLedger::Found::No : IssuedLedger::Found::Yes) << c.label << " " << serial;
      }
      std::vector<DamagedLine> damaged;
      ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
      ASSERT_EQ(damaged.size(), 1u) << c.label;
      EXPECT_EQ(damaged[0].serials, c.serials) << c.label;
      std::vector<std::string> numbers;
      for (const auto& n : damaged[0].numbers)
        numbers.push_back((n.fromLine ? "" : "*") + n.fphm);
      EXPECT_EQ(numbers, c.numbers) << c.label;
    }
    EXPECT_NE(DayLog().find("开具台账中有一行无法读取"), std::string::npos) << c.label;
  }
}

// A line damaged on the disk after it was indexed, found by the read-through of the whole ledger
// without a look-up of it: a changed byte (its checksum fails), in a middle turn and as the last
// line, or another record's good line written over one (its checksum holds; its keys are not the
// ones indexed; not the last line, whose end a start checks against the index, and reads the whole
// ledger again when it differs). The index file keeps what was found; a pass told to stop ends
// after its turn.
TEST_F(LedgerIndexTest, TheReadThroughFindsALineDamagedSinceItWasIndexed) {
  constexpr int kLines = 600;  // three turns
  struct Case {
    std::string label;
    std::function<void(std::string&, const std::string&)> damage;
    std::vector<int> lines;
  };
  const std::vector<Case> cases = {
      {"a flipped bit in its serial", [](std::string& l, const std::string&) { l[2] ^= 0x01; }, {300, 600}},
      {"another record's good line",
       [](std::string& l, const std::string& serial) {
         l = IssuedLedger::FormatLine(Record("T" + serial.substr(1), Number(std::stoi(serial.substr(1)))));
       },
       {300, 599}},
  };
  for (const auto& [label, damage, lines] : cases) {
    fs::remove(Ledger());
    fs::remove(IndexFile());
    Forget();
    std::string text;
    for (int i = 1; i <= kLines; ++i) text += IssuedLedger::FormatLine(Record("S" + std::to_string(i), Number(i))) + "\n";
    WriteFile(Ledger(), text);
    ASSERT_EQ(IssuedLedger::FindBySerial(ctx_, "S1"), IssuedLedger::Found::Yes);  // indexed, and its file written
    for (const int line : lines) {
      const std::string serial = "S" + std::to_string(line);
      EditLine(serial, [&](std::string& l) { damage(l, serial); });
    }
    // A new start trusts the index file and reads no old line.
    Forget();
    std::vector<DamagedLine> damaged;
    ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
    ASSERT_TRUE(damaged.empty()) << label;

    IssuedLedger::CheckFigures f;
    EXPECT_TRUE(IssuedLedger::CheckWhole(ctx_, [] { return false; }, &f)) << label;
    EXPECT_FALSE(f.whole) << label;
    EXPECT_EQ(f.read, 256u) << label;
    ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
    EXPECT_TRUE(damaged.empty()) << label;

    ASSERT_TRUE(IssuedLedger::CheckWhole(ctx_, [] { return true; }, &f)) << label;
    EXPECT_TRUE(f.whole) << label;
    EXPECT_EQ(f.read, static_cast<std::size_t>(kLines)) << label;
    EXPECT_EQ(f.found, 2u) << label;
    EXPECT_EQ(f.damaged, 2u) << label;
    ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
    ASSERT_EQ(damaged.size(), 2u) << label;
    EXPECT_TRUE(damaged[0].before.present && damaged[0].before.serial == "S299") << label;
    EXPECT_EQ(damaged[1].after.present, lines[1] != kLines) << label;
    for (const int line : lines) {
      EXPECT_NE(DayLog().find("开具台账中有一行无法读取（已跳过），第" + std::to_string(line) + "行"), std::string::npos)
          << label << line;
      for (const char* letter : {"S", "T"})
        EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, letter + std::to_string(line)), IssuedLedger::Found::No)
            << label << letter << line;
      EXPECT_EQ(IssuedLedger::FindByNumber(ctx_, "050003521100", Number(line)), IssuedLedger::Found::No) << label;
    }
    EXPECT_EQ(IssuedLedger::FindBySerial(ctx_, "S598"), IssuedLedger::Found::Yes) << label;

    // The next start knows them from the index file; its own pass finds nothing new.
    Forget();
    ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
    EXPECT_EQ(damaged.size(), 2u) << label;
    ASSERT_TRUE(IssuedLedger::CheckWhole(ctx_, [] { return true; }, &f)) << label;
    EXPECT_EQ(f.read, static_cast<std::size_t>(kLines - 2)) << label;
    EXPECT_EQ(f.found, 0u) << label;
    EXPECT_EQ(f.damaged, 2u) << label;
    if (lines[1] == kLines) {
      // Without its index file a start reads the ledger itself, and names the lines the same way.
      auto times = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
      };
      const std::string said = "开具台账中有一行无法读取（已跳过），第600行";
      const std::size_t before = times(DayLog(), said);
      fs::remove(IndexFile());
      Forget();
      ASSERT_TRUE(IssuedLedger::DamagedLines(ctx_, damaged));
      EXPECT_EQ(damaged.size(), 2u) << label;
      EXPECT_EQ(times(DayLog(), said), before + 1) << label;
    }
  }
  // No ledger yet: nothing to read, and nothing made.
  fs::remove(Ledger());
  fs::remove(IndexFile());
  Forget();
  IssuedLedger::CheckFigures f;
  EXPECT_TRUE(IssuedLedger::CheckWhole(ctx_, [] { return true; }, &f));
  EXPECT_TRUE(f.whole);
  EXPECT_EQ(f.read, 0u);
  EXPECT_FALSE(fs::exists(Ledger()));
}

}  // namespace
}  // namespace tdk_test
