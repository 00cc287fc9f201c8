#include "TfrmDB.h"

#include "BaseSchema.h"

#include <sqlite3.h>

#include "LogFile.h"
#include "SqliteWords.h"

namespace quellon {

TfrmDB::~TfrmDB() { Close(); }

int TfrmDB::Open(const std::string& file) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_ != nullptr) return 1;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    WriteLog("数据库无法打开:" + file + " " + SqliteErrorText(db ? sqlite3_extended_errcode(db) : rc));
    sqlite3_close(db);
    return 0;
  }
  sqlite3_busy_timeout(db, 1000);
  // A copy of the template that a power cut emptied opens as an empty database: without its table
  // every record of an uploaded PDF would fail from then on.
  if (CreateBaseSchema(db) != 0) WriteLog("数据表t_fppdf无法建立:" + file);
  db_ = db;
  return 1;
}

void TfrmDB::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool TfrmDB::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return db_ != nullptr;
}

}  // namespace quellon
