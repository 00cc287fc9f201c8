// The local invoice table on a real SQLite file: replacing rows, literal matching of values that
// hold quotes and SQL, and an unreachable database.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "BrLocalData.h"
#include "InvoiceSchema.h"
#include "TdkTestSupport.h"

namespace tdk_test {
namespace {

using LocalDataTest = TaxdiskTest;

// Builds a record with every field the tests compare set to fixed values; only the serial
// (FPQQLSH) and the invoice number (FPHM) vary, so two records differ exactly where a test wants
// them to. STATE, IN and BY1 to BY3 keep their defaults.
__INVOICE Record(const std::string& serial, const std::string& number) {
  __INVOICE r;
  r.FPQQLSH = serial;
  r.FPLXDM = "026";
  r.KPLX = "0";
  r.SKP_NO = "661700000001";
  r.XSF_NSRSBH = "91330100MA2KTEST01";
  r.XSF_MC = "演示商贸有限公司";
  r.FPDM = "050003521100";
  r.FPHM = number;
  r.JYM = "skm";
  r.KPRQ = "20240315101112";
  r.BZ = "bz";
  r.HYLX = "1";
  r.DATA = "<nRet>0</nRet>";
  return r;
}

// The optional fields are filled as well, so every column of the table is checked against a value
// that came from a different field.
TEST_F(LocalDataTest, EveryFieldLandsInItsColumn) {
  __INVOICE r = Record("L1", "00000001");
  r.STATE = "s";
  r.IN = "i";
  r.BY1 = "1";
  r.BY2 = "2";
  r.BY3 = "3";
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(r), 0);
  // C_FPQQLSH is absent from this list because it is the serial the Column lookup itself goes by;
  // the rest follows the schema's column order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"C_FPLXDM", "026"}, {"C_KPLX", "0"}, {"C_XSF_NSRSBH", "91330100MA2KTEST01"}, {"C_XSF_MC", "演示商贸有限公司"},
      {"C_SKP_NO", "661700000001"}, {"C_FPDM", "050003521100"}, {"C_FPHM", "00000001"}, {"C_JYM", "skm"},
      {"C_KPRQ", "20240315101112"}, {"C_HYLX", "1"}, {"C_BZ", "bz"}, {"C_STATE", "s"}, {"C_IN", "i"},
      {"C_DATA", "<nRet>0</nRet>"}, {"C_BY1", "1"}, {"C_BY2", "2"}, {"C_BY3", "3"},
  };
  // Streaming the column name means a field written into the wrong column fails with that column
  // named.
  for (const auto& [column, value] : expected) EXPECT_EQ(Column("L1", column), value) << column;
}

// A save with a serial already in the table replaces that row rather than adding one or failing.
// The existence checks answer 0 when a row matches and -1 when none does.
TEST_F(LocalDataTest, SavingTheSameSerialTwiceKeepsTheSecondRecord) {
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(Record("L1", "00000001")), 0);
  ASSERT_EQ(local.SaveInvoice(Record("L1", "00000002")), 0);
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(Column("L1", "C_FPHM"), "00000002");
  EXPECT_EQ(local.ExistsByLsh("L1"), 0);
  EXPECT_EQ(local.ExistsByFphm("00000002"), 0);
  // The first number no longer matches at all, so the old row was replaced, not kept beside the
  // new one.
  EXPECT_EQ(local.ExistsByFphm("00000001"), -1);
  EXPECT_EQ(local.ExistsByLsh("L2"), -1);
}

// Each serial holds text that would change a query if taken as SQL: single and double quotes, a
// statement end and comment, the LIKE wildcards % and _, a trailing space, a backslash before a
// quote, and non-ASCII text.
TEST_F(LocalDataTest, ValuesWithQuotesAndSqlAreStoredAndMatchedLiterally) {
  const std::vector<std::string> serials = {
      "O'Brien-1", "x' OR '1'='1", "a\"b", "1; DROP TABLE t_invoice; --", "%", "_", "L1 ", "流水'号", "\\'",
  };
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(Record("L1", "00000001")), 0);
  for (const auto& serial : serials) {
    SCOPED_TRACE(serial);
    // Checked before each save: "%" or "_" under a pattern match would find L1, and "L1 " must not
    // be taken for "L1".
    EXPECT_EQ(local.ExistsByLsh(serial), -1);  // nothing matches by accident
    __INVOICE r = Record(serial, "n-" + serial);
    // BZ and XSF_MC carry the same text, so it must also come back unchanged from columns that are
    // not the key.
    r.BZ = serial;
    r.XSF_MC = serial;
    ASSERT_EQ(local.SaveInvoice(r), 0);
    EXPECT_EQ(local.ExistsByLsh(serial), 0);
    EXPECT_EQ(local.ExistsByFphm("n-" + serial), 0);
    EXPECT_EQ(Column(serial, "C_BZ"), serial);
  }
  // Nine serials plus L1 give ten rows: no save replaced another, none was lost, and the DROP
  // TABLE text did not run.
  EXPECT_EQ(Rows(), static_cast<int>(serials.size()) + 1);
  EXPECT_EQ(local.ExistsByLsh("L1"), 0);
}

