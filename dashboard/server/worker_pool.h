// Threads that run the browser side's handlers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

namespace vorlix::dashboard {

// Threads that run the browser side's handlers, which may block for a long
// time; the network threads only hand work over.
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    Close();
    Join();
  }

  Error Start(size_t threads, size_t queue_limit);
  // False when closed or when `queue_limit` jobs are waiting already.
  bool Post(std::function<void()> job);
  // Refuses new jobs; jobs still waiting are not run.
  void Close();
  // Waits for the running jobs to end, then drops the waiting ones.
  void Join();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  size_t limit_ = 0;                        // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace vorlix::dashboard
