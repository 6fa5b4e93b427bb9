/*
 * Keeps the dashboard's data in one SQLite database: hosts, their reports, ping and command tasks,
 * the audit log, events, operators, sessions and settings. Methods lock the one mutex in Impl,
 * take a cached statement, bind it and step it; helpers whose names end in Locked rely on the
 * caller holding that mutex. Reports enter as raw rows, Maintain folds ended minutes into
 * per-minute points and then prunes, and HistoryWithResolution picks which of the two tables
 * answers a range. Work that spans several writes runs in a Tx, so an early return undoes it. SQL
 * text, bind numbers and column numbers are matched by position alone, so they must change
 * together.
 */
#include "dashboard/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "common/format.h"
#include "dashboard/store/schema.h"
#include "dashboard/store/sqlite.h"
#include "dashboard/store/store_impl.h"

namespace vorlix::dashboard::store {

// Db::Failure puts these tags on constraint errors, and the methods below also use kNotFound where
// an UPDATE or DELETE matched no row. Callers can then tell a missing row from a failing database
// without reading message text.
const ErrorTag kConflict{"conflict"};
const ErrorTag kNotFound{"not found"};

namespace {

constexpr Millis kMinute = 60 * 1000;
// Shared by the pruning in Maintain and the choice of table in HistoryWithResolution. If the two
// used different spans, a raw answer could cover time whose rows are already deleted.
constexpr Millis kRawWindow = 60 * kMinute;
// 31 days are 2,678,400,000 ms, more than a signed 32-bit integer holds.
constexpr Millis kKeepDays = 31LL * 24 * 60 * kMinute;
// How long SQLite keeps retrying a lock held by another connection before a statement fails as
// busy.
constexpr int kBusyTimeoutMs = 5000;

// Floor division: minutes before 1970 still start on a minute.
Millis minuteOf(Millis time) {
  // C++ division truncates toward zero, so a negative remainder needs one step down. 125,000 gives
  // 2 and so 120,000; -1 gives 0, is lowered to -1 and becomes -60,000; -60,000 has no remainder
  // and stays.
  Millis m = time / kMinute;
  if (time % kMinute < 0) --m;
  return m * kMinute;
}

// --- samples in rows: 15 gauges, 3 counters, gpu_usage, in column order ---

constexpr size_t kGauges = 15;
using Gauges = std::array<double, kGauges>;

// Puts the averaged fields into one array so that Merge can treat them in a loop. The order is
// that of VORLIX_SAMPLE_COLUMNS and setGauges. Integers become doubles, which are exact up to
// 2^53.
Gauges gaugesOf(const Sample& s) {
  return {s.cpu,
          static_cast<double>(s.ram_used),
          static_cast<double>(s.ram_total),
          static_cast<double>(s.swap_used),
          static_cast<double>(s.swap_total),
          static_cast<double>(s.disk_used),
          static_cast<double>(s.disk_total),
          static_cast<double>(s.net_up),
          static_cast<double>(s.net_down),
          static_cast<double>(s.tcp),
          static_cast<double>(s.udp),
          s.load1,
          s.load5,
          s.load15,
          static_cast<double>(s.process)};
}

// Brings a mean back to an integer field. Converting a double outside the target's range is
// undefined behaviour, so both ends are handled before the cast: 2.5 gives 3, -7 gives 0.
uint64_t roundUnsigned(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends up
  // as 0.
  if (!(v > 0)) return 0;
  v = std::round(v);
  // The bound is 2^64. The largest uint64_t has no exact double and would itself round up to 2^64,
  // hence >= against the power of two.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// The signed counterpart, with halves rounded away from zero: -2.5 gives -3. NaN needs its own
// test because it would pass both range checks and reach the cast.
int64_t roundSigned(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 is exactly representable and a valid result, so this end uses < where the upper end
  // needs >=.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The inverse of gaugesOf, index for index. It leaves the network totals, uptime and gpu_usage
// alone; the caller fills those from their own columns.
void setGauges(Sample& s, const Gauges& g) {
  s.cpu = g[0];
  s.ram_used = roundUnsigned(g[1]);
  s.ram_total = roundUnsigned(g[2]);
  s.swap_used = roundUnsigned(g[3]);
  s.swap_total = roundUnsigned(g[4]);
  s.disk_used = roundUnsigned(g[5]);
  s.disk_total = roundUnsigned(g[6]);
  s.net_up = roundUnsigned(g[7]);
  s.net_down = roundUnsigned(g[8]);
  s.tcp = roundSigned(g[9]);
  s.udp = roundSigned(g[10]);
  s.load1 = g[11];
  s.load5 = g[12];
  s.load15 = g[13];
  s.process = roundSigned(g[14]);
}

// NaN would read back from SQLite as NULL, and then as 0 in every field.
double finite(double v) { return std::isfinite(v) ? v : 0; }

// Binds 19 consecutive parameters starting at `first`, in the order of VORLIX_SAMPLE_COLUMNS; with
// first = 3 they are ?3 to ?21. A gpu_usage that is not finite is stored as -1, which Minute::Of
// counts as no reading, whereas 0 would count as an idle GPU.
void bindRawSample(Stmt& stmt, int first, const Sample& s) {
  stmt.Bind(first + 0, finite(s.cpu))
      .Bind(first + 1, s.ram_used)
      .Bind(first + 2, s.ram_total)
      .Bind(first + 3, s.swap_used)
      .Bind(first + 4, s.swap_total)
      .Bind(first + 5, s.disk_used)
      .Bind(first + 6, s.disk_total)
      .Bind(first + 7, s.net_up)
      .Bind(first + 8, s.net_down)
      .Bind(first + 9, s.tcp)
      .Bind(first + 10, s.udp)
      .Bind(first + 11, finite(s.load1))
      .Bind(first + 12, finite(s.load5))
      .Bind(first + 13, finite(s.load15))
      .Bind(first + 14, s.process)
      .Bind(first + 15, s.net_total_up)
      .Bind(first + 16, s.net_total_down)
      .Bind(first + 17, s.uptime)
      .Bind(first + 18, std::isfinite(s.gpu_usage) ? s.gpu_usage : -1.0);
}

// Reads the same 19 values back, with `first` now a 0-based column: 1 when only the time precedes
// them, 2 when host and time do. Unsigned undoes the cast made by Bind, so a counter above 2^63,
// stored as a negative number, returns unchanged.
Sample readRawSample(const Stmt& stmt, int first) {
  Sample s;
  s.cpu = stmt.Real(first + 0);
  s.ram_used = stmt.Unsigned(first + 1);
  s.ram_total = stmt.Unsigned(first + 2);
  s.swap_used = stmt.Unsigned(first + 3);
  s.swap_total = stmt.Unsigned(first + 4);
  s.disk_used = stmt.Unsigned(first + 5);
  s.disk_total = stmt.Unsigned(first + 6);
  s.net_up = stmt.Unsigned(first + 7);
  s.net_down = stmt.Unsigned(first + 8);
  s.tcp = stmt.Int(first + 9);
  s.udp = stmt.Int(first + 10);
  s.load1 = stmt.Real(first + 11);
  s.load5 = stmt.Real(first + 12);
  s.load15 = stmt.Real(first + 13);
  s.process = stmt.Int(first + 14);
  s.net_total_up = stmt.Unsigned(first + 15);
  s.net_total_down = stmt.Unsigned(first + 16);
  s.uptime = stmt.Unsigned(first + 17);
  s.gpu_usage = stmt.Real(first + 18);
  return s;
}

// One list for both the raw and the per-minute table, so their SELECTs and INSERTs share an order.
// It is a macro because adjacent literals join into a single literal, and Db::Prepare needs a
// literal as its cache key.
#define VORLIX_SAMPLE_COLUMNS                                                               \
  "cpu, ram_used, ram_total, swap_used, swap_total, disk_used, disk_total, net_up, "     \
  "net_down, tcp, udp, load1, load5, load15, process, net_total_up, net_total_down, " \
  "uptime, gpu_usage"

// One minute of one host being rolled up.
struct Minute {
  int64_t count = 0;
  // Counted apart from `count`, since a host may send a GPU reading in some reports of a minute
  // and not in others.
  int64_t gpu_count = 0;
  // The lowest value, so that the first Merge into an empty Minute takes over the other side's
  // counters.
  Millis last_time = std::numeric_limits<Millis>::min();
  Gauges means{};
  // Running counters, for which a mean has no use: the values of the latest report are kept.
  uint64_t net_total_up = 0, net_total_down = 0, uptime = 0;
  // -1 stands for a minute without any GPU reading.
  double gpu_mean = -1;

  // Weighted means, so that reports merged later count as if they had been
  // there from the start.
  void Merge(const Minute& other) {
    // Each side weighs as many reports as it holds: a mean of 10 over 2 reports merged with 40
    // over 1 gives (20 + 40) / 3 = 20, not 25.
    const int64_t total = count + other.count;
    // Two empty sides would otherwise divide 0 by 0 and fill the means with NaN.
    if (total == 0) return;
    for (size_t i = 0; i < kGauges; ++i) {
      means[i] = (means[i] * static_cast<double>(count) +
                  other.means[i] * static_cast<double>(other.count)) /
                 static_cast<double>(total);
    }
    // The GPU mean is weighted by GPU readings alone. One reading of 50 among 3 reports, merged
    // with one report reading 70, gives (50 + 70) / 2 = 60. With no reading on either side,
    // gpu_mean stays as it is.
    const int64_t gpus = gpu_count + other.gpu_count;
    if (gpus > 0) {
      gpu_mean = ((gpu_count > 0 ? gpu_mean * static_cast<double>(gpu_count) : 0) +
                  (other.gpu_count > 0 ? other.gpu_mean * static_cast<double>(other.gpu_count)
                                       : 0)) /
                 static_cast<double>(gpus);
    }
    // A late, older report changes the means but not the counters. On equal times the side merged
    // in wins, which is why rollUpLocked reads reports in order of time and then rowid.
    if (other.last_time >= last_time) {
      last_time = other.last_time;
      net_total_up = other.net_total_up;
      net_total_down = other.net_total_down;
      uptime = other.uptime;
    }
    // Set last, because the means above are weighted with the old counts.
    count = total;
    gpu_count = gpus;
  }

  // Turns one report into a Minute of weight 1, so that Merge is the only place where averages are
  // formed.
  static Minute Of(Millis time, const Sample& s) {
    Minute m;
    m.count = 1;
    m.last_time = time;
    m.means = gaugesOf(s);
    m.net_total_up = s.net_total_up;
    m.net_total_down = s.net_total_down;
    m.uptime = s.uptime;
    // False for a negative value and for NaN, so neither enters the GPU mean.
    if (s.gpu_usage >= 0) {
      m.gpu_count = 1;
      m.gpu_mean = s.gpu_usage;
    }
    return m;
  }
};

// Copies no more than the shorter of the two sizes, so neither the blob nor the digest is overrun.
// The digest starts zeroed, and bytes a short blob does not supply stay zero.
Digest digestOf(const std::string& blob) {
  Digest d{};
  std::memcpy(d.data(), blob.data(), std::min(blob.size(), d.size()));
  return d;
}

}  // namespace

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  constexpr std::string_view kWhat = "failed to open dashboard database";
  const std::string path = dir + "/dashboard.db";
  struct stat st {};
  // Tested up front so that a missing directory is reported as such, with the system's reason, and
  // not as a general failure to open the database file.
  if (::stat(dir.c_str(), &st) != 0) {
    return Error::Wrap(kWhat, Error::FromErrno(errno, "stat " + dir));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s: %s is not a directory", kWhat, dir);

  auto impl = std::make_unique<Impl>();
  Db& db = impl->db;
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, db.Open(path)));
  // Set before the first statement, so that switching the journal mode and migrating the schema
  // also wait for another process's lock.
  sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
  // The first statement reads the file: a file that is no database fails here.
  auto mode = db.QueryText("PRAGMA journal_mode = WAL", path);
  if (!mode.ok()) return Error::Wrap(kWhat, mode.error());
  if (!mode->has_value() || **mode != "wal") {
    return Errorf("%s: %s: cannot use write-ahead logging (journal mode %q)", kWhat, path,
                  mode->value_or(""));
  }
  // NORMAL in WAL mode: a killed process loses nothing committed; only a
  // power cut may lose the last transactions, never consistency.
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, db.Exec("PRAGMA synchronous = NORMAL", path)));
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, db.Exec("PRAGMA foreign_keys = ON", path)));
  // 32 MiB of page cache holds the raw hour's indexes of a hundred hosts,
  // which reports from many hosts touch all over.
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, db.Exec("PRAGMA cache_size = -32768", path)));
  // Runs before the Store exists, so the statements of the other methods find the tables they name
  // when they are prepared.
  VORLIX_RETURN_IF_ERROR(Error::Wrap(kWhat, MigrateSchema(db)));
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

