/*
 * Runs the dashboard's SQLite store against real files in temporary directories: opening and
 * refusing databases, file modes, survival of a killed process, and the rules for hosts, reports,
 * events, tasks, operators and sessions. Tests write through Store and read back through it, often
 * after a reopen, so that what they see comes from disk and not from memory. RawQuery looks at the
 * file over a separate connection where the Store interface would hide the answer. Times are
 * passed in as arguments, so expiry, roll-up and pruning are tested to the millisecond without
 * waiting.
 */
#include "dashboard/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/store/schema.h"
#include "net/dns/helper_process.h"

namespace vorlix::dashboard::store {
namespace {

using vorlix::testing::TempDir;

constexpr Millis kMinute = 60 * 1000;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;
// A minute boundary.
constexpr Millis kT0 = 1'700'000'040'000;

// The token digest is derived from the uuid, so a test can compute the expected one again: host u1
// has the digest of "token of u1".
HostRow MakeHost(std::string name, std::string uuid) {
  HostRow h;
  h.name = std::move(name);
  h.uuid = std::move(uuid);
  h.token_digest = SecretDigest("token of " + h.uuid);
  h.created_at = kT0;
  return h;
}

// Runs one query on the database file behind the store's back.
std::string RawQuery(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  // Failures come back as text in parentheses, so a comparison with the expected value fails and
  // shows the cause.
  std::string out = "(open failed)";
  // Without the create flag a missing file is an error here and is not silently made.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    out = "(no row)";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      out = std::string("(error) ") + sqlite3_errmsg(db);
    } else if (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "(null)";
    }
    // The statement has to go first, because sqlite3_close refuses to close a connection that
    // still has one. Both calls accept a null pointer.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Opens a fresh store for each test. Reopen stands for a restart of the program: whatever a test
// finds after it has been read from the files again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    Reopen();
  }
  void Reopen() {
    // The old store is closed before the new one opens, so the two never hold the same database at
    // once.
    store_.reset();
    Result<std::unique_ptr<Store>> opened = Store::Open(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void AddHost(const std::string& name, const std::string& uuid) {
    ASSERT_FALSE(store_->AddHost(MakeHost(name, uuid))) << name;
  }
  std::string DbPath() const { return dir_.file("dashboard.db"); }

  // Must stay above store_: members are destroyed in reverse order, and the store has to close its
  // files before the directory goes.
  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, CreatesSchemaInWalModeAndReopens) {
  EXPECT_EQ(RawQuery(DbPath(), "SELECT version FROM schema_version"),
            std::to_string(kSchemaVersion));
  // WAL mode is recorded in the database file, so a second connection can see it.
  EXPECT_EQ(RawQuery(DbPath(), "PRAGMA journal_mode"), "wal");
  AddHost("web", "u1");
  Reopen();
  Reopen();
  // Opening an existing database must not add another version row, hence the two reopens above.
  EXPECT_EQ(RawQuery(DbPath(), "SELECT COUNT(*) FROM schema_version"), "1");
  Result<std::optional<HostRow>> host = store_->HostByName("web");
  ASSERT_TRUE(host.ok() && host->has_value());
  EXPECT_EQ((*host)->uuid, "u1");
  EXPECT_TRUE(DigestEqual((*host)->token_digest, SecretDigest("token of u1")));

  // A database from a newer build is left alone.
  store_.reset();
  const std::string newer_version = std::to_string(kSchemaVersion + 1);
  // RETURNING makes the update produce a row, which RawQuery needs to report the new value.
  EXPECT_EQ(RawQuery(DbPath(), ("UPDATE schema_version SET version = " + newer_version +
                                " RETURNING version").c_str()),
            newer_version);
  Result<std::unique_ptr<Store>> newer = Store::Open(dir_.path());
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().message(),
            "failed to open dashboard database: schema version " + newer_version +
                " is newer than this program's " + std::to_string(kSchemaVersion));
}

TEST(StoreOpenTest, RefusesWhatIsNoDatabase) {
  struct Case {
    const char* name;
    std::string content;  // of DIR/dashboard.db; empty: see `dir`
    // When false, the store is pointed at a subdirectory that does not exist.
    bool make_dir = true;
    const char* message_part;
  };
  // The first text is shorter than SQLite's 100-byte file header and the second is longer, so both
  // a short read and a wrong header are covered.
  const Case cases[] = {
      {"short text", "not a database", true, "file is not a database"},
      {"long garbage", std::string(8192, 'x'), true, "file is not a database"},
      {"missing directory", "", false, "no such file or directory"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string where = dir.path();
    if (!c.make_dir) where += "/missing";
    // The missing directory has no content, so no file is written for it.
    if (!c.content.empty()) vorlix::testing::WriteFile(dir.file("dashboard.db"), c.content);
    Result<std::unique_ptr<Store>> store = Store::Open(where);
    ASSERT_FALSE(store.ok()) << c.name;
    const std::string& message = store.error().message();
    EXPECT_EQ(message.rfind("failed to open dashboard database: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
  }
}

// Opens the store under the loosest umask and checks the mode and the close-on-exec flag of each
// database file. The first round lets the store create the file, and the second gives it one that
// already exists with mode 0644.
TEST(StoreOpenTest, FilesArePrivateWhateverTheUmask) {
  TempDir dir;
  // One file created here, one left behind world-readable by someone else.
  for (bool existing : {false, true}) {
    // The side files are removed together with the database, so the second round does not inherit
    // them from the first.
    const std::string db = dir.file("dashboard.db");
    ::unlink(db.c_str());
    ::unlink((db + "-wal").c_str());
    ::unlink((db + "-shm").c_str());
    if (existing) {
      vorlix::testing::WriteFile(db, "");
      ::chmod(db.c_str(), 0644);
    }
    // With a umask of 0 nothing is masked out, so a mode of 0600 can come only from the store.
    const mode_t old_umask = ::umask(0);
    {
      Result<std::unique_ptr<Store>> store = Store::Open(dir.path());
      ASSERT_TRUE(store.ok()) << store.error().message();
      // A write makes sure that the -wal and -shm files exist. They are checked while the store is
      // open because SQLite normally deletes them when the last connection closes.
      ASSERT_FALSE((*store)->AddHost(MakeHost("web", "u1")));
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "dashboard.db" << suffix << " existing=" << existing;
      }
      // No program the dashboard runs may inherit them.
      int open_files = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // Skips descriptors that lead elsewhere, as well as links that can no longer be read.
        if (ec || target.find(dir.path()) != 0) continue;
        ++open_files;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
      }
      // At least the database, its -wal and its -shm must be found, or the loop above could pass
      // without having checked anything.
      EXPECT_GE(open_files, 3);
    }
    ::umask(old_umask);
  }
}

// A child process commits, signals through a pipe and is then killed, so its store never gets to
// close. The parent must still find the data when it opens the same directory.
TEST(StoreOpenTest, KilledProcessKeepsWhatWasCommitted) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = Store::Open(dir.path());
    // An Error is true on failure, so any failed step ends the child before it writes its byte.
    // _exit skips the test framework's cleanup, which belongs to the parent.
    if (!store.ok() || (*store)->AddHost(MakeHost("kept", "u1")) ||
        (*store)->SetSetting("k", "v")) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    // Keeps the store open until the signal arrives, so that no destructor can finish the work.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child exits early, read returns 0 instead of blocking, because the parent has already
  // closed its own copy of the write end.
  const bool wrote = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the kill and the wait, so a failure leaves no child behind.
  ASSERT_TRUE(wrote) << "the child failed before its commit";

  Result<std::unique_ptr<Store>> store = Store::Open(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().message();
  Result<std::optional<HostRow>> host = (*store)->HostByName("kept");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host->has_value());
  EXPECT_EQ((*store)->Setting("k").ValueOr(std::nullopt), std::optional<std::string>("v"));
}

// Writes one row of each kind with recognisable values, reopens the store and reads them all back.
TEST_F(StoreTest, EverythingSurvivesReopen) {
  AddHost("web", "u1");
  ASSERT_FALSE(store_->SetBasicInfo("u1", R"({"cpu":["x"]})", kT0 + 5));
  ASSERT_FALSE(store_->AddReports({{"u1", kT0, Sample{.cpu = 3}}}));
  ASSERT_FALSE(store_->AddCommandTask({"t1", "u1", "alice", "uptime", kT0}));
  ASSERT_FALSE(store_->AddAudit({0, kT0, "alice", "u1", "exec", "uptime", "127.0.0.1"}));
  // The id given is 0; the store assigns the real one and returns it for use in the result below.
  Result<int64_t> ping = store_->AddPingTask({0, "p", "tcp", "127.0.0.1:22", 30, {"u1"}, kT0});
  ASSERT_TRUE(ping.ok()) << ping.error().message();
  ASSERT_FALSE(store_->AddPingResult({*ping, "u1", kT0, 12}));
  ASSERT_FALSE(store_->AddOperator({"alice", "$argon2id$hash", 2, kT0 + 9, kT0}));
  ASSERT_FALSE(store_->AddSession({SecretDigest("sid"), "alice", "csrf", kT0, kT0 + kHour}));
  ASSERT_FALSE(store_->SetSetting("discovery_key_digest", "abc"));
  Reopen();

  Result<std::optional<HostRow>> host = store_->HostByUuid("u1");
  ASSERT_TRUE(host.ok() && host->has_value());
  EXPECT_EQ((*host)->basic_info_json, R"({"cpu":["x"]})");
  EXPECT_EQ((*host)->basic_info_at, kT0 + 5);
  // The report came in at kT0 and the basic info at kT0 + 5; the later of the two counts as last
  // seen.
  EXPECT_EQ((*host)->last_seen, kT0 + 5);
  // Both ends of the range are inclusive: from and to are the same instant and still find the
  // report.
  EXPECT_EQ(store_->History("u1", kT0, kT0).ValueOr({}).size(), 1u);
  EXPECT_EQ(store_->CommandTasks("u1", 10).ValueOr({}).size(), 1u);
  EXPECT_EQ(store_->Audit(10).ValueOr({}).size(), 1u);
  ASSERT_EQ(store_->PingTasks().ValueOr({}).size(), 1u);
  EXPECT_EQ(store_->PingTasks().ValueOr({})[0].host_uuids, std::vector<std::string>{"u1"});
  EXPECT_EQ(store_->PingResults(*ping, "u1", kT0, kT0).ValueOr({}).size(), 1u);
  Result<std::optional<Operator>> op = store_->OperatorByName("alice");
  ASSERT_TRUE(op.ok() && op->has_value());
  EXPECT_EQ((*op)->failed_logins, 2);
  EXPECT_EQ((*op)->locked_until, kT0 + 9);
  Result<std::optional<SessionRow>> session = store_->SessionByDigest(SecretDigest("sid"), kT0);
  ASSERT_TRUE(session.ok() && session->has_value());
  EXPECT_EQ((*session)->csrf_token, "csrf");
  EXPECT_EQ(store_->Setting("discovery_key_digest").ValueOr(std::nullopt),
            std::optional<std::string>("abc"));
  // An unset key is a success without a value. The fallback "error" would show up here if the call
  // failed instead.
  EXPECT_EQ(store_->Setting("unset").ValueOr(std::string("error")), std::nullopt);
}

// Each name is used as a host name, a setting key and audit text, so quotes, SQL and placeholders
// must reach the database as data.
TEST_F(StoreTest, HostileTextIsStoredVerbatim) {
  // The NUL name needs its length of 10, or it would end after three bytes. The UTF-8 name is
  // split into pieces because a hex escape takes in all hex digits that follow, such as the "de"
  // at its end.
  const std::string names[] = {
      "it's",
      "\"; DROP TABLE hosts; --",
      "Robert'); DROP TABLE hosts;--",
      "?1 %s %n \\ ' \"",
      std::string("nul\0inside", 10),
      "\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "de",
      "",
  };
  int n = 0;
  for (const std::string& name : names) AddHost(name, "uuid'" + std::to_string(n++));
  n = 0;
  for (const std::string& name : names) {
    Result<std::optional<HostRow>> host = store_->HostByName(name);
    ASSERT_TRUE(host.ok() && host->has_value()) << name;
    EXPECT_EQ((*host)->name, name);
    EXPECT_EQ((*host)->uuid, "uuid'" + std::to_string(n++));
    ASSERT_FALSE(store_->SetSetting(name, name + "'value"));
    EXPECT_EQ(store_->Setting(name).ValueOr(std::nullopt),
              std::optional<std::string>(name + "'value"));
    ASSERT_FALSE(store_->AddAudit({0, kT0, name, "", "exec", name, name}));
  }
  // The count shows that no name was merged with another or cut to the same text, and that the
  // table is still there.
  EXPECT_EQ(store_->Hosts().ValueOr({}).size(), std::size(names));
  const std::vector<AuditEntry> audit = store_->Audit(100).ValueOr({});
  ASSERT_EQ(audit.size(), std::size(names));
  // Audit lists the newest entry first, so the first name is at the back.
  EXPECT_EQ(audit.back().detail, names[0]);
  EXPECT_EQ(audit.front().peer, names[std::size(names) - 1]);
}

TEST_F(StoreTest, HostConflictsAndRemovalWithEverythingOfIt) {
  AddHost("web", "u1");
  AddHost("db", "u2");
  // One row repeats a name and the other a uuid; either is enough for a conflict.
  for (const HostRow& clash : {MakeHost("web", "u3"), MakeHost("other", "u1")}) {
    Error err = store_->AddHost(clash);
    EXPECT_TRUE(err.Is(kConflict)) << err.message();
  }
  EXPECT_EQ(store_->AddHost(MakeHost("web", "u3")).message(),
            "failed to add host \"web\": the name is taken");

  ASSERT_FALSE(store_->AddReports({{"u1", kT0, {}}, {"u2", kT0, {}}}));
  // Rolls the reports up into minute points, so that the removal below has both raw and minute
  // rows of u1 to delete.
  ASSERT_FALSE(store_->Maintain(kT0 + 2 * kMinute));
  ASSERT_FALSE(store_->AddCommandTask({"t1", "u1", "alice", "ls", kT0}));
  ASSERT_FALSE(store_->SaveEvent({"e1", "u1", "agent.exec", "{}", kT0, kT0 + kHour}));
  // The three tasks cover the cases of removal: a list with u1 alone, a list with another host
  // too, and an empty list, which stands for every host.
  const int64_t only_u1 = store_->AddPingTask({0, "a", "icmp", "x", 60, {"u1"}, kT0}).ValueOr(0);
  const int64_t both = store_->AddPingTask({0, "b", "icmp", "x", 60, {"u2", "u1"}, kT0}).ValueOr(0);
  const int64_t every = store_->AddPingTask({0, "c", "http", "x", 60, {}, kT0}).ValueOr(0);
  ASSERT_TRUE(only_u1 > 0 && both > 0 && every > 0);
  ASSERT_FALSE(store_->AddPingResult({both, "u1", kT0, 5}));
  EXPECT_TRUE(store_->AddPingTask({0, "d", "icmp", "x", 60, {"nope"}, kT0}).error().Is(kNotFound));
  EXPECT_FALSE(store_->AddPingTask({0, "d", "udp", "x", 60, {}, kT0}).ok());
  // The two refused tasks, one with an unknown host and one with an unsupported type, left nothing
  // behind.
  EXPECT_EQ(store_->PingTasks().ValueOr({}).size(), 3u);

  ASSERT_FALSE(store_->RemoveHost("u1"));
  EXPECT_TRUE(store_->RemoveHost("u1").Is(kNotFound));
  EXPECT_FALSE(store_->HostByUuid("u1").ValueOr(std::nullopt).has_value());
  // The fallback holds one element, so a failed call cannot pass for an empty result. The same
  // trick is used in the checks below.
  EXPECT_TRUE(store_->History("u1", 0, kT0 + kDay).ValueOr({{}}).empty());
  // The range starts more than an hour back, so this reads the minute points, while History above
  // reads the raw reports.
  EXPECT_TRUE(store_->HistoryWithResolution("u1", kT0 - kDay, kT0 + kDay)->points.empty());
  EXPECT_FALSE(store_->CommandTaskById("t1").ValueOr(CommandTask{}).has_value());
  EXPECT_TRUE(store_->OpenEvents(kT0).ValueOr({{}}).empty());
  EXPECT_TRUE(store_->PingResults(both, "u1", 0, kT0 + kDay).ValueOr({{}}).empty());
  // A task for u1 alone goes rather than become a task for every host.
  const std::vector<PingTask> tasks = store_->PingTasks().ValueOr({});
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, both);
  EXPECT_EQ(tasks[0].host_uuids, std::vector<std::string>{"u2"});
  EXPECT_EQ(tasks[1].id, every);
  EXPECT_TRUE(tasks[1].host_uuids.empty());
  // The other host keeps its history.
  EXPECT_EQ(store_->History("u2", kT0 - kDay, kT0 + kDay).ValueOr({}).size(), 1u);
  EXPECT_TRUE(store_->SetBasicInfo("u1", "{}", kT0).Is(kNotFound));
  EXPECT_TRUE(store_->SetToken("u1", {}).Is(kNotFound));
}

