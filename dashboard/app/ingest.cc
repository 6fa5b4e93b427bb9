/*
 * Takes agents' messages off the bus, keeps each host's latest report in memory and saves reports
 * and host descriptions to the store in batches. Take runs on the core's threads and only queues;
 * the writer thread calls Flush, which swaps the queues out and writes them, putting back what
 * failed. The queues and latest reports are shared under mu_, while flush_mu_ keeps whole flushes
 * apart. Separately, JournalEvent records the state of queued events, and RestoreEvents feeds the
 * open ones back to the core after a restart.
 */
#include "dashboard/app/ingest.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::app {
namespace {

using json = nlohmann::json;

// Reports are a few levels deep; far deeper is not a report.
constexpr size_t kMaxMessageDepth = 32;

// Done and dropped events are both stored as kDone, since neither is to be delivered again.
store::StoredEvent::State StoredState(EventChange::Kind kind) {
  switch (kind) {
    case EventChange::Kind::kQueued:
      return store::StoredEvent::State::kQueued;
    case EventChange::Kind::kHandedOut:
      return store::StoredEvent::State::kHandedOut;
    case EventChange::Kind::kPushing:
      return store::StoredEvent::State::kPushed;
    case EventChange::Kind::kDone:
    case EventChange::Kind::kDropped:
      break;
  }
  return store::StoredEvent::State::kDone;
}

}  // namespace

store::Millis ToMillis(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

store::Millis NowMillis() { return ToMillis(std::chrono::system_clock::now()); }

Ingest::Ingest(store::Store& store, MessageBus& bus, IngestOptions options)
    : store_(store), bus_(bus), options_(options) {}

Ingest::~Ingest() { Stop(); }

Error Ingest::Start() {
  if (writer_.joinable()) return Error::New("ingest: already started");
  try {
    writer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "dashboard-ingest");
      Run();
    });
  } catch (const std::system_error& e) {
    return Errorf("ingest: start the writer: %s", e.what());
  }
  // Subscribing comes last, so a writer that failed to start leaves no listener filling a queue
  // that nobody empties.
  subscription_ = bus_.Subscribe([this](const Message& m) { Take(m); });
  return Error();
}

void Ingest::Stop() {
  subscription_.Reset();  // no new messages once this returns
  stop_.Close();
  if (writer_.joinable()) writer_.join();
  // With the listener gone and the writer joined, nothing more is queued by messages, so this last
  // flush covers what arrived before the stop.
  Flush();
}

// Messages of other kinds or of the wrong shape are dropped silently. Several calls may run at
// once, so the shared maps are touched only under mu_, after the parsing.
void Ingest::Take(const Message& m) {
  if (m.host_uuid.empty() || m.handshake || m.closed) return;
  if (m.endpoint != Endpoint::kRpcWebSocket && m.endpoint != Endpoint::kRpcPost) return;
  const bool report = m.method == "agent.report";
  if (!report && m.method != "agent.basicInfo") return;
  if (!JsonNestingWithin(m.body, kMaxMessageDepth)) return;
  // With exceptions turned off, invalid JSON yields a discarded value, which the object check
  // below rejects.
  json message = json::parse(m.body, nullptr, false);
  if (!message.is_object()) return;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return;
  const store::Millis time = ToMillis(m.time);

  if (!report) {
    const auto info = params->find("info");
    if (info == params->end() || !info->is_object()) return;
    // Called before mu_ is taken, so the callback may use Latest without deadlocking.
    if (options_.on_basic_info) options_.on_basic_info(m.host_uuid, *info, time);
    std::string text = info->dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mu_);
    // Only the newest description per host waits for the next flush; its time is set under the
    // same lock so the two stay paired.
    pending_info_[m.host_uuid] = std::move(text);
    pending_info_at_[m.host_uuid] = time;
    return;
  }

  const auto it = params->find("report");
  if (it == params->end() || !it->is_object()) return;
  // The sample is made from the report's text before the report is moved into latest_ below.
  Result<store::Sample> sample =
      store::SampleFromReport(it->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!sample.ok()) return;
  if (options_.on_report) options_.on_report(m.host_uuid, *it, time);
  std::lock_guard<std::mutex> lock(mu_);
  LatestReport& latest = latest_[m.host_uuid];
  // The old arrival time is kept beside the new one, which gives the interval between the last two
  // reports.
  latest.previous = latest.time;
  latest.time = time;
  latest.report = std::move(*it);
  pending_.push_back({m.host_uuid, time, *sample});
  if (pending_.size() > options_.max_pending) {
    // With a limit of 5, a sixth row makes the excess 1 and the oldest row goes. The warning is
    // logged once until a flush succeeds.
    const size_t excess = pending_.size() - options_.max_pending;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(excess));
    if (!dropping_) {
      log::Printf("[warn] dashboard: the store falls behind; dropping the oldest reports");
      dropping_ = true;
    }
  }
}

// Returns a copy, so the caller can read it without the lock while newer reports arrive.
std::optional<LatestReport> Ingest::Latest(const std::string& host_uuid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = latest_.find(host_uuid);
  if (it == latest_.end()) return std::nullopt;
  return it->second;
}