// --- hosts ---

namespace {
// Expects uuid, name, token_digest, created_at, last_seen, basic_info, basic_info_at in that
// order. The SELECTs in Hosts, HostByUuid and HostByName must all keep to it.
HostRow readHost(const Stmt& stmt) {
  HostRow h;
  h.uuid = stmt.Text(0);
  h.name = stmt.Text(1);
  h.token_digest = digestOf(stmt.Blob(2));
  h.created_at = stmt.Int(3);
  h.last_seen = stmt.Int(4);
  h.basic_info_json = stmt.Text(5);
  h.basic_info_at = stmt.Int(6);
  return h;
}
}  // namespace

// Shared by the lookups by uuid and by name. `sql` must be a literal with ?1 as its one parameter
// and the columns readHost expects. The first row is the answer; no row is an empty optional, not
// an error. The caller holds the mutex.
Result<std::optional<HostRow>> Store::Impl::hostWhereLocked(const char* sql, std::string_view key,
                                                            std::string_view what) {
  VORLIX_STMT(stmt, db, sql, what);
  stmt.Bind(1, key);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<HostRow>();
  return std::optional<HostRow>(readHost(stmt));
}

// The outcome of Step is itself the answer: a row means the host exists, and the selected 1 is not
// read. AddReports and AddPingTask call it inside their transactions, so the answer still holds
// when they insert.
Result<bool> Store::Impl::hostExistsLocked(std::string_view uuid, std::string_view what) {
  VORLIX_STMT(stmt, db, "SELECT 1 FROM hosts WHERE uuid = ?1", what);
  stmt.Bind(1, uuid);
  return stmt.Step(what);
}

