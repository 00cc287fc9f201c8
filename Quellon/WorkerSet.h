#pragma once
// The service's worker threads. Each worker runs its work once, as a thread of its own; the set
// keeps track of them so that the service lets them end before it frees what they use.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quellon {

class WorkerSet {
 public:
  WorkerSet() = default;
  ~WorkerSet() { JoinAll(); }
  WorkerSet(const WorkerSet&) = delete;
  WorkerSet& operator=(const WorkerSet&) = delete;

  // Runs `work` on a new thread. Exceptions that escape it are swallowed. False when no thread
  // could be made (the work then has not run).
  bool Start(std::function<void()> work);
  // Waits until every worker started so far has ended.
  void JoinAll();
  // Workers that have not ended yet.
  int Running() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapLocked();

  mutable std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace quellon
