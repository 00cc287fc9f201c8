#pragma once
// Locks of the disk subsystem and the message boxes shown while one is held.
//
// The disk manager and the issuing steps are shared by the main thread and worker threads, and
// each takes its turn through a recursive mutex. A message box that a worker asks for waits for
// the main thread; if the worker held such a lock at that moment and the main thread waited for
// the same lock, neither would move. So a box asked for while this thread holds any lock of the
// subsystem is shown once the thread has let go of the last one.
#include <mutex>
#include <string>

class TdkLock {
 public:
  explicit TdkLock(std::recursive_mutex& mutex);
  ~TdkLock();
  TdkLock(TdkLock&& other) noexcept;
  TdkLock(const TdkLock&) = delete;
  TdkLock& operator=(const TdkLock&) = delete;
  TdkLock& operator=(TdkLock&&) = delete;

 private:
  std::recursive_mutex* mutex_;
};

// Shows a plain message box (no icon) now, or, when this thread holds a TdkLock, as soon as it
// holds none.
void ShowBoxWhenFree(const std::string& text, const std::string& caption);
