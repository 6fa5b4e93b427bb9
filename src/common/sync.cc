/*
 * Lets threads block until one of several one-shot signals closes. WaitFirst puts a
 * stack-allocated Waiter on the signals' lists, sleeps on it, takes it off again and then looks up
 * which signal closed; Wait and WaitUntil are the one-signal case. Close wakes the listed waiters
 * while holding the signal's lock. Ticker stands apart and has no thread: its owner calls Fire
 * with the current time.
 */
#include "common/sync.h"

#include <algorithm>

namespace vorlix {

// One per WaitFirst call, on its stack. A signal that closes wakes it under
// the signal's lock, and WaitFirst unsubscribes under the same lock before
// returning, so a closing signal never touches a waiter that is gone.
struct Signal::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};

void Signal::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Set under mu_, so a thread that has since passed through subscribe or unsubscribe reads true
  // from closed().
  closed_fast_.store(true, std::memory_order_release);
  for (Waiter* waiter : waiters_) {
    std::lock_guard<std::mutex> waiter_lock(waiter->mu);
    waiter->woken = true;
    waiter->cv.notify_all();
  }
  waiters_.clear();
}

bool Signal::closed() const { return closed_fast_.load(std::memory_order_acquire); }

void Signal::Wait() const { WaitFirst({this}); }

bool Signal::WaitUntil(SteadyClock::time_point deadline) const {
  return WaitFirst({this}, deadline) == 0;
}

bool Signal::subscribe(Waiter* waiter) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return true;
  waiters_.push_back(waiter);
  return false;
}

void Signal::unsubscribe(Waiter* waiter) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(waiters_, waiter);
}

int WaitFirst(std::initializer_list<const Signal*> signals,
              std::optional<SteadyClock::time_point> deadline) {
  auto first_closed = [&]() -> int {
    int index = 0;
    for (const Signal* signal : signals) {
      if (signal->closed()) return index;
      ++index;
    }
    return -1;
  };
  if (int index = first_closed(); index >= 0) return index;

  Signal::Waiter waiter;
  // Counts only the signals that took the waiter: if the second of three is closed already, just
  // the first is unsubscribed.
  size_t subscribed = 0;
  bool already_closed = false;
  for (const Signal* signal : signals) {
    if (signal->subscribe(&waiter)) {
      already_closed = true;
      break;
    }
    ++subscribed;
  }
  if (!already_closed) {
    std::unique_lock<std::mutex> lock(waiter.mu);
    if (deadline) {
      waiter.cv.wait_until(lock, *deadline, [&] { return waiter.woken; });
    } else {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    }
  }
  auto it = signals.begin();
  for (size_t i = 0; i < subscribed; ++i, ++it) (*it)->unsubscribe(&waiter);
  // Looked up afresh, so a signal that closed around the deadline still counts, and a lower index
  // closed meanwhile wins.
  return first_closed();
}

bool Ticker::Fire(SteadyClock::time_point now) {
  if (now < next_) return false;
  // With a 10 s period and next_ at 100, Fire at 125 gives missed = 2 and moves next_ to 130.
  auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

}  // namespace vorlix
