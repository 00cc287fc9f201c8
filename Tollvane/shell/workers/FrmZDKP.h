#pragma once
// The hidden automatic-invoicing window. It is found by other programs on the PC through its
// window class "TfrmZDKP" and caption "自动开票" and started by their messages:
//   1130 wParam 0  FillTitleThread   one WeChat title from the cloud into the invoicing screen
//   1130 wParam 1  answers 1 (the window is there), starts nothing
//   1133           ZDKPThread        one pending invoice request from the cloud into yun_file
//   1134           GetDKTitleThread  the waiting titles (the work is plugged in, see ZDKPHooks)
//   1135           ZDKPLocalThread   issues every job file of yun_file
// Its timer tmZDKP starts the MQTT reconnection (CheckMQTTThread) while the push client is not
// connected. The form also holds the state that its workers and the title code share.
//
// Every worker runs once on a thread the form tracks; Shutdown (also run by the destructor) lets
// them end, so the context they use must outlive the form's Shutdown.
//
// Busy flags: each kind of worker has one flag, true while at least one worker of that kind is
// working. It is set before the worker's thread starts and cleared when the last worker of the kind
// ends, also when its work fails.
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "AppContext.h"
#include "WinMsg.h"
#include "WorkerThreads.h"

class QShowEvent;
class TfrmZDKP;

// The steps that other parts of the program plug into the form. Each may be left empty.
struct ZDKPHooks {
  // The work of FillTitleThread in place of BrMakeDZFPSKP::FillWXTitle (which fetches one WeChat
  // title and hands its fill request to the invoicing component, moving m_wxTitleKey and
  // m_wxTitleLastKey under m_titleMutex). Empty: that one.
  std::function<int(TfrmZDKP& form, bool log)> fillWXTitle;
  // The work of one GetDKTitleThread (it keeps m_waitTitleBusy and the wait-title serials itself).
  // Empty: message 1134 starts nothing.
  std::function<void(TfrmZDKP& form)> waitTitleWork;
  // The per-file step of the result-file upload (one .sk file of sk_file). Empty: the program's
  // own upload step when it is built in, else the files stay.
  std::function<int(AppContext& ctx, const std::string& path)> uploadSkFile;
  // The reconnection of CheckMQTTThread. Empty: StopMQTT, InitMQTT(m_keyno, m_kpurl), StartMQTT.
  std::function<void(AppContext& ctx)> reconnectMqtt;
};

class TfrmZDKP : public QWidget {
 public:
  static constexpr const char* kClassName = "TfrmZDKP";
  static constexpr const char* kCaption = "自动开票";
  static constexpr int kCheckIntervalMs = 20000;  // tmZDKP
  static constexpr int kFormTimer1Ms = 10000;     // Timer1 when the INI cannot be read

  // Makes the form (hidden), runs FormCreate and registers the window. Create it on the GUI thread
  // after the cloud login; `ctx` must stay alive until Shutdown has run.
  explicit TfrmZDKP(AppContext& ctx, ZDKPHooks hooks = {}, QWidget* parent = nullptr);
  // Shutdown, then the form goes.
  ~TfrmZDKP() override;
  TfrmZDKP(const TfrmZDKP&) = delete;
  TfrmZDKP& operator=(const TfrmZDKP&) = delete;

  // Program INI [SETTING] scantime (default 5; below 1 gives 5) into ctx.m_scantime and the
  // interval of Timer1; m_timelog from the context; tmZDKP on only when the taxpayer number is set
  // and automatic invoicing is on. Runs inside the constructor.
  void FormCreate();
  // The form is never visible: showing it hides it again.
  void FormShow();

  // The window procedure (GUI thread): the worker messages; every other message gives 0.
  intptr_t WndProc(const plat::WinMessage& message);

  // Tick handlers (GUI thread). Timer1's tick starts a worker that settles the open issue attempts
  // (BrMakeDZFPSKP::SettleOpenAttempts) while there are any and none is at work.
  void Timer1Timer();
  void tmZDKPTimer();
  // True when tmZDKP's tick would start a CheckMQTTThread now.
  bool MqttCheckDue() const;

  // The result-file upload (SKUploadThread): a worker that hands every .sk file of sk_file to the
  // upload step. Any thread; false when the form is shutting down.
  bool StartSKUpload();

  // Stops the timers, unregisters the window and waits for every worker of the form (handling the
  // GUI thread's events meanwhile when called there, so that a worker waiting for a message box is
  // answered). No worker starts afterwards. Safe to call more than once.
  void Shutdown();

  // True once Shutdown began: folder scans stop before their next file.
  bool Closing() const { return closing_; }

