/*
 * Brings a SQLite database up to the layout this program writes by running SQL scripts in order.
 * Each script sits in the array at the index of the version it starts from, and the single row of
 * schema_version tells which one is next. MigrateSchema reads that number through currentVersion,
 * runs one script, stores the new number and commits, then starts over until it reaches
 * kSchemaVersion. Script and number share a transaction, so an interrupted run leaves a whole
 * version behind and the next run goes on from there.
 */
#include "dashboard/store/schema.h"

#include <charconv>
#include <optional>
#include <string>

#include "common/format.h"

namespace vorlix::dashboard::store {
namespace {

// Migration i takes the database from version i to i + 1. Released entries
// never change; a new layout is a new entry.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);

CREATE TABLE hosts (
  uuid TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL UNIQUE,
  token_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL DEFAULT 0,
  basic_info TEXT NOT NULL DEFAULT '',
  basic_info_at INTEGER NOT NULL DEFAULT 0
);

-- Raw reports of the last hour; "rolled" once counted into its minute.
CREATE TABLE reports (
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  time INTEGER NOT NULL,
  rolled INTEGER NOT NULL DEFAULT 0,
  cpu REAL NOT NULL,
  ram_used INTEGER NOT NULL, ram_total INTEGER NOT NULL,
  swap_used INTEGER NOT NULL, swap_total INTEGER NOT NULL,
  disk_used INTEGER NOT NULL, disk_total INTEGER NOT NULL,
  net_up INTEGER NOT NULL, net_down INTEGER NOT NULL,
  tcp INTEGER NOT NULL, udp INTEGER NOT NULL,
  load1 REAL NOT NULL, load5 REAL NOT NULL, load15 REAL NOT NULL,
  process INTEGER NOT NULL,
  net_total_up INTEGER NOT NULL, net_total_down INTEGER NOT NULL,
  uptime INTEGER NOT NULL,
  gpu_usage REAL NOT NULL
);
CREATE INDEX reports_by_host_time ON reports (host_uuid, time);
CREATE INDEX reports_unrolled ON reports (host_uuid, time) WHERE rolled = 0;

-- Gauges are means (kept as REAL so that late reports merge exactly);
-- counters are the value of the report at last_time; gpu_usage is the mean
-- over the gpu_count reports that had one, else -1.
CREATE TABLE report_minutes (
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  minute INTEGER NOT NULL,
  count INTEGER NOT NULL,
  gpu_count INTEGER NOT NULL,
  last_time INTEGER NOT NULL,
  cpu REAL NOT NULL,
  ram_used REAL NOT NULL, ram_total REAL NOT NULL,
  swap_used REAL NOT NULL, swap_total REAL NOT NULL,
  disk_used REAL NOT NULL, disk_total REAL NOT NULL,
  net_up REAL NOT NULL, net_down REAL NOT NULL,
  tcp REAL NOT NULL, udp REAL NOT NULL,
  load1 REAL NOT NULL, load5 REAL NOT NULL, load15 REAL NOT NULL,
  process REAL NOT NULL,
  net_total_up INTEGER NOT NULL, net_total_down INTEGER NOT NULL,
  uptime INTEGER NOT NULL,
  gpu_usage REAL NOT NULL,
  PRIMARY KEY (host_uuid, minute)
) WITHOUT ROWID;

-- all_hosts: created without a host list. A task whose listed hosts are all
-- removed goes with them instead of turning into a task for every host.
CREATE TABLE ping_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  target TEXT NOT NULL,
  interval_seconds INTEGER NOT NULL,
  all_hosts INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE ping_task_hosts (
  task_id INTEGER NOT NULL REFERENCES ping_tasks (id) ON DELETE CASCADE,
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY (task_id, host_uuid)
) WITHOUT ROWID;
CREATE INDEX ping_task_hosts_by_host ON ping_task_hosts (host_uuid);
CREATE TABLE ping_results (
  task_id INTEGER NOT NULL REFERENCES ping_tasks (id) ON DELETE CASCADE,
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  time INTEGER NOT NULL,
  value INTEGER NOT NULL
);
CREATE INDEX ping_results_by_task_host_time ON ping_results (task_id, host_uuid, time);
CREATE INDEX ping_results_by_host ON ping_results (host_uuid);
CREATE INDEX ping_results_by_time ON ping_results (time);

CREATE TABLE command_tasks (
  task_id TEXT PRIMARY KEY NOT NULL,
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  operator_name TEXT NOT NULL,
  command TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  finished INTEGER NOT NULL,
  output TEXT NOT NULL,
  exit_code INTEGER NOT NULL,
  finished_at INTEGER NOT NULL
);
CREATE INDEX command_tasks_by_host ON command_tasks (host_uuid, created_at);
CREATE INDEX command_tasks_finished ON command_tasks (finished_at) WHERE finished = 1;

CREATE TABLE audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time INTEGER NOT NULL,
  operator_name TEXT NOT NULL,
  host_uuid TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL,
  peer TEXT NOT NULL
);

CREATE TABLE events (
  id TEXT PRIMARY KEY NOT NULL,
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  method TEXT NOT NULL,
  params_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state INTEGER NOT NULL
);
CREATE INDEX events_by_state ON events (state, created_at);
CREATE INDEX events_by_host ON events (host_uuid);

CREATE TABLE operators (
  name TEXT PRIMARY KEY NOT NULL,
  password_hash TEXT NOT NULL,
  failed_logins INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  id_digest BLOB PRIMARY KEY NOT NULL,
  operator_name TEXT NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  csrf_token TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_operator ON sessions (operator_name);
CREATE INDEX sessions_by_expiry ON sessions (expires_at);

CREATE TABLE settings (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;

-- The store's own bookkeeping, apart from the application's settings.
CREATE TABLE store_state (key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;
)sql",
    // 1 -> 2: alert rules (their definition as the API's JSON), alert events
    // (an open one is a firing alert), silences, host tags.
    R"sql(
CREATE TABLE alert_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  definition TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
-- rule_id is no reference: the history outlives the rule, under its name then.
CREATE TABLE alert_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL,
  rule_name TEXT NOT NULL,
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  severity TEXT NOT NULL,
  condition TEXT NOT NULL,
  value REAL NOT NULL,
  threshold REAL NOT NULL,
  unit TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  resolved_at INTEGER NOT NULL DEFAULT 0,
  resolved_value REAL NOT NULL DEFAULT 0,
  notified INTEGER NOT NULL DEFAULT 0,
  last_notified_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX alert_events_open ON alert_events (rule_id, host_uuid) WHERE resolved_at = 0;
CREATE INDEX alert_events_by_host ON alert_events (host_uuid);
CREATE INDEX alert_events_by_start ON alert_events (started_at);
CREATE TABLE silences (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL,
  host_uuid TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER NOT NULL,
  repeat TEXT NOT NULL,
  until INTEGER NOT NULL,
  reason TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE host_tags (
  host_uuid TEXT NOT NULL REFERENCES hosts (uuid) ON DELETE CASCADE,
  tag TEXT NOT NULL,
  PRIMARY KEY (host_uuid, tag)
) WITHOUT ROWID;
CREATE INDEX host_tags_by_tag ON host_tags (tag);
)sql",
    // 2 -> 3: notification channels and the deliveries to them.
    R"sql(
-- secrets: the channel's secret settings as one sealed value (never plain).
CREATE TABLE channels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL,
  settings_json TEXT NOT NULL,
  secrets BLOB NOT NULL,
  enabled INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  last_error_at INTEGER NOT NULL DEFAULT 0,
  last_delivered_at INTEGER NOT NULL DEFAULT 0
);

-- One row per notification and channel. repeat_key tells reminders of one
-- event apart (their time); it is 0 for the other kinds, so a firing or a
-- resolve is delivered once per channel. Tests are never deduplicated.
CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  channel_id INTEGER NOT NULL REFERENCES channels (id) ON DELETE CASCADE,
  alert_event_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  repeat_key INTEGER NOT NULL,
  notification_json TEXT NOT NULL,
  state INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  delivered_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX deliveries_once ON deliveries (alert_event_id, kind, channel_id, repeat_key)
  WHERE kind <> 'test';
CREATE INDEX deliveries_due ON deliveries (channel_id, next_attempt_at, id) WHERE state = 0;
CREATE INDEX deliveries_by_channel ON deliveries (channel_id, id);
CREATE INDEX deliveries_by_time ON deliveries (created_at);
)sql",
};
// Ties the array to the constant in schema.h: adding a script without raising kSchemaVersion, or
// the reverse, does not compile. At version 3 the valid indexes are 0 to 2, which MigrateSchema
// relies on.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Gives 0 when the version table does not exist, the stored number otherwise, and an error when
// the table is there but holds no usable number. MigrateSchema calls it inside its transaction, so
// the answer cannot go stale before the script runs.
Result<int> currentVersion(Db& db) {
  // The catalogue is asked first because a SELECT on a missing table fails to prepare, which could
  // not be told from a real error.
  auto table = db.QueryText(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'",
      "failed to read the schema version");
  if (!table.ok()) return table.error();
  // The Result holds an optional, which is empty when no row matched. That means no script has run
  // yet, so the one at index 0 is next.
  if (!table->has_value()) return 0;
  // QueryText returns the column as text, so a stored INTEGER 2 arrives as "2" and is parsed
  // below.
  auto text = db.QueryText("SELECT version FROM schema_version",
                           "failed to read the schema version");
  if (!text.ok()) return text.error();
  // Stays -1 unless a row exists and parses, so a missing row ends in the same error as a bad one.
  // Taking it for 0 would run the first script again, and its CREATE TABLE would fail on the
  // existing table.
  int version = -1;
  if (text->has_value()) {
    const std::string& v = **text;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
    // from_chars stops without an error at the first character it cannot use, so the end is
    // compared too: "2x" parses as 2 but leaves a character over and is rejected. A number too
    // large for int shows in ec.
    if (ec != std::errc() || end != v.data() + v.size()) version = -1;
  }
  // Also catches a stored negative number, which parses well but would index before the start of
  // the array.
  if (version < 0) return Error::New("failed to read the schema version: no valid version row");
  return version;
}

}  // namespace

