#pragma once
// The service's data form: the connection to base.db3 (conMain) and the one query that uses it
// (qryMain). It has nothing to show, so it is a plain object owned by the service; its users take
// the query lock for each statement, which lets the PDF worker use a connection opened on the
// main thread.
#include <mutex>
#include <string>

struct sqlite3;

namespace quellon {

class TfrmDB {
 public:
  TfrmDB() = default;
  ~TfrmDB();
  TfrmDB(const TfrmDB&) = delete;
  TfrmDB& operator=(const TfrmDB&) = delete;

  // Opens an existing database file for reading and writing (busy time-out 1000 ms); a missing
  // file is not made, so that an empty file never takes the place of the template copy.
  // 1 opened, 0 not (the reason goes to the day log).
  int Open(const std::string& file);
  void Close();
  bool IsOpen() const;

  // The connection, valid while the lock of Query() is held; nullptr when not open.
  sqlite3* conMain() const { return db_; }
  // qryMain: one statement sequence at a time.
  std::unique_lock<std::recursive_mutex> Query() { return std::unique_lock<std::recursive_mutex>(mutex_); }

 private:
  mutable std::recursive_mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace quellon
