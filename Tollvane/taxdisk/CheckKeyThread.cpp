/*
 * Runs the disk-password check on worker threads, one per device change. Each CheckKeyThread
 * starts its thread in the constructor and joins it in the destructor. A mutex-guarded static
 * registry holds every thread started through Start until its done_ flag is set; Start reaps
 * finished threads, and WaitAll joins all of them. A failed check shows a modal box, then calls
 * terminate, or sends WM_APP_TERMINATE to the "TfrmMain" window when terminate is empty.
 */
#include "CheckKeyThread.h"

#include <exception>
#include <list>
#include <mutex>

#include "AppContext.h"
#include "LogFile.h"
#include "SKPMgr.h"
#include "TdkBoxes.h"
#include "WinMsg.h"
#include "Paths.h"

namespace {

constexpr const char* kTitle = "检测钥匙checkkey";

struct Registry {
  std::mutex mutex;
  std::list<std::unique_ptr<CheckKeyThread>> threads;
};

// A function-local static, built on first use and shared by Start, WaitAll and AnyRunning.
Registry& Threads() {
  static Registry registry;
  return registry;
}

void SendTerminateToMainWindow() {
  const plat::HWND main = plat::FindWindow("TfrmMain", {});
  if (main != 0) plat::SendMessage(main, plat::WM_APP_TERMINATE, 0, 0);
}

}  // namespace

CheckKeyThread::CheckKeyThread(AppContext& ctx, Terminate terminate)
    : ctx_(ctx), terminate_(std::move(terminate)) {
  thread_ = std::thread([this] { Execute(); });
}

CheckKeyThread::~CheckKeyThread() { WaitFor(); }

void CheckKeyThread::WaitFor() {
  // Joining from the check's own thread would throw, so that case is skipped.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CheckKeyThread::Execute() {
  idle_ = false;
  try {
    CheckDiskKey(ctx_, terminate_);
  } catch (const std::exception& e) {
    WriteLog("CheckKeyThread：" + plat::ExceptionWords(e));
  } catch (...) {
    WriteLog("CheckKeyThread：税控盘检测线程启动失败");
  }
  // done_ is set last, so Start and AnyRunning treat a thread as ended only after idle_ is back to
  // true.
  idle_ = true;
  done_ = true;
}

void CheckKeyThread::Start(AppContext& ctx, Terminate terminate) {
  auto& all = Threads();
  // Reaped threads land here; their destructors join when this list dies at the end of Start,
  // after the lock is released.
  std::list<std::unique_ptr<CheckKeyThread>> ended;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    // Threads that have ended are let go here; their joins happen outside the lock.
    for (auto it = all.threads.begin(); it != all.threads.end();) {
      if ((*it)->done_) {
        // The postfix increment moves the iterator on before splice moves the node out.
        ended.splice(ended.end(), all.threads, it++);
      } else {
        ++it;
      }
    }
    all.threads.push_back(std::make_unique<CheckKeyThread>(ctx, std::move(terminate)));
  }
}

void CheckKeyThread::WaitAll() {
  auto& all = Threads();
  std::list<std::unique_ptr<CheckKeyThread>> threads;
  {
    std::lock_guard<std::mutex> lock(all.mutex);
    // Swapping under the lock and clearing outside it keeps the joins from holding the mutex.
    threads.swap(all.threads);
  }
  threads.clear();  // each destructor waits for its check
}

bool CheckKeyThread::AnyRunning() {
  auto& all = Threads();
  std::lock_guard<std::mutex> lock(all.mutex);
  for (const auto& thread : all.threads)
    if (!thread->done_) return true;
  return false;
}

int CheckKeyThread::CheckDiskKey(AppContext& ctx, const Terminate& terminate) {
  const std::shared_ptr<CSKPMgr> mgr = ctx.SkpMgr();
  if (!mgr) return 1;
  const std::string password = ctx.m_skp_kl.get();
  if (password.empty()) {
    WriteLog("密码为空，不去进一步检测钥匙", "", kTitle);
    return 1;
  }
  int code = 0;
  std::string message;
  {
    // The check and its message belong together: no other thread's request comes in between.
    auto unit = mgr->Unit();
    code = mgr->CheckKey(password, true);
    message = mgr->GetLastMsg();
  }
  WriteLog(message, "", kTitle);
  if (code == 0) return 0;
  // The box is modal for this thread; the program is told to end only after it was closed.
  tdk::ShowMessage("检测到盘已拔出，请插好税控盘重新登录(" + message + ")");
  if (terminate) {
    terminate();
  } else {
    SendTerminateToMainWindow();
  }
  return code;
}
