#include "Entry.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Application.h"
#include "BrMakeDZFPSKP.h"
#include "Config.h"
#include "CurlLibrary.h"
#include "FontSetup.h"
#include "Ini.h"
#include "InvoiceDatabase.h"
#include "BaseInfo.h"
#include "FrmMain.h"
#include "Frmhxset.h"
#include "Frmsetpwd.h"
#include "LogFile.h"
#include "SKPMgr.h"
#include "UiService.h"
#include "Paths.h"

namespace shell {
namespace {

// The signal handler writes to the first pair, read by the signal watcher; the watcher writes to
// the second, read on the window's thread.
int g_signalPipe[2] = {-1, -1};
int g_terminatePipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

// 0: exit() not called yet, 1: the threads are being stopped before the library's exit, 2: the
// library's exit runs (and destroys the static objects, the logger's among them).
std::atomic<int> g_exitState{0};
std::atomic<int> g_leaveStatus{0};
std::atomic<std::chrono::steady_clock::rep> g_leaveDeadline{0};
std::atomic<long long> g_leaveBoundMs{std::chrono::milliseconds(kLeaveBound).count()};

std::chrono::steady_clock::time_point LeaveDeadline() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_leaveDeadline.load()));
}

// The quick way out once the bound has passed: the log entries are written already (one write
// each), nothing is destroyed, no thread is waited for.
[[noreturn]] void EndNow() {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true))
    for (;;) ::pause();
  if (g_exitState.load() != 2) WriteLog("程序退出：未能在时限内结束，立即退出");
  ::_exit(g_leaveStatus.load());
}

// The disk set-up dialog and the PDF-folder dialog, made once after the main window and kept for
// the life of the program (later code may replace the global objects). A dialog whose pictures are
// missing is logged and left out: the code that shows one makes its own.
void CreateSetupDialogs(TfrmMain& main, std::vector<std::unique_ptr<QWidget>>& keep) {
  try {
    TSetPwdHooks hooks;
    hooks.initSKP = [&main](const std::string& kl, const std::string& pwd) { return main.InitSKP(kl, pwd); };
    hooks.readPellmareConfig = [&main] { return main.ReadPellmareConfig(); };
    hooks.writePellmareConfig = [&main] { return main.WritePellmareConfig(); };
    keep.push_back(std::make_unique<Tfrmsetpwd>(nullptr, main.Context(), 0, hooks));
  } catch (const std::exception& e) {
    WriteLog("Tfrmsetpwd窗口未能创建：" + plat::ExceptionWords(e));
  }
  try {
    keep.push_back(std::make_unique<Tfrmhxset>(nullptr, main.Context()));
  } catch (const std::exception& e) {
    WriteLog("Tfrmhxset窗口未能创建：" + plat::ExceptionWords(e));
  }
}

}  // namespace

void AvoidSessionBusLaunch() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(at, end - at);
    if (!dir.empty() && ::access((dir + "/dbus-launch").c_str(), X_OK) == 0) return;
    at = end + 1;
  }
  // An address of an unknown kind: libdbus refuses it without starting anything.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

void InstallAutoAnswerFromEnvironment() { plat::UiService::AnswerFromEnvironment(); }

void InstallTerminationSignals(QApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0) return;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_terminatePipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_terminatePipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
    notifier->setEnabled(false);
    if (frmMain) frmMain->Context().m_askOnClose = false;
    Application.ShowMainForm = false;
    Application.Terminate();
  });
  // The window's thread may be inside a disk call for minutes: the leave and its bound begin here,
  // and the window's thread ends its loops when it is back.
  try {
    std::thread([] {
      char byte = 0;
      ssize_t n;
      do n = ::read(g_signalPipe[0], &byte, 1);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return;
      WriteLog("收到终止信号，程序退出");
      BeginLeaving(0);
      [[maybe_unused]] const ssize_t w = ::write(g_terminatePipe[1], &byte, 1);
    }).detach();
  } catch (const std::system_error&) {
    WriteLog("无法启动终止信号线程，终止信号按默认方式处理");
    return;
  }
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