// Each pass moves up one version. A database without tables goes from 0 through 1 and 2 to 3 and
// returns in the fourth pass; one at version 2 runs only the script at index 2. After a failure
// the versions already committed stay, and only the current step is undone.
Error MigrateSchema(Db& db) {
  for (;;) {
    // Read inside the transaction: another process may be migrating too.
    Tx tx(db);
    // BEGIN IMMEDIATE takes the write lock at once, so two processes cannot both read version 1
    // and both run its script. The later one reads the number that the first one left.
    VORLIX_RETURN_IF_ERROR(tx.Begin("failed to migrate the schema"));
    Result<int> version = currentVersion(db);
    if (!version.ok()) return version.error();
    // Has to come before the array access, since a version of 4 would index past the end.
    if (*version > kSchemaVersion) {
      return Errorf("schema version %d is newer than this program's %d", *version, kSchemaVersion);
    }
    // The normal way out. This pass wrote nothing, so the rollback in ~Tx has nothing to lose.
    if (*version == kSchemaVersion) return Error();
    // sqlite3_exec stops at the first failing statement. Returning then rolls back the tables
    // already created, as SQLite's CREATE statements are part of the transaction.
    VORLIX_RETURN_IF_ERROR(db.Exec(kMigrations[*version],
                                   Format("failed to migrate the schema to version %d",
                                          *version + 1)));
    // Prepared only after the script, because at version 0 the table does not exist until the
    // script creates it. No WHERE is needed: the first script inserts the only row.
    VORLIX_STMT(set, db, "UPDATE schema_version SET version = ?1", "failed to migrate the schema");
    set.Bind(1, *version + 1);
    VORLIX_RETURN_IF_ERROR(set.Run("failed to migrate the schema"));
    // Script and number take effect together here. The transaction is then closed, so the next
    // pass can begin its own.
    VORLIX_RETURN_IF_ERROR(tx.Commit("failed to migrate the schema"));
  }
}

}  // namespace vorlix::dashboard::store
