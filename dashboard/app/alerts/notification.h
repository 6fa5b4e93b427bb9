// The seam between alert evaluation and delivery: evaluation decides that a
// rule fired or resolved for a host; the notifier delivers that to channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

struct Notification {
  enum class Kind { kFiring, kResolved, kReminder, kTest };
  Kind kind = Kind::kFiring;
  // Unique per alert event (one firing of one rule on one host); with the
  // kind it makes a delivery idempotent across restarts and retries.
  int64_t alert_event_id = 0;
  int64_t rule_id = 0;
  std::string rule_name;
  std::string severity;  // "info", "warning" or "critical"
  std::string host_uuid;
  std::string host_name;
  std::string condition;  // readable: "cpu above 90 % for 5 min"
  double value = 0;       // the value that crossed (or, resolved, the current one)
  double threshold = 0;
  std::string unit;       // "%", "B/s", "B", "ms", "" ...
  store::Millis started_at = 0;   // when it started firing
  store::Millis resolved_at = 0;  // 0 unless resolved
  store::Millis time = 0;         // when this notification was made
  std::string url;                // the host's page on the dashboard; empty when unknown
};

// Implemented by the delivery side. Enqueue stores the deliveries before it
// returns (a restart neither loses nor repeats them) and never waits on the
// network: delivery, retries and back-off run on the notifier's own thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Enqueue(const std::vector<int64_t>& channel_ids, const Notification& n) = 0;
};

}  // namespace vorlix::dashboard::alerts
