/*
 * Builds the hidden upload form's four timers from the configured intervals. Each tick marks its
 * busy flag and sends a message to WndProc, which starts the matching worker on the form's
 * WorkerThreads. Folder workers get their per-file step, defaulted when empty, and the stop flag;
 * the tax-data worker gets the server address as read at that tick. Close sets the stop flag
 * before stopping the timers and waiting for the workers, so no worker starts after it.
 */
#include "FrmUpLoad.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <utility>

#include "AppContext.h"
#include "Common.h"
#include "UploadSJThread.h"

// Splits the text on commas and trims the name and value of each item. A value is kept only for a
// known name and only when positive; items without '=' are skipped, and a later item overrides an
// earlier one. For example, "tmgencloud=200, tmUploadSJ=0" gives 200 for tmgencloud and keeps
// 50000 for tmUploadSJ.
TfrmUpLoad::Intervals TfrmUpLoad::Intervals::FromText(const std::string& text) {
  Intervals t;
  const std::pair<const char*, int*> names[] = {
      {"tmUpload_dzfp", &t.tmUpload_dzfp},
      {"tmupload_cloud", &t.tmupload_cloud},
      {"tmgencloud", &t.tmgencloud},
      {"tmUploadSJ", &t.tmUploadSJ},
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const auto eq = item.find('=');
    if (eq != std::string::npos) {
      const std::string name = TrimText(item.substr(0, eq));
      const int value = SafeStrToInt(TrimText(item.substr(eq + 1)));
      for (const auto& [n, field] : names)
        if (name == n && value > 0) *field = value;
    }
    start = end + 1;
  }
  return t;
}

TfrmUpLoad::Intervals TfrmUpLoad::Intervals::FromEnvironment() {
  const char* text = std::getenv("TV_UPLOAD_INTERVALS");
  return FromText(text ? text : "");
}

TfrmUpLoad::TfrmUpLoad(AppContext& ctx, QWidget* owner, Intervals intervals, Steps steps)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint), ctx_(ctx), intervals_(intervals), steps_(std::move(steps)) {
  setWindowTitle("frmUpLoad");
  setObjectName("frmUpLoad");
  // The defaults are filled in before any timer exists, so a worker never receives an empty step.
  if (!steps_.uploadDzfpFile) steps_.uploadDzfpFile = &UploadDZFPThread::UploadDzfpFile;
  if (!steps_.pushCloudFile) steps_.pushCloudFile = &UploadCloudThread::PushCloudFile;
  if (!steps_.genPdfFile) steps_.genPdfFile = &GenCloudThread::GenPdfFile;
  tmUpload_dzfp = MakeTimer(intervals_.tmUpload_dzfp, &TfrmUpLoad::tmUpload_dzfpTimer);
  tmupload_cloud = MakeTimer(intervals_.tmupload_cloud, &TfrmUpLoad::tmupload_cloudTimer);
  tmgencloud = MakeTimer(intervals_.tmgencloud, &TfrmUpLoad::tmgencloudTimer);
  tmUploadSJ = MakeTimer(intervals_.tmUploadSJ, &TfrmUpLoad::tmUploadSJTimer);
  FormCreate();
}

TfrmUpLoad::~TfrmUpLoad() { Close(); }

QTimer* TfrmUpLoad::MakeTimer(int interval, void (TfrmUpLoad::*handler)()) {
  auto* timer = new QTimer(this);
  timer->setInterval(interval);
  // The timer is a child of the form and is freed with it; the member handler runs in the form's
  // thread.
  connect(timer, &QTimer::timeout, this, [this, handler] { (this->*handler)(); });
  return timer;
}

void TfrmUpLoad::FormCreate() {
  // The two retry folders of the service are not worked here.
  tmUpload_dzfp->stop();
  tmupload_cloud->stop();
  tmgencloud->start();
  tmUploadSJ->start();
}