Error Store::AddHost(const HostRow& host) {
  const std::string what = Format("failed to add host %q", host.name);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "INSERT INTO hosts (uuid, name, token_digest, created_at, last_seen, basic_info, "
              "basic_info_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
              what);
  stmt.Bind(1, host.uuid)
      .Bind(2, host.name)
      .BindBlob(3, host.token_digest.data(), host.token_digest.size())
      .Bind(4, host.created_at)
      .Bind(5, host.last_seen)
      .Bind(6, host.basic_info_json)
      .Bind(7, host.basic_info_at);
  Error err = stmt.Run(what);
  // A taken name and a taken uuid arrive with the same tag. SQLite's text names the column, as in
  // "UNIQUE constraint failed: hosts.name", and the wording for the caller is chosen from it.
  if (err.Is(kConflict)) {
    const bool name_taken = err.message().find("hosts.name") != std::string::npos;
    return Error::Tagged(kConflict, Format("%s: %s is taken", what,
                                           name_taken ? "the name" : "the uuid"));
  }
  return err;
}

Result<std::vector<HostRow>> Store::Hosts() {
  constexpr std::string_view kWhat = "failed to list hosts";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT uuid, name, token_digest, created_at, last_seen, basic_info, basic_info_at "
              "FROM hosts ORDER BY name",
              kWhat);
  std::vector<HostRow> hosts;
  // Rows are gathered until Step reports the end. An error halfway drops what was read, so callers
  // get the full list or an error, not a part.
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return hosts;
    hosts.push_back(readHost(stmt));
  }
}

Result<std::optional<HostRow>> Store::HostByUuid(std::string_view uuid) {
  std::lock_guard lock(impl_->mu);
  // The adjacent literals form one literal, which satisfies the cache's demand for a fixed
  // address. The select list is the one readHost decodes.
  return impl_->hostWhereLocked(
      "SELECT uuid, name, token_digest, created_at, last_seen, basic_info, basic_info_at "
      "FROM hosts WHERE uuid = ?1",
      uuid, "failed to look up host");
}

Result<std::optional<HostRow>> Store::HostByName(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  return impl_->hostWhereLocked(
      "SELECT uuid, name, token_digest, created_at, last_seen, basic_info, basic_info_at "
      "FROM hosts WHERE name = ?1",
      name, "failed to look up host");
}

Error Store::RemoveHost(std::string_view uuid) {
  const std::string what = Format("failed to remove host %s", uuid);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  // Declared after the lock guard and so destroyed before it: a rollback still runs while the
  // mutex is held. The other transactions here keep the same order.
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(what));
  {
    // VORLIX_STMT declares fixed names in the enclosing scope, so two statements called `stmt`
    // need a block each. The block also ends this use of the statement before the next one starts.
    VORLIX_STMT(stmt, db, "DELETE FROM hosts WHERE uuid = ?1", what);
    stmt.Bind(1, uuid);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
    // Changes() reports on the latest write of the connection, so it must be read before another
    // one runs. Returning here leaves the transaction uncommitted, and Tx rolls it back.
    if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such host");
  }
  {
    // Removes tasks whose host list has become empty: a task for hosts A and B outlives A and goes
    // with B. If it stayed, PingTasks would return it with no hosts, which AddPingTask takes to
    // mean all hosts. Tasks with all_hosts = 1 have no list to begin with and are exempt.
    VORLIX_STMT(stmt, db,
                "DELETE FROM ping_tasks WHERE all_hosts = 0 AND NOT EXISTS "
                "(SELECT 1 FROM ping_task_hosts WHERE task_id = ping_tasks.id)",
                what);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  return tx.Commit(what);
}

Error Store::SetBasicInfo(std::string_view uuid, std::string_view info_json, Millis time) {
  const std::string what = Format("failed to save the description of host %s", uuid);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  // MAX keeps last_seen from moving back when a description arrives late. With last_seen 5000 and
  // time 4000, basic_info_at becomes 4000 and last_seen stays 5000.
  VORLIX_STMT(stmt, db,
              "UPDATE hosts SET basic_info = ?2, basic_info_at = ?3, "
              "last_seen = MAX(last_seen, ?3) WHERE uuid = ?1",
              what);
  stmt.Bind(1, uuid).Bind(2, info_json).Bind(3, time);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // SQLite counts the rows an UPDATE matched, even where the values stay the same. Zero therefore
  // means that the host is missing, not that nothing differed.
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such host");
  return Error();
}

Error Store::SetToken(std::string_view uuid, const Digest& token_digest) {
  const std::string what = Format("failed to set the token of host %s", uuid);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  // Overwrites the single digest held for the host, so the previous token stops matching as soon
  // as this statement succeeds.
  VORLIX_STMT(stmt, db, "UPDATE hosts SET token_digest = ?2 WHERE uuid = ?1", what);
  stmt.Bind(1, uuid).BindBlob(2, token_digest.data(), token_digest.size());
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such host");
  return Error();
}

// --- reports and history ---