  AppContext& Context() { return ctx_; }
  const ZDKPHooks& Hooks() const { return hooks_; }
  plat::HWND Handle() const { return window_.Handle(); }
  // Workers of this form still running.
  std::size_t RunningWorkers() const { return workers_.Running(); }
  // Waits until every worker started so far has ended (not from a worker of the form).
  void WaitWorkers() { workers_.JoinAll(); }

  // ---- timers (all on the GUI thread; intervals may be changed, e.g. by tests) ----
  QTimer* Timer1 = nullptr;         // scantime seconds; on from creation; its tick completes open issues
  QTimer* tmCheck = nullptr;        // never runs
  QTimer* tmZDKP = nullptr;         // 20 s MQTT reconnect check
  QTimer* tmDKTitle = nullptr;      // never runs
  QTimer* tmZDKPLocal = nullptr;    // never runs
  QTimer* tmSK = nullptr;           // never runs
  QTimer* tmZDKPLocalDB = nullptr;  // never runs

  // ---- state shared with the workers and the title code ----
  std::atomic<bool> m_timelog{false};
  std::atomic<bool> m_fillTitleBusy{false};
  std::atomic<bool> m_checkMqttBusy{false};
  std::atomic<bool> m_localIssueBusy{false};
  std::atomic<bool> m_skUploadBusy{false};
  std::atomic<bool> m_jobSaveBusy{false};  // set by the fetch while it writes a yun_file job file
  std::atomic<bool> m_cloudIssueBusy{false};
  std::atomic<bool> m_settleBusy{false};  // a worker completes issues whose results were not all stored
  Guarded<std::string> m_wxTitleKey;
  Guarded<std::string> m_wxTitleLastKey;
  Guarded<std::string> m_waitTitleSerial;
  Guarded<std::string> m_waitTitleLastSerial;
  std::atomic<bool> m_waitTitleBusy{false};
  // Held by the title code while it compares and moves the title keys or serials as one step.
  std::mutex m_titleMutex;

  // The kinds of worker, for the busy bookkeeping below.
  enum class Kind { FillTitle, CheckMqtt, LocalIssue, SkUpload, CloudIssue, WaitTitle, Settle, Count };

  // Runs `work` on a tracked thread of the form with the kind's busy flag set from now until the
  // work has ended (also when it throws). False, with the flag as before, when the form is
  // shutting down or no thread could be made.
  bool StartWorker(Kind kind, std::function<void()> work);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BeginBusy(Kind kind);
  void EndBusy(Kind kind);
  std::atomic<bool>* FlagOf(Kind kind);

  AppContext& ctx_;
  ZDKPHooks hooks_;
  plat::MessageWindow window_;
  WorkerThreads workers_;
  std::mutex busyMutex_;
  int busyCount_[static_cast<int>(Kind::Count)] = {};
  std::atomic<bool> closing_{false};
};

// The worker threads. Each is made and started by its Start, runs its work once on a tracked
// thread of the form and keeps nothing afterwards.

// MQTT reconnection: status "开始重连...", then the reconnection (ZDKPHooks::reconnectMqtt).
class CheckMQTTThread {
 public:
  explicit CheckMQTTThread(TfrmZDKP& form) : form_(form) {}
  void Execute();
  void Reconnect();
  static bool Start(TfrmZDKP& form);

 private:
  TfrmZDKP& form_;
};

// One WeChat title filled (BrMakeDZFPSKP::FillWXTitle with the form's log flag and title keys);
// failures swallowed.
class FillTitleThread {
 public:
  explicit FillTitleThread(TfrmZDKP& form) : form_(form) {}
  void Execute();
  static bool Start(TfrmZDKP& form);

 private:
  TfrmZDKP& form_;
};

// One pending invoice request fetched from the cloud into yun_file (BrMakeDZFPSKP::StartSKPDzfp);
// ctx.m_zdkpRunning is set while any of these works. Failures swallowed.
class ZDKPThread {
 public:
  explicit ZDKPThread(TfrmZDKP& form) : form_(form) {}
  void Execute();
  static bool Start(TfrmZDKP& form);

 private:
  TfrmZDKP& form_;
};

// Every ".txt" job file of yun_file issued (BrMakeDZFPSKP::IssueFromFile), one after the other;
// a file that fails stays for the next scan and does not stop this one.
class ZDKPLocalThread {
 public:
  explicit ZDKPLocalThread(TfrmZDKP& form) : form_(form) {}
  void Execute();
  // The per-file step: the IssueFromFile result, or -1 when it raised.
  int IssueJobFile(const std::string& path);
  static bool Start(TfrmZDKP& form);

 private:
  TfrmZDKP& form_;
};

// The form of the running program (set by the first form made, cleared when it goes).
extern TfrmZDKP* frmZDKP;
