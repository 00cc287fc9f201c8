#include "InvoiceDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "AppContext.h"
#include "BrMakeDZFPSKP.h"
#include "InvoiceSchema.h"
#include "IssuedLedger.h"
#include "LogFile.h"
#include "Paths.h"
#include "SqliteWords.h"

namespace fs = std::filesystem;

namespace InvoiceDatabase {
namespace {

constexpr char kAsideMark[] = ".damaged-";
constexpr std::size_t kKeptCopies = 2;

std::string DataFile(const AppContext& ctx) {
  const std::string dataPath = ctx.m_dataPath.empty() ? ctx.m_appPath + "../data/" : ctx.m_dataPath;
  return dataPath + "data3.db";
}

bool IsDamage(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool SyncFile(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void ShowText(AppContext& ctx, const std::string& text) {
  if (ctx.ui.setDatabaseText) ctx.ui.setDatabaseText(text);
}

// Opens data3.db: SQLITE_OK, or the error of the open or of the first statement (a file that is
// no database opens lazily; the first statement tells).
int OpenFile(const std::string& file, sqlite3*& db) {
  db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    WriteLog("发票数据库无法打开:" + file + " " + SqliteErrorText(db ? sqlite3_extended_errcode(db) : rc));
    sqlite3_close(db);
    db = nullptr;
  }
  return rc;
}

// The journal files of a database go with it to its set-aside name.
void MoveCompanions(const fs::path& file, const std::string& aside) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::error_code other;
    if (fs::exists(fs::symlink_status(file.string() + suffix, other)) &&
        !fs::exists(fs::symlink_status(aside + suffix, other)))
      fs::rename(file.string() + suffix, aside + suffix, other);
  }
}

std::string FinishSetAside(const fs::path& file);

// A damaged database is kept under a name of its own (with its journal), so that nothing of it is
// lost, and the name is freed for a new one: the new name, or "" when it could not be moved.
std::string SetAside(const fs::path& file) {
  MarkLogWork();
  // Already a copy's name too (a set-aside stopped halfway): that copy is the one.
  if (std::string done = FinishSetAside(file); !done.empty()) return done;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  // A second damage within the same second must not take the place of the first one's copy.
  std::string aside = file.string() + kAsideMark + stamp;
  int error = 0;
  for (int i = 1; (error = plat::RenameNoReplace(file, aside)) == EEXIST && i <= 1000; ++i)
    aside = file.string() + kAsideMark + stamp + "_" + std::to_string(i);
  if (error != 0) {
    WriteLog("数据库文件损坏，无法移走:" + file.string() + "（系统错误码" + std::to_string(error) + "）");
    return {};
  }
  MoveCompanions(file, aside);
  plat::SyncFolder(file.parent_path());
  WriteLog("数据库文件损坏，已另存为" + aside + "，新建数据库并按开具台账重建发票记录");
  return aside;
}

// The set-aside copy a name stands for: (stamp, sequence) of "<db>.damaged-<14 digits>[_<n>]"
// with an optional journal suffix; false for any other name.
bool AsideKey(const std::string& name, const std::string& base, std::string& group, std::string& stamp, long& n) {
  const std::string head = base + kAsideMark;
  if (name.compare(0, head.size(), head) != 0) return false;
  std::string rest = name.substr(head.size());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string s = suffix;
    if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
      rest.erase(rest.size() - s.size());
      break;
    }
  }
  if (rest.size() < 14 || !std::all_of(rest.begin(), rest.begin() + 14, ::isdigit)) return false;
  stamp = rest.substr(0, 14);
  n = 0;
  if (rest.size() > 14) {
    const std::string seq = rest.substr(15);
    if (rest[14] != '_' || seq.empty() || seq.size() > 6 || !std::all_of(seq.begin(), seq.end(), ::isdigit)) return false;
    n = std::stol(seq);
  }
  group = head + rest;
  return true;
}

