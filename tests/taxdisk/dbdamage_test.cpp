// A database file damaged under the open connection, on a real SQLite file: the operation that
// meets the damage replaces the file and does its work on the new one, the window is told while
// issuing waits; and the set-aside copies beyond the two newest go, and nothing else.
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BrLocalData.h"
#include "InvoiceDatabase.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

class DatabaseDamageTest : public TaxdiskTest {
 protected:
  void SetUp() override {
    TaxdiskTest::SetUp();
    ctx_.ui.setDatabaseText = [this](const std::string& text) { shown_.push_back(text); };
  }
  void TearDown() override {
    ctx_.ui.setDatabaseText = nullptr;
    TaxdiskTest::TearDown();
  }
  fs::path File() const { return fs::path(ctx_.m_dataPath) / "data3.db"; }
  __INVOICE Row(const std::string& serial, const std::string& number) {
    __INVOICE r;
    r.FPQQLSH = serial;
    r.FPDM = "050003521100";
    r.FPHM = number;
    r.DATA = "<nRet>0</nRet>" + std::string(3000, 'd');
    return r;
  }
  int Page(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int page = 0;
    if (sqlite3_prepare_v2(ctx_.m_db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      page = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_db_release_memory(ctx_.m_db);  // what this read kept in memory would hide the damage
    return page;
  }
  void Garble(int page) {
    std::fstream io(File(), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(page - 1) * 4096);
    const std::string junk(4096, '\xa5');
    io.write(junk.data(), 4096);
    ASSERT_TRUE(io.good());
  }
  std::vector<fs::path> Aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(ctx_.m_dataPath))
      if (e.path().filename().string().rfind("data3.db.damaged-", 0) == 0) out.push_back(e.path());
    return out;
  }
  std::vector<std::string> shown_;
};

// Damage met by a read (the serial index) or only by the row write (the number index, the table):
// the operation answers as on a sound file, the damaged file is kept aside as it was, the window
// was told while issuing waited and is told again when it no longer waits.
TEST_F(DatabaseDamageTest, TheOperationThatMeetsDamageReplacesTheFileAndIsDoneOnTheNewOne) {
  struct Case {
    const char* structure;
    bool read;  // a look-up of the new serial meets it
  };
  for (const Case c : {Case{"ux_t_invoice_fpqqlsh", true}, Case{"ix_t_invoice_fphm", false}, Case{"t_invoice", false}}) {
    SCOPED_TRACE(c.structure);
    for (const auto& p : Aside()) fs::remove(p);
    shown_.clear();
    BrLocalData local(ctx_);
    ASSERT_EQ(local.SaveInvoice(Row("A1", "00000001")), 0);
    ASSERT_EQ(local.SaveInvoice(Row("A2", "00000002")), 0);
    const int page = Page(std::string("select pageno from dbstat where name = '") + c.structure +
                          "' and pagetype = 'leaf' order by path desc limit 1");
    ASSERT_GT(page, 1);
    Garble(page);

    EXPECT_EQ(local.ExistsByLsh("Z3"), -1);
    EXPECT_EQ(Aside().size(), c.read ? 1u : 0u);
    ASSERT_EQ(local.SaveInvoice(Row("Z3", "00000003")), 0);
    ASSERT_EQ(Aside().size(), 1u);
    std::ifstream kept(Aside()[0], std::ios::binary);
    kept.seekg(static_cast<std::streamoff>(page - 1) * 4096);
    std::string bytes(4096, '\0');
    kept.read(bytes.data(), 4096);
    EXPECT_EQ(bytes, std::string(4096, '\xa5'));
    // The new file holds the new row; the old ones come back from the ledger, not from here.
    EXPECT_EQ(local.ExistsByLsh("Z3"), 0);
    EXPECT_EQ(local.ExistsByLsh("A1"), -1);
    EXPECT_FALSE(InvoiceDatabase::Damaged(ctx_));
    ASSERT_EQ(shown_.size(), 2u);
    EXPECT_NE(shown_[0].find("开具暂停"), std::string::npos) << shown_[0];
    EXPECT_EQ(shown_[1], "");
    for (const char* serial : {"Z3"}) {
      __INVOICE row;
      ASSERT_EQ(local.ReadRow(serial, row), 0);
    }
    // Start over on a file of its own.
    sqlite3_close(ctx_.m_db);
    ctx_.m_db = nullptr;
    fs::remove(File());
    ASSERT_EQ(InvoiceDatabase::Open(ctx_), 1);
  }
}

