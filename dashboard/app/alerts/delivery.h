// The notifier: stores each notification for each of its channels, then
// delivers it on threads of its own with retries and back-off. Each channel
// has at most one attempt running, so a slow or failing channel delays only
// itself; evaluation only ever waits for the store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "dashboard/app/alerts/channel.h"
#include "dashboard/app/alerts/notification.h"
#include "dashboard/app/alerts/secret_box.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

struct DeliveryOptions {
  AddressPolicy policy;
  std::chrono::milliseconds http_step_timeout{10000};
  std::chrono::milliseconds smtp_step_timeout{30000};
  // The wait after the n-th failure is first_retry * 2^(n-1), at most max_retry.
  std::chrono::milliseconds first_retry{10000};
  std::chrono::milliseconds max_retry{3600 * 1000};
  int max_attempts = 12;  // then the delivery is given up (state "failed")
  size_t workers = 8;     // attempts at once, on different channels
  std::string ca_file;    // extra trust anchors for TLS (tests)
  // The dashboard's address (serve --public-url): a test links to it.
  std::string public_url;
  // Delivered and given-up records are kept this long.
  std::chrono::milliseconds keep{31LL * 24 * 3600 * 1000};
};

class Delivery : public Notifier {
 public:
  Delivery(store::Store& store, SecretBox box, DeliveryOptions options);
  ~Delivery() override;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Starts the scheduler and the workers; stored deliveries left pending by
  // an earlier run go out again.
  Error Start();
  // Cancels running attempts (they stay pending, uncounted) and joins.
  void Stop();

  // Unknown channels are named in the error; the others are stored all the
  // same. Disabled channels are skipped.
  Error Enqueue(const std::vector<int64_t>& channel_ids, const Notification& n) override;

  // Sends a test notification to the channel (enabled or not) with a single
  // attempt and returns its record once that attempt ended, or as it stands
  // after `wait`.
  Result<store::DeliveryRow> SendTest(int64_t channel_id, std::chrono::milliseconds wait);

  // The channel's settings with its secrets opened.
  Result<ChannelSettings> SettingsOf(const store::ChannelRow& row) const;
  // Fills row.settings_json and row.secrets (sealed) from `settings`.
  Error Fill(store::ChannelRow& row, const ChannelSettings& settings) const;

 private:
  void SchedulerLoop();
  void WorkerLoop();
  void RunAttempt(store::DeliveryRow row);
  store::Millis Backoff(int64_t failures) const;

  store::Store& store_;
  const SecretBox box_;
  const DeliveryOptions options_;

  std::mutex mu_;
  std::condition_variable wake_;  // new rows, finished attempts, stop
  bool started_ = false;
  bool stopping_ = false;                      // guarded by mu_
  bool dirty_ = true;                          // guarded by mu_: look at the store again
  std::set<int64_t> busy_channels_;            // guarded by mu_
  std::vector<store::DeliveryRow> queue_;      // guarded by mu_: for the workers
  std::set<Attempt*> running_;                 // guarded by mu_
  uint64_t finished_ = 0;                      // guarded by mu_: attempts ended so far
  std::thread scheduler_;
  std::vector<std::thread> workers_;
};

}  // namespace vorlix::dashboard::alerts
