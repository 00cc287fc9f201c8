/*
 * Counts, per thread, the TdkLocks held on any of the subsystem's mutexes, and queues the boxes
 * asked for in the meantime. The destructor that brings the count to zero shows the queued boxes
 * in the order they were asked for.
 */
#include "TaxdiskLock.h"

#include <utility>
#include <vector>

#include "UiService.h"

namespace {

// Counts every live TdkLock of this thread across different mutexes, not the depth of one mutex.
thread_local int t_held = 0;
thread_local std::vector<std::pair<std::string, std::string>> t_pendingBoxes;

void Show(const std::string& text, const std::string& caption) {
  plat::BoxRequest request;
  request.text = text;
  request.caption = caption;
  request.icon = plat::BoxIcon::None;
  request.buttons = plat::BoxButtons::Ok;
  request.style = plat::BoxStyle::System;
  try {
    plat::UiService::ShowBox(request);
  } catch (...) {
    // A box that cannot be shown must not take the disk request with it.
  }
}

void ShowPending() {
  while (t_held == 0 && !t_pendingBoxes.empty()) {
    auto box = std::move(t_pendingBoxes.front());
    // The box is taken off the queue before it is shown, so the loop moves on even if showing it
    // fails.
    t_pendingBoxes.erase(t_pendingBoxes.begin());
    Show(box.first, box.second);
  }
}

}  // namespace

TdkLock::TdkLock(std::recursive_mutex& mutex) : mutex_(&mutex) {
  mutex_->lock();
  ++t_held;
}

// The moved-from lock gets a null mutex, so its destructor neither unlocks nor lowers the count.
TdkLock::TdkLock(TdkLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}

TdkLock::~TdkLock() {
  if (mutex_ == nullptr) return;
  mutex_->unlock();
  if (--t_held == 0) ShowPending();
}

void ShowBoxWhenFree(const std::string& text, const std::string& caption) {
  if (t_held > 0) {
    t_pendingBoxes.emplace_back(text, caption);
    return;
  }
  Show(text, caption);
}