Error Store::AddReports(const std::vector<ReportRow>& reports) {
  constexpr std::string_view kWhat = "failed to add reports";
  // Returns before taking the mutex or starting a write transaction, both of which would be wasted
  // on an empty batch.
  if (reports.empty()) return Error();
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(kWhat));

  // Newest report per known host; a host removed while its reports waited
  // is left out rather than failing the whole batch.
  std::map<std::string_view, std::optional<Millis>> newest;
  // The keys borrow their text from `reports`, which outlives the map. emplace ignores a uuid it
  // already holds, so the check below runs once per host and not once per report.
  for (const ReportRow& r : reports) newest.emplace(r.host_uuid, std::nullopt);
  for (auto it = newest.begin(); it != newest.end();) {
    // Asked inside the immediate transaction, which keeps other writers out: a host found here
    // cannot disappear before its reports are inserted.
    Result<bool> known = impl_->hostExistsLocked(it->first, kWhat);
    if (!known.ok()) return known.error();
    // erase returns the next iterator; incrementing one that was just erased would be undefined.
    it = *known ? std::next(it) : newest.erase(it);
  }

  for (const ReportRow& r : reports) {
    auto host = newest.find(r.host_uuid);
    if (host == newest.end()) continue;
    VORLIX_STMT(stmt, db,
                "INSERT INTO reports (host_uuid, time, " VORLIX_SAMPLE_COLUMNS
                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                "?16, ?17, ?18, ?19, ?20, ?21)",
                kWhat);
    stmt.Bind(1, r.host_uuid).Bind(2, r.time);
    bindRawSample(stmt, 3, r.sample);
    VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
    // A batch need not be in time order. For times 300, 100 and 200 the value stays at 300;
    // value_or covers the host's first report, when there is nothing to compare with.
    host->second = std::max(host->second.value_or(r.time), r.time);
  }
  // One UPDATE per host, however many reports it sent. Each host left in the map had a report
  // inserted above, so its time is set by now. MAX keeps a batch of old reports from moving
  // last_seen back.
  for (const auto& [uuid, time] : newest) {
    VORLIX_STMT(stmt, db, "UPDATE hosts SET last_seen = MAX(last_seen, ?2) WHERE uuid = ?1",
                kWhat);
    stmt.Bind(1, uuid).Bind(2, time.value_or(0));
    VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
  }
  return tx.Commit(kWhat);
}

// Finds the moment from which the raw window is measured back: the later of the host's newest
// report and the last Maintain. The lowest Millis value means that neither exists. The caller
// holds the mutex.
Result<Millis> Store::Impl::rawWindowEndLocked(std::string_view uuid, std::string_view what) {
  Millis end = std::numeric_limits<Millis>::min();
  {
    VORLIX_STMT(stmt, db, "SELECT MAX(time) FROM reports WHERE host_uuid = ?1", what);
    stmt.Bind(1, uuid);
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    // MAX over no rows still yields one row, holding NULL. Without the IsNull test a host with no
    // reports would seem to have one at time 0.
    if (*row && !stmt.IsNull(0)) end = stmt.Int(0);
  }
  {
    VORLIX_STMT(stmt, db, "SELECT value FROM store_state WHERE key = 'maintained_at'", what);
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    // Maintain prunes by its own clock, whatever the host last sent. With a newest report at 10:00
    // and maintenance at 10:50, rows before 9:50 are gone, while the report alone would suggest
    // raw data back to 9:00. The row is absent until Maintain has run once.
    if (*row) end = std::max(end, stmt.Int(0));
  }
  return end;
}

// The same query without the resolution flag, for callers that do not care which table answered.
Result<std::vector<HistoryPoint>> Store::History(std::string_view uuid, Millis from, Millis to) {
  Result<HistoryResult> result = HistoryWithResolution(uuid, from, to);
  if (!result.ok()) return result.error();
  return std::move(result->points);
}

Result<HistoryResult> Store::HistoryWithResolution(std::string_view uuid, Millis from, Millis to) {
  const std::string what = Format("failed to read the history of host %s", uuid);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Result<Millis> window_end = impl_->rawWindowEndLocked(uuid, what);
  if (!window_end.ok()) return window_end.error();
  HistoryResult result;
  // The start of the range decides for the whole of it, so one answer does not mix raw and
  // per-minute points. With a window end of 7,200,000, a `from` of 3,600,000 is raw and 3,599,999
  // is not. The first test must come first: subtracting from the lowest value would overflow.
  result.raw = *window_end != std::numeric_limits<Millis>::min() &&
               from >= *window_end - kRawWindow;
  // A reversed range gives no points and no error, but `raw` is already set.
  if (from > to) return result;

  if (result.raw) {
    VORLIX_STMT(stmt, db,
                "SELECT time, " VORLIX_SAMPLE_COLUMNS
                " FROM reports WHERE host_uuid = ?1 AND time BETWEEN ?2 AND ?3 "
                "ORDER BY time, rowid",
                what);
    // BETWEEN includes both ends, so a report exactly at `from` or `to` is returned.
    stmt.Bind(1, uuid).Bind(2, from).Bind(3, to);
    for (;;) {
      Result<bool> row = stmt.Step(what);
      if (!row.ok()) return row.error();
      if (!*row) return result;
      result.points.push_back({stmt.Int(0), readRawSample(stmt, 1), 1});
    }
  }

  VORLIX_STMT(stmt, db,
              "SELECT minute, count, " VORLIX_SAMPLE_COLUMNS
              " FROM report_minutes WHERE host_uuid = ?1 AND minute BETWEEN ?2 AND ?3 "
              "ORDER BY minute",
              what);
  // Points are keyed by the start of their minute, so `from` is rounded down to include the minute
  // it falls in: 90,000 becomes 60,000. `to` needs no rounding, as 150,000 already admits the
  // minute at 120,000. Reports show up in this table once rollUpLocked has counted them.
  stmt.Bind(1, uuid).Bind(2, minuteOf(from)).Bind(3, to);
  for (;;) {
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return result;
    HistoryPoint p;
    p.time = stmt.Int(0);
    p.count = stmt.Int(1);
    Gauges g{};
    // Columns 0 and 1 are minute and count, the gauges fill 2 to 16, and the totals, uptime and
    // GPU value follow in 17 to 20. Means are stored as doubles and rounded here on reading, so
    // repeated merges do not pile up rounding errors.
    for (size_t i = 0; i < kGauges; ++i) g[i] = stmt.Real(2 + static_cast<int>(i));
    setGauges(p.sample, g);
    p.sample.net_total_up = stmt.Unsigned(17);
    p.sample.net_total_down = stmt.Unsigned(18);
    p.sample.uptime = stmt.Unsigned(19);
    p.sample.gpu_usage = stmt.Real(20);
    result.points.push_back(p);
  }
}

