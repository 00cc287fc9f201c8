#pragma once
// A per-test world for the invoicing worker window: the disk world of the tax-disk tests (temporary
// program tree, data3.db, the simulated disk with a state file of this test), an offscreen
// application whose GUI thread runs the window's handlers, a window-message folder of this test,
// the in-process cloud stand-in and the program INI of this test.
#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>

#include "CloudLogin.h"
#include "CloudServer.h"
#include "FrmZDKP.h"
#include "TdkTestSupport.h"
#include "UiService.h"
#include "XmlProtocol.h"

namespace zdk_test {

using namespace tdk_test;
using namespace std::chrono_literals;

inline void EnsureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "workers_tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
}

// Handles the GUI thread's events until the condition holds (false after `limit`; no speed is
// measured, the cap only keeps a broken build from hanging).
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Handles events for a while (to show that something does NOT happen).
inline void PumpFor(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
}

// Runs `work` on a thread of its own while the GUI thread handles its events.
template <class F>
auto WhilePumping(F work) -> decltype(work()) {
  auto future = std::async(std::launch::async, std::move(work));
  while (future.wait_for(2ms) != std::future_status::ready)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return future.get();
}

struct ToolRun {
  int exitCode = -1;
  std::string output;
};

// The message sender of the staged tree, run as its own process (the GUI thread keeps handling
// events meanwhile, so the window of this process can answer).
inline ToolRun RunWinmsg(const std::vector<std::string>& args) {
  std::string command = std::string(TV_STAGE_APP) + "/../tools/winmsg";
  for (const auto& a : args) command += " '" + a + "'";
  command += " 2>&1";
  return WhilePumping([command] {
    ToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  });
}

class ZdkpTest : public TaxdiskTest {
 public:
  void SetUp() override {
    TaxdiskTest::SetUp();
    if (HasFatalFailure()) return;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = runtime != nullptr;
    oldRuntime_ = runtime ? runtime : "";
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    EnsureApplication();
    plat::UiService::SetAnswerer([](const plat::BoxRequest& r) { return plat::UiService::DefaultAnswer(r); });

    iniFile_ = ctx_.m_appPath + "Tollvane.INI";
    SetProgramIniFile(iniFile_);

    ASSERT_GT(server_.Start(), 0);
    server_.SetRequireToken(false);
    ctx_.m_requrl = server_.BaseUrl();
    ctx_.m_upurl = server_.UploadUrl();
    ctx_.m_version = "1.0.3027";
    ctx_.m_token = "T1";
    SetCloudTimeouts({3000, 5000});
  }

  void TearDown() override {
    form_.reset();
    server_.Stop();
    plat::UiService::SetAnswerer(nullptr);
    SetProgramIniFile("");
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    TaxdiskTest::TearDown();
  }

  TfrmZDKP& MakeForm(ZDKPHooks hooks = {}) {
    form_ = std::make_unique<TfrmZDKP>(ctx_, std::move(hooks));
    return *form_;
  }

  // Sends a message to the form the way another thread or program reaches it.
  intptr_t Send(uint32_t msg, intptr_t wParam = 0) {
    const plat::HWND hwnd = form_->Handle();
    return WhilePumping([hwnd, msg, wParam] { return plat::SendMessage(hwnd, msg, wParam, 0); });
  }

  // Waits until every worker of the form has ended, handling events meanwhile.
  bool WorkersDone() {
    return PumpUntil([this] { return form_->RunningWorkers() == 0; });
  }

  // A job file in yun_file holding the fixture request with this serial number.
  fs::path Job(const std::string& serial, const std::string& name = {}) {
    const fs::path job = YunFile((name.empty() ? serial : name) + ".txt");
    WriteFile(job, JobContent(FixtureRequest(serial)));
    return job;
  }

  void WriteIni(const std::string& text) { WriteFile(iniFile_, text); }

  sim::CloudServer server_;
  std::unique_ptr<TfrmZDKP> form_;
  std::string iniFile_;

 private:
  bool hadRuntime_ = false;
  std::string oldRuntime_;
};

// A gate that a worker's hook waits at until the test opens it.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() { future_.wait(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_{promise_.get_future().share()};
};

}  // namespace zdk_test
