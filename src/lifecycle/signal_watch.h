// A watch context for SIGINT and SIGTERM inside a process that may have its
// own handling of them (the library runs in someone else's process).
//
// While a SignalWatch lives, both signals are caught and only end the watch
// (done() closes); Stop() also ends it and puts back the exact previous
// handling of both signals. Handlers only write a byte to a pipe; the work
// happens on the watch's own thread, which Stop() joins.
//
// Only one watch can be active in a process at a time.
#pragma once

#include <signal.h>

#include <memory>
#include <thread>

#include "common/error.h"
#include "common/sync.h"

namespace vorlix::lifecycle {

class SignalWatch {
 public:
  // Takes over SIGINT and SIGTERM. Fails when another watch is active or the
  // pipe or handlers cannot be set up (nothing is left changed then).
  static Result<std::unique_ptr<SignalWatch>> Start();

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

  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  Signal done_;
  Once stop_once_;
  std::thread reader_;
};

}  // namespace vorlix::lifecycle
