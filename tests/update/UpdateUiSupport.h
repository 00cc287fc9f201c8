#pragma once
// Pieces of the updater tests that need the toolkit: a caller window that records the
// notifications it receives, waiting with the event loop running, and answered message boxes.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>
#include <thread>
#include <vector>

#include "UiService.h"
#include "UpdateShell.h"
#include "UpdateTestSupport.h"
#include "WinMsg.h"

namespace updtest {

// Runs the event loop until the condition holds or the time is up (generous: a guard against
// hanging, not a speed check).
inline bool WaitFor(const std::function<bool()>& done, int maxMs = 30000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > maxMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // processEvents returns at once when nothing is queued: without a pause this loop would take a
    // whole core from the programs it waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The caller's window that the updater answers.
class CallerWindow {
 public:
  CallerWindow() {
    window_.Register("TfrmMain", "Trelmark test caller", [this](const plat::WinMessage& m) {
      messages_.push_back(m);
      if (onMessage_) onMessage_(m);
      return intptr_t{1};
    });
  }
  long long Handle() const { return static_cast<long long>(window_.Handle()); }
  std::vector<plat::WinMessage> Notifications() const {
    std::vector<plat::WinMessage> out;
    for (const auto& m : messages_) {
      if (m.msg == plat::WM_UPGRADE_NOTIFY) out.push_back(m);
    }
    return out;
  }
  void OnMessage(std::function<void(const plat::WinMessage&)> f) { onMessage_ = std::move(f); }

 private:
  plat::MessageWindow window_;
  std::vector<plat::WinMessage> messages_;
  std::function<void(const plat::WinMessage&)> onMessage_;
};

// Answers every box (OK unless told otherwise), records the boxes and what was opened.
class Desktop {
 public:
  Desktop() {
    plat::UiService::ClearRecorded();
    plat::UiService::SetAnswerer([this](const plat::BoxRequest& r) {
      events_.push_back("box:" + r.text);
      return answer_ ? answer_(r) : plat::IDOK;
    });
    upd::SetOpenHandler([this](const std::string& target) {
      events_.push_back("open:" + target);
      return true;
    });
  }
  ~Desktop() {
    plat::UiService::SetAnswerer(nullptr);
    upd::SetOpenHandler(nullptr);
  }
  void Answer(std::function<int(const plat::BoxRequest&)> f) { answer_ = std::move(f); }
  std::vector<plat::BoxRequest> Boxes() const { return plat::UiService::Recorded(); }
  // Boxes and opened targets in the order they happened ("box:<text>", "open:<target>").
  const std::vector<std::string>& Events() const { return events_; }

 private:
  std::function<int(const plat::BoxRequest&)> answer_;
  std::vector<std::string> events_;
};

}  // namespace updtest
