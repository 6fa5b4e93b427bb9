// Everything the dashboard keeps, in one SQLite database (WAL mode) in its
// data directory. Secrets are never stored: host tokens, session ids and the
// discovery key are kept as SHA-256 digests, passwords as slow salted hashes.
//
// All methods are thread-safe (one connection behind a mutex) and return
// errors with context ("failed to add host: ..."). Times are Unix times in
// milliseconds, UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::store {

using Millis = int64_t;

// Carried by errors of writes that would take a name or id already in use.
extern const ErrorTag kConflict;
// Carried by errors of operations on a row that does not exist (or that
// name a host, task or operator that does not exist).
extern const ErrorTag kNotFound;

struct HostRow {
  std::string uuid;
  std::string name;
  Digest token_digest{};
  Millis created_at = 0;
  Millis last_seen = 0;         // last report or description; 0 when never
  std::string basic_info_json;  // latest "agent.basicInfo" info; empty when none
  Millis basic_info_at = 0;
};

// The numbers of one report that history and charts use. Fields the report
// lacked are 0; `gpu_usage` is negative when the report had no GPU figures.
struct Sample {
  double cpu = 0;
  uint64_t ram_used = 0, ram_total = 0;
  uint64_t swap_used = 0, swap_total = 0;
  uint64_t disk_used = 0, disk_total = 0;
  uint64_t net_up = 0, net_down = 0;              // bytes per second
  uint64_t net_total_up = 0, net_total_down = 0;  // bytes in the accounting period
  int64_t tcp = 0, udp = 0;
  double load1 = 0, load5 = 0, load15 = 0;
  int64_t process = 0;
  uint64_t uptime = 0;
  double gpu_usage = -1;
};
// The sample of a report as the agent sends it ("cpu":{"usage":..}, "ram":{..}, ...).
// Members of the wrong type count as absent; an unparsable text is an error.
Result<Sample> SampleFromReport(std::string_view report_json);

struct ReportRow {
  std::string host_uuid;
  Millis time = 0;
  Sample sample;
};

// A point of history: a raw report, or the mean of one minute of them
// (counters such as totals and uptime take the minute's last value).
struct HistoryPoint {
  Millis time = 0;  // the report's time, or the start of the minute
  Sample sample;
  int64_t count = 1;  // reports behind the point
};

struct HistoryResult {
  bool raw = true;  // raw reports; false: one-minute points
  std::vector<HistoryPoint> points;
};

struct PingTask {
  int64_t id = 0;
  std::string name;
  std::string type;  // "icmp", "tcp" or "http"
  std::string target;
  int64_t interval_seconds = 60;
  std::vector<std::string> host_uuids;  // empty: every host
  Millis created_at = 0;
};

struct PingResult {
  int64_t task_id = 0;
  std::string host_uuid;
  Millis time = 0;
  int64_t value = -1;  // milliseconds, -1 when the probe failed
};

struct CommandTask {
  std::string task_id;
  std::string host_uuid;
  std::string operator_name;
  std::string command;
  Millis created_at = 0;
  bool finished = false;
  std::string output;
  int64_t exit_code = 0;
  Millis finished_at = 0;
};

struct AuditEntry {
  int64_t id = 0;
  Millis time = 0;
  std::string operator_name;  // "" for the agent side or the command line
  std::string host_uuid;      // "" when no host is concerned
  std::string action;         // "login", "exec", "terminal.open", "file.delete", ...
  std::string detail;         // a short text; never a secret
  std::string peer;
};

// An event as the network core queues it, kept until it is done so that a
// restart neither loses nor repeats it.
struct StoredEvent {
  enum class State { kQueued = 0, kHandedOut = 1, kPushed = 2, kDone = 3 };
  std::string id;
  std::string host_uuid;
  std::string method;
  std::string params_json;  // empty: none
  Millis created_at = 0;
  Millis expires_at = 0;
  State state = State::kQueued;
};

struct Operator {
  std::string name;
  std::string password_hash;  // encoded slow hash with its salt and parameters
  int64_t failed_logins = 0;  // since the last success
  Millis locked_until = 0;
  Millis created_at = 0;
};

struct SessionRow {
  Digest id_digest{};
  std::string operator_name;
  std::string csrf_token;
  Millis created_at = 0;
  Millis expires_at = 0;
};

// An alert rule as kept: its definition is the browser API's JSON of the
// rule, read by dashboard/app/alerts.
struct AlertRuleRow {
  int64_t id = 0;
  std::string definition_json;
  Millis created_at = 0;
  Millis updated_at = 0;
};

