#include "lifecycle/shutdown.h"

#include "common/log.h"

namespace vorlix::lifecycle {

shutdownCoordinator::shutdownCoordinator(std::function<void()> stop_warning,
                                         std::function<Error()> stop_netstatic, ExitFunc exit)
    : stopWarning_(std::move(stop_warning)),
      stopNetstatic_(std::move(stop_netstatic)),
      exit_(exit) {}

void shutdownCoordinator::shutdown(int64_t code) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (code > exitCode_) exitCode_ = code;
  }
  once_.Do([this] {
    if (stopWarning_) stopWarning_();
    if (stopNetstatic_) {
      if (Error err = stopNetstatic_(); !err.ok()) {
        log::Printf("Failed to stop netstatic monitoring: %v", err);
      }
    }
    int64_t code_to_report;
    bool left_to_caller;
    {
      std::lock_guard<std::mutex> lock(mu_);
      code_to_report = exitCode_;
      left_to_caller = exitLeftToCaller_;
    }
    if (exit_ && !left_to_caller) exit_(code_to_report);
  });
}

void shutdownCoordinator::leaveExitToCaller() {
  std::lock_guard<std::mutex> lock(mu_);
  exitLeftToCaller_ = true;
}

}  // namespace vorlix::lifecycle