// Where the file system refuses a rename that never replaces, a set-aside takes its new name by a
// link before the database's own name goes (plat::RenameNoReplace): a kill or power cut between the
// two leaves data3.db under both names. Such a set-aside is finished: when data3.db is a plain file
// of exactly two names and the other one is a set-aside copy's name in its folder (same device and
// inode), the name data3.db goes, its journal files follow the copy, and the copy's name is
// returned; "" otherwise (nothing is touched).
std::string FinishSetAside(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 2) return {};
  const std::string base = file.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string group;
    std::string stamp;
    long n = 0;
    // The copy's own name, not one of its journal files.
    if (!AsideKey(name, base, group, stamp, n) || group != name) continue;
    struct stat other {};
    if (::lstat(it->path().c_str(), &other) != 0 || !S_ISREG(other.st_mode) || other.st_dev != st.st_dev ||
        other.st_ino != st.st_ino)
      continue;
    if (::unlink(file.c_str()) != 0) return {};
    MoveCompanions(file, it->path().string());
    plat::SyncFolder(file.parent_path());
    WriteLog("数据库文件上次另存时中断，已完成另存:" + it->path().string());
    return it->path().string();
  }
  return {};
}

// ---- the keeper: the start's check and the rebuild after a replacement ----

struct Keeper {
  std::mutex joining;  // one join at a time (the window's end and exit() may both stop it); taken before `mutex`
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool stop = false;
  bool rebuild = false;
  bool running = false;
  ~Keeper() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    std::lock_guard<std::mutex> lock(joining);
    if (thread.joinable()) thread.join();
  }
};

Keeper& TheKeeper() {
  static Keeper keeper;
  return keeper;
}

void WantRebuild() {
  Keeper& k = TheKeeper();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.rebuild = true;
  }
  k.wake.notify_all();
}

bool Stopped(Keeper& k) {
  std::lock_guard<std::mutex> lock(k.mutex);
  return k.stop;
}

// One statement of the check under the database lock: false when the database reported damage
// (the caller then replaces it) or went away.
bool CheckStep(AppContext& ctx, const char* sql, long long* last, int* rows) {
  std::lock_guard<std::recursive_mutex> lock(ctx.m_dbMutex);
  sqlite3* db = ctx.m_db;
  if (db == nullptr) return false;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK && last) sqlite3_bind_int64(st, 1, *last);
  if (rc == SQLITE_OK) {
    // Every column is read, so the row's overflow pages are read as well.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (last) *last = sqlite3_column_int64(st, 0);
      if (rows) ++*rows;
    }
  }
  sqlite3_finalize(st);
  sqlite3_db_release_memory(db);
  if (rc == SQLITE_DONE || rc == SQLITE_OK) return true;
  if (Notice(ctx, rc)) {
    WriteLog("发票数据库检查发现损坏:" + SqliteErrorText(rc));
    return false;
  }
  return true;  // busy, or an older file without the index: nothing said of damage
}

// Reads the whole database in short turns, so that requests go on meanwhile; a damaged page is
// reported by the library on its read. (A full integrity check would hold the file for seconds
// with a year of history.)
void CheckWhole(AppContext& ctx, Keeper& k) {
  long long last = INT64_MIN;
  long long total = 0;
  while (!Stopped(k)) {
    int rows = 0;
    if (!CheckStep(ctx, "SELECT rowid, * FROM t_invoice WHERE rowid > ?1 ORDER BY rowid LIMIT 256", &last, &rows)) {
      Recover(ctx);
      return;
    }
    total += rows;
    if (rows < 256) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const char* sql : {"SELECT count(C_FPQQLSH) FROM t_invoice INDEXED BY ux_t_invoice_fpqqlsh",
                          "SELECT count(C_FPHM) FROM t_invoice INDEXED BY ix_t_invoice_fphm"}) {
    if (Stopped(k)) return;
    if (!CheckStep(ctx, sql, nullptr, nullptr)) {
      Recover(ctx);
      return;
    }
  }
  WriteLog("发票数据库检查完毕，未发现损坏（" + std::to_string(total) + "条记录）");
}

// Reads the ledger of issued invoices through (IssuedLedger::CheckWhole), in turns with a pause
// between them; a line damaged on the disk since it was indexed joins the damaged lines, which the
// issuer settles before it issues.
void CheckLedger(AppContext& ctx, Keeper& k) {
  const auto began = std::chrono::steady_clock::now();
  IssuedLedger::CheckFigures f;
  const bool read = IssuedLedger::CheckWhole(
      ctx,
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !Stopped(k);
      },
      &f);
  if (!read || !f.whole) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  WriteLog("开具台账检查完毕（" + std::to_string(f.read) + "行，" + std::to_string(ms) + "毫秒），" +
           (f.damaged == 0 ? std::string("未发现损坏") : "无法读取的行:" + std::to_string(f.damaged)));
}

}  // namespace

