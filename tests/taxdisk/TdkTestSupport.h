/*
 * Builds a private world for each disk test. SetUp makes a scratch folder, points TMPDIR and
 * KORRAND_SKPC_STATE at paths inside it, and saves a default disk state with a pinned clock. It
 * then lays out the context's program folders, opens data3.db with the invoice schema, and only
 * then creates the disk manager and hands it to the context. TearDown undoes these steps in
 * reverse. Tests read and change the disk through its state file, and read what happened through
 * the journal, t_invoice and the day log.
 */
#pragma once
// A per-test world for the disk subsystem: a temporary program tree with the job folders, a real
// data3.db with the invoice schema, the simulated disk (the staged libKorrand_SKPC.so) driven by a
// state file of this test, and the application context that ties them together.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppContext.h"
#include "Base64.h"
#include "DiskSupport.h"
#include "InvoiceSchema.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "TestSupport.h"
#include "UiService.h"

namespace tdk_test {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::WriteFile;

inline std::string Data(const std::string& name) { return ReadFile(fs::path(TDK_DATA_DIR) / name); }

inline std::string SkpLibFolder() { return std::string(TV_STAGE_APP) + "/SKPLib/"; }

// The fixture request with another serial number.
inline std::string FixtureRequest(const std::string& serial = "TV20240315000001") {
  std::string r = Data("request_fixture.xml");
  const std::string from = "<FPQQLSH>TV20240315000001</FPQQLSH>";
  // If the fixture lacked this exact tag, find would return npos and replace would throw
  // std::out_of_range, so any serial works only because the fixture carries this one.
  r.replace(r.find(from), from.size(), "<FPQQLSH>" + serial + "</FPQQLSH>");
  return r;
}

inline std::string JobContent(const std::string& request, bool crlf = true) {
  // The job's text is the request Base64-encoded inside <data>. It ends in CRLF unless `crlf` is
  // false, so a test can also write a job with no line end.
  return "<data>" + Base64Encode(request) + "</data>" + (crlf ? "\r\n" : "");
}

inline __SKPINFO DiskInfo(const std::string& skpkl = "88888888", const std::string& keypwd = "12345678") {
  __SKPINFO info;
  info.nsrsbh = "91330100MA2KTEST01";
  info.skpbh = "661700000001";
  info.skpkl = skpkl;
  info.keypwd = keypwd;
  info.fplxdm = "026";
  return info;
}

inline std::string Tag(const std::string& text, const std::string& name) { return skpsim::TagValue(text, name); }

class TaxdiskTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The scratch folder is made first because every other path hangs below it. It is kept after a
    // failed test, so the state, journal and database can be looked into.
    scratch_.emplace("tdk_");
    root_ = scratch_->path();
    fs::create_directories(root_ / "tmp");
    // DayLog reads root_/tmp, so the logs must go there rather than into the shared temporary
    // folder.
    env_.Set("TMPDIR", (root_ / "tmp").string());  // day logs of this test

    state_ = root_ / "skp_state.json";
    journal_ = skpsim::JournalPathFor(state_);
    env_.Set("KORRAND_SKPC_STATE", state_.string());
    // This keeps a journal setting from the runner's environment out of the test. env_ restores it
    // in TearDown.
    env_.Unset("KORRAND_SKPC_JOURNAL");
    skpsim::DiskState s = skpsim::DiskState::Default();
    // This is the same kprq the fixtures use (2024-03-15 10:11:12), so dated invoices compare
    // equal. AddSlowIssueThenFail clears it when a running clock is needed.
    s.clockFixed = "20240315101112";
    ASSERT_TRUE(s.Save(state_));

    const fs::path fp = root_ / "fp_file";
    ctx_.m_appPath = (root_ / "app").string() + "/";
    ctx_.m_skpLibPath = SkpLibFolder();
    ctx_.m_dataPath = (root_ / "data").string() + "/";
    ctx_.m_skFilePath = (fp / "sk_file").string() + "/";
    ctx_.m_dzfpUploadPath = (fp / "dzfp_file" / "upload").string() + "/";
    ctx_.m_uploadCloudPath = (fp / "dzfp_file" / "upload_cloud").string() + "/";
    ctx_.m_genCloudPath = (fp / "dzfp_file" / "upload_cloud" / "gen").string() + "/";
    ctx_.m_yunFilePath = (fp / "yun_file").string() + "/";
    // Every context path ends in "/" because the program joins names straight onto it, as in
    // m_dataPath + "data3.db" below.
    for (const std::string* dir : {&ctx_.m_appPath, &ctx_.m_dataPath, &ctx_.m_skFilePath, &ctx_.m_dzfpUploadPath,
                                   &ctx_.m_uploadCloudPath, &ctx_.m_genCloudPath, &ctx_.m_yunFilePath})
      fs::create_directories(*dir);
    ctx_.m_nsrsbh = s.nsrsbh;
    ctx_.m_nsrmc = s.nsrmc;
    ctx_.m_keyno = s.skpbh;
    ctx_.m_skp_kl = s.skpkl;
    ctx_.m_skp_keypwd = s.keypwd;
    ctx_.m_timelog = true;

