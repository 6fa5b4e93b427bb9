// A watch context for SIGINT and SIGTERM (and SIGHUP when the program asks
// for it) inside a process that may have its own handling of them (the
// library runs in someone else's process).
//
// While a SignalWatch lives, its signals are caught and only end the watch
// (done() closes); Stop() also ends it and puts back the exact previous
// handling of each. Handlers only write a byte to a pipe; the work happens
// on the watch's own thread, which Stop() joins.
//
// Only one watch can be active in a process at a time.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

namespace vorlix::lifecycle {

class SignalWatch {
 public:
  // Takes over `signals`. Fails when another watch is active or the pipe or
  // handlers cannot be set up (nothing is left changed then).
  static Result<std::unique_ptr<SignalWatch>> Start(std::vector<int> signals = {SIGINT, SIGTERM});

  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Closed on the first caught signal or on Stop().
  const Signal& done() const { return done_; }

  // Ends the watch and restores the previous handling. Idempotent.
  void Stop();

 private:
  SignalWatch() = default;
  void readLoop();
  // Puts back what Start replaced; the caller holds the activity lock.
  void restoreActionsLocked();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::vector<int> signals_;
  std::vector<struct sigaction> old_actions_;  // one per entry of signals_
  Signal done_;
  Once stop_once_;
  std::thread reader_;
};

}  // namespace vorlix::lifecycle
