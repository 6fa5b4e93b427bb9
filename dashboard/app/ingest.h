// What agents send, into the store: reports (their figures in batches, the
// latest whole report of each host in memory), host descriptions, and the
// network core's event journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "dashboard/app/bus.h"
#include "dashboard/server/server.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::app {

store::Millis NowMillis();
store::Millis ToMillis(std::chrono::system_clock::time_point time);

struct IngestOptions {
  // How often the batch writer flushes: history survives a SIGKILL up to
  // about this long before it.
  std::chrono::milliseconds flush_interval{250};
  // Reports waiting for the store beyond this are dropped (oldest first)
  // rather than let memory grow while the store fails.
  size_t max_pending = 200000;
  // Called with every report and host description as it is taken (alert
  // evaluation), on the caller's thread, outside ingest's lock.
  std::function<void(const std::string& host_uuid, const nlohmann::json& report, store::Millis time)>
      on_report;
  std::function<void(const std::string& host_uuid, const nlohmann::json& info, store::Millis time)>
      on_basic_info;
};

// The newest report of a host as it arrived.
struct LatestReport {
  nlohmann::json report;         // the "report" object of "agent.report"
  store::Millis time = 0;        // when it arrived
  store::Millis previous = 0;    // when the one before it arrived; 0 if none
};

// Subscribes to the bus and owns the batch writer's thread; Stop (or the
// destructor) flushes what is pending and joins it.
class Ingest {
 public:
  Ingest(store::Store& store, MessageBus& bus, IngestOptions options = {});
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  Error Start();
  void Stop();

  // A message as the core reports it; what the subscription calls.
  void Take(const Message& message);
  std::optional<LatestReport> Latest(const std::string& host_uuid) const;
  // Drops a removed host's latest report and what waits for the store.
  void Forget(const std::string& host_uuid);
  // Writes what is pending now (the writer does it every flush_interval).
  void Flush();

 private:
  void Run();

  store::Store& store_;
  MessageBus& bus_;
  const IngestOptions options_;
  MessageBus::Subscription subscription_;

  mutable std::mutex mu_;
  std::map<std::string, LatestReport> latest_;           // guarded by mu_
  std::vector<store::ReportRow> pending_;                // guarded by mu_
  std::map<std::string, std::string> pending_info_;      // guarded by mu_; uuid -> info
  std::map<std::string, store::Millis> pending_info_at_;  // guarded by mu_
  bool dropping_ = false;                                // guarded by mu_; for the log
  bool failing_ = false;                                 // guarded by mu_; for the log
  std::mutex flush_mu_;  // one flush at a time, so that batches stay in order

  Signal stop_;
  std::thread writer_;
};

// The event journal (ServerOptions::on_event): every change is written
// before the core goes on, so a restart neither loses an event nor repeats
// one that was pushed or acknowledged.
void JournalEvent(store::Store& store, const EventChange& change);

// Queues the store's open events again in a server that has not started:
// queued and handed-out ones keep their state; pushed ones count as done.
// Returns how many were queued again.
Result<size_t> RestoreEvents(store::Store& store, Server& server);

}  // namespace vorlix::dashboard::app
