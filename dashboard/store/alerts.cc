// The store's alert section: rules, alert events, silences and host tags.
#include <cmath>
#include <map>

#include "common/format.h"
#include "dashboard/store/sqlite.h"
#include "dashboard/store/store.h"
#include "dashboard/store/store_impl.h"

namespace vorlix::dashboard::store {
namespace {

// Reads columns by position, so each SELECT that feeds it must list the same fourteen columns in
// this order. A `resolved_at` of 0 means that the alert is still open.
AlertEvent readEvent(const Stmt& stmt) {
  AlertEvent e;
  e.id = stmt.Int(0);
  e.rule_id = stmt.Int(1);
  e.rule_name = stmt.Text(2);
  e.host_uuid = stmt.Text(3);
  e.severity = stmt.Text(4);
  e.condition = stmt.Text(5);
  e.value = stmt.Real(6);
  e.threshold = stmt.Real(7);
  e.unit = stmt.Text(8);
  e.started_at = stmt.Int(9);
  e.resolved_at = stmt.Int(10);
  e.resolved_value = stmt.Real(11);
  e.notified = stmt.Int(12) != 0;
  e.last_notified_at = stmt.Int(13);
  return e;
}

// Steps through all remaining rows. An error in the middle discards the events read so far, so the
// caller gets the full list or none.
Result<std::vector<AlertEvent>> readEvents(Stmt& stmt, std::string_view what) {
  std::vector<AlertEvent> events;
  for (;;) {
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return events;
    events.push_back(readEvent(stmt));
  }
}

// SQLite stores a bound NaN as NULL, and an infinity has no JSON form. Both become 0 here, while
// an ordinary value such as 97.5 passes unchanged.
double finiteOr0(double v) { return std::isfinite(v) ? v : 0; }

}  // namespace

// The database assigns the id, and `rule.id` is ignored. The lock is held until LastInsertId() is
// read, so that no other insert made under this mutex can change it in between.
Result<int64_t> Store::AddAlertRule(const AlertRuleRow& rule) {
  constexpr std::string_view kWhat = "failed to add alert rule";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO alert_rules (definition, created_at, updated_at) VALUES (?1, ?2, ?3)",
              kWhat);
  stmt.Bind(1, rule.definition_json).Bind(2, rule.created_at).Bind(3, rule.updated_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
  return impl_->db.LastInsertId();
}

Error Store::UpdateAlertRule(const AlertRuleRow& rule) {
  const std::string what = Format("failed to update alert rule %d", rule.id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "UPDATE alert_rules SET definition = ?2, updated_at = ?3 WHERE id = ?1",
              what);
  stmt.Bind(1, rule.id).Bind(2, rule.definition_json).Bind(3, rule.updated_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // SQLite counts the rows an UPDATE matched, even if the new values equal the old ones. Zero
  // therefore means that the id does not exist, not that nothing differed.
  if (impl_->db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such rule");
  return Error();
}

// Deletes the rule and resolves its open alerts in one transaction, so that no alert stays open
// for a rule that is gone. Past events remain in the history, where they carry their own copy of
// the rule's name.
Error Store::RemoveAlertRule(int64_t id, Millis now) {
  const std::string what = Format("failed to remove alert rule %d", id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(what));
  {
    VORLIX_STMT(stmt, db, "DELETE FROM alert_rules WHERE id = ?1", what);
    stmt.Bind(1, id);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
    // Has to be read before the next statement runs, since that one replaces the count.
    if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such rule");
  }
  {
    // The condition on `resolved_at` keeps the times of alerts that were resolved earlier.
    // `resolved_value` is left alone, as there is no measurement that ended these alerts.
    VORLIX_STMT(stmt, db,
                "UPDATE alert_events SET resolved_at = ?2 WHERE rule_id = ?1 AND resolved_at = 0",
                what);
    stmt.Bind(1, id).Bind(2, now);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  return tx.Commit(what);
}

Result<std::vector<AlertRuleRow>> Store::AlertRules() {
  constexpr std::string_view kWhat = "failed to list alert rules";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, definition, created_at, updated_at FROM alert_rules ORDER BY id", kWhat);
  std::vector<AlertRuleRow> rules;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return rules;
    // The initializer fills the row's fields in declaration order, so the SELECT's column order
    // and the struct must change together.
    rules.push_back({stmt.Int(0), stmt.Text(1), stmt.Int(2), stmt.Int(3)});
  }
}

// Stores an event under the id it brings, or under a new one when its id is 0: NULLIF turns 0 into
// NULL, for which SQLite picks the id. An event with id 42 is stored as 42, and 42 is also what
// comes back. The id is parameter 14 although it is the first column, so the others keep the
// numbers 1 to 13.
Result<int64_t> Store::AddAlertEvent(const AlertEvent& event) {
  const std::string what =
      Format("failed to record alert of rule %d on host %s", event.rule_id, event.host_uuid);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO alert_events (id, rule_id, rule_name, host_uuid, severity, condition, "
              "value, threshold, unit, started_at, resolved_at, resolved_value, notified, "
              "last_notified_at) VALUES (NULLIF(?14, 0), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
              "?11, ?12, ?13)",
              what);
  stmt.Bind(14, event.id);
  stmt.Bind(1, event.rule_id)
      .Bind(2, event.rule_name)
      .Bind(3, event.host_uuid)
      .Bind(4, event.severity)
      .Bind(5, event.condition)
      .Bind(6, finiteOr0(event.value))
      .Bind(7, finiteOr0(event.threshold))
      .Bind(8, event.unit)
      .Bind(9, event.started_at)
      .Bind(10, event.resolved_at)
      .Bind(11, finiteOr0(event.resolved_value))
      .Bind(12, event.notified ? 1 : 0)
      .Bind(13, event.last_notified_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  return impl_->db.LastInsertId();
}

// Predicts the id the next event will get, without reserving it: two calls with no insert between
// them return the same number. `sqlite_sequence` remembers the highest id ever used, even after
// its row was deleted. With a sequence of 41 and 17 as the highest id left, the result is 42; with
// no events ever stored both parts fall back to 0 and the result is 1.
Result<int64_t> Store::NextAlertEventId() {
  constexpr std::string_view kWhat = "failed to read the next alert id";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'alert_events'), 0), "
              "COALESCE((SELECT MAX(id) FROM alert_events), 0)) + 1",
              kWhat);
  Result<bool> row = stmt.Step(kWhat);
  if (!row.ok()) return row.error();
  return *row ? stmt.Int(0) : 1;
}

// Closes an alert once. The condition on `resolved_at` protects the first time and value, so a
// second call gets kNotFound, just like an unknown id.
Error Store::ResolveAlertEvent(int64_t id, Millis resolved_at, double value) {
  const std::string what = Format("failed to resolve alert %d", id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "UPDATE alert_events SET resolved_at = ?2, resolved_value = ?3 "
              "WHERE id = ?1 AND resolved_at = 0",
              what);
  stmt.Bind(1, id).Bind(2, resolved_at).Bind(3, finiteOr0(value));
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (impl_->db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no open alert of that id");
  return Error();
}

// Does not ask whether the alert is still open, so a notice about a resolved one can be marked
// too. Calling it again moves `last_notified_at` forward to the new time and leaves `notified`
// set.
Error Store::MarkAlertNotified(int64_t id, Millis at) {
  const std::string what = Format("failed to mark alert %d notified", id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "UPDATE alert_events SET notified = 1, last_notified_at = ?2 WHERE id = ?1", what);
  stmt.Bind(1, id).Bind(2, at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (impl_->db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such alert");
  return Error();
}

Result<std::vector<AlertEvent>> Store::OpenAlertEvents() {
  constexpr std::string_view kWhat = "failed to list firing alerts";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, rule_id, rule_name, host_uuid, severity, condition, value, threshold, "
              "unit, started_at, resolved_at, resolved_value, notified, last_notified_at "
              "FROM alert_events WHERE resolved_at = 0 ORDER BY id",
              kWhat);
  return readEvents(stmt, kWhat);
}

// Returns the newest events first, open ones included. For paging, pass the last id received as
// `before_id`: if a page of 50 ended with id 41, the next one starts at 40 or the nearest lower
// id. A `before_id` of 0 starts at the newest event.
Result<std::vector<AlertEvent>> Store::AlertHistory(size_t limit, int64_t before_id,
                                                    std::string_view host_uuid) {
  constexpr std::string_view kWhat = "failed to read the alert history";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, rule_id, rule_name, host_uuid, severity, condition, value, threshold, "
              "unit, started_at, resolved_at, resolved_value, notified, last_notified_at "
              "FROM alert_events WHERE (?1 = 0 OR id < ?1) AND (?2 = '' OR host_uuid = ?2) "
              "ORDER BY id DESC LIMIT ?3",
              kWhat);
  stmt.Bind(1, before_id).Bind(2, host_uuid).Bind(3, static_cast<int64_t>(limit));
  return readEvents(stmt, kWhat);
}

// Removes what ended before the given time. Open alerts are kept however old they are, and so is
// an entry that ended exactly at `before`. The two deletes share no transaction: if the second
// fails, the first still stands, and a later call picks up the rest.
Error Store::PruneAlerts(Millis before) {
  constexpr std::string_view kWhat = "failed to prune the alert history";
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  {
    VORLIX_STMT(stmt, db,
                "DELETE FROM alert_events WHERE resolved_at != 0 AND resolved_at < ?1", kWhat);
    stmt.Bind(1, before);
    VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
  }
  // Depending on `repeat`, a silence is judged either by `ends_at` or by `until`. In the second
  // case `ends_at` may be long past while the silence still matters, and an `until` of 0 keeps it
  // for good.
  VORLIX_STMT(stmt, db,
              "DELETE FROM silences WHERE (repeat = '' AND ends_at < ?1) OR "
              "(repeat != '' AND until != 0 AND until < ?1)",
              kWhat);
  stmt.Bind(1, before);
  return stmt.Run(kWhat);
}

// As with rules, the database picks the id, and `s.id` is not used. Times and texts are stored as
// given.
Result<int64_t> Store::AddSilence(const Silence& s) {
  constexpr std::string_view kWhat = "failed to add silence";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO silences (rule_id, host_uuid, starts_at, ends_at, repeat, until, "
              "reason, created_by, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              kWhat);
  stmt.Bind(1, s.rule_id)
      .Bind(2, s.host_uuid)
      .Bind(3, s.starts_at)
      .Bind(4, s.ends_at)
      .Bind(5, s.repeat)
      .Bind(6, s.until)
      .Bind(7, s.reason)
      .Bind(8, s.created_by)
      .Bind(9, s.created_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
  return impl_->db.LastInsertId();
}

Error Store::RemoveSilence(int64_t id) {
  const std::string what = Format("failed to remove silence %d", id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "DELETE FROM silences WHERE id = ?1", what);
  stmt.Bind(1, id);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // Removing the same silence twice gives kNotFound the second time.
  if (impl_->db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such silence");
  return Error();
}

Result<std::vector<Silence>> Store::Silences() {
  constexpr std::string_view kWhat = "failed to list silences";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, rule_id, host_uuid, starts_at, ends_at, repeat, until, reason, "
              "created_by, created_at FROM silences ORDER BY id",
              kWhat);
  std::vector<Silence> out;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return out;
    Silence s;
    // The positions follow the SELECT above; a column added in its middle shifts all the later
    // ones.
    s.id = stmt.Int(0);
    s.rule_id = stmt.Int(1);
    s.host_uuid = stmt.Text(2);
    s.starts_at = stmt.Int(3);
    s.ends_at = stmt.Int(4);
    s.repeat = stmt.Text(5);
    s.until = stmt.Int(6);
    s.reason = stmt.Text(7);
    s.created_by = stmt.Text(8);
    s.created_at = stmt.Int(9);
    out.push_back(std::move(s));
  }
}

// Replaces the host's whole set of tags; an empty list clears it. The delete and the inserts share
// a transaction, so a failed insert is never committed as a half-filled set.
Error Store::SetHostTags(std::string_view uuid, const std::vector<std::string>& tags) {
  const std::string what = Format("failed to set the tags of host %s", uuid);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(what));
  // Checked before the delete and under the mutex already held, so an unknown host gets kNotFound
  // with no row touched.
  Result<bool> known = impl_->hostExistsLocked(uuid, what);
  if (!known.ok()) return known.error();
  if (!*known) return Error::Tagged(kNotFound, what + ": no such host");
  {
    VORLIX_STMT(stmt, db, "DELETE FROM host_tags WHERE host_uuid = ?1", what);
    stmt.Bind(1, uuid);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  for (const std::string& tag : tags) {
    // OR IGNORE skips a row that would break a uniqueness rule, so a tag listed twice does not
    // fail the whole call.
    VORLIX_STMT(stmt, db, "INSERT OR IGNORE INTO host_tags (host_uuid, tag) VALUES (?1, ?2)",
                what);
    stmt.Bind(1, uuid).Bind(2, tag);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  return tx.Commit(what);
}

// Builds one entry per host from rows sorted by host. The rows (a, db), (a, web), (b, db) become a
// with [db, web] and b with [db]. A host without tags has no row and does not appear.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> Store::HostTags() {
  constexpr std::string_view kWhat = "failed to list host tags";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "SELECT host_uuid, tag FROM host_tags ORDER BY host_uuid, tag",
              kWhat);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return out;
    std::string uuid = stmt.Text(0);
    // Comparing with the last entry alone is enough because ORDER BY puts a host's rows next to
    // each other; without it a host could get several entries. `uuid` is moved only after the
    // comparison has used it.
    if (out.empty() || out.back().first != uuid) out.emplace_back(std::move(uuid), std::vector<std::string>{});
    out.back().second.push_back(stmt.Text(1));
  }
}

}  // namespace vorlix::dashboard::store
