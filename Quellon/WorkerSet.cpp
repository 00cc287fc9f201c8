/*
 * Keeps a list of worker threads, each paired with a shared done flag that the thread sets once
 * its work returns or throws. Start reaps finished workers under the lock before adding one;
 * JoinAll and the destructor join the rest.
 */
#include "WorkerSet.h"

#include <system_error>

namespace quellon {

bool WorkerSet::Start(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([work = std::move(work), done] {
      try {
        work();
      } catch (...) {
      }
      done->store(true);
    });
    workers_.push_back({std::move(thread), done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerSet::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      // done is stored as the thread's last step, so this join waits at most for the lambda to
      // return.
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerSet::JoinAll() {
  std::list<Worker> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(workers_);
  }
  for (Worker& w : taken)
    if (w.thread.joinable()) w.thread.join();
}

int WorkerSet::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Worker& w : workers_)
    if (!w.done->load()) ++n;
  return n;
}

}  // namespace quellon
