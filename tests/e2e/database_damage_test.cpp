// A database damaged inside (a page that is not its header), before a start or while the program
// runs, and a database header damaged at start after start: the staged main program on the disk and
// cloud stand-ins. The invariants: the damaged file is set aside and a new one takes its place
// without a restart by hand; its rows come back from the ledger; nothing is issued twice; every
// issued invoice has its row, its result document and one upload; issuing goes on.
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "IssueRun.h"

using namespace e2e;

namespace {

class DamageRun : public IssueRun {
 protected:
  fs::path Data() const { return tree_.Root() / "data"; }
  // The set-aside copies of data3.db (their journals not counted).
  std::set<std::string> Aside() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Data())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("data3.db.damaged-", 0) == 0 && name.find("-journal") == std::string::npos) out.insert(name);
    }
    return out;
  }
  // The pages that a query over dbstat names, in its order.
  std::vector<int> Pages(const std::string& sql) const {
    std::vector<int> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(world_.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // Overwrites one whole page of data3.db with garbage, in place.
  void Garble(int page) {
    ASSERT_GT(page, 1) << "the header page is another test's";
    std::fstream io(world_.database, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(page - 1) * 4096);
    const std::string junk(4096, '\xa5');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(io.good());
  }
  void DamageHeader() {
    std::fstream io(world_.database, std::ios::binary | std::ios::in | std::ios::out);
    const std::string junk(100, '\x5a');
    io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // The start's check of the whole file has run this many times.
  bool Checked(int starts) const {
    return WaitFor([&] { return tvtest::CountIn(DayLog(), "发票数据库检查完毕") >= starts; }, std::chrono::seconds(30));
  }
  // Every serial issued once, none lost, none credited with another's invoice, and every invoice
  // of the disk uploaded once and its result document pushed once.
  void ExpectEachOnce(int serials) {
    ASSERT_TRUE(Settled()) << issuecheck::Check(world_, requests_, told_).Text() << WaitingText();
    issuecheck::ExpectOnceEach(issuecheck::Check(world_, requests_, told_), serials);
    const auto pushed = issuecheck::CloudInvoices(cloud_, "pushInvoiceData", "fpdm", "fphm");
    for (const auto& inv : Disk().issued) {
      EXPECT_EQ(Uploads(inv.fpdm + inv.fphm), 1) << inv.bz;
      EXPECT_EQ(pushed.count(inv.fpdm + inv.fphm), 1u) << inv.bz;
    }
  }
  // The day log names the damage in the merchant's words, never in the library's English.
  void ExpectDamageToldInChinese() const {
    const std::string log = DayLog();
    EXPECT_GT(tvtest::CountIn(log, "数据库文件已损坏（SQLite错误码"), 0) << log;
    for (const char* english : {"malformed", "not a database"}) EXPECT_EQ(tvtest::CountIn(log, english), 0) << english;
  }
  void ExpectIssuedOnResend(const std::vector<std::string>& serials) {
    for (const auto& s : serials) {
      ASSERT_TRUE(SendUntilFinal(s)) << last_[s];
      EXPECT_NE(last_[s].find("已开具"), std::string::npos) << last_[s];
      EXPECT_EQ(OnDisk(s).size(), 1u) << s;
    }
  }
};

// A page in the middle of the file garbled while the program was down: the start's check finds it
// (the header reads), the file is set aside as it was, and the rows come back.
TEST_F(DamageRun, AMiddlePageDamagedBeforeAStart) {
  Start();
  IssueAll({"MS1", "MS2", "MS3"});
  Kill();
  const std::vector<int> pages = Pages(
      "select pageno from dbstat where name in ('t_invoice', 'ux_t_invoice_fpqqlsh', 'ix_t_invoice_fphm') "
      "and pagetype in ('internal', 'leaf') order by pageno");
  ASSERT_GE(pages.size(), 3u);
  const int page = pages[pages.size() / 2];
  Garble(page);
  Start();
  ASSERT_TRUE(WaitFor([&] { return Aside().size() == 1; }, std::chrono::seconds(30))) << DayLog();
  const std::string kept = ReadFile(Data() / *Aside().begin());
  ASSERT_GE(kept.size(), static_cast<std::size_t>(page) * 4096);
  EXPECT_EQ(kept.substr(static_cast<std::size_t>(page - 1) * 4096, 4096), std::string(4096, '\xa5'));
  ExpectDamageToldInChinese();
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == 3; }, std::chrono::seconds(60)));
  ExpectIssuedOnResend({"MS1", "MS2", "MS3"});
  ASSERT_TRUE(SendUntilFinal("MS4")) << last_["MS4"];
  EXPECT_EQ(issuecheck::Tag(last_["MS4"], "result"), "0") << last_["MS4"];
  ExpectEachOnce(4);
}

