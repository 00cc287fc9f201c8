#pragma once
// The disk check after a device change: while the program runs with a tax-control disk, a USB
// device plugged in or pulled out makes a worker ask the disk with the stored disk password. A disk
// that does not answer is reported ("检测到盘已拔出，请插好税控盘重新登录(...)") and, once that box
// is closed, the program is told to end (the main window sends itself WM_APP_TERMINATE).
//
// Each device change starts a thread of its own; several checks may run side by side, each taking
// its turn at the disk. The threads are kept track of, so the program can let them end (WaitAll)
// before it frees the context they read.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct AppContext;

class CheckKeyThread {
 public:
  // What ends the program after a failed check; the main window passes a function that sends
  // itself WM_APP_TERMINATE (1127, wParam 0, lParam 0) and waits for it. Empty: the message is sent
  // to the window of class "TfrmMain".
  using Terminate = std::function<void()>;

  // Starts the check at once on a thread of its own; the idle flag is true until it runs.
  CheckKeyThread(AppContext& ctx, Terminate terminate);
  // Waits for the check to end.
  ~CheckKeyThread();
  CheckKeyThread(const CheckKeyThread&) = delete;
  CheckKeyThread& operator=(const CheckKeyThread&) = delete;

  // True while the check is not working (before it started and after it ended).
  bool Idle() const { return idle_; }
  void WaitFor();

  // Starts one check (a device change) and forgets it; the thread is kept until it has ended.
  static void Start(AppContext& ctx, Terminate terminate);
  // Waits for every check started with Start so far. Call it on the GUI thread only after its event
  // loop has ended (a box still asked for then gets its default answer), or from another thread.
  static void WaitAll();
  // True while a check started with Start has not ended.
  static bool AnyRunning();

  // The check itself, on the calling thread: 1 without a disk manager or with an empty disk
  // password (logged, nothing else), 0 when the disk answered, otherwise the disk's refusal after
  // the box and `terminate`.
  static int CheckDiskKey(AppContext& ctx, const Terminate& terminate);

 private:
  void Execute();

  AppContext& ctx_;
  Terminate terminate_;
  std::atomic<bool> idle_{true};
  std::atomic<bool> done_{false};  // the check has run
  std::thread thread_;
};
