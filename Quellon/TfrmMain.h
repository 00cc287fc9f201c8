#pragma once
// The service's hidden main form: no border, no size, no taskbar button. It owns the service
// (ServiceCore) and its seven timers; each timer's handler hands the tick to the service.
#include <QWidget>

#include <filesystem>
#include <memory>
#include <string>

#include "ServiceCore.h"

class QTimer;

namespace quellon {

// Timer intervals in milliseconds. The defaults are the service's; the environment variable
// TV_QUELLON_INTERVALS ("tmCheck=500,tmSK=200", names as the timers') sets others, so that a
// test runs the service in seconds. Unknown names and values that are no positive number are
// ignored.
struct TimerIntervals {
  int tmSK = 10000;
  int Timer1 = 1000;
  int tmCheck = 50000;
  int tmDZFPUploadCloud = 10000;
  int tmCheckMain = 10000;
  int tmUpload_dzfp = 20000;
  int tmuploadpdf = 20000;

  static TimerIntervals FromText(const std::string& text);
  static TimerIntervals FromEnvironment();
};

class TfrmMain : public QWidget {
 public:
  // Runs FormCreate; the timers run when it succeeded (Terminated() false).
  TfrmMain(const std::filesystem::path& programFolder, const TimerIntervals& intervals);
  ~TfrmMain() override;  // FormDestroy

  // The start-up failed (the database did not open): the program ends without running.
  bool Terminated() const { return terminated_; }
  ServiceCore& Core() { return core_; }

  void FormCreate();
  void FormDestroy();
  void tmSKTimer();
  void Timer1Timer();
  void tmCheckTimer();
  void tmDZFPUploadCloudTimer();
  void tmCheckMainTimer();
  void tmUpload_dzfpTimer();
  void tmuploadpdfTimer();

  QTimer* tmSK = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* tmCheck = nullptr;
  QTimer* tmDZFPUploadCloud = nullptr;
  QTimer* tmCheckMain = nullptr;
  QTimer* tmUpload_dzfp = nullptr;
  QTimer* tmuploadpdf = nullptr;

 private:
  QTimer* MakeTimer(int interval, void (TfrmMain::*handler)());

  ServiceCore core_;
  TimerIntervals intervals_;
  bool terminated_ = false;
  bool destroyed_ = false;
};

// The program: single instance (named mutex "Quellon"; a second start returns 0 at once), the
// application without a taskbar button, the hidden main form and the message loop. The command
// line is not read.
int RunService(int argc, char** argv);

}  // namespace quellon