// Counts every report not yet counted in a minute that has ended into that
// minute's point. A report is counted once (then marked), so running this
// again changes nothing, and a late report merges into its minute.
Error Store::Impl::rollUpLocked(Millis before, std::string_view what) {
  // Groups the new reports by host and minute in memory, so each per-minute row is read and
  // written once however many reports it gains.
  std::map<std::pair<std::string, Millis>, Minute> minutes;
  {
    VORLIX_STMT(stmt, db,
                "SELECT host_uuid, time, " VORLIX_SAMPLE_COLUMNS
                " FROM reports WHERE rolled = 0 AND time < ?1 ORDER BY host_uuid, time, rowid",
                what);
    // Exclusive bound. Maintain passes the start of the current minute, so a minute still filling
    // up waits for a later run.
    stmt.Bind(1, before);
    for (;;) {
      Result<bool> row = stmt.Step(what);
      if (!row.ok()) return row.error();
      if (!*row) break;
      const Millis time = stmt.Int(1);
      // operator[] creates an empty Minute for a new key, and merging into that yields the report
      // unchanged. Text returns a std::string, so the key stays valid when the next Step replaces
      // the row.
      minutes[{stmt.Text(0), minuteOf(time)}].Merge(Minute::Of(time, readRawSample(stmt, 2)));
    }
  }
  for (auto& [key, fresh] : minutes) {
    // Starts as the stored point if there is one and otherwise stays empty. In both cases the same
    // Merge below produces the row to write.
    Minute merged;
    {
      VORLIX_STMT(stmt, db,
                  "SELECT count, gpu_count, last_time, " VORLIX_SAMPLE_COLUMNS
                  " FROM report_minutes WHERE host_uuid = ?1 AND minute = ?2",
                  what);
      stmt.Bind(1, key.first).Bind(2, key.second);
      Result<bool> row = stmt.Step(what);
      if (!row.ok()) return row.error();
      if (*row) {
        merged.count = stmt.Int(0);
        merged.gpu_count = stmt.Int(1);
        merged.last_time = stmt.Int(2);
        // Three bookkeeping columns come first, so the gauges are 3 to 17, the totals and uptime
        // 18 to 20 and the GPU mean 21.
        for (size_t i = 0; i < kGauges; ++i) merged.means[i] = stmt.Real(3 + static_cast<int>(i));
        merged.net_total_up = stmt.Unsigned(18);
        merged.net_total_down = stmt.Unsigned(19);
        merged.uptime = stmt.Unsigned(20);
        merged.gpu_mean = stmt.Real(21);
      }
    }
    // Stored and new reports count alike: a stored cpu mean of 30 over 2 reports and one late
    // report of 60 give (60 + 60) / 3 = 40.
    merged.Merge(fresh);
    // REPLACE puts a whole new row in place of the old one, so every column has to be supplied
    // from `merged`, not just those that changed.
    VORLIX_STMT(stmt, db,
                "INSERT OR REPLACE INTO report_minutes (host_uuid, minute, count, gpu_count, "
                "last_time, " VORLIX_SAMPLE_COLUMNS
                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                "?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24)",
                what);
    stmt.Bind(1, key.first)
        .Bind(2, key.second)
        .Bind(3, merged.count)
        .Bind(4, merged.gpu_count)
        .Bind(5, merged.last_time);
    // Parameters 1 to 5 are taken above; the 15 gauges fill 6 to 20 and the rest 21 to 24.
    for (size_t i = 0; i < kGauges; ++i) stmt.Bind(6 + static_cast<int>(i), merged.means[i]);
    stmt.Bind(21, merged.net_total_up)
        .Bind(22, merged.net_total_down)
        .Bind(23, merged.uptime)
        .Bind(24, merged.gpu_count > 0 ? merged.gpu_mean : -1.0);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  // Has to select exactly the rows read at the top, hence the same condition on `rolled` and
  // `time`. It must also share a transaction with the inserts, which Maintain provides: points
  // saved without this mark would count the same reports again on the next run.
  VORLIX_STMT(stmt, db, "UPDATE reports SET rolled = 1 WHERE rolled = 0 AND time < ?1", what);
  stmt.Bind(1, before);
  return stmt.Run(what);
}

// Rolls up, prunes and records the time of the run, all in one transaction. The order matters,
// because pruning deletes raw reports without looking at `rolled`.
Error Store::Maintain(Millis now) {
  constexpr std::string_view kWhat = "failed to maintain the database";
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(kWhat));
  VORLIX_RETURN_IF_ERROR(impl_->rollUpLocked(minuteOf(now), kWhat));

  // An hour before `now` lies before the start of the current minute, so every raw row this cutoff
  // removes has just been rolled up, even one that arrived very late.
  const Millis raw_cutoff = now - kRawWindow;
  const Millis keep_cutoff = now - kKeepDays;
  // Each host's (host_uuid, time) index serves the range: no full scan.
  struct Prune {
    // Must be a literal with ?1 as its one parameter, since the loop below prepares it through the
    // cache and binds nothing else.
    const char* sql;
    Millis bound;
  };
  // Unfinished command tasks are kept whatever their age. The last entry records this run for
  // rawWindowEndLocked; its MAX means that a clock set back does not lower the mark and so promise
  // raw rows that an earlier run deleted.
  const Prune prunes[] = {
      {"DELETE FROM reports WHERE host_uuid IN (SELECT uuid FROM hosts) AND time < ?1",
       raw_cutoff},
      {"DELETE FROM report_minutes WHERE host_uuid IN (SELECT uuid FROM hosts) AND minute < ?1",
       keep_cutoff},
      {"DELETE FROM ping_results WHERE time < ?1", keep_cutoff},
      {"DELETE FROM command_tasks WHERE finished = 1 AND finished_at < ?1", keep_cutoff},
      {"DELETE FROM events WHERE state = 3 OR expires_at <= ?1", now},
      {"DELETE FROM sessions WHERE expires_at <= ?1", now},
      {"INSERT INTO store_state (key, value) VALUES ('maintained_at', ?1) "
       "ON CONFLICT (key) DO UPDATE SET value = MAX(value, excluded.value)",
       now},
  };
  for (const Prune& prune : prunes) {
    VORLIX_STMT(stmt, db, prune.sql, kWhat);
    stmt.Bind(1, prune.bound);
    VORLIX_RETURN_IF_ERROR(stmt.Run(kWhat));
  }
  return tx.Commit(kWhat);
}

// --- ping tasks ---