bool CopyTemplate(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::exists(to, ec)) return false;
  // Copied beside the target first and then linked into place: the link fails when the target
  // appeared meanwhile, so an existing database is never replaced, not even half. The copy is
  // synced before its link and the link before anything is written into it: a power cut must not
  // leave an empty or half database file, which would hide its template's table.
  const fs::path temp = to.string() + ".tmp" + std::to_string(::getpid());
  fs::remove(temp, ec);
  if (!fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec) || !SyncFile(temp)) {
    WriteLog("数据库模板复制失败:" + from.string() + " -> " + to.string());
    fs::remove(temp, ec);
    return false;
  }
  fs::create_hard_link(temp, to, ec);
  const bool linked = !ec;
  if (!linked && !fs::exists(to)) WriteLog("数据库模板复制失败:" + from.string() + " -> " + to.string());
  fs::remove(temp, ec);
  if (!plat::SyncFolder(to.parent_path())) WriteLog("数据文件夹同步失败:" + to.parent_path().string());
  return linked;
}

int Open(AppContext& ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx.m_dbMutex);
  Close(ctx);
  const std::string file = DataFile(ctx);
  sqlite3* db = nullptr;
  // A set-aside stopped halfway is finished first: the file was found damaged then.
  std::string aside = FinishSetAside(file);
  if (!aside.empty()) CopyTemplate(fs::path(ctx.m_appPath) / "data3_base.db", file);
  int rc = OpenFile(file, db);
  // A file that is not a database (its header damaged) or whose schema is damaged: the ledger
  // holds every invoice it had, so a new one takes its place and the start rebuilds the rows.
  if (IsDamage(rc) && !(aside = SetAside(file)).empty()) {
    CopyTemplate(fs::path(ctx.m_appPath) / "data3_base.db", file);
    rc = OpenFile(file, db);
  }
  PruneSetAside(file, aside);
  if (rc != SQLITE_OK) return 0;
  // Without its template the file starts empty; the table must still be there for what is issued.
  if (CreateInvoiceSchema(db) != 0) WriteLog("发票数据表无法建立:" + file);
  ctx.m_db = db;
  ctx.m_dbDamaged = false;
  return 1;
}

void Close(AppContext& ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx.m_dbMutex);
  if (ctx.m_db) {
    sqlite3_close_v2(ctx.m_db);
    ctx.m_db = nullptr;
  }
}

bool Notice(AppContext& ctx, int rc) {
  if (!IsDamage(rc)) return false;
  if (!ctx.m_dbDamaged.exchange(true)) {
    MarkLogWork();
    WriteLog("发票数据库损坏（" + SqliteErrorText(rc) + "），暂停开具，另存后按开具台账重建");
    ShowText(ctx, "本地发票数据库损坏，开具暂停，正在另存重建（详见日志）");
  }
  return true;
}

bool Damaged(const AppContext& ctx) { return ctx.m_dbDamaged; }

