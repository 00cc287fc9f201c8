#include "TfrmMain.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <exception>

#include "LogFile.h"
#include "NamedMutex.h"
#include "Paths.h"
#include "UiService.h"

namespace quellon {
namespace {

// Runs a timer's work; nothing may escape into the event loop.
template <typename Fn>
void Guard(const char* timer, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogWithTag(std::string(timer) + "：" + plat::ExceptionWords(e));
  } catch (...) {
    LogWithTag(std::string(timer) + "：未知异常");
  }
}

}  // namespace

TimerIntervals TimerIntervals::FromText(const std::string& text) {
  TimerIntervals t;
  const std::pair<const char*, int*> names[] = {
      {"tmSK", &t.tmSK},
      {"Timer1", &t.Timer1},
      {"tmCheck", &t.tmCheck},
      {"tmDZFPUploadCloud", &t.tmDZFPUploadCloud},
      {"tmCheckMain", &t.tmCheckMain},
      {"tmUpload_dzfp", &t.tmUpload_dzfp},
      {"tmuploadpdf", &t.tmuploadpdf},
  };
  std::size_t start = 0;
  while (start <= text.size()) {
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

TimerIntervals TimerIntervals::FromEnvironment() {
  const char* text = std::getenv("TV_QUELLON_INTERVALS");
  return FromText(text ? text : "");
}

TfrmMain::TfrmMain(const std::filesystem::path& programFolder, const TimerIntervals& intervals)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::Tool), core_(programFolder), intervals_(intervals) {
  setWindowTitle("Quellon");
  FormCreate();
}

TfrmMain::~TfrmMain() { FormDestroy(); }

QTimer* TfrmMain::MakeTimer(int interval, void (TfrmMain::*handler)()) {
  auto* timer = new QTimer(this);
  timer->setInterval(interval);
  connect(timer, &QTimer::timeout, this, [this, handler] { (this->*handler)(); });
  return timer;
}

void TfrmMain::FormCreate() {
  tmSK = MakeTimer(intervals_.tmSK, &TfrmMain::tmSKTimer);
  Timer1 = MakeTimer(intervals_.Timer1, &TfrmMain::Timer1Timer);
  tmCheck = MakeTimer(intervals_.tmCheck, &TfrmMain::tmCheckTimer);
  tmDZFPUploadCloud = MakeTimer(intervals_.tmDZFPUploadCloud, &TfrmMain::tmDZFPUploadCloudTimer);
  tmCheckMain = MakeTimer(intervals_.tmCheckMain, &TfrmMain::tmCheckMainTimer);
  tmUpload_dzfp = MakeTimer(intervals_.tmUpload_dzfp, &TfrmMain::tmUpload_dzfpTimer);
  tmuploadpdf = MakeTimer(intervals_.tmuploadpdf, &TfrmMain::tmuploadpdfTimer);
  resize(0, 0);

  bool ok = false;
  Guard("FormCreate", [&] { ok = core_.FormCreate(); });
  if (!ok) {
    terminated_ = true;
    return;
  }
  for (QTimer* t : {tmSK, Timer1, tmCheck, tmDZFPUploadCloud, tmCheckMain, tmUpload_dzfp, tmuploadpdf}) t->start();
}

void TfrmMain::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  for (QTimer* t : {tmSK, Timer1, tmCheck, tmDZFPUploadCloud, tmCheckMain, tmUpload_dzfp, tmuploadpdf})
    if (t) t->stop();
  core_.Stop();
  core_.DB().Close();
}

void TfrmMain::tmSKTimer() {
  Guard("tmSK", [this] { core_.tmSKTimer(); });
}

void TfrmMain::Timer1Timer() {
  Timer1->stop();
  hide();
}

void TfrmMain::tmCheckTimer() {
  bool end = false;
  Guard("tmCheck", [&] { end = core_.tmCheckTimer(); });
  if (!end) return;
  // No main program: the service ends itself (its own process; the workers finish the file in
  // hand first).
  LogWithTag("主程序" + core_.Context().MainExeName() + "未运行，Quellon退出");
  for (QTimer* t : {tmSK, Timer1, tmCheck, tmDZFPUploadCloud, tmCheckMain, tmUpload_dzfp, tmuploadpdf}) t->stop();
  QCoreApplication::quit();
}

void TfrmMain::tmDZFPUploadCloudTimer() {
  Guard("tmDZFPUploadCloud", [this] { core_.tmDZFPUploadCloudTimer(); });
}

void TfrmMain::tmCheckMainTimer() {
  Guard("tmCheckMain", [this] { core_.tmCheckMainTimer(); });
}

void TfrmMain::tmUpload_dzfpTimer() {
  Guard("tmUpload_dzfp", [this] { core_.tmUpload_dzfpTimer(); });
}

void TfrmMain::tmuploadpdfTimer() {
  Guard("tmuploadpdf", [this] { core_.tmuploadpdfTimer(); });
}

int RunService(int argc, char** argv) {
  SetLogFolderName(kServiceLogFolderName);

  plat::NamedMutex mutex("Quellon");
  if (!mutex.TryAcquire()) {
    if (mutex.AlreadyExists()) return 0;
    // Without a usable runtime folder the instance cannot be guarded; the service still runs.
    LogWithTag("单实例互斥量未能建立");
  }

  // A hidden service needs no screen; without one it runs on the offscreen platform.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // A request document that cannot be made is reported to nobody here (the main program shows
  // it); the service's own messages are plain system boxes.
  plat::UiService::SetPresenter(plat::BoxStyle::Program,
                                [](const plat::BoxRequest&) { return static_cast<int>(plat::IDOK); });
  // Without a screen nobody can answer a box: it goes to the day log and takes its default
  // answer instead of holding the service forever.
  if (QGuiApplication::platformName() == "offscreen") {
    plat::UiService::SetAnswerer([](const plat::BoxRequest& box) {
      LogWithTag("提示框：" + box.text);
      return plat::UiService::DefaultAnswer(box);
    });
  }

  auto show = [](const std::string& text) {
    plat::BoxRequest box;
    box.text = text;
    box.caption = "Quellon";
    box.icon = plat::BoxIcon::Error;
    plat::UiService::ShowBox(box);
  };
  try {
    TfrmMain form(plat::ProgramDir(), TimerIntervals::FromEnvironment());
    if (form.Terminated()) return 0;
    return app.exec();
  } catch (const std::exception& e) {
    LogWithTag("Quellon：" + plat::ExceptionWords(e));
    show(plat::ExceptionWords(e));
  } catch (...) {
    show("");
  }
  return 0;
}

}  // namespace quellon