void Ingest::Forget(const std::string& host_uuid) {
  std::lock_guard<std::mutex> lock(mu_);
  latest_.erase(host_uuid);
  pending_info_.erase(host_uuid);
  pending_info_at_.erase(host_uuid);
  // Unsaved reports go as well, so the next flush does not try to write them for a removed host.
  std::erase_if(pending_, [&](const store::ReportRow& r) { return r.host_uuid == host_uuid; });
}

void Ingest::Flush() {
  // Held for the whole flush, so two flushes cannot interleave and put failed batches back out of
  // order.
  std::lock_guard<std::mutex> flushing(flush_mu_);
  std::vector<store::ReportRow> reports;
  std::map<std::string, std::string> infos;
  std::map<std::string, store::Millis> info_times;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the swap happens under mu_; the store writes below run without it, so Take does not
    // wait for them.
    reports.swap(pending_);
    infos.swap(pending_info_);
    info_times.swap(pending_info_at_);
  }
  Error err = store_.AddReports(reports);
  // After a failure the whole batch stays in reports for the retry. The descriptions are attempted
  // regardless.
  if (!err) reports.clear();
  for (auto it = infos.begin(); it != infos.end();) {
    Error info_err = store_.SetBasicInfo(it->first, it->second, info_times[it->first]);
    // A host removed meanwhile has nothing to keep.
    if (!info_err || info_err.Is(store::kNotFound)) {
      it = infos.erase(it);
      continue;
    }
    // The first error is kept for the log, while the loop goes on with the other hosts.
    if (!err) err = info_err;
    ++it;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // No error means that reports and infos are both empty, so there is nothing to put back.
  if (!err) {
    if (failing_) log::Printf("dashboard: saving reports works again");
    failing_ = false;
    dropping_ = false;
    return;
  }
  if (!failing_) log::Println("[warn] dashboard: saving reports failed, will retry:", err);
  failing_ = true;
  // Back in front of what came meanwhile, so the order stays.
  reports.insert(reports.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
  pending_.swap(reports);
  // The merge can exceed the limit: 4 rows put back and 3 new ones make 7, so with a limit of 5
  // the 2 oldest are dropped.
  if (pending_.size() > options_.max_pending) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(
                                                            pending_.size() - options_.max_pending));
  }
  for (auto& [uuid, info] : infos) {
    // A newer description that came meanwhile wins.
    if (pending_info_.emplace(uuid, std::move(info)).second) pending_info_at_[uuid] = info_times[uuid];
  }
}

void Ingest::Run() {
  Ticker ticker(options_.flush_interval);
  for (;;) {
    // Leaves without flushing, because Stop does that after joining this thread.
    if (WaitFirst({&stop_}, ticker.next()) == 0) return;
    ticker.Fire(SteadyClock::now());
    Flush();
  }
}

// Only kQueued creates a row; the other kinds update it by event id, so they rely on the queued
// change having been saved. Failures are logged and not passed to the caller.
void JournalEvent(store::Store& store, const EventChange& change) {
  Error err;
  if (change.kind == EventChange::Kind::kQueued) {
    store::StoredEvent event;
    event.id = change.event_id;
    event.host_uuid = change.host_uuid;
    event.method = change.method;
    event.params_json = change.params_json;
    event.created_at = ToMillis(change.created);
    event.expires_at = ToMillis(change.expires);
    event.state = store::StoredEvent::State::kQueued;
    err = store.SaveEvent(event);
  } else {
    err = store.SetEventState(change.event_id, StoredState(change.kind));
    // The events of a removed host went with it.
    if (err.Is(store::kNotFound) && change.kind == EventChange::Kind::kDropped) return;
  }
  if (err) log::Println("[ERROR] dashboard: event journal:", err);
}

// The core must already know the hosts, which is what the early Housekeeper::Poll is for. The
// result counts only events the core accepted.
Result<size_t> RestoreEvents(store::Store& store, Server& server) {
  Result<std::vector<store::StoredEvent>> events = store.OpenEvents(NowMillis());
  if (!events.ok()) return Error::Wrap("failed to restore events", events.error());
  size_t restored = 0;
  for (const store::StoredEvent& e : *events) {
    if (e.state == store::StoredEvent::State::kPushed) {
      // It may have reached the agent before the restart: never twice.
      if (Error err = store.SetEventState(e.id, store::StoredEvent::State::kDone)) {
        log::Println("[warn] dashboard:", err);
      }
      continue;
    }
    const auto at = [](store::Millis ms) {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
    };
    // The original id and times are passed on, so a restart does not extend an event's life. The
    // last argument tells the core that the event was already handed out.
    Error err = server.RestoreEvent(e.host_uuid, e.id, e.method, e.params_json, at(e.created_at),
                                    at(e.expires_at),
                                    e.state == store::StoredEvent::State::kHandedOut);
    if (err) {
      log::Println("[warn] dashboard:", err);
      continue;
    }
    ++restored;
  }
  return restored;
}

}  // namespace vorlix::dashboard::app
