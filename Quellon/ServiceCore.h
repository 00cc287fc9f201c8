#pragma once
// What the service's hidden main form does, without the form: the start-up (FormCreate), the
// bodies of its timers and the workers they start. TfrmMain owns one and calls it from its
// timers; tests drive it directly.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "HeartBeatAge.h"
#include "ServiceContext.h"
#include "TfrmDB.h"
#include "VeskDESComp.h"
#include "WorkerSet.h"

namespace quellon {

// A heart-beat older (or newer) than this restarts the main program.
inline constexpr int kMainHeartLimitSeconds = 120;
// After a restart the main program is given this long to write its first heart-beat before it is
// restarted again; the wait doubles with every restart that brought no heart-beat, up to the cap,
// which keeps automatic invoicing down no more than a few minutes after the cause is gone.
inline constexpr int kMainRestartWaitSeconds = 120;
inline constexpr int kMainRestartWaitCapSeconds = 300;

class ServiceCore {
 public:
  // `programFolder`: the folder of the service's program file.
  explicit ServiceCore(std::filesystem::path programFolder);
  ~ServiceCore();  // Stop()
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  // The start-up: sys.ini, the job folders, the program INI, the cloud password, SERVER.INI, the
  // cloud login and (kpmode 1) the database. False when the database did not open: the run-log
  // line and the message "Quellon 打开数据库失败！" have been given and the program must end.
  bool FormCreate();

  // The timers' work. tmCheckTimer returns true when the service must end (no main program).
  void tmSKTimer();
  bool tmCheckTimer();
  void tmDZFPUploadCloudTimer();
  void tmCheckMainTimer();
  void tmUpload_dzfpTimer();
  void tmuploadpdfTimer();

  // Lets the running workers finish (scans stop after the file in hand) and waits for them.
  void Stop();
  // Waits for the workers started so far (tests).
  void WaitWorkers() { workers_.JoinAll(); }

  ServiceContext& Context() { return ctx_; }
  TfrmDB& DB() { return db_; }

 private:
  // Starts one worker of a kind: the busy flag is taken here, so a tick cannot start a second
  // one before the first runs; the worker clears it.
  template <typename Thread>
  void StartWorker(std::atomic<bool>& busy);
  void WriteHeart(const std::vector<std::pair<std::string, std::string>>& values);
  void RestartMain();
  // The wait before the next restart while the restarted main program has written no heart-beat.
  std::chrono::seconds RestartWait() const;

  std::filesystem::path programFolder_;
  TfrmDB db_;
  ServiceContext ctx_;
  TVeskDESComp m_Des;
  // The watchdog's last restart (main thread only): when, the stale heart-beat it found, and how
  // many restarts in a row brought no fresh one.
  HeartBeatAge mainBeat_;
  std::optional<std::chrono::steady_clock::time_point> lastRestart_;
  std::string staleBeat_;
  int fruitlessRestarts_ = 0;
  WorkerSet workers_;  // last: ends its threads before the rest goes
};

}  // namespace quellon