Result<int64_t> Store::AddPingTask(const PingTask& task) {
  const std::string what = Format("failed to add ping task %q", task.name);
  // Checked before the mutex is taken, so an unknown type costs no database work.
  if (task.type != "icmp" && task.type != "tcp" && task.type != "http") {
    return Errorf("%s: unknown type %q", what, task.type);
  }
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(what));
  {
    VORLIX_STMT(stmt, db,
                "INSERT INTO ping_tasks (name, type, target, interval_seconds, all_hosts, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                what);
    // An empty host list is stored as all_hosts = 1. The flag sets such a task apart from one
    // whose listed hosts have all been removed, a difference RemoveHost relies on.
    stmt.Bind(1, task.name)
        .Bind(2, task.type)
        .Bind(3, task.target)
        .Bind(4, task.interval_seconds)
        .Bind(5, task.host_uuids.empty() ? 1 : 0)
        .Bind(6, task.created_at);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  // Read at once, because later inserts on this connection can replace the last id.
  const int64_t id = db.LastInsertId();
  int64_t position = 0;
  for (const std::string& uuid : task.host_uuids) {
    Result<bool> known = impl_->hostExistsLocked(uuid, what);
    if (!known.ok()) return known.error();
    // One unknown host fails the whole task: the return rolls back the task row and the host rows
    // already written.
    if (!*known) return Error::Tagged(kNotFound, Format("%s: no host %s", what, uuid));
    // OR IGNORE drops a row that collides with an earlier one and lets the task go on. `position`
    // still advances for it, which may leave a gap in the numbers but keeps the caller's order.
    VORLIX_STMT(stmt, db,
                "INSERT OR IGNORE INTO ping_task_hosts (task_id, host_uuid, position) "
                "VALUES (?1, ?2, ?3)",
                what);
    stmt.Bind(1, id).Bind(2, uuid).Bind(3, position++);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  VORLIX_RETURN_IF_ERROR(tx.Commit(what));
  return id;
}

Result<std::vector<PingTask>> Store::PingTasks() {
  constexpr std::string_view kWhat = "failed to list ping tasks";
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  std::vector<PingTask> tasks;
  // Maps a task id to its place in `tasks`. Places are used and not pointers, because the vector
  // moves its elements as it grows.
  std::map<int64_t, size_t> index;
  {
    VORLIX_STMT(stmt, db,
                "SELECT id, name, type, target, interval_seconds, created_at FROM ping_tasks "
                "ORDER BY id",
                kWhat);
    for (;;) {
      Result<bool> row = stmt.Step(kWhat);
      if (!row.ok()) return row.error();
      if (!*row) break;
      PingTask t;
      t.id = stmt.Int(0);
      t.name = stmt.Text(1);
      t.type = stmt.Text(2);
      t.target = stmt.Text(3);
      t.interval_seconds = stmt.Int(4);
      t.created_at = stmt.Int(5);
      // Taken before push_back, when size() is the place the new task is about to get.
      index[t.id] = tasks.size();
      tasks.push_back(std::move(t));
    }
  }
  VORLIX_STMT(stmt, db,
              "SELECT task_id, host_uuid FROM ping_task_hosts ORDER BY task_id, position", kWhat);
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return tasks;
    // Adds each host to its task in saved order. Tasks for all hosts have no rows here and keep an
    // empty list, the same form AddPingTask accepts.
    if (auto it = index.find(stmt.Int(0)); it != index.end()) {
      tasks[it->second].host_uuids.push_back(stmt.Text(1));
    }
  }
}

Error Store::RemovePingTask(int64_t id) {
  const std::string what = Format("failed to remove ping task %d", id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db, "DELETE FROM ping_tasks WHERE id = ?1", what);
  stmt.Bind(1, id);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // Removing the same task twice is therefore an error the second time, tagged so that a caller
  // can choose to ignore it.
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such task");
  return Error();
}

Error Store::AddPingResult(const PingResult& result) {
  const std::string what = Format("failed to add a result of ping task %d", result.task_id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO ping_results (task_id, host_uuid, time, value) VALUES (?1, ?2, ?3, ?4)",
              what);
  // No check that the task or host exists is made here; a constraint failure comes back through
  // Run with the tag Db::Failure gave it.
  stmt.Bind(1, result.task_id).Bind(2, result.host_uuid).Bind(3, result.time).Bind(4, result.value);
  return stmt.Run(what);
}

Result<std::vector<PingResult>> Store::PingResults(int64_t task_id, std::string_view host_uuid,
                                                   Millis from, Millis to) {
  const std::string what = Format("failed to read the results of ping task %d", task_id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT time, value FROM ping_results WHERE task_id = ?1 AND host_uuid = ?2 "
              "AND time BETWEEN ?3 AND ?4 ORDER BY time, rowid",
              what);
  stmt.Bind(1, task_id).Bind(2, host_uuid).Bind(3, from).Bind(4, to);
  std::vector<PingResult> results;
  for (;;) {
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return results;
    // The task and host are fixed by the WHERE clause, so they are filled in from the arguments
    // and not read back. An unknown pair gives an empty list, not an error.
    results.push_back({task_id, std::string(host_uuid), stmt.Int(0), stmt.Int(1)});
  }
}

// --- command tasks ---

namespace {
// Depends on the column order shared by the SELECTs in CommandTaskById and CommandTasks.
CommandTask readCommandTask(const Stmt& stmt) {
  CommandTask t;
  t.task_id = stmt.Text(0);
  t.host_uuid = stmt.Text(1);
  t.operator_name = stmt.Text(2);
  t.command = stmt.Text(3);
  t.created_at = stmt.Int(4);
  t.finished = stmt.Int(5) != 0;
  t.output = stmt.Text(6);
  t.exit_code = stmt.Int(7);
  t.finished_at = stmt.Int(8);
  return t;
}
}  // namespace

Error Store::AddCommandTask(const CommandTask& task) {
  const std::string what = Format("failed to add command task %s", task.task_id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO command_tasks (task_id, host_uuid, operator_name, command, created_at, "
              "finished, output, exit_code, finished_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
              what);
  stmt.Bind(1, task.task_id)
      .Bind(2, task.host_uuid)
      .Bind(3, task.operator_name)
      .Bind(4, task.command)
      .Bind(5, task.created_at)
      .Bind(6, task.finished ? 1 : 0)
      .Bind(7, task.output)
      .Bind(8, task.exit_code)
      .Bind(9, task.finished_at);
  return stmt.Run(what);
}

Result<bool> Store::FinishCommandTask(std::string_view task_id, std::string_view output,
                                      int64_t exit_code, Millis finished_at) {
  const std::string what = Format("failed to finish command task %s", task_id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  // `finished = 0` in the condition makes the first result final: a second one matches no row and
  // cannot overwrite the output.
  VORLIX_STMT(stmt, db,
              "UPDATE command_tasks SET finished = 1, output = ?2, exit_code = ?3, "
              "finished_at = ?4 WHERE task_id = ?1 AND finished = 0",
              what);
  stmt.Bind(1, task_id).Bind(2, output).Bind(3, exit_code).Bind(4, finished_at);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  // False covers both an unknown task and one already finished; neither is an error.
  return db.Changes() == 1;
}

Result<std::optional<CommandTask>> Store::CommandTaskById(std::string_view task_id) {
  const std::string what = Format("failed to read command task %s", task_id);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT task_id, host_uuid, operator_name, command, created_at, finished, output, "
              "exit_code, finished_at FROM command_tasks WHERE task_id = ?1",
              what);
  stmt.Bind(1, task_id);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<CommandTask>();
  return std::optional<CommandTask>(readCommandTask(stmt));
}

namespace {
// SQLite takes a negative LIMIT as no limit, and a size_t above the int64_t range would turn
// negative in a plain cast. It is capped at the largest int64_t instead; 0 stays 0 and returns no
// rows.
int64_t limitOf(size_t limit) {
  return static_cast<int64_t>(
      std::min<size_t>(limit, static_cast<size_t>(std::numeric_limits<int64_t>::max())));
}
}  // namespace

Result<std::vector<CommandTask>> Store::CommandTasks(std::string_view host_uuid, size_t limit) {
  const std::string what = Format("failed to list the command tasks of host %s", host_uuid);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT task_id, host_uuid, operator_name, command, created_at, finished, output, "
              "exit_code, finished_at FROM command_tasks WHERE host_uuid = ?1 "
              "ORDER BY created_at DESC, rowid DESC LIMIT ?2",
              what);
  // Newest first, with rowid settling equal times, so the limit cuts off the oldest tasks.
  stmt.Bind(1, host_uuid).Bind(2, limitOf(limit));
  std::vector<CommandTask> tasks;
  for (;;) {
    Result<bool> row = stmt.Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return tasks;
    tasks.push_back(readCommandTask(stmt));
  }
}

// --- audit log ---

Error Store::AddAudit(const AuditEntry& entry) {
  const std::string what = Format("failed to add audit entry %q", entry.action);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO audit (time, operator_name, host_uuid, action, detail, peer) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
              what);
  // entry.id is not bound: the table assigns the id, and Audit pages by it.
  stmt.Bind(1, entry.time)
      .Bind(2, entry.operator_name)
      .Bind(3, entry.host_uuid)
      .Bind(4, entry.action)
      .Bind(5, entry.detail)
      .Bind(6, entry.peer);
  return stmt.Run(what);
}