// A page garbled between two requests while the program runs, in the structure the next request
// needs: the serial index (its read notices, before the disk is asked), the number index or the
// table (only its row write notices, after the disk issued). That request is issued, once, with
// its row in the new file; the rows of the others come back.
class DamagedWhileRunning : public DamageRun, public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedWhileRunning, TheNextRequestSetsTheFileAsideAndIsIssued) {
  Start();
  IssueAll({"RN1", "RN2"});
  ASSERT_TRUE(Checked(1)) << DayLog();  // the start's own check is behind, the next request is first
  // The rightmost leaf: where the next serial, number and row go.
  const std::vector<int> leaf = Pages(std::string("select pageno from dbstat where name = '") + GetParam() +
                                      "' and pagetype = 'leaf' order by path desc limit 1");
  ASSERT_EQ(leaf.size(), 1u);
  Garble(leaf[0]);
  ASSERT_TRUE(Send("RN3")) << last_["RN3"];
  EXPECT_EQ(issuecheck::Tag(last_["RN3"], "result"), "0") << last_["RN3"];
  EXPECT_EQ(OnDisk("RN3").size(), 1u);
  EXPECT_EQ(Aside().size(), 1u) << DayLog();
  ExpectDamageToldInChinese();
  ASSERT_TRUE(WaitFor([&] { return issuecheck::Rows(world_.database).size() == 3; }, std::chrono::seconds(60)))
      << issuecheck::Rows(world_.database).size();
  ExpectIssuedOnResend({"RN1", "RN2", "RN3"});
  ASSERT_TRUE(SendUntilFinal("RN4")) << last_["RN4"];
  EXPECT_EQ(issuecheck::Tag(last_["RN4"], "result"), "0") << last_["RN4"];
  EXPECT_EQ(Aside().size(), 1u);
  ExpectEachOnce(4);
}
INSTANTIATE_TEST_SUITE_P(Structure, DamagedWhileRunning,
                         ::testing::Values("ux_t_invoice_fpqqlsh", "ix_t_invoice_fphm", "t_invoice"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name == "t_invoice" ? std::string("Table")
                                  : name == "ix_t_invoice_fphm" ? std::string("NumberIndex")
                                                                : std::string("SerialIndex");
                         });

// A header damaged at each of several starts: the newest two copies stay, older ones (an old copy
// of this program's included) go; a file of another name beside them stays.
TEST_F(DamageRun, ADamagedHeaderAtEachStartLeavesTheNewestTwoCopies) {
  Start();
  IssueAll({"PC1"});
  Kill();
  WriteFile(Data() / "data3.db.damaged-20000101000000", "an old copy");
  WriteFile(Data() / "data3.db.damaged-notes.txt", "the merchant's");
  std::vector<std::string> made;
  for (int start = 0; start < 4; ++start) {
    const std::set<std::string> before = Aside();
    DamageHeader();
    Start();
    Kill();
    std::vector<std::string> added;
    for (const auto& name : Aside())
      if (!before.count(name)) added.push_back(name);
    ASSERT_EQ(added.size(), 1u) << start;
    made.push_back(added[0]);
    EXPECT_LE(Aside().size(), 3u);  // the two copies, and the foreign file
  }
  const std::set<std::string> expected = {made[2], made[3], "data3.db.damaged-notes.txt"};
  EXPECT_EQ(Aside(), expected);
  Start();
  ExpectIssuedOnResend({"PC1"});
  ASSERT_TRUE(SendUntilFinal("PC2")) << last_["PC2"];
  EXPECT_EQ(issuecheck::Tag(last_["PC2"], "result"), "0") << last_["PC2"];
  ExpectEachOnce(2);
}

}  // namespace
