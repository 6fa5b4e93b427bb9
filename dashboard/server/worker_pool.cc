/*
 * Runs posted jobs on a set of threads that share one bounded queue under `mu_`. Post() appends a
 * job and wakes one thread, Run() takes jobs from the front, and Close() makes each thread leave
 * once the job in hand is done. A closed pool stays closed, since `closed_` is never cleared.
 */
#include "dashboard/server/worker_pool.h"

#include <pthread.h>

#include <system_error>

#include "common/format.h"
#include "common/log.h"

namespace vorlix::dashboard {

Error WorkerPool::Start(size_t threads, size_t queue_limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = queue_limit;
    running_ = true;
  }
  try {
    for (size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "dashboard-web");
        Run();
      });
    }
  } catch (const std::system_error& e) {
    // Threads started before the failure already wait in Run(), so they are stopped and joined
    // before the error is returned.
    Close();
    Join();
    return Errorf("start web workers: %s", e.what());
  }
  return Error();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || !running_ || jobs_.size() >= limit_) return false;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  return true;
}

void WorkerPool::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  wake_.notify_all();
}

void WorkerPool::Join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Declared before the lock, so the dropped jobs are destroyed after `mu_` is released and their
  // destructors cannot deadlock on it.
  std::deque<std::function<void()>> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  dropped.swap(jobs_);
}

void WorkerPool::Run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      if (closed_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      log::Printf("dashboard: web job failed: %s", e.what());
    }
  }
}

}  // namespace vorlix::dashboard
