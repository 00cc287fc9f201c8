#include "WorkerThreads.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "LogFile.h"
#include "Paths.h"

WorkerThreads::~WorkerThreads() {
  try {
    Close();
  } catch (...) {
    // A destructor run by one of our own workers cannot wait for itself; nothing better to do.
  }
}

bool WorkerThreads::Start(std::function<void()> work) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) return false;
  ReapFinished(lock);
  const std::uint64_t id = nextId_++;
  // The lock is held while the thread is made and filed, so a worker that ends at once still
  // finds its own entry when it moves itself to the finished list.
  try {
    live_.emplace(id, std::thread([this, id, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        WriteLog("工作线程因异常结束：" + plat::ExceptionWords(e));
      } catch (...) {
        WriteLog("工作线程因未知异常结束");
      }
      work = nullptr;  // what the work holds is released before the group learns it has ended
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = live_.find(id);
      if (it != live_.end()) {
        finished_.push_back(std::move(it->second));
        live_.erase(it);
      }
      ended_.notify_all();
    }));
  } catch (const std::system_error& e) {
    WriteLog("工作线程未能启动：" + plat::ExceptionWords(e));
    return false;
  }
  return true;
}

void WorkerThreads::ReapFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  // These threads have left their work; joining only waits for their last instructions.
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
  lock.lock();
}

void WorkerThreads::JoinAll() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto self = std::this_thread::get_id();
  for (const auto& [id, t] : live_) {
    if (t.get_id() == self) throw std::logic_error("a worker cannot wait for its own group");
  }
  ended_.wait(lock, [this] { return live_.empty(); });
  ReapFinished(lock);
}

void WorkerThreads::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  JoinAll();
}

std::size_t WorkerThreads::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}
