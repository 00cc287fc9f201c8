#pragma once
// The hidden upload form of the main program. Its timers send messages to its own window procedure,
// which starts the upload workers:
//   1230 WM_UPLOAD_DZFP    UploadDZFPThread   dzfp_file/upload/          (timer tmUpload_dzfp, off)
//   1231                   taken and ignored
//   1232 WM_UPLOAD_CLOUD   UploadCloudThread  dzfp_file/upload_cloud/    (timer tmupload_cloud, off)
//   1233 WM_UPLOAD_GENPDF  GenCloudThread     dzfp_file/upload_cloud/gen/ (timer tmgencloud, 5 s)
//   1234 WM_UPLOAD_SJ      UploadSJThread     tax-data upload            (timer tmUploadSJ, 50 s)
// In the main program only the PDF-address retry and the tax-data upload run; the background
// service uploads the other two folders. The form is never shown.
//
// Workers run on threads the form keeps track of: Close() stops the timers, lets the running
// workers finish the file in hand and waits for them, so the window can free what they use.
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <string>

#include "UploadWorkers.h"
#include "WorkerThreads.h"

class QTimer;
struct AppContext;

constexpr std::uint32_t WM_UPLOAD_DZFP = 1230;    // WM_USER + 206
constexpr std::uint32_t WM_UPLOAD_IGNORED = 1231; // WM_USER + 207
constexpr std::uint32_t WM_UPLOAD_CLOUD = 1232;   // WM_USER + 208
constexpr std::uint32_t WM_UPLOAD_GENPDF = 1233;  // WM_USER + 209
constexpr std::uint32_t WM_UPLOAD_SJ = 1234;      // WM_USER + 210

class TfrmUpLoad : public QWidget {
 public:
  // Timer intervals in milliseconds.
  struct Intervals {
    int tmUpload_dzfp = 5000;
    int tmupload_cloud = 5000;
    int tmgencloud = 5000;
    int tmUploadSJ = 50000;

    // "tmgencloud=200,tmUploadSJ=500": the named intervals replaced by the positive values given.
    static Intervals FromText(const std::string& text);
    // FromText of the environment variable TV_UPLOAD_INTERVALS (absent: the defaults).
    static Intervals FromEnvironment();
  };

  // The per-file steps of the three folder workers; an empty step takes the default
  // (UploadDZFPThread::UploadDzfpFile, UploadCloudThread::PushCloudFile, GenCloudThread::GenPdfFile).
  struct Steps {
    UploadFileStep uploadDzfpFile;
    UploadFileStep pushCloudFile;
    UploadFileStep genPdfFile;
  };

  // The main window creates it once, after TfrmZDKP: new TfrmUpLoad(m_ctx) (or with `owner`; it
  // stays a hidden window of its own either way). The timers run from here on.
  explicit TfrmUpLoad(AppContext& ctx, QWidget* owner = nullptr, Intervals intervals = Intervals::FromEnvironment(),
                      Steps steps = {});
  ~TfrmUpLoad() override;  // Close()
  TfrmUpLoad(const TfrmUpLoad&) = delete;
  TfrmUpLoad& operator=(const TfrmUpLoad&) = delete;

  void FormCreate();
  void tmUpload_dzfpTimer();
  void tmupload_cloudTimer();
  void tmgencloudTimer();
  void tmUploadSJTimer();

  // The window procedure for the messages above: 1 when the message was taken, 0 for any other
  // (which the form does not handle). wParam and lParam are not read. Call on the GUI thread.
  std::intptr_t WndProc(std::uint32_t msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0);

  // Stops the timers, refuses new workers and waits for the running ones (each ends after the file
  // in hand). Safe to call more than once.
  void Close();
  // Waits for the workers started so far (tests).
  void WaitWorkers();

  // Busy flags: a worker of that kind is working.
  std::atomic<bool> m_uploadDzfpBusy{false};
  std::atomic<bool> m_uploadCloudBusy{false};
  std::atomic<bool> m_genCloudBusy{false};
  std::atomic<bool> m_uploadSJBusy{false};

  QTimer* tmUpload_dzfp = nullptr;
  QTimer* tmupload_cloud = nullptr;
  QTimer* tmgencloud = nullptr;
  QTimer* tmUploadSJ = nullptr;

 private:
  QTimer* MakeTimer(int interval, void (TfrmUpLoad::*handler)());
  // A timer tick: when `busy` is clear, marks it (so a second tick cannot start a second worker
  // before the first has begun) and sends `msg` to the own window.
  void TickSend(std::atomic<bool>& busy, std::uint32_t msg);
  bool StartFolderWorker(void (*work)(AppContext&, std::atomic<bool>&, const UploadFileStep&,
                                      const std::atomic<bool>*),
                         std::atomic<bool>& busy, const UploadFileStep& step);
  bool StartUploadSJ();

  AppContext& ctx_;
  Intervals intervals_;
  Steps steps_;
  std::atomic<bool> stopping_{false};
  WorkerThreads workers_;
};