// A file that is not a database at all, met during work (its header damaged): replaced too.
TEST_F(DatabaseDamageTest, AHeaderDamagedDuringWorkIsReplaced) {
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(Row("H1", "00000001")), 0);
  {
    std::fstream io(File(), std::ios::binary | std::ios::in | std::ios::out);
    io.write(std::string(100, 'Z').data(), 100);
  }
  // The header is read again once another writer may have changed it: the next transaction.
  ASSERT_EQ(local.SaveInvoice(Row("H2", "00000002")), 0);
  EXPECT_EQ(Aside().size(), 1u);
  EXPECT_EQ(local.ExistsByLsh("H2"), 0);
}

// Copies of this program's naming beyond the two newest go, with their journals; the copy just
// made stays whatever its time says; a link, a folder and a file of another name stay.
TEST_F(DatabaseDamageTest, OnlyTheTwoNewestOfTheProgramsOwnCopiesStay) {
  const fs::path data(ctx_.m_dataPath);
  const fs::path outside = fs::path(ctx_.m_appPath) / "precious";
  WriteFile(outside, "not ours");
  const std::vector<std::string> ours = {
      "data3.db.damaged-20240101000000",   "data3.db.damaged-20240101000000-journal",
      "data3.db.damaged-20240301000000",   "data3.db.damaged-20240301000000_1",
      "data3.db.damaged-20240301000000_2", "data3.db.damaged-20231231235959",  // the one just made
  };
  for (const auto& name : ours) WriteFile(data / name, "copy");
  fs::create_symlink(outside, data / "data3.db.damaged-20200101000000");
  fs::create_directory(data / "data3.db.damaged-20190101000000");
  WriteFile(data / "data3.db.damaged-notes", "the merchant's");
  WriteFile(data / "data3.db.damaged-20240101000000.bak", "the merchant's");

  InvoiceDatabase::PruneSetAside(File(), (data / "data3.db.damaged-20231231235959").string());

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().rfind("data3.db.damaged-", 0) == 0) left.insert(e.path().filename().string());
  const std::set<std::string> expected = {
      "data3.db.damaged-20231231235959", "data3.db.damaged-20240301000000_2", "data3.db.damaged-20200101000000",
      "data3.db.damaged-20190101000000", "data3.db.damaged-notes",           "data3.db.damaged-20240101000000.bak"};
  EXPECT_EQ(left, expected);
  EXPECT_EQ(ReadFile(outside), "not ours");

  // At a start nothing was just made: the two newest stay.
  InvoiceDatabase::PruneSetAside(File());
  EXPECT_TRUE(fs::exists(data / "data3.db.damaged-20240301000000_2"));
  EXPECT_TRUE(fs::exists(data / "data3.db.damaged-20231231235959"));
}

// A set-aside stopped between its link and its unlink (a file system without a rename that never
// replaces) leaves data3.db under a copy's name too. The next open finishes it: data3.db is a new
// database, the copy keeps the damaged bytes under its one name, and it counts as one copy, so an
// older copy of other bytes stays. A second name the program did not give (another folder, another
// pattern) is never taken for a set-aside.
TEST_F(DatabaseDamageTest, ASetAsideStoppedHalfwayIsFinishedAndCountsOnce) {
  const fs::path data(ctx_.m_dataPath);
  sqlite3_close(ctx_.m_db);
  ctx_.m_db = nullptr;
  WriteFile(data / "data3.db.damaged-20200101000000", "older copy");
  WriteFile(File(), std::string(4096, 'Z'));
  fs::create_hard_link(File(), data / "data3.db.damaged-20240101000000");
  ASSERT_EQ(InvoiceDatabase::Open(ctx_), 1);
  EXPECT_EQ(ReadFile(data / "data3.db.damaged-20240101000000"), std::string(4096, 'Z'));
  EXPECT_EQ(fs::hard_link_count(data / "data3.db.damaged-20240101000000"), 1u);
  EXPECT_EQ(ReadFile(data / "data3.db.damaged-20200101000000"), "older copy");
  EXPECT_EQ(Aside().size(), 2u);
  BrLocalData local(ctx_);
  EXPECT_EQ(local.SaveInvoice(Row("F1", "00000001")), 0);

  // Two copies' names of one file (a set-aside done again over one stopped halfway) count once.
  fs::create_hard_link(data / "data3.db.damaged-20240101000000", data / "data3.db.damaged-20240102000000");
  InvoiceDatabase::PruneSetAside(File());
  EXPECT_EQ(ReadFile(data / "data3.db.damaged-20200101000000"), "older copy");

  // data3.db with a second name of another form: a sound database, opened as it is.
  sqlite3_close(ctx_.m_db);
  ctx_.m_db = nullptr;
  fs::create_hard_link(File(), data / "data3.db.mine");
  ASSERT_EQ(InvoiceDatabase::Open(ctx_), 1);
  EXPECT_EQ(fs::hard_link_count(File()), 2u);
  EXPECT_EQ(local.ExistsByLsh("F1"), 0);
}

}  // namespace
}  // namespace tdk_test