void TfrmUpLoad::TickSend(std::atomic<bool>& busy, std::uint32_t msg) {
  // The flag is raised before sending, so later ticks skip while the worker runs. The worker, or a
  // refused start, clears it.
  if (busy) return;
  busy = true;
  WndProc(msg, 0, 0);
}

void TfrmUpLoad::tmUpload_dzfpTimer() { TickSend(m_uploadDzfpBusy, WM_UPLOAD_DZFP); }

void TfrmUpLoad::tmupload_cloudTimer() { TickSend(m_uploadCloudBusy, WM_UPLOAD_CLOUD); }

void TfrmUpLoad::tmgencloudTimer() { TickSend(m_genCloudBusy, WM_UPLOAD_GENPDF); }

void TfrmUpLoad::tmUploadSJTimer() {
  // A skipped tick leaves the busy flag untouched, so there is nothing to clear.
  if (ctx_.m_keytype.get() == "1") return;  // golden tax disk: its own program uploads
  if (ctx_.m_uploadsj != 1 || ctx_.m_zdkpRunning) return;
  TickSend(m_uploadSJBusy, WM_UPLOAD_SJ);
}

std::intptr_t TfrmUpLoad::WndProc(std::uint32_t msg, std::intptr_t, std::intptr_t) {
  switch (msg) {
    case WM_UPLOAD_DZFP:
      StartFolderWorker(&UploadDZFPThread::Work, m_uploadDzfpBusy, steps_.uploadDzfpFile);
      return 1;
    // The message counts as handled, but nothing is started.
    case WM_UPLOAD_IGNORED:
      return 1;
    case WM_UPLOAD_CLOUD:
      StartFolderWorker(&UploadCloudThread::Work, m_uploadCloudBusy, steps_.pushCloudFile);
      return 1;
    case WM_UPLOAD_GENPDF:
      StartFolderWorker(&GenCloudThread::Work, m_genCloudBusy, steps_.genPdfFile);
      return 1;
    case WM_UPLOAD_SJ:
      StartUploadSJ();
      return 1;
    default:
      return 0;
  }
}

bool TfrmUpLoad::StartFolderWorker(void (*work)(AppContext&, std::atomic<bool>&, const UploadFileStep&,
                                                const std::atomic<bool>*),
                                   std::atomic<bool>& busy, const UploadFileStep& step) {
  AppContext& ctx = ctx_;
  const std::atomic<bool>* stop = &stopping_;
  // ctx and busy are captured by reference; Close waits for the workers, which keeps both alive
  // until each worker ends. Without clearing busy on refusal, this kind of worker would never
  // start again.
  const bool started = !stopping_ && workers_.Start([work, &ctx, &busy, step, stop] { work(ctx, busy, step, stop); });
  if (!started) busy = false;
  return started;
}

bool TfrmUpLoad::StartUploadSJ() {
  AppContext& ctx = ctx_;
  std::atomic<bool>& busy = m_uploadSJBusy;
  const std::atomic<bool>* stop = &stopping_;
  // The address and port are copied here, so the worker keeps the values of this tick.
  const std::string ip = ctx_.m_sj_ip.get();
  const std::string port = ctx_.m_sj_port.get();
  const bool started = !stopping_ && workers_.Start([&ctx, &busy, stop, ip, port] {
    UploadSJThread thread(ctx, busy, "", ip, port, stop);
    thread.Execute();
  });
  if (!started) busy = false;
  return started;
}

void TfrmUpLoad::Close() {
  stopping_ = true;
  // Timers belong to the GUI thread (on the way out through exit() this runs on another one).
  QCoreApplication* app = QCoreApplication::instance();
  // Called from another thread, this leaves the timers alone but still closes the workers.
  if (app && QThread::currentThread() == app->thread())
    for (QTimer* t : {tmUpload_dzfp, tmupload_cloud, tmgencloud, tmUploadSJ})
      if (t) t->stop();
  workers_.Close();
}

void TfrmUpLoad::WaitWorkers() { workers_.JoinAll(); }