Result<std::vector<AuditEntry>> Store::Audit(size_t limit, int64_t before_id) {
  constexpr std::string_view kWhat = "failed to read the audit log";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, time, operator_name, host_uuid, action, detail, peer FROM audit "
              "WHERE id < ?1 ORDER BY id DESC LIMIT ?2",
              kWhat);
  // Pages run backwards by id. With ids 1 to 5 and a limit of 2, before_id 0 gives 5 and 4, and
  // passing 4 next gives 3 and 2. Entries added in between do not shift the pages, as they would
  // with an offset.
  stmt.Bind(1, before_id > 0 ? before_id : std::numeric_limits<int64_t>::max())
      .Bind(2, limitOf(limit));
  std::vector<AuditEntry> entries;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return entries;
    entries.push_back({stmt.Int(0), stmt.Int(1), stmt.Text(2), stmt.Text(3), stmt.Text(4),
                       stmt.Text(5), stmt.Text(6)});
  }
}

// --- events ---

Error Store::SaveEvent(const StoredEvent& event) {
  const std::string what = Format("failed to save event %s", event.id);
  std::lock_guard lock(impl_->mu);
  // Saving a known id again overwrites its fields, but MAX lets the state only rise: stored 2 and
  // saved 1 stays 2. This relies on the numeric order of StoredEvent::State.
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO events (id, host_uuid, method, params_json, created_at, expires_at, "
              "state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
              "ON CONFLICT (id) DO UPDATE SET host_uuid = excluded.host_uuid, "
              "method = excluded.method, params_json = excluded.params_json, "
              "created_at = excluded.created_at, expires_at = excluded.expires_at, "
              "state = MAX(state, excluded.state)",
              what);
  stmt.Bind(1, event.id)
      .Bind(2, event.host_uuid)
      .Bind(3, event.method)
      .Bind(4, event.params_json)
      .Bind(5, event.created_at)
      .Bind(6, event.expires_at)
      .Bind(7, static_cast<int>(event.state));
  return stmt.Run(what);
}

Error Store::SetEventState(std::string_view event_id, StoredEvent::State state) {
  const std::string what = Format("failed to set the state of event %s", event_id);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  {
    // Unlike SaveEvent, this may move an event either way between open states; the condition only
    // stops it from leaving kDone.
    VORLIX_STMT(stmt, db,
                "UPDATE events SET state = ?2 WHERE id = ?1 AND state <> ?3", what);
    stmt.Bind(1, event_id)
        .Bind(2, static_cast<int>(state))
        .Bind(3, static_cast<int>(StoredEvent::State::kDone));
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
    if (db.Changes() > 0) return Error();
  }
  // No row changed, so the event is either done already or missing. The first counts as success,
  // which makes a repeated completion harmless; the second is kNotFound.
  VORLIX_STMT(stmt, db, "SELECT 1 FROM events WHERE id = ?1", what);
  stmt.Bind(1, event_id);
  Result<bool> known = stmt.Step(what);
  if (!known.ok()) return known.error();
  if (!*known) return Error::Tagged(kNotFound, what + ": no such event");
  return Error();
}

Result<std::vector<StoredEvent>> Store::OpenEvents(Millis now) {
  constexpr std::string_view kWhat = "failed to read the open events";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id, host_uuid, method, params_json, created_at, expires_at, state "
              "FROM events WHERE state < ?1 AND expires_at > ?2 ORDER BY created_at, rowid",
              kWhat);
  // An event expiring exactly at `now` is left out, matching Maintain, which deletes at expires_at
  // <= now. Expired events are thus hidden even before they are pruned.
  stmt.Bind(1, static_cast<int>(StoredEvent::State::kDone)).Bind(2, now);
  std::vector<StoredEvent> events;
  for (;;) {
    Result<bool> row = stmt.Step(kWhat);
    if (!row.ok()) return row.error();
    if (!*row) return events;
    StoredEvent e;
    e.id = stmt.Text(0);
    e.host_uuid = stmt.Text(1);
    e.method = stmt.Text(2);
    e.params_json = stmt.Text(3);
    e.created_at = stmt.Int(4);
    e.expires_at = stmt.Int(5);
    const int64_t state = stmt.Int(6);
    // Casts only values from 0 to 2; the query sets no lower bound, so a negative number could
    // arrive here and is read as kQueued.
    e.state = state >= 0 && state < 3 ? static_cast<StoredEvent::State>(state)
                                      : StoredEvent::State::kQueued;
    events.push_back(std::move(e));
  }
}

