// Threads for work that blocks: handlers (MongoDB, child processes, archive
// work, restores that run for minutes), the work that follows a reply, and
// events sent on behalf of connections. The I/O threads only post here.
//
// The pool grows: a task that finds no idle thread starts a new one (up to a
// cap, past which tasks wait in order), and a thread idle for a while ends.
// So a long restore never holds up a short request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrune::web {

class Workers {
 public:
  explicit Workers(size_t maxThreads = 512, std::chrono::seconds idleLimit = std::chrono::seconds(60));
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Threads are detached and live as long as the process; the pool is made
  // once at start and never destroyed while serving.
  ~Workers() = default;

  void Post(std::function<void()> task);

 private:
  void loop();

  const size_t maxThreads_;
  const std::chrono::seconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace kestrune::web