    ASSERT_EQ(sqlite3_open((ctx_.m_dataPath + "data3.db").c_str(), &ctx_.m_db), SQLITE_OK);
    ASSERT_EQ(CreateInvoiceSchema(ctx_.m_db), 0);

    // The state file is already saved here, so the manager and the staged library see this test's
    // disk from the first call.
    mgr_ = std::make_shared<CSKPMgr>(ctx_.m_skpLibPath, ctx_);
    ASSERT_TRUE(mgr_->IsUsable()) << "simulated disk library missing in " << ctx_.m_skpLibPath;
    ctx_.SetSkpMgr(mgr_);
    plat::UiService::ClearRecorded();
  }

  void TearDown() override {
    // The context drops its shared pointer before mgr_ is reset, so the manager is destroyed here
    // and not held past the test. The database closes next, and the environment is restored before
    // the folder goes.
    ctx_.SetSkpMgr(nullptr);
    mgr_.reset();
    if (ctx_.m_db) sqlite3_close(ctx_.m_db);
    ctx_.m_db = nullptr;
    env_.Restore();
    scratch_.reset();
  }

  skpsim::DiskState State() {
    skpsim::DiskState s;
    // On a failed load this records a failure but still returns a default-constructed state, so
    // the caller goes on.
    EXPECT_TRUE(s.Load(state_));
    return s;
  }
  template <class F>
  void EditState(F edit) {
    ASSERT_TRUE(tvtest::EditDiskState(state_, edit));
  }
  void AddFault(const std::string& id, const std::string& kind, const std::string& msg = {}, int count = 1,
                const std::string& code = "1") {
    skpsim::Fault f = tvtest::DiskFault(id, kind, msg, count);
    f.returncode = code;
    ASSERT_TRUE(tvtest::AddDiskFault(state_, f));
  }

  // The disk issues and then answers a fault (`code`, `msg`) in a call long enough to date the
  // invoice inside it (tvtest::kIssueLeadMs, kIssueTailMs), its clock running from now on (a clock
  // that stands still dates nothing inside a call); the program reads the disk's clock afresh.
  void AddSlowIssueThenFail(const std::string& msg, const std::string& code = "1") {
    // The clock is unpinned before the manager forgets its reading. The next read then fetches a
    // running clock rather than a cached fixed one.
    EditState([](skpsim::DiskState& s) { s.clockFixed.clear(); });
    mgr_->ForgetClock();
    AddFault("FPKJ", "issue_then_fail", msg, 1, code);
  }

  std::vector<skpsim::JournalRecord> Journal() const { return skpsim::ReadJournal(journal_); }
  int Calls(const std::string& id) const { return tvtest::DiskCalls(journal_, id); }

  int Rows(const std::string& where = "1=1") {
    sqlite3_stmt* st = nullptr;
    // `where` is pasted into the SQL text as it is. The count is -1 when the statement yields no
    // row.
    const std::string sql = "select count(*) from t_invoice where " + where;
    EXPECT_EQ(sqlite3_prepare_v2(ctx_.m_db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    int n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }
  std::string Column(const std::string& serial, const std::string& column) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "select " + column + " from t_invoice where C_FPQQLSH = ?1";
    EXPECT_EQ(sqlite3_prepare_v2(ctx_.m_db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, serial.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // This returns "" both when no row has the serial and when the column is NULL.
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  fs::path YunFile(const std::string& name) const { return fs::path(ctx_.m_yunFilePath) / name; }
  fs::path SkFile(const std::string& serial) const { return fs::path(ctx_.m_skFilePath) / (serial + ".sk"); }

  // The names of the files in a folder (no sub-folders).
  static std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    return names;
  }

  // The day log of this test, as UTF-8.
  std::string DayLog() const {
    std::string all;
    // The iterator throws if root_/tmp is missing. SetUp always creates it.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      if (e.is_regular_file()) all += ReadFile(e.path());
    return skpsim::GbkToUtf8Lossy(all);
  }

  fs::path root_;
  fs::path state_;
  fs::path journal_;
  AppContext ctx_;
  std::shared_ptr<CSKPMgr> mgr_;

 private:
  std::optional<tvtest::ScratchFolder> scratch_;
  tvtest::EnvOverride env_;
};

}  // namespace tdk_test
