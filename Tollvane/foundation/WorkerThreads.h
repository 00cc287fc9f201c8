#pragma once
// Short-lived worker threads that nobody waits for while they run, but that the program can let end
// before it frees what they use. A worker is started and forgotten; the group keeps its thread,
// joins it once it has ended, and JoinAll waits for every worker still running.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Lets every worker end (Close).
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `work` once on a new thread and returns at once. An exception leaving `work` is written to
  // the day log and ends only that worker. False (and nothing runs) after Close or when no thread
  // can be made.
  bool Start(std::function<void()> work);

  // Waits until every worker started so far has ended. Workers may still be started meanwhile and
  // are waited for too. Must not be called from one of the group's own workers (throws
  // std::logic_error instead of waiting for itself).
  void JoinAll();

  // Refuses further workers, then JoinAll.
  void Close();

  // Workers started and not yet ended.
  std::size_t Running() const;

 private:
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::thread> live_;
  std::vector<std::thread> finished_;
  std::uint64_t nextId_ = 0;
  bool closed_ = false;
};