// ram_total and tcp are the same in all samples, so any average of them must give back 1000 and 3.
Sample S(double cpu, uint64_t ram_used, uint64_t total_up, uint64_t uptime, double gpu) {
  Sample s;
  s.cpu = cpu;
  s.ram_used = ram_used;
  s.ram_total = 1000;
  s.net_total_up = total_up;
  s.uptime = uptime;
  s.gpu_usage = gpu;
  s.tcp = 3;
  return s;
}

// Raw reports, minute points from Maintain, pruning, and the choice between
// the two, on a fixed clock.
TEST_F(StoreTest, HistoryRollsUpAndPrunesOnAFixedClock) {
  AddHost("web", "u1");
  // The first three reports fall in the minute of kT0 and the fourth, at 65 s, in the next one.
  ASSERT_FALSE(store_->AddReports({
      {"u1", kT0, S(10, 100, 5, 100, 50)},
      {"u1", kT0 + 20'000, S(60, 300, 6, 120, 70)},
      {"u1", kT0 + 10'000, S(20, 200, 7, 110, -1)},  // out of order: 20 s is the minute's last
      {"u1", kT0 + 65'000, S(5, 50, 9, 165, -1)},
  }));

  // The expected figures of one history point. A count of 1 fits a raw report; a minute point
  // counts the reports merged into it.
  struct Point {
    Millis time;
    int64_t count;
    double cpu;
    uint64_t ram_used, total_up, uptime;
    double gpu;
  };
  // One step adds reports, runs Maintain and then queries, in that order, leaving out what it does
  // not need.
  struct Step {
    const char* name;
    std::vector<ReportRow> add;  // before Maintain
    Millis maintain;             // 0: none
    Millis from, to;
    bool raw;
    std::vector<Point> points;
  };
  // Gauges are averaged: cpu (10 + 60 + 20) / 3 = 30 and ram (100 + 300 + 200) / 3 = 200. Counters
  // come from the latest report by time, the one at 20 s, so 6 and 120. The -1 is left out of the
  // GPU average: (50 + 70) / 2 = 60.
  const Point m0{kT0, 3, 30, 200, 6, 120, 60};
  // The steps share one store, so each builds on those before it and their order matters. The late
  // report extends the stored average: cpu (3 * 30 + 90) / 4 = 45 and ram (3 * 200 + 400) / 4 =
  // 250. After Maintain at 90 s the minute from 60 s to 120 s is still open and stays out. Raw
  // data serves ranges that start at most one hour before that time; one millisecond earlier,
  // minute points are used instead.
  const std::vector<Step> steps = {
      {"raw within the hour", {}, 0, kT0, kT0 + kHour, true,
       {{kT0, 1, 10, 100, 5, 100, 50}, {kT0 + 10'000, 1, 20, 200, 7, 110, -1},
        {kT0 + 20'000, 1, 60, 300, 6, 120, 70}, {kT0 + 65'000, 1, 5, 50, 9, 165, -1}}},
      {"no minutes before Maintain", {}, 0, kT0 - 2 * kHour, kT0 + kHour, false, {}},
      {"only complete minutes roll", {}, kT0 + 90'000, kT0 - 2 * kHour, kT0 + kHour, false, {m0}},
      {"the window edge is raw", {}, 0, kT0 + 90'000 - kHour, kT0 + 15'000, true,
       {{kT0, 1, 10, 100, 5, 100, 50}, {kT0 + 10'000, 1, 20, 200, 7, 110, -1}}},
      {"a minute before the edge is not", {}, 0, kT0 + 89'999 - kHour, kT0 + 15'000, false, {m0}},
      {"running again changes nothing", {}, kT0 + 90'000, kT0 - kHour - 1, kT0 + kDay, false, {m0}},
      // Its counters are older than the minute's last report's: they stay.
      {"a late report merges into its minute",
       {{"u1", kT0 + 15'000, S(90, 400, 8, 115, -1)}}, kT0 + 90'000, kT0 - 2 * kHour,
       kT0 + kDay, false, {{kT0, 4, 45, 250, 6, 120, 60}}},
      {"an hour on, raw points are gone", {}, kT0 + 2 * kHour, kT0 + kHour, kT0 + 2 * kHour, true,
       {}},
      {"and the minutes remain", {}, kT0 + 2 * kHour, kT0 - kDay, kT0 + kDay, false,
       {{kT0, 4, 45, 250, 6, 120, 60}, {kT0 + kMinute, 1, 5, 50, 9, 165, -1}}},
      {"minute points start at the minute holding from", {}, 0, kT0 + 30'000, kT0 + kMinute,
       false, {{kT0, 4, 45, 250, 6, 120, 60}, {kT0 + kMinute, 1, 5, 50, 9, 165, -1}}},
      {"minutes go after 31 days", {}, kT0 + kMinute + 31 * kDay + 1, kT0 - kDay,
       kT0 + 40 * kDay, false, {}},
  };
  for (const Step& step : steps) {
    if (!step.add.empty()) {
      ASSERT_FALSE(store_->AddReports(step.add)) << step.name;
    }
    if (step.maintain != 0) {
      ASSERT_FALSE(store_->Maintain(step.maintain)) << step.name;
    }
    Result<HistoryResult> history = store_->HistoryWithResolution("u1", step.from, step.to);
    ASSERT_TRUE(history.ok()) << step.name << ": " << history.error().message();
    EXPECT_EQ(history->raw, step.raw) << step.name;
    // Stops here on a mismatch, since the loop below indexes both lists by the same number.
    ASSERT_EQ(history->points.size(), step.points.size()) << step.name;
    for (size_t i = 0; i < step.points.size(); ++i) {
      const HistoryPoint& got = history->points[i];
      const Point& want = step.points[i];
      SCOPED_TRACE(std::string(step.name) + ", point " + std::to_string(i));
      EXPECT_EQ(got.time, want.time);
      EXPECT_EQ(got.count, want.count);
      EXPECT_DOUBLE_EQ(got.sample.cpu, want.cpu);
      EXPECT_EQ(got.sample.ram_used, want.ram_used);
      EXPECT_EQ(got.sample.ram_total, 1000u);
      EXPECT_EQ(got.sample.tcp, 3);
      EXPECT_EQ(got.sample.net_total_up, want.total_up);
      EXPECT_EQ(got.sample.uptime, want.uptime);
      EXPECT_DOUBLE_EQ(got.sample.gpu_usage, want.gpu);
    }
  }
}

TEST_F(StoreTest, ReportBatchesKeepExactValuesAndSkipUnknownHosts) {
  for (int h = 0; h < 4; ++h) AddHost("h" + std::to_string(h), "u" + std::to_string(h));
  std::vector<ReportRow> batch;
  // Reports are dealt out in turn, so each host gets 500. The totals lie beyond the range of
  // SQLite's signed 64-bit integers and must still come back exactly.
  for (int i = 0; i < 2000; ++i) {
    Sample s;
    s.ram_total = UINT64_MAX - static_cast<uint64_t>(i);
    s.process = -i;
    batch.push_back({"u" + std::to_string(i % 4), kT0 + i, s});
  }
  // A report for a host that no longer exists is dropped and does not fail the batch.
  batch.push_back({"removed", kT0, {}});
  ASSERT_FALSE(store_->AddReports(batch));
  const std::vector<HistoryPoint> points = store_->History("u1", kT0, kT0 + kHour).ValueOr({});
  ASSERT_EQ(points.size(), 500u);
  // The first report of u1 is i = 1, hence one less than the maximum.
  EXPECT_EQ(points[0].sample.ram_total, UINT64_MAX - 1);
  EXPECT_EQ(points[0].sample.process, -1);
  // 1999 % 4 is 3, so the last report of the batch belongs to u3.
  EXPECT_EQ(store_->HostByUuid("u3")->value().last_seen, kT0 + 1999);
  // last_seen never goes back.
  ASSERT_FALSE(store_->AddReports({{"u3", kT0, {}}}));
  EXPECT_EQ(store_->HostByUuid("u3")->value().last_seen, kT0 + 1999);
}

TEST_F(StoreTest, EventsLifecycleAcrossReopen) {
  AddHost("web", "u1");
  using State = StoredEvent::State;
  // Saved out of order on purpose: OpenEvents must sort by creation time and not by insertion.
  ASSERT_FALSE(store_->SaveEvent({"e2", "u1", "agent.ping", "", kT0 + 2, kT0 + kHour}));
  ASSERT_FALSE(store_->SaveEvent({"e1", "u1", "agent.exec", R"({"c":"'"})", kT0 + 1, kT0 + kHour}));
  ASSERT_FALSE(store_->SaveEvent({"e3", "u1", "agent.exec", "", kT0 + 3, kT0 + kMinute}));
  ASSERT_FALSE(store_->SaveEvent({"e4", "u1", "agent.exec", "", kT0 + 4, kT0 + kHour}));
  ASSERT_FALSE(store_->SetEventState("e1", State::kHandedOut));
  ASSERT_FALSE(store_->SetEventState("e2", State::kPushed));
  ASSERT_FALSE(store_->SetEventState("e4", State::kDone));
  EXPECT_TRUE(store_->SetEventState("nope", State::kDone).Is(kNotFound));
  EXPECT_TRUE(store_->SaveEvent({"e5", "nope", "agent.exec", "", kT0, kT0 + kHour}).Is(kNotFound));
  Reopen();

  // Renders the open events as id:state, with 1 for kHandedOut and 2 for kPushed, so one
  // comparison covers selection, order and state.
  auto ids = [&](Millis now) {
    std::vector<std::string> out;
    for (const StoredEvent& e : store_->OpenEvents(now).ValueOr({})) {
      out.push_back(e.id + ":" + std::to_string(static_cast<int>(e.state)));
    }
    return out;
  };
  EXPECT_EQ(ids(kT0), (std::vector<std::string>{"e1:1", "e2:2", "e3:0"}));
  // e3 expires at exactly this time and is no longer open: an event is valid only before its
  // expiry.
  EXPECT_EQ(ids(kT0 + kMinute), (std::vector<std::string>{"e1:1", "e2:2"}));
  const std::vector<StoredEvent> open = store_->OpenEvents(kT0).ValueOr({});
  EXPECT_EQ(open[0].params_json, R"({"c":"'"})");
  EXPECT_EQ(open[0].expires_at, kT0 + kHour);

  // Done stays done, and a second save never moves a state back.
  ASSERT_FALSE(store_->SetEventState("e4", State::kQueued));
  ASSERT_FALSE(store_->SaveEvent({"e2", "u1", "agent.ping", "", kT0 + 2, kT0 + kHour}));
  ASSERT_FALSE(store_->SetEventState("e1", State::kDone));
  EXPECT_EQ(ids(kT0), (std::vector<std::string>{"e2:2", "e3:0"}));

  ASSERT_FALSE(store_->Maintain(kT0 + kMinute));
  // Maintain deletes finished and expired events: e1 and e4 are done and e3 has expired, which
  // leaves e2.
  EXPECT_EQ(RawQuery(DbPath(), "SELECT group_concat(id) FROM events"), "e2");
}

TEST_F(StoreTest, MaintainPrunesOldRowsOnly) {
  AddHost("web", "u1");
  const Millis now = kT0 + 40 * kDay;
  // One millisecond past the 31 days for which rows are kept; the next value is one millisecond
  // inside them.
  const Millis old = now - 31 * kDay - 1;
  const Millis recent = now - 31 * kDay + 1;
  const int64_t task = store_->AddPingTask({0, "p", "icmp", "x", 60, {}, kT0}).ValueOr(0);
  ASSERT_FALSE(store_->AddPingResult({task, "u1", old, 1}));
  ASSERT_FALSE(store_->AddPingResult({task, "u1", recent, 2}));
  ASSERT_FALSE(store_->AddCommandTask({"old", "u1", "", "ls", old, true, "", 0, old}));
  // Created long ago but finished recently, so it stays: the age of a task counts from its finish.
  // The task without a finish is kept however old it is.
  ASSERT_FALSE(store_->AddCommandTask({"recent", "u1", "", "ls", old, true, "", 0, recent}));
  ASSERT_FALSE(store_->AddCommandTask({"running", "u1", "", "ls", old}));
  ASSERT_FALSE(store_->AddOperator({"alice", "h", 0, 0, kT0}));
  // This session ends exactly at the time of Maintain and is removed; the one ending a millisecond
  // later stays.
  ASSERT_FALSE(store_->AddSession({SecretDigest("a"), "alice", "c", kT0, now}));
  ASSERT_FALSE(store_->AddSession({SecretDigest("b"), "alice", "c", kT0, now + 1}));
  ASSERT_FALSE(store_->AddAudit({0, old, "", "", "login", "", ""}));

  // The second run must find nothing more to delete.
  for (int run = 0; run < 2; ++run) {
    ASSERT_FALSE(store_->Maintain(now));
    const std::vector<PingResult> results = store_->PingResults(task, "u1", 0, now).ValueOr({});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value, 2);
    EXPECT_FALSE(store_->CommandTaskById("old")->has_value());
    EXPECT_TRUE(store_->CommandTaskById("recent")->has_value());
    EXPECT_TRUE(store_->CommandTaskById("running")->has_value());
    EXPECT_EQ(RawQuery(DbPath(), "SELECT COUNT(*) FROM sessions"), "1");
    EXPECT_EQ(store_->Audit(10).ValueOr({}).size(), 1u);  // the audit log is kept
  }
  // An expired session is refused even before Maintain removes it.
  EXPECT_FALSE(
      store_->SessionByDigest(SecretDigest("b"), now + 1).ValueOr(std::nullopt).has_value());
  // One millisecond before its expiry the same session is still accepted.
  EXPECT_TRUE(store_->SessionByDigest(SecretDigest("b"), now).ValueOr(std::nullopt).has_value());
}

TEST_F(StoreTest, CommandTasksFinishOnceAndAuditPages) {
  AddHost("web", "u1");
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(store_->AddCommandTask({"t" + std::to_string(i), "u1", "alice", "ls", kT0 + i}));
  }
  EXPECT_TRUE(store_->AddCommandTask({"t0", "u1", "alice", "ls", kT0}).Is(kConflict));
  EXPECT_TRUE(store_->AddCommandTask({"tx", "nope", "alice", "ls", kT0}).Is(kNotFound));
  // True means that this call finished the task. The fallback is the opposite of the expected
  // value each time, so an error cannot pass for the right answer.
  EXPECT_EQ(store_->FinishCommandTask("t1", "out\n", 3, kT0 + 9).ValueOr(false), true);
  EXPECT_EQ(store_->FinishCommandTask("t1", "again", 0, kT0 + 10).ValueOr(true), false);
  // An unknown task is not an error here, just one that was not finished by this call.
  EXPECT_EQ(store_->FinishCommandTask("nope", "", 0, kT0).ValueOr(true), false);
  const CommandTask t1 = store_->CommandTaskById("t1")->value();
  EXPECT_TRUE(t1.finished);
  // The first result stands; the second call changed neither output, exit code nor time.
  EXPECT_EQ(t1.output, "out\n");
  EXPECT_EQ(t1.exit_code, 3);
  EXPECT_EQ(t1.finished_at, kT0 + 9);
  std::vector<std::string> newest;
  for (const CommandTask& t : store_->CommandTasks("u1", 3).ValueOr({})) {
    newest.push_back(t.task_id);
  }
  EXPECT_EQ(newest, (std::vector<std::string>{"t4", "t3", "t2"}));

  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(store_->AddAudit({0, kT0 + i, "alice", "u1", "exec", std::to_string(i), ""}));
  }
  const std::vector<AuditEntry> first = store_->Audit(2).ValueOr({});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].detail, "4");
  // The id of the last entry seen is the cursor and is itself left out: after 4 and 3 the next
  // page holds 2, 1 and 0.
  const std::vector<AuditEntry> next = store_->Audit(10, first[1].id).ValueOr({});
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].detail, "2");
  EXPECT_EQ(next[2].detail, "0");
  EXPECT_TRUE(store_->Audit(0).ValueOr({{}}).empty());
}

TEST_F(StoreTest, OperatorsAndSessions) {
  ASSERT_FALSE(store_->AddOperator({"alice", "h1", 0, 0, kT0}));
  EXPECT_TRUE(store_->AddOperator({"alice", "h2", 0, 0, kT0}).Is(kConflict));
  EXPECT_EQ(store_->OperatorCount().ValueOr(0), 1u);
  // Sets a failure count and a lock-out time, so the password change below has something to clear.
  ASSERT_FALSE(store_->RecordLoginFailure("alice", 4, kT0 + 8000));
  ASSERT_FALSE(store_->AddSession({SecretDigest("s1"), "alice", "c", kT0, kT0 + kHour}));
  // Sessions, login failures and passwords all need an existing operator.
  EXPECT_TRUE(store_->AddSession({SecretDigest("s2"), "bob", "c", kT0, kT0 + kHour}).Is(kNotFound));
  EXPECT_TRUE(store_->RecordLoginFailure("bob", 1, 0).Is(kNotFound));
  EXPECT_TRUE(store_->SetPassword("bob", "h").Is(kNotFound));

  // A new password clears the lock-out and ends the sessions.
  ASSERT_FALSE(store_->SetPassword("alice", "h3"));
  const Operator op = store_->OperatorByName("alice")->value();
  EXPECT_EQ(op.password_hash, "h3");
  EXPECT_EQ(op.failed_logins, 0);
  EXPECT_EQ(op.locked_until, 0);
  // The lookup itself succeeds and finds nothing, although the session had an hour left at kT0.
  EXPECT_FALSE(store_->SessionByDigest(SecretDigest("s1"), kT0)->has_value());

  ASSERT_FALSE(store_->AddSession({SecretDigest("s3"), "alice", "c", kT0, kT0 + kHour}));
  // Ends this one session by its digest, without touching the operator's password.
  ASSERT_FALSE(store_->RemoveSession(SecretDigest("s3")));
  EXPECT_FALSE(store_->SessionByDigest(SecretDigest("s3"), kT0)->has_value());
}

}  // namespace
}  // namespace vorlix::dashboard::store