// --- operators and sessions ---

Error Store::AddOperator(const Operator& op) {
  const std::string what = Format("failed to add operator %q", op.name);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO operators (name, password_hash, failed_logins, locked_until, "
              "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
              what);
  stmt.Bind(1, op.name)
      .Bind(2, op.password_hash)
      .Bind(3, op.failed_logins)
      .Bind(4, op.locked_until)
      .Bind(5, op.created_at);
  Error err = stmt.Run(what);
  if (err.Is(kConflict)) return Error::Tagged(kConflict, what + ": the name is taken");
  return err;
}

Result<std::optional<Operator>> Store::OperatorByName(std::string_view name) {
  constexpr std::string_view kWhat = "failed to look up operator";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT name, password_hash, failed_logins, locked_until, created_at "
              "FROM operators WHERE name = ?1",
              kWhat);
  stmt.Bind(1, name);
  Result<bool> row = stmt.Step(kWhat);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Operator>();
  // The lockout fields come back as stored. Comparing locked_until with the clock is left to the
  // caller.
  return std::optional<Operator>(
      Operator{stmt.Text(0), stmt.Text(1), stmt.Int(2), stmt.Int(3), stmt.Int(4)});
}

Result<size_t> Store::OperatorCount() {
  constexpr std::string_view kWhat = "failed to count operators";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "SELECT COUNT(*) FROM operators", kWhat);
  Result<bool> row = stmt.Step(kWhat);
  if (!row.ok()) return row.error();
  // COUNT(*) yields a row even for an empty table, so 0 normally comes from the query itself.
  return static_cast<size_t>(*row ? stmt.Int(0) : 0);
}

Error Store::SetPassword(std::string_view name, std::string_view password_hash) {
  const std::string what = Format("failed to set the password of operator %q", name);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  Tx tx(db);
  VORLIX_RETURN_IF_ERROR(tx.Begin(what));
  {
    // A new password also lifts a lockout. It shares a transaction with the removal of sessions
    // below, so the password cannot change while the old sessions live on.
    VORLIX_STMT(stmt, db,
                "UPDATE operators SET password_hash = ?2, failed_logins = 0, locked_until = 0 "
                "WHERE name = ?1",
                what);
    stmt.Bind(1, name).Bind(2, password_hash);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
    if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such operator");
  }
  {
    // Whoever held the old password must not stay logged in.
    VORLIX_STMT(stmt, db, "DELETE FROM sessions WHERE operator_name = ?1", what);
    stmt.Bind(1, name);
    VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  }
  return tx.Commit(what);
}

Error Store::RecordLoginFailure(std::string_view name, int64_t failed_logins, Millis locked_until) {
  const std::string what = Format("failed to record a failed login of operator %q", name);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "UPDATE operators SET failed_logins = ?2, locked_until = ?3 WHERE name = ?1", what);
  // Both values are written as given. Counting the failures and deciding when to lock are the
  // caller's work.
  stmt.Bind(1, name).Bind(2, failed_logins).Bind(3, locked_until);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such operator");
  return Error();
}

Error Store::RecordLoginSuccess(std::string_view name) {
  const std::string what = Format("failed to record a login of operator %q", name);
  std::lock_guard lock(impl_->mu);
  Db& db = impl_->db;
  VORLIX_STMT(stmt, db,
              "UPDATE operators SET failed_logins = 0, locked_until = 0 WHERE name = ?1", what);
  // The row matches even if both fields are already 0, so zero changes below means the operator
  // does not exist.
  stmt.Bind(1, name);
  VORLIX_RETURN_IF_ERROR(stmt.Run(what));
  if (db.Changes() == 0) return Error::Tagged(kNotFound, what + ": no such operator");
  return Error();
}

Error Store::AddSession(const SessionRow& session) {
  const std::string what = Format("failed to add a session of operator %q", session.operator_name);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO sessions (id_digest, operator_name, csrf_token, created_at, expires_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5)",
              what);
  // The session is keyed by the digest of its id, bound as a blob so that zero bytes inside it are
  // kept.
  stmt.BindBlob(1, session.id_digest.data(), session.id_digest.size())
      .Bind(2, session.operator_name)
      .Bind(3, session.csrf_token)
      .Bind(4, session.created_at)
      .Bind(5, session.expires_at);
  return stmt.Run(what);
}

Result<std::optional<SessionRow>> Store::SessionByDigest(const Digest& id_digest, Millis now) {
  constexpr std::string_view kWhat = "failed to look up session";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db,
              "SELECT id_digest, operator_name, csrf_token, created_at, expires_at FROM sessions "
              "WHERE id_digest = ?1 AND expires_at > ?2",
              kWhat);
  // An expired session looks the same as a missing one, whether or not Maintain has deleted it
  // yet. One that expires exactly at `now` is already over.
  stmt.BindBlob(1, id_digest.data(), id_digest.size()).Bind(2, now);
  Result<bool> row = stmt.Step(kWhat);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<SessionRow>();
  return std::optional<SessionRow>(
      SessionRow{digestOf(stmt.Blob(0)), stmt.Text(1), stmt.Text(2), stmt.Int(3), stmt.Int(4)});
}

Error Store::RemoveSession(const Digest& id_digest) {
  constexpr std::string_view kWhat = "failed to remove session";
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "DELETE FROM sessions WHERE id_digest = ?1", kWhat);
  stmt.BindBlob(1, id_digest.data(), id_digest.size());
  // Changes() is not consulted, so removing a session that is already gone succeeds.
  return stmt.Run(kWhat);
}

// --- settings ---

Error Store::SetSetting(std::string_view key, std::string_view value) {
  const std::string what = Format("failed to save setting %q", key);
  std::lock_guard lock(impl_->mu);
  // Inserts or overwrites in one statement, so callers need not know whether the key exists.
  VORLIX_STMT(stmt, impl_->db,
              "INSERT INTO settings (key, value) VALUES (?1, ?2) "
              "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
              what);
  stmt.Bind(1, key).Bind(2, value);
  return stmt.Run(what);
}

Result<std::optional<std::string>> Store::Setting(std::string_view key) {
  const std::string what = Format("failed to read setting %q", key);
  std::lock_guard lock(impl_->mu);
  VORLIX_STMT(stmt, impl_->db, "SELECT value FROM settings WHERE key = ?1", what);
  stmt.Bind(1, key);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  // A key that was never set gives an empty optional, which stays distinct from a setting saved as
  // an empty string.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

}  // namespace vorlix::dashboard::store
