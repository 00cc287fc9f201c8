/*
 * Routes every message box through one piece of process-wide state that holds two presenters, an
 * optional answerer and the list of recorded requests. ShowBox records each request first. It then
 * answers through the answerer on the caller's thread, or returns the refusing default when there
 * is no QApplication. Otherwise it presents the box directly on the GUI thread, or hands it there
 * from a worker with a blocking queued call. Presenting tries the program's skinned presenter,
 * then the system presenter, then a plain QMessageBox, each guarded against exceptions. A watch on
 * aboutToQuit keeps workers from blocking on an event loop that has ended.
 */
#include "UiService.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>

namespace plat {
namespace {

// The mutex guards the presenters, the answerer, `recorded` and `watchedApp`; `quitting` is atomic
// so that ShowBox can read it without taking the lock.
struct ServiceState {
  std::mutex mutex;
  UiService::Presenter systemPresenter;
  UiService::Presenter programPresenter;
  UiService::Answerer answerer;
  std::vector<BoxRequest> recorded;
  // Set once the application's event loop is about to end: a worker that asks after that moment
  // would wait for a loop that never runs again.
  QPointer<QCoreApplication> watchedApp;
  std::atomic<bool> quitting{false};
};

// A function-local static, so it is built on first use by any thread and is ready before any
// setter runs.
ServiceState& State() {
  static ServiceState state;
  return state;
}

// Null when there is no application, or when the application is a QCoreApplication without
// widgets; ShowBox then gives the default answer.
QApplication* GuiApplication() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

void WatchForQuit(QApplication* app) {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The connection is made once per application object. A new QApplication (a later test, say)
  // resets `quitting` and gets its own connection; QPointer turns null once the old one is
  // destroyed.
  if (s.watchedApp == app) return;
  s.watchedApp = app;
  s.quitting = false;
  // The lambda reaches the state through State() rather than capturing it, and only sets the flag
  // that ShowBox reads before blocking a worker.
  QObject::connect(app, &QCoreApplication::aboutToQuit, [] { State().quitting = true; });
}

int SystemBox(const BoxRequest& request) {
  QMessageBox box;
  box.setWindowTitle(QString::fromStdString(request.caption));
  box.setText(QString::fromStdString(request.text));
  switch (request.icon) {
    case BoxIcon::None: box.setIcon(QMessageBox::NoIcon); break;
    case BoxIcon::Information: box.setIcon(QMessageBox::Information); break;
    case BoxIcon::Warning: box.setIcon(QMessageBox::Warning); break;
    case BoxIcon::Error: box.setIcon(QMessageBox::Critical); break;
    case BoxIcon::Question: box.setIcon(QMessageBox::Question); break;
  }
  switch (request.buttons) {
    case BoxButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      // The escape button is the refusing choice of each set, so pressing Escape yields the same
      // answer as DefaultAnswer.
      box.setEscapeButton(QMessageBox::Ok);
      break;
    case BoxButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setEscapeButton(QMessageBox::Cancel);
      break;
    case BoxButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      box.setEscapeButton(QMessageBox::No);
      break;
  }
  switch (box.exec()) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    // Any other result of exec falls back to the refusing default.
    default: return UiService::DefaultAnswer(request);
  }
}

// `answer` is written only when the presenter returns. A throwing presenter leaves it untouched
// and prints the box text to stderr, so the message is not lost.
bool TryPresent(const UiService::Presenter& presenter, const BoxRequest& request, int& answer) {
  try {
    answer = presenter(request);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "message box could not be drawn (%s): %s\n", e.what(), request.text.c_str());
  } catch (...) {
    std::fprintf(stderr, "message box could not be drawn: %s\n", request.text.c_str());
  }
  return false;
}

// Runs on the GUI thread. The message must reach the user even when the skinned box fails: the
// program's box falls back to the system presenter, and that to the toolkit's plain box.
int Present(const BoxRequest& request) {
  // The presenters are copied under the lock and called after it is released, so a presenter that
  // itself calls SetPresenter or ShowBox does not block on this non-recursive mutex.
  UiService::Presenter program;
  UiService::Presenter system;
  {
    ServiceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A System-style request leaves `program` empty, so presenting starts with the system
    // presenter.
    if (request.style == BoxStyle::Program) program = s.programPresenter;
    system = s.systemPresenter;
  }
  int answer = UiService::DefaultAnswer(request);
  if (program && TryPresent(program, request, answer)) return answer;
  if (system && TryPresent(system, request, answer)) return answer;
  if (TryPresent(SystemBox, request, answer)) return answer;
  return UiService::DefaultAnswer(request);
}

}  // namespace