// Three ways the database can be out of reach; in each, the save and the lookups must answer -1.
TEST_F(LocalDataTest, AnUnreachableDatabaseAnswersMinusOne) {
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(Record("L1", "00000001")), 0);

  // No connection at all.
  sqlite3* db = ctx_.m_db;
  // The real handle is kept in db so that the third part can put it back; with a null handle,
  // every call fails before touching SQLite.
  ctx_.m_db = nullptr;
  EXPECT_EQ(local.SaveInvoice(Record("L2", "00000002")), -1);
  EXPECT_EQ(local.ExistsByLsh("L1"), -1);
  EXPECT_EQ(local.ExistsByFphm("00000001"), -1);

  // A database without the table.
  sqlite3* other = nullptr;
  // A new file under the test root has no t_invoice table, so the statements fail when they are
  // prepared or run.
  ASSERT_EQ(sqlite3_open((root_ / "empty.db").c_str(), &other), SQLITE_OK);
  ctx_.m_db = other;
  EXPECT_EQ(local.SaveInvoice(Record("L2", "00000002")), -1);
  EXPECT_EQ(local.ExistsByLsh("L1"), -1);
  sqlite3_close(other);

  // Locked by another connection: the failed replacement keeps the old row.
  ctx_.m_db = db;
  sqlite3* locker = nullptr;
  // A second connection to the same data3.db takes an exclusive lock, so the save cannot write.
  ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // After the lock is released, L1 must still hold 00000001: the failed replacement did not remove
  // the earlier row.
  EXPECT_EQ(local.SaveInvoice(Record("L1", "00000009")), -1);
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(Column("L1", "C_FPHM"), "00000001");
}

// A reader holding the file while the save commits: the commit fails (busy), the save reports it
// and rolls back, and the connection is left outside any transaction, so later rows are kept.
TEST_F(LocalDataTest, AFailedCommitIsRolledBackAndReported) {
  BrLocalData local(ctx_);
  ASSERT_EQ(local.SaveInvoice(Record("C1", "00000001")), 0);
  // With a 50 ms busy timeout the commit gives up quickly instead of waiting on the reader.
  sqlite3_busy_timeout(ctx_.m_db, 50);

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "select C_FPQQLSH from t_invoice", -1, &read, nullptr), SQLITE_OK);
  // Stepping once without finalizing keeps the read open inside the reader's transaction, so the
  // file stays share-locked while the save tries to commit.
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);  // holds the shared lock

  EXPECT_EQ(local.SaveInvoice(Record("C2", "00000002")), -1);
  // sqlite3_get_autocommit is nonzero only outside an explicit transaction; zero would mean the
  // failed save left its BEGIN open and later saves would run inside it.
  EXPECT_NE(sqlite3_get_autocommit(ctx_.m_db), 0) << "no transaction may stay open";

  sqlite3_finalize(read);
  sqlite3_exec(reader, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // C2 was rolled back, not left pending for a later commit.
  EXPECT_EQ(local.ExistsByLsh("C2"), -1);
  ASSERT_EQ(local.SaveInvoice(Record("C3", "00000003")), 0);

  // What was saved is on the file for any other connection.
  sqlite3* other = nullptr;
  // A separate connection sees C1 and C3 on the file, so the count is 2.
  ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &other), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other, "select count(*) from t_invoice", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(other);
}

// Schema creation runs twice on one in-memory database; the second run must also answer 0.
TEST(InvoiceSchemaTest, SchemaCreatesEveryColumnAndIsRepeatable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_EQ(CreateInvoiceSchema(db), 0);
  ASSERT_EQ(CreateInvoiceSchema(db), 0);
  std::vector<std::string> columns;
  sqlite3_stmt* st = nullptr;
  // table_info gives one row per column in declared order, with the name in result column 1.
  ASSERT_EQ(sqlite3_prepare_v2(db, "pragma table_info(t_invoice)", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  const std::vector<std::string> expected = {"C_FPQQLSH", "C_FPLXDM", "C_KPLX", "C_XSF_NSRSBH", "C_XSF_MC", "C_SKP_NO",
                                             "C_FPDM",    "C_FPHM",   "C_JYM",  "C_KPRQ",       "C_HYLX",   "C_BZ",
                                             "C_STATE",   "C_IN",     "C_DATA", "C_BY1",        "C_BY2",    "C_BY3"};
  // Vector equality also compares order, so a reordered schema fails here.
  EXPECT_EQ(columns, expected);
  EXPECT_NE(std::string(InvoiceSchemaSql()).find("CREATE TABLE IF NOT EXISTS t_invoice"), std::string::npos);
}

}  // namespace
}  // namespace tdk_test