// One firing of one rule on one host; open while resolved_at is 0.
struct AlertEvent {
  int64_t id = 0;
  int64_t rule_id = 0;
  std::string rule_name;
  std::string host_uuid;
  std::string severity;
  std::string condition;  // readable, as notified
  double value = 0;       // when it fired
  double threshold = 0;
  std::string unit;
  Millis started_at = 0;
  Millis resolved_at = 0;  // 0: still firing
  double resolved_value = 0;
  bool notified = false;       // its firing notification went out
  Millis last_notified_at = 0;  // the last firing or reminder notification
};

// A silence over a rule (0: any) on a host ("": any) for [starts_at,
// ends_at); "daily" or "weekly" repeats that window until `until` (0: for ever).
struct Silence {
  int64_t id = 0;
  int64_t rule_id = 0;
  std::string host_uuid;
  Millis starts_at = 0;
  Millis ends_at = 0;
  std::string repeat;  // "", "daily" or "weekly"
  Millis until = 0;
  std::string reason;
  std::string created_by;
  Millis created_at = 0;
};

// A notification channel. Its secret settings (tokens, passwords) are kept
// sealed by the application; the store never sees them in the clear.
struct ChannelRow {
  int64_t id = 0;
  std::string name;
  std::string type;           // "webhook", "slack", "email", ...
  std::string settings_json;  // the settings that are not secret, a JSON object
  std::string secrets;        // sealed secret settings; empty: none
  bool enabled = true;
  Millis created_at = 0;
  Millis updated_at = 0;
  std::string last_error;  // of the last failed attempt; cleared by a delivery
  Millis last_error_at = 0;
  Millis last_delivered_at = 0;
};

// One notification to one channel, kept until delivered or given up.
struct DeliveryRow {
  enum class State { kPending = 0, kDelivered = 1, kFailed = 2 };
  int64_t id = 0;
  int64_t channel_id = 0;
  int64_t alert_event_id = 0;
  std::string kind;        // "firing", "resolved", "reminder" or "test"
  int64_t repeat_key = 0;  // reminders: their time; else 0
  std::string notification_json;
  State state = State::kPending;
  int64_t attempts = 0;
  Millis next_attempt_at = 0;
  std::string last_error;
  Millis delivered_at = 0;
  Millis created_at = 0;
};

class Store {
 public:
  // Opens (creating when missing) DIR/dashboard.db, sets WAL mode and
  // brings the schema to the current version. DIR must exist.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- hosts ---
  Error AddHost(const HostRow& host);  // fails on a taken name or uuid
  Result<std::vector<HostRow>> Hosts();
  Result<std::optional<HostRow>> HostByUuid(std::string_view uuid);
  Result<std::optional<HostRow>> HostByName(std::string_view name);
  // With its history, tasks and events; ping tasks that listed only removed
  // hosts go too.
  Error RemoveHost(std::string_view uuid);
  Error SetBasicInfo(std::string_view uuid, std::string_view info_json, Millis time);
  Error SetToken(std::string_view uuid, const Digest& token_digest);

  // --- reports and history ---
  // One transaction for the batch; also moves each host's last_seen.
  // Reports of hosts that are not (or no longer) known are skipped.
  Error AddReports(const std::vector<ReportRow>& reports);
  // Raw points when [from, to] lies within the raw window (the last hour),
  // one-minute points otherwise; oldest first. The window ends at the
  // host's newest report, or at the last Maintain when that is later (raw
  // points before it are gone). Minute points start at the minute holding
  // `from`.
  Result<std::vector<HistoryPoint>> History(std::string_view uuid, Millis from, Millis to);
  // History with the resolution it chose.
  Result<HistoryResult> HistoryWithResolution(std::string_view uuid, Millis from, Millis to);
  // Rolls complete minutes into aggregates, deletes raw points older than an
  // hour and aggregates older than 31 days, ping results older than 31 days,
  // finished command tasks older than 31 days, done and expired events, and
  // expired sessions. Called about once a minute.
  Error Maintain(Millis now);

  // --- ping tasks ---
  Result<int64_t> AddPingTask(const PingTask& task);  // returns the id
  Result<std::vector<PingTask>> PingTasks();
  Error RemovePingTask(int64_t id);
  Error AddPingResult(const PingResult& result);
  Result<std::vector<PingResult>> PingResults(int64_t task_id, std::string_view host_uuid,
                                              Millis from, Millis to);

  // --- command tasks ---
  Error AddCommandTask(const CommandTask& task);
  // False when the task is unknown or already finished (a result is taken once).
  Result<bool> FinishCommandTask(std::string_view task_id, std::string_view output,
                                 int64_t exit_code, Millis finished_at);
  Result<std::optional<CommandTask>> CommandTaskById(std::string_view task_id);
  Result<std::vector<CommandTask>> CommandTasks(std::string_view host_uuid, size_t limit);

  // --- audit log ---
  Error AddAudit(const AuditEntry& entry);
  // Newest first; `before_id` 0 starts at the newest.
  Result<std::vector<AuditEntry>> Audit(size_t limit, int64_t before_id = 0);

