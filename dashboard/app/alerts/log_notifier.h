// A Notifier that only logs what it would deliver: what the dashboard runs
// with until channels are there to deliver to.
#pragma once

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/alerts/notification.h"

namespace vorlix::dashboard::alerts {

class LogNotifier : public Notifier {
 public:
  Error Enqueue(const std::vector<int64_t>& channel_ids, const Notification& n) override {
    static constexpr const char* kKinds[] = {"firing", "resolved", "reminder", "test"};
    log::Printf("dashboard: alert notification (%s) %q on host %q for %d channels",
                kKinds[static_cast<int>(n.kind)], n.rule_name, n.host_name, channel_ids.size());
    return Error();
  }
};

}  // namespace vorlix::dashboard::alerts