void UiService::AnswerFromEnvironment() {
  const char* file = std::getenv("TV_AUTOANSWER");
  if (!file || !*file) return;
  const char* acceptText = std::getenv("TV_AUTOANSWER_ACCEPT");
  const bool accept = acceptText && std::string(acceptText) == "1";
  // Every copy of the answerer shares this one mutex through the shared_ptr, so appends from boxes
  // raised on several threads at once do not interleave.
  auto mutex = std::make_shared<std::mutex>();
  const std::string path = file;
  SetAnswerer([path, accept, mutex](const BoxRequest& request) {
    {
      std::lock_guard<std::mutex> lock(*mutex);
      std::ofstream out(path, std::ios::app | std::ios::binary);
      out << OneLine(request.caption) << '\t' << OneLine(request.text) << '\n';
    }
    // Example: a YesNo box gives IDNO (7) without TV_AUTOANSWER_ACCEPT, and IDYES (6) when it is
    // "1".
    if (!accept) return DefaultAnswer(request);
    switch (request.buttons) {
      case BoxButtons::Ok: return static_cast<int>(IDOK);
      case BoxButtons::OkCancel: return static_cast<int>(IDOK);
      case BoxButtons::YesNo: return static_cast<int>(IDYES);
    }
    return static_cast<int>(IDOK);
  });
}

// Example: "a\r\nb" becomes a, backslash, n, b, because the CR is dropped and the LF is written as
// two characters.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// Questions get the refusing button: OkCancel gives IDCANCEL (2) and YesNo gives IDNO (7). The
// final return only covers a value outside the enum.
int UiService::DefaultAnswer(const BoxRequest& request) {
  switch (request.buttons) {
    case BoxButtons::Ok: return IDOK;
    case BoxButtons::OkCancel: return IDCANCEL;
    case BoxButtons::YesNo: return IDNO;
  }
  return IDOK;
}

int UiService::ShowBox(const BoxRequest& request) {
  Answerer answerer;
  {
    ServiceState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The request is recorded before any answer is chosen, so tests see every box, including ones
    // the answerer or the default handled.
    s.recorded.push_back(request);
    answerer = s.answerer;
  }
  // The answerer is called without the lock held and without touching the GUI.
  if (answerer) return answerer(request);

  QApplication* app = GuiApplication();
  if (!app) return DefaultAnswer(request);
  WatchForQuit(app);
  // On the GUI thread the box is shown directly; a blocking queued call to its own thread would
  // wait forever.
  if (QThread::currentThread() == app->thread()) return Present(request);
  // WatchForQuit runs first, so a worker asking after aboutToQuit gets the default instead of
  // waiting for a loop that no longer runs.
  if (State().quitting) return DefaultAnswer(request);

  // The blocking hand-off waits inside Qt, where the race detector cannot see it; the atomic makes
  // the order explicit: the main thread is done with `request` before this thread reads the answer.
  std::atomic<int> answer{DefaultAnswer(request)};
  // BlockingQueuedConnection makes this thread wait until the lambda has run on the GUI thread, so
  // the references to the local `answer` and `request` stay valid while it runs.
  const bool delivered = QMetaObject::invokeMethod(
      app, [&answer, &request] { answer.store(Present(request), std::memory_order_release); },
      Qt::BlockingQueuedConnection);
  // invokeMethod returns false when the call could not be delivered; the default answer is used
  // then.
  return delivered ? answer.load(std::memory_order_acquire) : DefaultAnswer(request);
}

// Assigning an empty function removes the presenter of that style, and Present then skips it.
void UiService::SetPresenter(BoxStyle style, Presenter presenter) {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  (style == BoxStyle::Program ? s.programPresenter : s.systemPresenter) = std::move(presenter);
}

void UiService::SetAnswerer(Answerer answerer) {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.answerer = std::move(answerer);
}

// Returns a copy taken under the lock, so callers can iterate while other threads keep adding.
std::vector<BoxRequest> UiService::Recorded() {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.recorded;
}

void UiService::ClearRecorded() {
  ServiceState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.recorded.clear();
}

}  // namespace plat