  // --- events ---
  // Saving an id again updates it, but never moves its state back.
  Error SaveEvent(const StoredEvent& event);
  // An event once done stays done; an unknown id is kNotFound.
  Error SetEventState(std::string_view event_id, StoredEvent::State state);
  // Events neither done nor expired at `now`, oldest first: what a restarted
  // dashboard queues again.
  Result<std::vector<StoredEvent>> OpenEvents(Millis now);

  // --- operators and sessions ---
  Error AddOperator(const Operator& op);
  Result<std::optional<Operator>> OperatorByName(std::string_view name);
  Result<size_t> OperatorCount();
  // Also clears the lock-out and ends the operator's sessions.
  Error SetPassword(std::string_view name, std::string_view password_hash);
  Error RecordLoginFailure(std::string_view name, int64_t failed_logins, Millis locked_until);
  Error RecordLoginSuccess(std::string_view name);
  Error AddSession(const SessionRow& session);
  Result<std::optional<SessionRow>> SessionByDigest(const Digest& id_digest, Millis now);
  Error RemoveSession(const Digest& id_digest);

  // --- alerts (store/alerts.cc) ---
  Result<int64_t> AddAlertRule(const AlertRuleRow& rule);  // returns the id
  Error UpdateAlertRule(const AlertRuleRow& rule);         // kNotFound when unknown
  // Also closes its open events (resolved at `now`), in one transaction.
  Error RemoveAlertRule(int64_t id, Millis now);
  Result<std::vector<AlertRuleRow>> AlertRules();
  // Keeps the event's id when it is set (see NextAlertEventId), else picks
  // one. Fails with kNotFound when the host is gone. Returns the id.
  Result<int64_t> AddAlertEvent(const AlertEvent& event);
  // An id no alert event has ever had, pruned ones included.
  Result<int64_t> NextAlertEventId();
  Error ResolveAlertEvent(int64_t id, Millis resolved_at, double value);
  Error MarkAlertNotified(int64_t id, Millis at);
  Result<std::vector<AlertEvent>> OpenAlertEvents();
  // Newest first; `before_id` 0 starts at the newest; `host_uuid` "" for all.
  Result<std::vector<AlertEvent>> AlertHistory(size_t limit, int64_t before_id,
                                               std::string_view host_uuid);
  // Drops resolved events and ended silences older than `before`.
  Error PruneAlerts(Millis before);
  Result<int64_t> AddSilence(const Silence& silence);
  Error RemoveSilence(int64_t id);
  Result<std::vector<Silence>> Silences();
  // Replaces the host's tags; kNotFound when the host is unknown.
  Error SetHostTags(std::string_view uuid, const std::vector<std::string>& tags);
  // Every host's tags, by host, sorted.
  Result<std::vector<std::pair<std::string, std::vector<std::string>>>> HostTags();

  // --- settings (small named values, e.g. the discovery key's digest) ---
  Error SetSetting(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> Setting(std::string_view key);

  // --- notification channels and deliveries (channels.cc) ---
  Result<int64_t> AddChannel(const ChannelRow& channel);  // kConflict on a taken name
  // Name, type, settings, secrets and enabled; kNotFound, kConflict.
  Error UpdateChannel(const ChannelRow& channel);
  Error RemoveChannel(int64_t id);  // with its deliveries
  Result<std::vector<ChannelRow>> Channels();
  Result<std::optional<ChannelRow>> ChannelById(int64_t id);
  // The outcome of the channel's last attempt: an error, or a delivery when
  // `error` is empty.
  Error SetChannelOutcome(int64_t id, std::string_view error, Millis at);
  // Adds, in one transaction, the rows not there yet: a firing, resolve or
  // reminder already recorded for its channel is skipped. Returns the ids of
  // the rows added. A row naming an unknown channel fails the whole batch
  // with kNotFound.
  Result<std::vector<int64_t>> AddDeliveries(const std::vector<DeliveryRow>& rows);
  // The earliest pending row due at `now` of each channel, earliest first:
  // one channel's backlog never hides another's.
  Result<std::vector<DeliveryRow>> DueDeliveries(Millis now, size_t limit);
  // When the earliest pending row is due; nothing when none is pending.
  Result<std::optional<Millis>> NextDeliveryDue();
  // Attempts, state, next attempt, last error and delivered_at of the row.
  Error RecordAttempt(const DeliveryRow& row);
  Result<std::optional<DeliveryRow>> DeliveryById(int64_t id);
  // Newest first; `channel_id` 0: every channel; `before_id` 0: from the newest.
  Result<std::vector<DeliveryRow>> Deliveries(size_t limit, int64_t channel_id,
                                              int64_t before_id);
  // Removes delivered and given-up rows made before `before`.
  Error PruneDeliveries(Millis before);

  struct Impl;

 private:
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::dashboard::store
