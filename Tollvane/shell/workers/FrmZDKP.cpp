#include "FrmZDKP.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QShowEvent>
#include <QThread>

#include <exception>
#include <memory>
#include <utility>

#include "BrMakeDZFPSKP.h"
#include "CloudLogin.h"
#include "Ini.h"
#include "LogFile.h"
#include "MqttClient.h"
#include "RunLog.h"
#include "ScanFolder.h"

#ifdef TV_HAVE_SK_UPLOAD
#include "SKUploadThread.h"
#endif

TfrmZDKP* frmZDKP = nullptr;

namespace {

constexpr const char* kSetting = "SETTING";

std::string What(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

// Runs one piece of work and writes what it throws to the day log instead of letting it end the
// worker's thread early.
template <class F>
void Swallow(const char* where, F&& work) {
  try {
    work();
  } catch (...) {
    WriteLog(std::string(where) + " catch: " + What(std::current_exception()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The form

TfrmZDKP::TfrmZDKP(AppContext& ctx, ZDKPHooks hooks, QWidget* parent)
    : QWidget(parent), ctx_(ctx), hooks_(std::move(hooks)) {
  setObjectName(kClassName);
  setWindowTitle(QString::fromUtf8(kCaption));

  auto makeTimer = [this](const char* name, int interval) {
    auto* timer = new QTimer(this);
    timer->setObjectName(name);
    timer->setInterval(interval);
    return timer;
  };
  Timer1 = makeTimer("Timer1", kFormTimer1Ms);
  tmCheck = makeTimer("tmCheck", 10000);
  tmZDKP = makeTimer("tmZDKP", kCheckIntervalMs);
  tmDKTitle = makeTimer("tmDKTitle", 10000);
  tmZDKPLocal = makeTimer("tmZDKPLocal", 10000);
  tmSK = makeTimer("tmSK", 10000);
  tmZDKPLocalDB = makeTimer("tmZDKPLocalDB", 10000);
  connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(); });
  connect(tmZDKP, &QTimer::timeout, this, [this] { tmZDKPTimer(); });
  // Timer1 runs from the form's creation; tmZDKP is decided by FormCreate; the rest never run.
  Timer1->start();
  tmZDKP->start();

  FormCreate();

  if (!window_.Register(kClassName, kCaption, [this](const plat::WinMessage& m) { return WndProc(m); }))
    WriteLog("TfrmZDKP：窗口未能注册，外部消息无法送达");
  if (!frmZDKP) frmZDKP = this;
}

TfrmZDKP::~TfrmZDKP() {
  Shutdown();
  if (frmZDKP == this) frmZDKP = nullptr;
}

void TfrmZDKP::FormCreate() {
  try {
    const plat::TIniFile ini(ProgramIniFile(ctx_));
    int scantime = ini.ReadInteger(kSetting, "scantime", 5);
    if (scantime < 1) scantime = 5;
    ctx_.m_scantime = scantime;
    Timer1->setInterval(scantime * 1000);
    m_timelog = ctx_.m_timelog;
  } catch (const std::exception& e) {
    WriteLog(std::string("TfrmZDKP FormCreate: ") + e.what());
  }
  tmZDKP->stop();
  if (!ctx_.m_nsrsbh.get().empty() && ctx_.m_is_zdkp_permin) tmZDKP->start();
}

void TfrmZDKP::FormShow() { hide(); }

void TfrmZDKP::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Hidden again once the show has finished: the form has no visible role.
  QMetaObject::invokeMethod(this, [this] { FormShow(); }, Qt::QueuedConnection);
}

intptr_t TfrmZDKP::WndProc(const plat::WinMessage& message) {
  switch (message.msg) {
    case plat::WM_ZDKP_FILLTITLE:
      if (message.wParam == 0) {
        FillTitleThread::Start(*this);
        return 0;
      }
      return message.wParam == 1 ? 1 : 0;
    case plat::WM_ZDKP_AUTOISSUE:
      ZDKPThread::Start(*this);
      return 0;
    case plat::WM_ZDKP_WAITTITLE:
      if (hooks_.waitTitleWork) {
        StartWorker(Kind::WaitTitle, [this] { hooks_.waitTitleWork(*this); });
      } else {
        WriteRunLog(ctx_, "GetDKTitleThread skipped");
      }
      return 0;
    case plat::WM_ZDKP_LOCALISSUE:
      ZDKPLocalThread::Start(*this);
      return 0;
    default:
      return 0;
  }
}

void TfrmZDKP::Timer1Timer() {
  // An issued invoice whose row, ledger line or result file could not be stored (a full disk, a
  // locked database) is completed while the program runs, not only at its next start.
  if (m_settleBusy || !BrMakeDZFPSKP::HasOpenAttempts(ctx_)) return;
  StartWorker(Kind::Settle, [this] {
    Swallow("SettleOpenAttempts", [this] { BrMakeDZFPSKP::SettleOpenAttempts(ctx_, false); });
  });
}

bool TfrmZDKP::MqttCheckDue() const {
  return !ctx_.m_nsrsbh.get().empty() && ctx_.m_is_zdkp_permin && ctx_.m_mqmode == 1 &&
         ctx_.m_mqttState != 0 && !m_checkMqttBusy;
}

void TfrmZDKP::tmZDKPTimer() {
  if (MqttCheckDue()) CheckMQTTThread::Start(*this);
}

bool TfrmZDKP::StartSKUpload() {
  return StartWorker(Kind::SkUpload, [this] {
    std::function<int(AppContext&, const std::string&)> step = hooks_.uploadSkFile;
#ifdef TV_HAVE_SK_UPLOAD
    if (!step) step = [](AppContext& ctx, const std::string& path) { return SKUploadThread::UploadSkFile(ctx, path); };
#endif
    if (!step) {
      WriteRunLog(ctx_, "SKUploadThread: no upload step, result files stay");
      return;
    }
    ScanFolder(ctx_.m_skFilePath, ".sk", [&](const std::string& path) {
      Swallow("UploadSkFile", [&] { step(ctx_, path); });
    }, [this] { return Closing(); });
  });
}

std::atomic<bool>* TfrmZDKP::FlagOf(Kind kind) {
  switch (kind) {
    case Kind::FillTitle: return &m_fillTitleBusy;
    case Kind::CheckMqtt: return &m_checkMqttBusy;
    case Kind::LocalIssue: return &m_localIssueBusy;
    case Kind::SkUpload: return &m_skUploadBusy;
    case Kind::CloudIssue: return &m_cloudIssueBusy;
    case Kind::WaitTitle: return &m_waitTitleBusy;
    case Kind::Settle: return &m_settleBusy;
    case Kind::Count: break;
  }
  return nullptr;
}

void TfrmZDKP::BeginBusy(Kind kind) {
  std::lock_guard<std::mutex> lock(busyMutex_);
  if (busyCount_[static_cast<int>(kind)]++ == 0) {
    *FlagOf(kind) = true;
    if (kind == Kind::CloudIssue) ctx_.m_zdkpRunning = true;
  }
}

void TfrmZDKP::EndBusy(Kind kind) {
  std::lock_guard<std::mutex> lock(busyMutex_);
  if (--busyCount_[static_cast<int>(kind)] == 0) {
    *FlagOf(kind) = false;
    if (kind == Kind::CloudIssue) ctx_.m_zdkpRunning = false;
  }
}

bool TfrmZDKP::StartWorker(Kind kind, std::function<void()> work) {
  if (closing_) return false;
  BeginBusy(kind);
  // Ends the kind's busy time whichever way the work leaves, also when the thread never ran it.
  // The last holder of the ender ends the busy time: the worker once its work is released, or
  // this function when no thread took the work.
  struct Ender {
    TfrmZDKP* form;
    Kind kind;
    ~Ender() { form->EndBusy(kind); }
  };
  std::shared_ptr<Ender> ender(new Ender{this, kind});
  return workers_.Start([ender, work = std::move(work)] { work(); });
}

void TfrmZDKP::Shutdown() {
  if (closing_.exchange(true)) {
    workers_.Close();
    return;
  }
  // Timers belong to the GUI thread; on the way out through exit() this runs on another thread,
  // where no event loop will fire them again.
  QCoreApplication* app = QCoreApplication::instance();
  const bool guiThread = app && QThread::currentThread() == app->thread();
  if (guiThread)
    for (QTimer* t : {Timer1, tmCheck, tmZDKP, tmDKTitle, tmZDKPLocal, tmSK, tmZDKPLocalDB})
      if (t) t->stop();
  window_.Unregister();
  // A worker may wait for the GUI thread (a message box); keep it answering until they are done.
  if (guiThread) {
    while (workers_.Running() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  workers_.Close();
}

// ---------------------------------------------------------------------------------------------
// The workers

bool CheckMQTTThread::Start(TfrmZDKP& form) {
  return form.StartWorker(TfrmZDKP::Kind::CheckMqtt, [&form] { CheckMQTTThread(form).Execute(); });
}

void CheckMQTTThread::Execute() { Reconnect(); }

void CheckMQTTThread::Reconnect() {
  AppContext& ctx = form_.Context();
  if (ctx.ui.setMqttTipText) ctx.ui.setMqttTipText("开始重连...");
  if (form_.Hooks().reconnectMqtt) {
    form_.Hooks().reconnectMqtt(ctx);
    return;
  }
  StopMQTT();
  InitMQTT(ctx, ctx.m_keyno.get(), ctx.m_kpurl);
  StartMQTT();
}

bool FillTitleThread::Start(TfrmZDKP& form) {
  return form.StartWorker(TfrmZDKP::Kind::FillTitle, [&form] { FillTitleThread(form).Execute(); });
}

void FillTitleThread::Execute() {
  if (form_.Hooks().fillWXTitle) {
    Swallow("FillWXTitle", [this] { form_.Hooks().fillWXTitle(form_, form_.m_timelog); });
    return;
  }
  // Title fills take their turn: each compares the cloud's KEY with the last one and moves the
  // keys, which two fills at once would otherwise mix up.
  std::lock_guard<std::mutex> turn(form_.m_titleMutex);
  std::string key = form_.m_wxTitleKey.get();
  std::string lastKey = form_.m_wxTitleLastKey.get();
  Swallow("FillWXTitle", [&] {
    BrMakeDZFPSKP maker(form_.Context());
    maker.FillWXTitle(form_.m_timelog, key, lastKey);
  });
  form_.m_wxTitleKey = key;
  form_.m_wxTitleLastKey = lastKey;
}

bool ZDKPThread::Start(TfrmZDKP& form) {
  return form.StartWorker(TfrmZDKP::Kind::CloudIssue, [&form] { ZDKPThread(form).Execute(); });
}

void ZDKPThread::Execute() {
  Swallow("StartSKPDzfp", [this] {
    AppContext& ctx = form_.Context();
    BrMakeDZFPSKP maker(ctx);
    maker.StartSKPDzfp(ctx.m_timelog, &form_.m_jobSaveBusy);
  });
}

bool ZDKPLocalThread::Start(TfrmZDKP& form) {
  return form.StartWorker(TfrmZDKP::Kind::LocalIssue, [&form] { ZDKPLocalThread(form).Execute(); });
}

void ZDKPLocalThread::Execute() {
  ScanFolder(form_.Context().m_yunFilePath, ".txt", [this](const std::string& path) { IssueJobFile(path); },
             [this] { return form_.Closing(); });
}

int ZDKPLocalThread::IssueJobFile(const std::string& path) {
  int result = -1;
  Swallow("IssueFromFile", [&] {
    AppContext& ctx = form_.Context();
    BrMakeDZFPSKP maker(ctx);
    result = maker.IssueFromFile(path, ctx.m_timelog);
  });
  return result;
}
