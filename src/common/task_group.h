// Tasks that run to their own end, each on a thread of its own, with one
// owner that knows them: finished threads are joined as new ones start, and
// Wait() joins the rest (the owner's way to end them all in order).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlix {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Start(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    auto task = std::make_shared<Task>();
    task->thread = std::thread([task, body = std::move(body)] {
      body();
      task->finished.store(true, std::memory_order_release);
    });
    tasks_.push_back(std::move(task));
  }

  // Joins every task started so far.
  void Wait() {
    std::list<std::shared_ptr<Task>> tasks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) {
      if (task->thread.joinable()) task->thread.join();
    }
  }

  size_t running() {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    return tasks_.size();
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->finished.load(std::memory_order_acquire)) {
        (*it)->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace vorlix