bool Recover(AppContext& ctx) {
  std::lock_guard<std::recursive_mutex> lock(ctx.m_dbMutex);
  if (!ctx.m_dbDamaged) return true;
  // A file that cannot be replaced is tried again by later requests, not by every statement.
  static std::atomic<std::int64_t> lastFailure{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (lastFailure != 0 && now - lastFailure < 1000) return false;
  Close(ctx);
  const std::string file = DataFile(ctx);
  std::error_code ec;
  std::string aside;
  if (fs::exists(fs::symlink_status(file, ec)) && (aside = SetAside(file)).empty()) {
    lastFailure = now;
    ShowText(ctx, "本地发票数据库损坏且无法另存，开具暂停（详见日志）");
    return false;
  }
  PruneSetAside(file, aside);
  CopyTemplate(fs::path(ctx.m_appPath) / "data3_base.db", file);
  sqlite3* db = nullptr;
  if (OpenFile(file, db) != SQLITE_OK || CreateInvoiceSchema(db) != 0) {
    sqlite3_close(db);
    lastFailure = now;
    WriteLog("新建发票数据库失败，请检查数据文件夹:" + file);
    ShowText(ctx, "本地发票数据库损坏，新建失败，开具暂停（详见日志）");
    return false;
  }
  ctx.m_db = db;
  ctx.m_dbDamaged = false;
  lastFailure = 0;
  ShowText(ctx, "");
  // The rows of what was issued come back from the ledger beside the window.
  WantRebuild();
  return true;
}

void PruneSetAside(const fs::path& file, const std::string& keep) {
  const fs::path folder = file.parent_path();
  const std::string base = file.filename().string();
  std::string keepGroup;
  {
    std::string stamp;
    long n = 0;
    if (!keep.empty()) AsideKey(fs::path(keep).filename().string(), base, keepGroup, stamp, n);
  }
  struct Copy {
    std::string stamp;
    long n;
    std::string group;
    std::string identity;  // the copy's file: device and inode of its own name, else its group
  };
  std::vector<Copy> copies;
  std::vector<std::pair<std::string, fs::path>> files;  // group -> file
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string group;
    std::string stamp;
    long n = 0;
    if (!AsideKey(name, base, group, stamp, n)) continue;
    // Only what this program made: a regular file (not a link) of this user.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    files.emplace_back(group, it->path());
    auto copy = std::find_if(copies.begin(), copies.end(), [&](const Copy& c) { return c.group == group; });
    if (copy == copies.end()) copy = copies.insert(copies.end(), {stamp, n, group, group});
    if (name == group) copy->identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.n > b.n;
  });
  // The copy just made is always one of the two, whatever the clock said when it was named. One
  // file under two copies' names (a set-aside stopped halfway and done again) is one copy.
  std::vector<std::string> keptFiles;
  for (const Copy& c : copies)
    if (c.group == keepGroup) keptFiles.push_back(c.identity);
  for (const Copy& c : copies)
    if (keptFiles.size() < kKeptCopies && std::find(keptFiles.begin(), keptFiles.end(), c.identity) == keptFiles.end())
      keptFiles.push_back(c.identity);
  std::vector<std::string> kept;
  if (!keepGroup.empty()) kept.push_back(keepGroup);
  for (const Copy& c : copies)
    if (std::find(keptFiles.begin(), keptFiles.end(), c.identity) != keptFiles.end()) kept.push_back(c.group);
  bool removed = false;
  for (const auto& [group, path] : files) {
    if (std::find(kept.begin(), kept.end(), group) != kept.end()) continue;
    std::error_code rm;
    if (fs::remove(path, rm)) {
      removed = true;
      WriteLog("删除较早的损坏数据库副本:" + path.string());
    }
  }
  if (removed) plat::SyncFolder(folder);
}

void StartKeeper(AppContext& ctx) {
  Keeper& k = TheKeeper();
  std::lock_guard<std::mutex> joining(k.joining);
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.running) return;
  if (k.thread.joinable()) k.thread.join();
  k.stop = false;
  k.running = true;
  k.thread = std::thread([&ctx, &k] {
    try {
      // The start's own work (and its first requests) comes first.
      {
        std::unique_lock<std::mutex> wait(k.mutex);
        k.wake.wait_for(wait, std::chrono::seconds(2), [&] { return k.stop; });
      }
      if (!Stopped(k)) CheckWhole(ctx, k);
      // The ledger too: a start trusts its index and reads none of its old lines.
      if (!Stopped(k)) CheckLedger(ctx, k);
      while (true) {
        {
          std::unique_lock<std::mutex> wait(k.mutex);
          k.wake.wait(wait, [&] { return k.stop || k.rebuild; });
          if (k.stop) break;
          k.rebuild = false;
        }
        // A rebuild under way compared the ledger with the old file: it starts over on the new one.
        BrMakeDZFPSKP::StopRebuild();
        if (!Stopped(k)) BrMakeDZFPSKP::StartRebuild(ctx);
      }
    } catch (...) {
      WriteLog("发票数据库检查异常");
    }
    std::lock_guard<std::mutex> done(k.mutex);
    k.running = false;
  });
}

void StopKeeper() {
  Keeper& k = TheKeeper();
  {
    std::lock_guard<std::mutex> lock(k.mutex);
    k.stop = true;
  }
  k.wake.notify_all();
  std::lock_guard<std::mutex> joining(k.joining);
  if (k.thread.joinable()) k.thread.join();
}

}  // namespace InvoiceDatabase
