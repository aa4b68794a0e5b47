#include "web/workers.h"

#include <exception>
#include <thread>

#include "core/process_log.h"

namespace kestrune::web {

Workers::Workers(size_t maxThreads, std::chrono::seconds idleLimit)
    : maxThreads_(maxThreads == 0 ? 1 : maxThreads), idleLimit_(idleLimit) {}

void Workers::Post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // Every idle thread already has a task waiting for it: start another.
    if (idle_ < tasks_.size() && threads_ < maxThreads_) {
      ++threads_;
      spawn = true;
    }
  }
  cv_.notify_one();
  if (spawn) {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::exception& e) {
      // Out of threads: the task waits for a running one.
      std::lock_guard lock(mu_);
      --threads_;
      if (threads_ == 0) {
        LogLine(std::string("worker thread could not start: ") + e.what());
      }
    }
  }
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const bool woke = cv_.wait_for(lock, idleLimit_, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      LogLine(std::string("worker task failed: ") + e.what());
    } catch (...) {
      LogLine("worker task failed");
    }
    task = nullptr;  // destroy captures outside the lock
    lock.lock();
  }
}

}  // namespace kestrune::web
