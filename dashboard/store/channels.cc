// Notification channels and the deliveries to them.
#include <utility>

#include "common/format.h"
#include "dashboard/store/store_impl.h"

namespace vorlix::dashboard::store {
namespace {


// Columns are read by position, so the SELECT lists in Channels and ChannelById must keep this
// exact order. The secrets are copied as the stored bytes, without opening them.
ChannelRow readChannel(const Stmt& stmt) {
  ChannelRow c;
  c.id = stmt.Int(0);
  c.name = stmt.Text(1);
  c.type = stmt.Text(2);
  c.settings_json = stmt.Text(3);
  c.secrets = stmt.Blob(4);
  c.enabled = stmt.Int(5) != 0;
  c.created_at = stmt.Int(6);
  c.updated_at = stmt.Int(7);
  c.last_error = stmt.Text(8);
  c.last_error_at = stmt.Int(9);
  c.last_delivered_at = stmt.Int(10);
  return c;
}

DeliveryRow readDelivery(const Stmt& stmt) {
  DeliveryRow d;
  d.id = stmt.Int(0);
  d.channel_id = stmt.Int(1);
  d.alert_event_id = stmt.Int(2);
  d.kind = stmt.Text(3);
  d.repeat_key = stmt.Int(4);
  d.notification_json = stmt.Text(5);
  const int64_t state = stmt.Int(6);
  // These numbers are the stored form of the state: AddDeliveries and RecordAttempt write the enum
  // with static_cast<int>, and the SQL below takes 0 for pending. Renumbering the enum would
  // change the meaning of rows already on disk.
  d.state = state == 1   ? DeliveryRow::State::kDelivered
            : state == 2 ? DeliveryRow::State::kFailed
                         : DeliveryRow::State::kPending;
  d.attempts = stmt.Int(7);
  d.next_attempt_at = stmt.Int(8);
  d.last_error = stmt.Text(9);
  d.delivered_at = stmt.Int(10);
  d.created_at = stmt.Int(11);
  return d;
}

// The caller gets the full list or an error, never part of a list. No match gives an empty list.
// The lock must be held and the parameters bound beforehand.
Result<std::vector<DeliveryRow>> readDeliveries(Stmt& stmt, std::string_view what) {
  std::vector<DeliveryRow> out;
  for (;;) {
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(readDelivery(stmt));
  }
}

}  // namespace

// The id in the argument is ignored; SQLite assigns one. The outcome columns start at their
// defaults. A name already in use breaks the UNIQUE constraint, which Db::Failure tags as
// kConflict.
Result<int64_t> Store::AddChannel(const ChannelRow& channel) {
  const std::string what = Format("failed to add channel %q", channel.name);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "INSERT INTO channels (name, type, settings_json, secrets, enabled, created_at, "
              "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              what);
  stmt.Bind(1, channel.name)
      .Bind(2, channel.type)
      .Bind(3, channel.settings_json)
      .BindBlob(4, channel.secrets.data(), channel.secrets.size())
      .Bind(5, channel.enabled ? 1 : 0)
      .Bind(6, channel.created_at)
      .Bind(7, channel.updated_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // Read while the lock is still held: the last id belongs to the connection, and another insert
  // would replace it.
  return db.LastInsertId();
}

Error Store::UpdateChannel(const ChannelRow& channel) {
  const std::string what = Format("failed to update channel %d", channel.id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "UPDATE channels SET name = ?2, type = ?3, settings_json = ?4, secrets = ?5, "
              "enabled = ?6, updated_at = ?7 WHERE id = ?1",
              what);
  stmt.Bind(1, channel.id)
      .Bind(2, channel.name)
      .Bind(3, channel.type)
      .Bind(4, channel.settings_json)
      .BindBlob(5, channel.secrets.data(), channel.secrets.size())
      .Bind(6, channel.enabled ? 1 : 0)
      .Bind(7, channel.updated_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // SQLite counts the rows that the WHERE matched, even if the new values equal the old, so 0
  // means that the id does not exist.
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such channel");
  return Error();
}

// With foreign keys enforced, ON DELETE CASCADE takes the channel's deliveries too, pending ones
// included.
Error Store::RemoveChannel(int64_t id) {
  const std::string what = Format("failed to remove channel %d", id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db, "DELETE FROM channels WHERE id = ?1", what);
  stmt.Bind(1, id);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such channel");
  return Error();
}

Result<std::vector<ChannelRow>> Store::Channels() {
  constexpr std::string_view kWhat = "failed to list channels";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, name, type, settings_json, secrets, enabled, created_at, updated_at, "
              "last_error, last_error_at, last_delivered_at FROM channels ORDER BY id",
              kWhat);
  std::vector<ChannelRow> out;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(readChannel(stmt));
  }
}

// A missing channel is an empty optional, so callers can tell it from a failed read.
Result<std::optional<ChannelRow>> Store::ChannelById(int64_t id) {
  const std::string what = Format("failed to read channel %d", id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, name, type, settings_json, secrets, enabled, created_at, updated_at, "
              "last_error, last_error_at, last_delivered_at FROM channels WHERE id = ?1",
              what);
  stmt.Bind(1, id);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<ChannelRow>();
  return std::optional<ChannelRow>(readChannel(stmt));
}

// An empty error means success: it sets last_delivered_at and wipes the old error. A failure
// stores the error and its time but keeps last_delivered_at. An id that no longer exists updates
// nothing and is not reported.
Error Store::SetChannelOutcome(int64_t id, std::string_view error, Millis at) {
  const std::string what = Format("failed to record the outcome of channel %d", id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  if (error.empty()) {
    VORLIX_STMT(stmt, db,
                "UPDATE channels SET last_delivered_at = ?2, last_error = '', last_error_at = 0 "
                "WHERE id = ?1",
                what);
    stmt.Bind(1, id).Bind(2, at);
    return stmt.Run(what);
  }
  VORLIX_STMT(stmt, db, "UPDATE channels SET last_error = ?2, last_error_at = ?3 WHERE id = ?1",
              what);
  stmt.Bind(1, id).Bind(2, error).Bind(3, at);
  return stmt.Run(what);
}

// One transaction covers the batch, so an unknown channel or a failed insert undoes the rows
// before it. A row that deliveries_once already holds is skipped: three rows with one repeat
// return two ids, so ids cannot be matched to rows by index.
Result<std::vector<int64_t>> Store::AddDeliveries(const std::vector<DeliveryRow>& rows) {
  constexpr std::string_view kWhat = "failed to add deliveries";
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  // Declared after the lock and so destroyed before it: a rollback on an early return still runs
  // under the mutex.
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(kWhat));
  std::vector<int64_t> added;
  for (const DeliveryRow& d : rows) {
    {
      // Checked by hand so that the error names the channel. The inner block resets this
      // statement, which may still stand on its row, before the insert runs.
      VORLIX_STMT(known, db, "SELECT 1 FROM channels WHERE id = ?1", kWhat);
      known.Bind(1, d.channel_id);
      Result<bool> found = known.Step(kWhat);
      if (!found.ok()) return found.error();
      if (!*found) {
        return Error::Tagged(kNotFound, Format("%s: no channel %d", kWhat, d.channel_id));
      }
    }
    VORLIX_STMT(stmt, db,
                "INSERT OR IGNORE INTO deliveries (channel_id, alert_event_id, kind, repeat_key, "
                "notification_json, state, attempts, next_attempt_at, last_error, delivered_at, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                kWhat);
    stmt.Bind(1, d.channel_id)
        .Bind(2, d.alert_event_id)
        .Bind(3, d.kind)
        .Bind(4, d.repeat_key)
        .Bind(5, d.notification_json)
        .Bind(6, static_cast<int>(d.state))
        .Bind(7, d.attempts)
        .Bind(8, d.next_attempt_at)
        .Bind(9, d.last_error)
        .Bind(10, d.delivered_at)
        .Bind(11, d.created_at);
    VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
    // An ignored insert changes 0 rows and leaves the last insert id at some older row, so the id
    // counts only after this check.
    if (db.Changes() > 0) added.push_back(db.LastInsertId());
  }
  VORLIX_RETURN_IF_ERROR(tx.Commit(kWhat));
  return added;
}

// Gives at most one delivery per channel: the inner query picks the pending row that fell due
// first, the lower id winning ties. With now at 180, channel 1 holding rows due at 100 and 170 and
// channel 2 one due at 150, the rows due at 100 and 150 return. A retry set for later does not
// hold back its channel's other rows. Reading claims nothing, so the same rows return until
// RecordAttempt changes them.
Result<std::vector<DeliveryRow>> Store::DueDeliveries(Millis now, size_t limit) {
  constexpr std::string_view kWhat = "failed to read due deliveries";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, channel_id, alert_event_id, kind, repeat_key, notification_json, state, "
              "attempts, next_attempt_at, last_error, delivered_at, created_at FROM deliveries d "
              "WHERE id = (SELECT id FROM deliveries e WHERE e.channel_id = d.channel_id AND "
              "e.state = 0 AND e.next_attempt_at <= ?1 ORDER BY e.next_attempt_at, e.id LIMIT 1) "
              "ORDER BY next_attempt_at, id LIMIT ?2",
              kWhat);
  stmt.Bind(1, now).Bind(2, static_cast<int64_t>(limit));
  return readDeliveries(stmt, kWhat);
}

Result<std::optional<Millis>> Store::NextDeliveryDue() {
  constexpr std::string_view kWhat = "failed to read the next delivery";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "SELECT MIN(next_attempt_at) FROM deliveries WHERE state = 0",
              kWhat);
  Result<bool> row = stmt.Step(kWhat);
  if (!row.ok()) return row.error();
  // MIN over no rows still yields one row, holding NULL. Without this test it would read as time
  // 0, as if a delivery were long overdue.
  if (!*row || stmt.IsNull(0)) return std::optional<Millis>();
  return std::optional<Millis>(stmt.Int(0));
}

