/*
 * Looks up and rewrites rows of t_fppdf keyed by fpfm, which is the invoice code and number
 * joined. Each public method holds the data form's query lock for its whole statement sequence and
 * returns 0 or -1. RecordPdf keeps its lookup, delete and insert inside one immediate transaction.
 */
#include "BrLocalData.h"

#include <sqlite3.h>

#include "TfrmDB.h"

namespace quellon {
namespace {

// Owns one prepared statement and finalizes it on scope exit; after a failed prepare, Bind returns
// false and Step returns SQLITE_ERROR, so callers need no separate check.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_; }
  bool Bind(int index, const std::string& value) {
    return ok_ && sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) ==
                      SQLITE_OK;
  }
  int Step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

constexpr const char* kSelect = "select fpfm from t_fppdf where fpfm = ?1";

// 1 found, 0 not found, -1 failed.
int Find(sqlite3* db, const std::string& fpfm) {
  Statement select(db, kSelect);
  if (!select.Bind(1, fpfm)) return -1;
  const int rc = select.Step();
  // One step is enough: any row means the key exists.
  if (rc == SQLITE_ROW) return 1;
  return rc == SQLITE_DONE ? 0 : -1;
}

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

}  // namespace

int BrLocalData::IsPdfRecorded(const std::string& fpdm, const std::string& fphm) {
  auto lock = db_.Query();
  sqlite3* db = db_.conMain();
  if (db == nullptr) return -1;
  // Both 0 and -1 from Find become -1 here.
  return Find(db, fpdm + fphm) == 1 ? 0 : -1;
}

int BrLocalData::RecordPdf(const std::string& fpdm, const std::string& fphm, const std::string& /*content*/) {
  auto lock = db_.Query();
  sqlite3* db = db_.conMain();
  if (db == nullptr) return -1;
  // Example: fpdm "044001" and fphm "123" give fpfm "044001123".
  const std::string fpfm = fpdm + fphm;
  // IMMEDIATE takes the write lock before the lookup, so no other writer can come between the
  // check and the replace; a busy database fails after the connection's busy time-out.
  if (!Exec(db, "BEGIN IMMEDIATE")) return -1;
  bool ok = false;
  const int found = Find(db, fpfm);
  // A failed lookup leaves ok false, so nothing is written and the transaction is rolled back.
  if (found >= 0) {
    ok = true;
    if (found == 1) {
      Statement remove(db, "delete from t_fppdf where fpfm = ?1");
      ok = remove.Bind(1, fpfm) && remove.Step() == SQLITE_DONE;
    }
    if (ok) {
      Statement insert(db,
                       "insert into t_fppdf(fpfm, fpdm, fphm, state, fpfile) values(?1, ?2, ?3, ?4, ?5)");
      ok = insert.Bind(1, fpfm) && insert.Bind(2, fpdm) && insert.Bind(3, fphm) && insert.Bind(4, "1") &&
           insert.Bind(5, "") && insert.Step() == SQLITE_DONE;
    }
  }
  if (ok && Exec(db, "COMMIT")) return 0;
  // Also reached when COMMIT itself fails; the result of ROLLBACK is not checked.
  Exec(db, "ROLLBACK");
  return -1;
}

}  // namespace quellon
