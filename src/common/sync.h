// Small synchronisation pieces that every long-running task is built from.
//
// - Once: a body that runs at most once; a caller that arrives while it runs
//   waits until it has finished.
// - Signal: a one-shot event ("closed") that any number of tasks wait on.
// - Ticker: a period on the steady clock; missed ticks are dropped.
// - WaitFirst: waits for the first of several signals, or a deadline.
//
// A loop such as "wake on stop, on done, or on the next tick" is
//   WaitFirst({&stop, &done}, ticker.next())
// followed by ticker.Fire(now) for the tick case.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace vorlix {

using SteadyClock = std::chrono::steady_clock;

// Seconds from a setting as a steady-clock duration, clamped to [0, 10^9 s]
// (about 31 years) so that no setting can overflow a deadline.
inline SteadyClock::duration SettingSeconds(double seconds) {
  if (!(seconds > 0)) return SteadyClock::duration::zero();
  if (seconds > 1e9) seconds = 1e9;
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

class Once {
 public:
  template <typename F>
  void Do(F&& body) {
    std::call_once(flag_, [&] {
      body();
      done_.store(true, std::memory_order_release);
    });
  }
  // True once the body has finished.
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag flag_;
  std::atomic<bool> done_{false};
};

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal and wakes every waiter. Later calls do nothing.
  void Close();
  bool closed() const;

  void Wait() const;
  // True when the signal closed before `deadline`.
  bool WaitUntil(SteadyClock::time_point deadline) const;
  bool WaitFor(SteadyClock::duration timeout) const {
    return WaitUntil(SteadyClock::now() + timeout);
  }

 private:
  friend int WaitFirst(std::initializer_list<const Signal*>,
                       std::optional<SteadyClock::time_point>);
  struct Waiter;
  // Returns true (and does not register) when already closed.
  bool subscribe(Waiter* waiter) const;
  void unsubscribe(Waiter* waiter) const;

  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  std::atomic<bool> closed_fast_{false};
  mutable std::vector<Waiter*> waiters_;  // guarded by mu_
};

// Index (in the list) of the first signal found closed, or -1 when `deadline`
// passed first. Without a deadline it waits until a signal closes. When
// several are closed, the lowest index wins, so list the stop signal first.
int WaitFirst(std::initializer_list<const Signal*> signals,
              std::optional<SteadyClock::time_point> deadline = std::nullopt);

class Ticker {
 public:
  // Periods under a millisecond are raised to one, so a bad setting cannot
  // turn a loop into a busy spin.
  explicit Ticker(SteadyClock::duration period,
                  SteadyClock::time_point start = SteadyClock::now())
      : period_(std::max<SteadyClock::duration>(period, std::chrono::milliseconds(1))),
        next_(start + period_) {}

  SteadyClock::time_point next() const { return next_; }

  // True when a tick is due at `now`; the next tick is then scheduled one
  // period after the missed one(s), never in the past.
  bool Fire(SteadyClock::time_point now);

  SteadyClock::duration period() const { return period_; }

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

}  // namespace vorlix
