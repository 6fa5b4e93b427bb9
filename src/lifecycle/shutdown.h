// Turns the reasons to end (a caught signal, an installed update, the end of
// the run) into one orderly sequence: restore the message of the day, stop
// the traffic history, call the exit hook once with the highest code asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "common/error.h"
#include "common/sync.h"
#include "lifecycle/stop.h"

namespace vorlix::lifecycle {

class shutdownCoordinator {
 public:
  shutdownCoordinator(std::function<void()> stop_warning, std::function<Error()> stop_netstatic,
                      ExitFunc exit);

  // Records `code` (the highest wins) and runs the shutdown body once. A
  // caller that arrives while the body runs waits until it has finished.
  void shutdown(int64_t code);

  // For a run that fails: its caller reports the failure through the exit
  // hook, so the body still runs but leaves the hook alone.
  void leaveExitToCaller();

 private:
  std::mutex mu_;
  Once once_;
  int64_t exitCode_ = 0;         // guarded by mu_
  bool exitLeftToCaller_ = false;  // guarded by mu_
  std::function<void()> stopWarning_;
  std::function<Error()> stopNetstatic_;
  ExitFunc exit_;
};

}  // namespace vorlix::lifecycle