// Stores the figures as given, so the caller counts the attempts and picks the next time. kPending
// with a later next_attempt_at makes a retry; the other states take the row out of DueDeliveries
// and NextDeliveryDue.
Error Store::RecordAttempt(const DeliveryRow& row) {
  const std::string what = Format("failed to record an attempt of delivery %d", row.id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "UPDATE deliveries SET attempts = ?2, state = ?3, next_attempt_at = ?4, "
              "last_error = ?5, delivered_at = ?6 WHERE id = ?1",
              what);
  stmt.Bind(1, row.id)
      .Bind(2, row.attempts)
      .Bind(3, static_cast<int>(row.state))
      .Bind(4, row.next_attempt_at)
      .Bind(5, row.last_error)
      .Bind(6, row.delivered_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such delivery");
  return Error();
}

Result<std::optional<DeliveryRow>> Store::DeliveryById(int64_t id) {
  const std::string what = Format("failed to read delivery %d", id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, channel_id, alert_event_id, kind, repeat_key, notification_json, state, "
              "attempts, next_attempt_at, last_error, delivered_at, created_at FROM deliveries "
              "WHERE id = ?1",
              what);
  stmt.Bind(1, id);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<DeliveryRow>();
  return std::optional<DeliveryRow>(readDelivery(stmt));
}

// A 0 turns off either filter. before_id is exclusive, for paging: with ids 1 to 5 and a limit of
// 2, the first call gives 5 and 4, and before_id 4 then gives 3 and 2.
Result<std::vector<DeliveryRow>> Store::Deliveries(size_t limit, int64_t channel_id,
                                                   int64_t before_id) {
  constexpr std::string_view kWhat = "failed to list deliveries";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, channel_id, alert_event_id, kind, repeat_key, notification_json, state, "
              "attempts, next_attempt_at, last_error, delivered_at, created_at FROM deliveries "
              "WHERE (?1 = 0 OR channel_id = ?1) AND (?2 = 0 OR id < ?2) ORDER BY id DESC LIMIT ?3",
              kWhat);
  stmt.Bind(1, channel_id).Bind(2, before_id).Bind(3, static_cast<int64_t>(limit));
  return readDeliveries(stmt, kWhat);
}

// A pending row stays however old it is. Age counts from created_at, not delivered_at, and a row
// created exactly at the given time is kept.
Error Store::PruneDeliveries(Millis before) {
  constexpr std::string_view kWhat = "failed to prune deliveries";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "DELETE FROM deliveries WHERE state <> 0 AND created_at < ?1",
              kWhat);
  stmt.Bind(1, before);
  return stmt.Run(kWhat);
}

}  // namespace vorlix::dashboard::store
