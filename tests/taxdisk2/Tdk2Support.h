/*
 * Builds a fresh world for each test in a fixed order. The disk state file is saved and the
 * environment variable naming it is set before the CSKPMgr is created, so the simulated library
 * finds its state from the first call. The context's taxpayer number, disk number, disk password
 * and key password are copied from that same default state, so disk checks pass unless a test
 * edits one side. TearDown undoes this in reverse: it clears the hooks and the INI, then detaches
 * the manager, then restores the environment and deletes the folder. events_ is shared between the
 * box answerer, which may run on a worker thread, and the test, always under boxMutex_.
 */
#pragma once
// A per-test world for the disk settings, the title fills and the golden-tax-disk bridge: a
// temporary program folder with its program INI, the taxpayer's folder, the simulated disk (the
// staged libKorrand_SKPC.so) driven by a state file of this test, a file registry, a private
// runtime folder for windows, a day-log folder, and every message box answered and recorded.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "DiskSupport.h"
#include "Ini.h"
#include "IssueLog.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "TestSupport.h"
#include "UiService.h"

namespace tdk2 {

namespace fs = std::filesystem;
using tvtest::ReadFile;
using tvtest::WaitUntil;
using tvtest::WriteFile;

// Ends with a slash, like the other folder fields of the context, because callers append file
// names directly.
inline std::string SkpLibFolder() { return std::string(TV_STAGE_APP) + "/SKPLib/"; }
// The tools folder sits beside the staged app folder, not inside it.
inline fs::path ToolsFolder() { return fs::path(TV_STAGE_APP).parent_path() / "tools"; }

class Tdk2Test : public ::testing::Test {
 public:
  void SetUp() override {
    // Held in an optional so TearDown can delete the folder explicitly, after the manager and the
    // environment are released.
    scratch_.emplace("tdk2_");
    root_ = scratch_->path();
    // Overrides go through env_ so TearDown restores them. DayLog reads the tmp folder this sets
    // up.
    tvtest::UsePrivateFolders(root_, env_);  // day logs of this test in tmp/
    env_.Set("TV_REGISTRY_ROOT", (root_ / "registry").string());

    state_ = root_ / "skp_state.json";
    // The journal path is derived from the state path, so each test reads only its own disk calls.
    journal_ = skpsim::JournalPathFor(state_);
    env_.Set("KORRAND_SKPC_STATE", state_.string());
    skpsim::DiskState s = skpsim::DiskState::Default();
    // Saved before the manager loads the library, so the library never starts without a state.
    ASSERT_TRUE(s.Save(state_));

    ctx_.m_appPath = (root_ / "app").string() + "/";
    ctx_.m_skpLibPath = SkpLibFolder();
    ctx_.m_hxFilePath = (root_ / "hx_file").string() + "/";
    fs::create_directories(ctx_.m_appPath);
    fs::create_directories(ctx_.m_hxFilePath);
    ctx_.m_nsrsbh = s.nsrsbh;
    ctx_.m_keyno = s.skpbh;
    ctx_.m_skp_kl = s.skpkl;
    ctx_.m_skp_keypwd = s.keypwd;
    ctx_.m_timelog = true;
    // set.ini lives in this taxpayer folder, which is what SetIni returns.
    fs::create_directories(fs::path(ctx_.m_appPath) / s.nsrsbh);
    SetProgramIniFile(ProgramIni().string());

    mgr_ = std::make_shared<CSKPMgr>(ctx_.m_skpLibPath, ctx_);
    // False when the staged library cannot be loaded from the SKPLib folder.
    ASSERT_TRUE(mgr_->IsUsable()) << "simulated disk library missing in " << ctx_.m_skpLibPath;
    ctx_.SetSkpMgr(mgr_);

    plat::UiService::ClearRecorded();
    // Boxes offering only OK always get IDOK. Every other kind gets questionAnswer_, which a test
    // may change beforehand.
    plat::UiService::SetAnswerer([this](const plat::BoxRequest& r) {
      std::lock_guard<std::mutex> lock(boxMutex_);
      events_.push_back("box:" + r.text);
      if (r.buttons == plat::BoxButtons::Ok) return static_cast<int>(plat::IDOK);
      return questionAnswer_;
    });
  }

  // Mirrors SetUp in reverse. The manager is dropped before the environment is restored and before
  // the folder holding its state is deleted.
  void TearDown() override {
    plat::UiService::SetAnswerer(nullptr);
    IssueLog::SetTraceSink(nullptr);
    SetProgramIniFile("");
    ctx_.SetSkpMgr(nullptr);
    mgr_.reset();
    env_.Restore();
    scratch_.reset();
  }

  fs::path ProgramIni() const { return root_ / "app" / "Tollvane.INI"; }
  fs::path SetIni() const { return fs::path(ctx_.m_appPath) / ctx_.m_nsrsbh.get() / "set.ini"; }
  std::string Ini(const fs::path& file, const std::string& section, const std::string& key,
                  const std::string& def = "<missing>") const {
    return plat::TIniFile(file).ReadString(section, key, def);
  }

  skpsim::DiskState State() {
    skpsim::DiskState s;
    // A failed load is reported but does not end the test, which then sees default values.
    EXPECT_TRUE(s.Load(state_));
    return s;
  }
  template <class F>
  void EditState(F edit) {
    // An ASSERT inside a helper only leaves the helper, so the test goes on after a failed edit.
    ASSERT_TRUE(tvtest::EditDiskState(state_, edit));
  }
  void AddFault(const std::string& id, const std::string& kind, const std::string& msg, int count = 1,
                const std::string& answer = {}) {
    skpsim::Fault f = tvtest::DiskFault(id, kind, msg, count);
    f.answer = answer;
    ASSERT_TRUE(tvtest::AddDiskFault(state_, f));
  }
  std::vector<skpsim::JournalRecord> Journal() const { return skpsim::ReadJournal(journal_); }
  int Calls(const std::string& id) const { return tvtest::DiskCalls(journal_, id); }

  // The texts of the boxes shown so far, in order.
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& r : plat::UiService::Recorded()) texts.push_back(r.text);
    return texts;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(boxMutex_);
    return events_;
  }
  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(boxMutex_);
    events_.push_back(event);
  }

  // The day log of this test, as UTF-8.
  std::string DayLog() const {
    std::string all;
    // Joins every file under tmp in directory iteration order, then converts the whole text from
    // GBK, dropping what cannot be read.
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      if (e.is_regular_file()) all += ReadFile(e.path());
    return skpsim::GbkToUtf8Lossy(all);
  }

  fs::path root_;
  fs::path state_;
  fs::path journal_;
  AppContext ctx_;
  std::shared_ptr<CSKPMgr> mgr_;
  int questionAnswer_ = plat::IDOK;
  std::mutex boxMutex_;
  std::vector<std::string> events_;

 private:
  std::optional<tvtest::ScratchFolder> scratch_;
  tvtest::EnvOverride env_;
};

}  // namespace tdk2
