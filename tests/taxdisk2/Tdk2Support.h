#pragma once
// A per-test world for the disk settings, the title fills and the golden-tax-disk bridge: a
// temporary program folder with its program INI, the taxpayer's folder, the simulated disk (the
// staged libKorrand_SKPC.so) driven by a state file of this test, a file registry, a private
// runtime folder for windows, a day-log folder, and every message box answered and recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppContext.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "IssueLog.h"
#include "SKPMgr.h"
#include "SkpState.h"
#include "UiService.h"

namespace tdk2 {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string SkpLibFolder() { return std::string(TV_STAGE_APP) + "/SKPLib/"; }
inline fs::path ToolsFolder() { return fs::path(TV_STAGE_APP).parent_path() / "tools"; }

// Waits (processing the GUI thread's events) until `done` or the limit; true when done.
inline bool WaitUntil(const std::function<bool()>& done, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class Tdk2Test : public ::testing::Test {
 public:
  void SetUp() override {
    for (const char* name : {"TMPDIR", "TV_REGISTRY_ROOT", "XDG_RUNTIME_DIR", "KORRAND_SKPC_STATE"}) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string((tmp && *tmp == '/') ? tmp : "/tmp") + "/tdk2_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);  // day logs of this test
    setenv("TV_REGISTRY_ROOT", (root_ / "registry").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);

    state_ = root_ / "skp_state.json";
    journal_ = skpsim::JournalPathFor(state_);
    setenv("KORRAND_SKPC_STATE", state_.c_str(), 1);
    skpsim::DiskState s = skpsim::DiskState::Default();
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
    fs::create_directories(fs::path(ctx_.m_appPath) / s.nsrsbh);
    SetProgramIniFile(ProgramIni().string());

    mgr_ = std::make_shared<CSKPMgr>(ctx_.m_skpLibPath, ctx_);
    ASSERT_TRUE(mgr_->IsUsable()) << "simulated disk library missing in " << ctx_.m_skpLibPath;
    ctx_.SetSkpMgr(mgr_);

    plat::UiService::ClearRecorded();
    plat::UiService::SetAnswerer([this](const plat::BoxRequest& r) {
      std::lock_guard<std::mutex> lock(boxMutex_);
      events_.push_back("box:" + r.text);
      if (r.buttons == plat::BoxButtons::Ok) return static_cast<int>(plat::IDOK);
      return questionAnswer_;
    });
  }

  void TearDown() override {
    plat::UiService::SetAnswerer(nullptr);
    IssueLog::SetTraceSink(nullptr);
    SetProgramIniFile("");
    ctx_.SetSkpMgr(nullptr);
    mgr_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(root_, ec);
  }

  fs::path ProgramIni() const { return root_ / "app" / "Tollvane.INI"; }
  fs::path SetIni() const { return fs::path(ctx_.m_appPath) / ctx_.m_nsrsbh.get() / "set.ini"; }
  std::string Ini(const fs::path& file, const std::string& section, const std::string& key,
                  const std::string& def = "<missing>") const {
    return plat::TIniFile(file).ReadString(section, key, def);
  }

  skpsim::DiskState State() {
    skpsim::DiskState s;
    EXPECT_TRUE(s.Load(state_));
    return s;
  }
  template <class F>
  void EditState(F edit) {
    skpsim::DiskState s = State();
    edit(s);
    ASSERT_TRUE(s.Save(state_));
  }
  void AddFault(const std::string& id, const std::string& kind, const std::string& msg, int count = 1,
                const std::string& answer = {}) {
    EditState([&](skpsim::DiskState& s) {
      skpsim::Fault f;
      f.ids = {id};
      f.kind = kind;
      f.returnmsg = msg;
      f.answer = answer;
      f.count = count;
      s.faults.push_back(f);
    });
  }
  std::vector<skpsim::JournalRecord> Journal() const { return skpsim::ReadJournal(journal_); }
  int Calls(const std::string& id) const {
    int n = 0;
    for (const auto& r : Journal()) n += r.id == id ? 1 : 0;
    return n;
  }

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
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tdk2