std::chrono::milliseconds LeaveBound() { return std::chrono::milliseconds(g_leaveBoundMs.load()); }

void ReadLeaveBound(const std::string& programIni) {
  const int seconds = plat::IniSnapshot(programIni).ReadInteger("SETTING", "exitwait", static_cast<int>(kLeaveBound.count()));
  if (seconds >= 5 && seconds <= 600) g_leaveBoundMs.store(seconds * 1000LL);
}

void BeginLeaving(int status) {
  g_leaveStatus.store(status);
  CSKPMgr::BeginLeaving();
  static std::once_flag begun;
  std::call_once(begun, [] {
    const auto deadline = std::chrono::steady_clock::now() + LeaveBound();
    g_leaveDeadline.store(deadline.time_since_epoch().count());
    try {
      std::thread([deadline] {
        std::this_thread::sleep_until(deadline);
        EndNow();
      }).detach();
    } catch (const std::system_error&) {
      // StopThreadsBeforeExit still keeps the bound on the last stretch.
      WriteLog("程序退出：无法启动退出时限线程");
    }
  });
}

void StopThreadsBeforeExit(int status) {
  int seen = 0;
  if (!g_exitState.compare_exchange_strong(seen, 1)) {
    // Another thread's exit() stops the threads and then ends the process: this one must not run
    // the library's exit (and destroy the static objects) meanwhile. After the stop, an exit()
    // from a handler of the library's own goes straight on.
    if (seen == 1)
      for (;;) ::pause();
    return;
  }
  BeginLeaving(status);
  struct Done {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  // Kept alive by the helper too: after a timeout the helper may still run when this returns.
  auto done = std::make_shared<Done>();
  std::thread helper;
  try {
    helper = std::thread([done] {
      // The keeper and the rebuild first, whatever else may hold the rest up (a shutdown the
      // exiting thread itself was inside, a worker that waits for the message loop).
      InvoiceDatabase::StopKeeper();
      BrMakeDZFPSKP::StopRebuild();
      // frmMain is cleared only after the window's own teardown, which stopped the rest already.
      if (TfrmMain* main = frmMain) main->ShutdownWorkers();
      // The loads begun beside the start-up (main waits for them on its ordinary way out).
      net::FinishCurlPreload();
      ui::FinishFontConfigurationReading();
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->ended.notify_all();
    });
  } catch (const std::system_error&) {
    WriteLog("程序退出：无法等待工作线程结束，立即退出");
    ::_exit(status);
  }
  std::unique_lock<std::mutex> lock(done->mutex);
  if (done->ended.wait_until(lock, LeaveDeadline(), [&] { return done->done; })) {
    lock.unlock();
    helper.join();
    g_exitState = 2;
    return;
  }
  EndNow();
}

int WinMain(QApplication& app, const std::vector<std::string>& args) {
  app.setQuitOnLastWindowClosed(false);
  ui::InstallProgramMessageBox();
  std::unique_ptr<TfrmMain> mainForm;
  std::vector<std::unique_ptr<QWidget>> setupDialogs;
  try {
    mainForm = std::make_unique<TfrmMain>(nullptr, args);
    frmMain = mainForm.get();
    ReadLeaveBound(ProgramIniPath(mainForm->Context()));
    mainForm->SetOnCloseAccepted([] { BeginLeaving(0); });
    mainForm->AfterConstruction();  // FormCreate
    if (!Application.Terminated()) {
      CreateSetupDialogs(*mainForm, setupDialogs);
      if (Application.ShowMainForm) mainForm->show();
      if (!Application.Terminated()) app.exec();
    }
  } catch (const std::exception& e) {
    Application.ShowException(&e);
  } catch (...) {
    Application.ShowException(nullptr);
  }
  // From here on the way out is bounded, whichever road led to it.
  BeginLeaving(0);
  setupDialogs.clear();
  mainForm.reset();
  frmMain = nullptr;
  return 0;
}

}  // namespace shell
