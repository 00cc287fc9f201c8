#include "BrLocalData.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "InvoiceDatabase.h"
#include "LogFile.h"
#include "SqliteWords.h"

namespace {

constexpr const char* kInsertSql =
    "insert into t_invoice(C_FPQQLSH, C_FPLXDM, C_KPLX, C_XSF_NSRSBH, C_XSF_MC,C_SKP_NO, C_FPDM, C_FPHM, "
    "C_JYM,C_KPRQ,C_HYLX, C_BZ,C_STATE,C_IN,C_DATA,C_BY1,C_BY2,C_BY3) values(:C_FPQQLSH, :C_FPLXDM,:C_KPLX, "
    ":C_XSF_NSRSBH, :C_XSF_MC,:C_SKP_NO,:C_FPDM, :C_FPHM, :C_JYM,:C_KPRQ,:C_HYLX, :C_BZ, :C_STATE,:C_IN,"
    ":C_DATA, :C_BY1, :C_BY2, :C_BY3)";

// A prepared statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    ok_ = rc_ == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return ok_ && stmt_ != nullptr; }
  // The prepare's result code (an error when it failed).
  int status() const { return ok_ ? SQLITE_OK : (rc_ == SQLITE_OK ? SQLITE_ERROR : rc_); }
  sqlite3_stmt* get() const { return stmt_; }
  bool BindText(int index, const std::string& value) {
    return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
  bool BindText(const char* name, const std::string& value) {
    const int index = sqlite3_bind_parameter_index(stmt_, name);
    return index > 0 && BindText(index, value);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  bool ok_ = false;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Operations of this class in progress on this thread (one calls another inside its transaction).
thread_local int tDepth = 0;

}  // namespace

// A database found damaged is replaced by the outermost operation, once its statements are gone,
// and the operation is done again on the new file: the row of an invoice the disk just issued is
// stored there, and a look-up answers from there (and from the ledger, which its callers ask too).
template <typename Body>
int BrLocalData::Run(Body&& body) {
  struct Depth {
    Depth() { ++tDepth; }
    ~Depth() { --tDepth; }
  } depth;
  const bool outermost = tDepth == 1;
  if (outermost && InvoiceDatabase::Damaged(ctx_) && !InvoiceDatabase::Recover(ctx_)) return -1;
  const int result = body();
  if (!outermost || !InvoiceDatabase::Damaged(ctx_)) {
    if (outermost) ReleaseCache();
    return result;
  }
  if (!InvoiceDatabase::Recover(ctx_)) return -1;
  const int again = body();
  ReleaseCache();
  return again;
}

// What the file holds is read from the file by the next operation, not from pages kept in memory:
// a page damaged on the disk meanwhile is then reported, not hidden until the next start.
void BrLocalData::ReleaseCache() {
  std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
  if (ctx_.m_db) sqlite3_db_release_memory(ctx_.m_db);
}

int BrLocalData::Failed(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) rc = sqlite3_extended_errcode(db);
  InvoiceDatabase::Notice(ctx_, rc);
  return -1;
}

int BrLocalData::SaveInvoice(const __INVOICE& r) {
  return Run([&] { return Save(r); });
}

int BrLocalData::Save(const __INVOICE& r) {
  try {
    std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
    sqlite3* db = ctx_.m_db;
    if (db == nullptr) return -1;
    // The old row goes only together with the new one coming in. Inside a transaction of the
    // caller the save is a savepoint of it; otherwise it is a transaction of its own, which counts
    // only once committed.
    const bool own = sqlite3_get_autocommit(db) != 0;
    int rc = sqlite3_exec(db, own ? "BEGIN IMMEDIATE" : "SAVEPOINT tv_save_invoice", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      WriteLog("保存发票记录失败:" + SqliteErrorText(sqlite3_extended_errcode(db)));
      return Failed(db, rc);
    }
    bool ok = false;
    {
      Statement del(db, "delete from t_invoice where C_FPQQLSH = :C_FPQQLSH");
      rc = del.status();
      ok = del.ok() && del.BindText(":C_FPQQLSH", r.FPQQLSH) && (rc = sqlite3_step(del.get())) == SQLITE_DONE;
    }
    if (ok) {
      Statement ins(db, kInsertSql);
      const std::pair<const char*, const std::string*> values[] = {
          {":C_FPQQLSH", &r.FPQQLSH},       {":C_FPLXDM", &r.FPLXDM}, {":C_KPLX", &r.KPLX},
          {":C_XSF_NSRSBH", &r.XSF_NSRSBH}, {":C_XSF_MC", &r.XSF_MC}, {":C_SKP_NO", &r.SKP_NO},
          {":C_FPDM", &r.FPDM},             {":C_FPHM", &r.FPHM},     {":C_JYM", &r.JYM},
          {":C_KPRQ", &r.KPRQ},             {":C_HYLX", &r.HYLX},     {":C_BZ", &r.BZ},
          {":C_STATE", &r.STATE},           {":C_IN", &r.IN},         {":C_DATA", &r.DATA},
          {":C_BY1", &r.BY1},               {":C_BY2", &r.BY2},       {":C_BY3", &r.BY3},
      };
      rc = ins.status();
      ok = ins.ok();
      for (const auto& [name, value] : values) ok = ok && ins.BindText(name, *value);
      ok = ok && (rc = sqlite3_step(ins.get())) == SQLITE_DONE;
    }
    if (ok) ok = (rc = sqlite3_exec(db, own ? "COMMIT" : "RELEASE tv_save_invoice", nullptr, nullptr, nullptr)) ==
                 SQLITE_OK;
    if (!ok) {
      WriteLog("保存发票记录失败:" + SqliteErrorText(sqlite3_extended_errcode(db)));
      Failed(db, rc);
      if (own) {
        // A failed commit leaves the transaction open: every later row would join it and be lost.
        Exec(db, "ROLLBACK");
      } else {
        Exec(db, "ROLLBACK TO tv_save_invoice");
        Exec(db, "RELEASE tv_save_invoice");
      }
    }
    return ok ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

int BrLocalData::Exists(const char* sql, const std::string& value) {
  return Run([&] {
    try {
      std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
      sqlite3* db = ctx_.m_db;
      if (db == nullptr) return -1;
      Statement st(db, sql);
      if (!st.ok()) return Failed(db, st.status());
      if (!st.BindText(1, value)) return -1;
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_ROW) return 0;
      return rc == SQLITE_DONE ? -1 : Failed(db, rc);
    } catch (...) {
      return -1;
    }
  });
}

int BrLocalData::ExistsByLsh(const std::string& serial) {
  return Exists("select C_FPQQLSH from t_invoice where C_FPQQLSH = ?1 limit 1", serial);
}

int BrLocalData::ExistsByFphm(const std::string& number) {
  return Exists("select C_FPHM from t_invoice where C_FPHM = ?1 limit 1", number);
}

int BrLocalData::ReadIssued(const std::string& serial, std::string& data, std::string& fpdm, std::string& fphm) {
  __INVOICE row;
  if (ReadRow(serial, row) != 0) return -1;
  data = std::move(row.DATA);
  fpdm = std::move(row.FPDM);
  fphm = std::move(row.FPHM);
  return 0;
}

int BrLocalData::Serials(std::vector<std::string>& out) {
  return Run([&] {
    out.clear();
    try {
      std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
      sqlite3* db = ctx_.m_db;
      if (db == nullptr) return -1;
      Statement st(db, "select C_FPQQLSH from t_invoice");
      if (!st.ok()) return Failed(db, st.status());
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st.get(), 0);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      if (rc == SQLITE_DONE) return 0;
      out.clear();
      return Failed(db, rc);
    } catch (...) {
      out.clear();
      return -1;
    }
  });
}

int BrLocalData::ReadRow(const std::string& serial, __INVOICE& row) {
  return Run([&] {
    try {
      std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
      sqlite3* db = ctx_.m_db;
      if (db == nullptr) return -1;
      Statement st(db,
                   "select C_FPQQLSH, C_FPDM, C_FPHM, C_SKP_NO, C_DATA from t_invoice where C_FPQQLSH = ?1 limit 1");
      if (!st.ok()) return Failed(db, st.status());
      if (!st.BindText(1, serial)) return -1;
      const int rc = sqlite3_step(st.get());
      if (rc == SQLITE_DONE) return -1;
      if (rc != SQLITE_ROW) return Failed(db, rc);
      auto column = [&](int i) {
        const unsigned char* text = sqlite3_column_text(st.get(), i);
        return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
      };
      row = __INVOICE{};
      row.FPQQLSH = column(0);
      row.FPDM = column(1);
      row.FPHM = column(2);
      row.SKP_NO = column(3);
      row.DATA = column(4);
      return 0;
    } catch (...) {
      return -1;
    }
  });
}

int BrLocalData::AddMissing(const std::vector<__INVOICE>& rows) {
  if (rows.empty()) return 0;
  return Run([&] {
    try {
      std::lock_guard<std::recursive_mutex> lock(ctx_.m_dbMutex);
      sqlite3* db = ctx_.m_db;
      if (db == nullptr || sqlite3_get_autocommit(db) == 0) return -1;
      const int begin = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (begin != SQLITE_OK) return Failed(db, begin);
      int added = 0;
      bool ok = true;
      for (const __INVOICE& row : rows) {
        if (ExistsByLsh(row.FPQQLSH) == 0) continue;
        if (SaveInvoice(row) != 0) {
          ok = false;
          break;
        }
        ++added;
      }
      if (ok) {
        const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) Failed(db, rc);
        ok = rc == SQLITE_OK;
      }
      if (!ok) {
        Exec(db, "ROLLBACK");
        return -1;
      }
      return added;
    } catch (...) {
      return -1;
    }
  });
}
