/*
 * Tests the traffic history from its JSON codec up to a store that is killed in the middle of
 * saving. Most store tests drive SampleTick and SaveTick by hand with a fake clock and fake
 * counters, so the expected figures are exact. A sample queues the difference from the previous
 * counters, a save folds the queue into one record per interface and writes the file, and totals
 * cover both. Later tests let the background tasks run, race them against stops and
 * reconfigurations, and fork children that save until they are killed.
 */
#include "netstatic/traffic_history.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "net/dns/helper_process.h"

namespace vorlix::netstatic {

// Compares a total with {tx, rx}; found by gmock through the record's namespace.
bool operator==(const TrafficData& a, const std::pair<uint64_t, uint64_t>& b) {
  return a.tx == b.first && a.rx == b.second;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Seconds since the epoch. The JSON texts below spell out this number and offsets from it, so
// changing it means changing them too.
constexpr uint64_t kNow = 1'700'000'000;
constexpr uint64_t kDay = 24 * 3600;

// Interface counters that a test sets; thread-safe, since the store's tasks
// read them too. With a step, every read first adds it to each counter.
class FakeCounters {
 public:
  // Sets absolute counter values, adding the interface on first use. Interfaces that a test does
  // not name again keep their last values and so show no traffic.
  void Set(const std::string& name, uint64_t sent, uint64_t recv) {
    std::lock_guard lock(mu_);
    for (auto& c : counters_) {
      if (c.name == name) {
        c.bytesSent = sent;
        c.bytesRecv = recv;
        return;
      }
    }
    counters_.push_back({name, sent, recv});
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  void SetStep(uint64_t step) {
    std::lock_guard lock(mu_);
    step_ = step;
  }
  // The returned function refers to this object, which must therefore outlive any store that uses
  // it.
  TrafficStore::CounterSource source() {
    return [this]() -> Result<std::vector<monitoring::InterfaceCounters>> {
      std::lock_guard lock(mu_);
      // Returns before the step is added, so a failed read leaves the counters where they were.
      if (failing_) return Error::New("open /proc/net/dev: no such file or directory");
      for (auto& c : counters_) {
        c.bytesSent += step_;
        c.bytesRecv += step_;
      }
      return counters_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<monitoring::InterfaceCounters> counters_;
  bool failing_ = false;
  uint64_t step_ = 0;
};

// Stores are locals of the test bodies, so they are gone before the counters and clock that their
// callbacks refer to. The clock is atomic because a running store may read it from its tasks while
// a test moves it.
class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("net_static.json"); }
  TrafficStore::Options options() {
    return {path(), counters_.source(), [this] { return now_.load(); }};
  }
  // A file that does not decode fails the test without ending it, and the caller goes on with an
  // empty history.
  NetStatic fileContent() const {
    Result<NetStatic> decoded = DecodeNetStatic(ReadFile(path()));
    EXPECT_TRUE(decoded.ok()) << decoded.error().message();
    return decoded.ok() ? *decoded : NetStatic{};
  }
  // Samples `names` at `sent`/`recv`, as one tick of the sampler.
  void sample(TrafficStore& store, std::initializer_list<const char*> names, uint64_t sent,
              uint64_t recv) {
    for (const char* name : names) counters_.Set(name, sent, recv);
    store.SampleTick();
  }

  TempDir dir_;
  FakeCounters counters_;
  std::atomic<uint64_t> now_{kNow};
};

// ---- The file format

TEST(NetStaticCodecTest, EncodesByteExactInFileOrder) {
  NetStatic history;
  // The interfaces come out sorted by name, whatever the order of insertion, while the nics list
  // keeps the order it was given.
  history.interfaces["eth0"] = {{kNow, 10, 20}, {kNow + 600, 0, 5}};
  history.interfaces["Eth9"] = {{1, 2, 3}};  // upper case sorts first in byte order
  // Covers the escaping of angle brackets and the largest 64-bit value, which must be written
  // digit for digit and not pass through a double.
  history.interfaces["wl<1>"] = {{4, 18446744073709551615u, 6}};
  history.config = {31, 0.5, 600, std::vector<std::string>{"eth0", "Eth9"}};
  EXPECT_EQ(EncodeNetStatic(history),
            R"({"interfaces":{"Eth9":[{"timestamp":1,"tx":2,"rx":3}],)"
            R"("eth0":[{"timestamp":1700000000,"tx":10,"rx":20},)"
            R"({"timestamp":1700000600,"tx":0,"rx":5}],)"
            R"("wl\u003c1\u003e":[{"timestamp":4,"tx":18446744073709551615,"rx":6}]},)"
            R"("config":{"data_preserve_day":31,"detect_interval":0.5,"save_interval":600,)"
            R"("nics":["eth0","Eth9"]}})");

  // Encoding does not fill in defaults: zeros stay zeros and an absent nics list becomes null. The
  // defaults seen in saved files come from the store.
  NetStatic empty;
  EXPECT_EQ(EncodeNetStatic(empty),
            R"({"interfaces":{},"config":{"data_preserve_day":0,"detect_interval":0,)"
            R"("save_interval":0,"nics":null}})");

  EXPECT_EQ(DecodeNetStatic(EncodeNetStatic(history)).value(), history);
  EXPECT_EQ(DecodeNetStatic(EncodeNetStatic(empty)).value(), empty);
}

TEST(NetStaticCodecTest, DecodesForgivinglyButRejectsWrongTypes) {
  using Nics = std::optional<std::vector<std::string>>;
  // A value is checked only where it is used: 1e999 is skipped inside an unknown member but
  // rejected as save_interval. 18446744073709551616 is 2^64, one more than a counter can hold. The
  // rejected rows leave the expected history and config empty, as the loop never compares them.
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::map<std::string, std::vector<TrafficData>> interfaces;
    NetStaticConfig config;
  } cases[] = {
      {"any order, unknown members skipped, keys in any case",
       R"({"config":{"SAVE_INTERVAL":5,"x":[1e999,{"a":null}],"nics":["e0"]},"extra":1e999,)"
       R"("Interfaces":{"e0":[{"rx":3,"note":"x","TX":2,"timestamp":1}]}})",
       true,
       {{"e0", {{1, 2, 3}}}},
       {0, 0, 5, Nics(std::vector<std::string>{"e0"})}},
      {"missing and null members stay zero or empty",
       R"({"interfaces":{"e0":[{"tx":7},null,{"timestamp":null}],"e1":null},"config":null})",
       true,
       {{"e0", {{0, 7, 0}, {}, {}}}, {"e1", {}}},
       {}},
      {"a bare null is an empty history", "null", true, {}, {}},
      {"empty nics list is kept apart from an absent one",
       R"({"config":{"nics":[],"data_preserve_day":-3.5}})",
       true,
       {},
       {-3.5, 0, 0, Nics(std::vector<std::string>{})}},
      {"the last of duplicate names wins",
       R"({"interfaces":{"e0":[{"tx":1}],"e0":[{"tx":2}]}})",
       true,
       {{"e0", {{0, 2, 0}}}},
       {}},
      {"interfaces as a string", R"({"interfaces":"eth0"})", false, {}, {}},
      {"interfaces as a list", R"({"interfaces":[]})", false, {}, {}},
      {"records as an object", R"({"interfaces":{"e0":{"tx":1}}})", false, {}, {}},
      {"a record as a number", R"({"interfaces":{"e0":[5]}})", false, {}, {}},
      {"a counter as a text", R"({"interfaces":{"e0":[{"tx":"5"}]}})", false, {}, {}},
      {"a negative counter", R"({"interfaces":{"e0":[{"rx":-1}]}})", false, {}, {}},
      {"a fractional counter", R"({"interfaces":{"e0":[{"timestamp":1.5}]}})", false, {}, {}},
      {"a counter in exponent form", R"({"interfaces":{"e0":[{"tx":1e3}]}})", false, {}, {}},
      {"a counter beyond 64 bits",
       R"({"interfaces":{"e0":[{"tx":18446744073709551616}]}})",
       false,
       {},
       {}},
      {"an interval as a text", R"({"config":{"save_interval":"600"}})", false, {}, {}},
      {"an interval beyond a double", R"({"config":{"save_interval":1e999}})", false, {}, {}},
      {"nics as a text", R"({"config":{"nics":"eth0"}})", false, {}, {}},
      {"a nics entry as a number", R"({"config":{"nics":[1]}})", false, {}, {}},
      {"config as a list", R"({"config":[]})", false, {}, {}},
      {"a top level that is a list", "[]", false, {}, {}},
      {"cut off in the middle", R"({"interfaces":{"e0":[{"timestamp":17)", false, {}, {}},
      {"trailing bytes", R"({"interfaces":{}} x)", false, {}, {}},
      {"invalid UTF-8 in a name", "{\"interfaces\":{\"e\xff\":[]}}", false, {}, {}},
      {"nested too deep",
       R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    Result<NetStatic> got = DecodeNetStatic(c.text);
    // Fatal, because the checks below read the decoded value, which exists only on success.
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << got.error().message();
    if (!c.ok) continue;
    EXPECT_EQ(got->interfaces, c.interfaces) << c.name;
    EXPECT_EQ(got->config, c.config) << c.name;
  }
}

TEST(TaskPeriodTest, NonPositivePeriodsTakeTheDefault) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The second argument of taskPeriod is the default in seconds, here 2. The cap of 1'000'000'000
  // seconds keeps the conversion in range: in nanoseconds it is 1e18, while a signed 64-bit count
  // ends near 9.2e18.
  const struct {
    double setting;
    SteadyClock::duration want;
  } cases[] = {
      {5, seconds(5)},
      {0.01, milliseconds(10)},
      {0, seconds(2)},
      {-5, seconds(2)},
      {1e-12, seconds(2)},  // truncates to no time at all
      {1e30, seconds(1'000'000'000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskPeriod(c.setting, 2), c.want) << c.setting;
  }
}

// ---- Loading

TEST_F(StoreTest, LoadsWhatIsOnDisk) {
  // What a store without any history saves. Its first 40 bytes serve as the half-written file.
  const std::string fresh_config_file =
      R"({"interfaces":{},"config":{"data_preserve_day":31,"detect_interval":2,)"
      R"("save_interval":600,"nics":null}})";
  // `stored` is the config as Snapshot gives it and `active` the one in force. Only zeros are
  // replaced by defaults: a detect_interval of -5 shows as -5 in both, and a zero retention
  // becomes 31. In the purge case the cut-off is 1700000000 - 30 * 86400 = 1697408000; the record
  // at exactly that second stays and the one a second older goes.
  const struct {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool moved_aside;
    std::map<std::string, std::vector<TrafficData>> history;
    NetStaticConfig stored;
    NetStaticConfig active;
  } cases[] = {
      {"no file", std::nullopt, false, {}, {31, 2, 600}, {31, 2, 600}},
      {"empty file", "", false, {}, {31, 2, 600}, {31, 2, 600}},
      {"half-written file", fresh_config_file.substr(0, 40), true, {}, {31, 2, 600}, {31, 2, 600}},
      {"interfaces as a string",
       R"({"interfaces":"eth0","config":{}})",
       true,
       {},
       {31, 2, 600},
       {31, 2, 600}},
      // The stored values stay as read; the tasks tick at the defaults.
      {"negative intervals",
       R"({"interfaces":{"eth0":[{"timestamp":1699999000,"tx":1,"rx":2}]},)"
       R"("config":{"detect_interval":-5,"save_interval":-1,"nics":["eth0"]}})",
       false,
       {{"eth0", {{kNow - 1000, 1, 2}}}},
       {0, -5, -1, std::vector<std::string>{"eth0"}},
       {31, -5, -1, std::vector<std::string>{"eth0"}}},
      {"zero save interval",
       R"({"config":{"data_preserve_day":10,"save_interval":0,"detect_interval":5}})",
       false,
       {},
       {10, 5, 0},
       {10, 5, 600}},
      // Cut-off is now minus the retention; an interface left empty goes.
      {"old records purged",
       R"({"interfaces":{"eth0":[{"timestamp":1697407999,"tx":1},{"timestamp":1697408000,"tx":2}],)"
       R"("eth1":[{"timestamp":5,"tx":3}]},"config":{"data_preserve_day":30}})",
       false,
       {{"eth0", {{kNow - 30 * kDay, 2, 0}}}},
       {30, 0, 0},
       {30, 2, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's Stop has saved a file and may have left a backup, so both are cleared to
    // give each case its own starting point.
    std::filesystem::remove(path() + ".bak");
    std::filesystem::remove(path());
    if (c.file) WriteFile(path(), *c.file);
    TrafficStore store(options());
    ASSERT_TRUE(store.StartOrContinue().ok());
    EXPECT_TRUE(store.running());
    EXPECT_EQ(std::filesystem::exists(path() + ".bak"), c.moved_aside);
    if (c.moved_aside) {
      // The backup must hold the rejected bytes unchanged, so that nothing of the damaged file is
      // lost.
      EXPECT_EQ(ReadFile(path() + ".bak"), *c.file);
    }
    NetStatic loaded = store.Snapshot();
    EXPECT_EQ(loaded.interfaces, c.history);
    EXPECT_EQ(loaded.config, c.stored);
    EXPECT_EQ(store.ActiveConfig(), c.active);
    // A save writes the defaults in place of zeros and keeps the rest as read.
    ASSERT_TRUE(store.Stop().ok());
    EXPECT_EQ(fileContent().config, configOrDefault(c.stored));
  }
}

TEST_F(StoreTest, UnparsableFileKeepsTheHistoryInMemory) {
  // The same store is started twice. Its first run leaves one record of 150 - 100 sent and 170 -
  // 100 received, which the failed parse of the second start must not wipe out.
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  sample(store, {"eth0"}, 100, 100);
  sample(store, {"eth0"}, 150, 170);
  ASSERT_TRUE(store.Stop().ok());
  WriteFile(path(), "{\"interfaces\":{\"eth0\":[{\"timest");
  ASSERT_TRUE(store.StartOrContinue().ok());
  EXPECT_THAT(store.Snapshot().interfaces,
              ElementsAre(Pair("eth0", ElementsAre(TrafficData{kNow, 50, 70}))));
  EXPECT_TRUE(std::filesystem::exists(path() + ".bak"));
}

TEST_F(StoreTest, UnreadableFileFailsTheStartUntilItIsFixed) {
  // A directory in place of the file makes the read itself fail. Unlike bad content, this is
  // returned as an error, and the store does not start.
  std::filesystem::create_directory(path());
  TrafficStore store(options());
  Error err = store.StartOrContinue();
  EXPECT_EQ(err.message(), "read " + path() + ": is a directory");
  EXPECT_FALSE(store.running());
  EXPECT_TRUE(store.Stop().ok());  // not running: nothing to do

  std::filesystem::remove(path());
  {
    // Sparse, so the test costs no disk space.
    WriteFile(path(), "");
    // One byte over the limit. The file is refused for its size and is not moved aside, as the
    // check for the backup below shows.
    std::filesystem::resize_file(path(), kMaxHistoryFileSize + 1);
  }
  err = store.StartOrContinue();
  EXPECT_EQ(err.message(), "read " + path() + ": file larger than 67108864 bytes");
  EXPECT_FALSE(std::filesystem::exists(path() + ".bak"));

  std::filesystem::remove(path());
  // The same store object starts now, so a failed start leaves nothing behind that blocks a later
  // one.
  EXPECT_TRUE(store.StartOrContinue().ok());
  EXPECT_TRUE(store.running());
}

// ---- Sampling, folding and totals

TEST_F(StoreTest, SamplesDifferencesOfCountersThatMayGoBack) {
  // Never started, so no task runs and the ticks below are the only ones; SampleTick and SaveTick
  // work without a start.
  TrafficStore store(options());
  sample(store, {"eth0"}, 1'000'000, 1'000'000);  // first sighting: baseline only
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0), IsEmpty());
  sample(store, {"eth0"}, 10, 10);  // re-created interface: nothing, new baseline
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0), IsEmpty());
  sample(store, {"eth0"}, 110, 60);
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0),
              ElementsAre(Pair("eth0", std::pair<uint64_t, uint64_t>{100, 50})));

  // Sent up while received falls: the sent difference and nothing received.
  sample(store, {"eth0"}, 210, 5);
  // A failing counter source records nothing and keeps the baseline.
  counters_.SetFailing(true);
  store.SampleTick();
  counters_.SetFailing(false);
  sample(store, {"eth0"}, 210, 25);
  // The queue now holds 100 + 100 sent and 50 + 0 + 20 received. The 20 is 25 - 5, measured from
  // the baseline set before the failure.
  now_ = kNow + 600;
  ASSERT_TRUE(store.SaveTick().ok());
  EXPECT_THAT(store.Snapshot().interfaces,
              ElementsAre(Pair("eth0", ElementsAre(TrafficData{kNow + 600, 200, 70}))));
  // The saved file holds exactly that record, stamped with the save's time.
  EXPECT_EQ(ReadFile(path()),
            R"({"interfaces":{"eth0":[{"timestamp":1700000600,"tx":200,"rx":70}]},)"
            R"("config":{"data_preserve_day":31,"detect_interval":2,"save_interval":600,)"
            R"("nics":null}})");

  // An interval without traffic adds no record.
  sample(store, {"eth0"}, 210, 25);
  ASSERT_TRUE(store.SaveTick().ok());
  // Still the single record of the first save.
  EXPECT_EQ(store.Snapshot().interfaces.at("eth0").size(), 1u);
}

TEST_F(StoreTest, TotalsCoverInclusiveRangesOfHistoryAndQueue) {
  TrafficStore store(options());
  // Both interfaces get a baseline of 0. eth1 is not touched in the loop, so it gains no records
  // and its whole 310 arrives in the last sample.
  sample(store, {"eth0", "eth1"}, 0, 0);
  // These times are far smaller than the default retention of 31 days, or 2678400 seconds, so now
  // minus retention would be negative. The records have to survive the saves all the same.
  for (uint64_t t : {100, 200, 300}) {
    now_ = t;
    sample(store, {"eth0"}, t, t * 2);
    ASSERT_TRUE(store.SaveTick().ok());  // records of tx 100, rx 200 at t
  }
  now_ = 400;
  // eth0's received counter falls from 600 to 1, which counts as nothing received.
  sample(store, {"eth0", "eth1"}, 310, 1);  // queued: eth0 tx 10, eth1 tx 310 rx 1
  using Totals = std::map<std::string, std::pair<uint64_t, uint64_t>>;
  // Both bounds are inclusive, and an end of 0 means no upper bound. For 300 to 0, eth0 has the
  // record at 300 plus the queue: 100 + 10 sent and 200 + 0 received. An interface without traffic
  // in the range is left out, not listed with zeros.
  const struct {
    uint64_t start, end;
    Totals want;
  } cases[] = {
      {0, 0, {{"eth0", {310, 600}}, {"eth1", {310, 1}}}},
      {200, 300, {{"eth0", {200, 400}}}},
      {300, 0, {{"eth0", {110, 200}}, {"eth1", {310, 1}}}},
      {0, 200, {{"eth0", {200, 400}}}},
      {400, 400, {{"eth0", {10, 0}}, {"eth1", {310, 1}}}},
      {250, 260, {}},
      {401, 0, {}},
  };
  for (const auto& c : cases) {
    Totals got;
    for (const auto& [name, total] : store.GetTotalTrafficBetween(c.start, c.end)) {
      // A total belongs to no single moment, so its timestamp stays 0.
      EXPECT_EQ(total.timestamp, 0u);
      got[name] = {total.tx, total.rx};
    }
    EXPECT_EQ(got, c.want) << c.start << ".." << c.end;
  }
}

// A corrupt or hand-edited file may hold counters near the limit: their
// sums stop there instead of wrapping round to a small, plausible figure.
TEST_F(StoreTest, TotalsOfHugeRecordsStopAtTheLargestValue) {
  // The sent values exceed the limit by 10 within the history alone. The received values add up to
  // exactly 18446744073709551615, so it is the 9 queued below that would make them wrap.
  WriteFile(path(),
            R"({"interfaces":{"eth0":[{"timestamp":1699999000,"tx":18446744073709551615,"rx":5},)"
            R"({"timestamp":1699999500,"tx":10,"rx":18446744073709551610}]}})");
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  sample(store, {"eth0"}, 0, 0);
  sample(store, {"eth0"}, 7, 9);  // queued on top: tx 7, rx 9
  const std::pair<uint64_t, uint64_t> saturated(UINT64_MAX, UINT64_MAX);
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0), ElementsAre(Pair("eth0", saturated)));
  // Folding the queue into one record adds the same way.
  ASSERT_TRUE(store.SaveTick().ok());
  // The saved record has joined the history and the queue is empty, so this total is a sum over
  // records alone.
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0), ElementsAre(Pair("eth0", saturated)));
  ASSERT_TRUE(store.Stop().ok());
}

TEST_F(StoreTest, RecordsOnlyTheListedInterfaces) {
  TrafficStore store(options());
  ASSERT_TRUE(store.SetNewConfig({0, 0, 0, std::vector<std::string>{"eth0"}}).ok());
  // "Eth0" is there to show that names are matched with regard to case.
  sample(store, {"eth0", "eth1", "Eth0"}, 0, 0);
  sample(store, {"eth0", "eth1", "Eth0"}, 5, 5);
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0),
              ElementsAre(Pair("eth0", std::pair<uint64_t, uint64_t>{5, 5})));
}

TEST_F(StoreTest, NarrowingTheListForgetsQueueAndCountersButNotHistory) {
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  sample(store, {"eth0", "eth1"}, 0, 0);
  sample(store, {"eth0", "eth1"}, 10, 10);
  ASSERT_TRUE(store.SaveTick().ok());
  // Each interface now has a record of 10 and a queued 5. Narrowing the list drops eth1's 5 and
  // keeps eth0's, hence the totals of 15 and 10.
  sample(store, {"eth0", "eth1"}, 15, 15);  // queued for both

  ASSERT_TRUE(store.SetNewConfig({0, 0, 0, std::vector<std::string>{"eth0"}}).ok());
  EXPECT_THAT(store.GetTotalTrafficBetween(0, 0),
              ElementsAre(Pair("eth0", std::pair<uint64_t, uint64_t>{15, 15}),
                          Pair("eth1", std::pair<uint64_t, uint64_t>{10, 10})));
  // The config change writes the file without folding the queue, so eth0's queued 5 is not in it
  // yet.
  EXPECT_THAT(fileContent().interfaces,
              ElementsAre(Pair("eth0", ElementsAre(TrafficData{kNow, 10, 10})),
                          Pair("eth1", ElementsAre(TrafficData{kNow, 10, 10}))));

  // Widened again: eth1 starts from a new baseline, not from its old counters.
  ASSERT_TRUE(store.SetNewConfig({0, 0, 0, std::vector<std::string>{}}).ok());
  // An empty list records every interface, unlike an absent one, which changes nothing. With its
  // old counter of 15, eth1 would gain 5 here; its total stays at 10 because this sample only sets
  // the baseline.
  sample(store, {"eth0", "eth1"}, 20, 20);
  EXPECT_EQ(store.GetTotalTrafficBetween(0, 0).at("eth1").tx, 10u);
  sample(store, {"eth0", "eth1"}, 21, 21);
  EXPECT_EQ(store.GetTotalTrafficBetween(0, 0).at("eth1").tx, 11u);

  // An absent list leaves the recorded set as it is.
  ASSERT_TRUE(store.SetNewConfig({0, 0, 0, std::vector<std::string>{"eth1"}}).ok());
  ASSERT_TRUE(store.SetNewConfig({7, 0, 0, std::nullopt}).ok());
  // The zeros in the new config do not become active: the intervals are still 2 and 600.
  EXPECT_EQ(store.ActiveConfig(), (NetStaticConfig{7, 2, 600, std::vector<std::string>{"eth1"}}));
  ASSERT_TRUE(store.Stop().ok());
}

TEST_F(StoreTest, OldRecordsGoAtSaveStopAndConfigChange) {
  WriteFile(path(), R"({"interfaces":{"eth0":[{"timestamp":1700000000,"tx":1}],)"
                    R"("eth1":[{"timestamp":1700100000,"tx":2}]}})");
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  // The cut-off is now kNow + 1, so eth0's record at kNow is one second too old, while eth1's is
  // 100000 seconds later and stays.
  now_ = kNow + 31 * kDay + 1;
  ASSERT_TRUE(store.SaveTick().ok());
  EXPECT_THAT(fileContent().interfaces, ElementsAre(Pair("eth1", ::testing::SizeIs(1))));

  // A shorter retention purges after writing the file, as the save comes first.
  ASSERT_TRUE(store.SetNewConfig({1, 0, 0, std::nullopt}).ok());
  // With one day of retention the cut-off moves to kNow + 30 days + 1, past eth1's record. Memory
  // is purged at once, but the file keeps the record until Stop saves again.
  EXPECT_THAT(store.Snapshot().interfaces, IsEmpty());
  EXPECT_THAT(fileContent().interfaces, ::testing::SizeIs(1));
  ASSERT_TRUE(store.Stop().ok());
  EXPECT_THAT(fileContent().interfaces, IsEmpty());
}

// ---- Start, stop and configuration

TEST_F(StoreTest, FirstRunWritesTheFileAtOnce) {
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  // A start alone creates nothing; the file first appears with the config change.
  EXPECT_FALSE(std::filesystem::exists(path()));
  ASSERT_TRUE(store.SetNewConfig({0, 0, 0, std::vector<std::string>{"eth0", "eth1"}}).ok());
  EXPECT_EQ(ReadFile(path()),
            R"({"interfaces":{},"config":{"data_preserve_day":31,"detect_interval":2,)"
            R"("save_interval":600,"nics":["eth0","eth1"]}})");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mode may have no bit beyond 0644. A stricter umask can clear more bits, so the test does
  // not ask for equality.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  // eth2 moves like the others but is not listed, so it must not show up in the file.
  sample(store, {"eth0", "eth1", "eth2"}, 1000, 1000);
  sample(store, {"eth0", "eth1", "eth2"}, 1500, 1100);
  now_ = kNow + 600;
  ASSERT_TRUE(store.SaveTick().ok());
  EXPECT_EQ(ReadFile(path()),
            R"({"interfaces":{"eth0":[{"timestamp":1700000600,"tx":500,"rx":100}],)"
            R"("eth1":[{"timestamp":1700000600,"tx":500,"rx":100}]},)"
            R"("config":{"data_preserve_day":31,"detect_interval":2,)"
            R"("save_interval":600,"nics":["eth0","eth1"]}})");
  ASSERT_TRUE(store.Stop().ok());
}

TEST_F(StoreTest, StopSavesOnceAndCountersSurviveIt) {
  TrafficStore store(options());
  EXPECT_TRUE(store.Stop().ok());  // never started: no file
  EXPECT_FALSE(std::filesystem::exists(path()));

  ASSERT_TRUE(store.StartOrContinue().ok());
  ASSERT_TRUE(store.StartOrContinue().ok());  // already running: nothing happens
  sample(store, {"eth0"}, 100, 100);
  sample(store, {"eth0"}, 130, 100);
  // Stop folds the queue with the time of the stop, so the record carries kNow + 5 and not the
  // time of the samples.
  now_ = kNow + 5;
  ASSERT_TRUE(store.Stop().ok());
  EXPECT_FALSE(store.running());
  EXPECT_THAT(fileContent().interfaces,
              ElementsAre(Pair("eth0", ElementsAre(TrafficData{kNow + 5, 30, 0}))));
  // Removed so that a save by the second Stop would show as a new file.
  std::filesystem::remove(path());
  EXPECT_TRUE(store.Stop().ok());  // second stop: no save
  EXPECT_FALSE(std::filesystem::exists(path()));

  // After a restart the first tick counts from the counters seen before.
  ASSERT_TRUE(store.StartOrContinue().ok());
  now_ = kNow + 10;
  sample(store, {"eth0"}, 180, 100);
  // The range starts after the record at kNow + 5, leaving only the new traffic: 180 - 130 = 50.
  // Had the restart forgotten the counters, this sample would be a mere baseline and eth0 would be
  // missing.
  EXPECT_EQ(store.GetTotalTrafficBetween(kNow + 6, 0).at("eth0").tx, 50u);
  ASSERT_TRUE(store.Stop().ok());
}

TEST_F(StoreTest, SaveFailureOnlyStopReports) {
  // The temporary file cannot be created where a directory stands.
  std::filesystem::create_directory(path() + ".tmp");
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  // The config change succeeds although its save cannot, whereas SaveTick and Stop return the
  // error.
  EXPECT_TRUE(store.SetNewConfig({}).ok());
  EXPECT_FALSE(store.SaveTick().ok());
  Error err = store.Stop();
  EXPECT_EQ(err.message(), "open " + path() + ".tmp: is a directory");
  // The store is stopped even when its last save fails, so a caller cannot rely on running() to
  // learn whether the data was written.
  EXPECT_FALSE(store.running());

  // A directory that cannot be made fails the save as well.
  WriteFile(dir_.file("plain"), "");
  TrafficStore::Options opts = options();
  // A regular file stands where a parent directory is needed, so the directory below it cannot be
  // created.
  opts.path = dir_.file("plain") + "/sub/net_static.json";
  TrafficStore nowhere(opts);
  EXPECT_EQ(nowhere.SaveTick().message(), "mkdir " + dir_.file("plain") + "/sub: not a directory");
}

TEST_F(StoreTest, CreatesMissingDirectories) {
  TrafficStore::Options opts = options();
  opts.path = dir_.file("a/b/net_static.json");
  TrafficStore store(opts);
  ASSERT_TRUE(store.SetNewConfig({}).ok());
  EXPECT_TRUE(std::filesystem::exists(opts.path));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("a").c_str(), &st), 0);
  // As with the file, only extra permission bits count as wrong, since the umask may remove some.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
}

// ---- The real tasks

// Waits for `done` with a generous deadline; no timing is asserted.
template <typename F>
bool eventually(F done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    // Checked only after `done` has returned false, so a condition that comes true late still
    // counts if it is seen first.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(StoreTest, TasksSampleAndSaveOnTheirOwn) {
  counters_.Set("eth0", 0, 0);
  // Each read moves both counters by 100, so the traffic depends only on the number of samples and
  // not on their timing.
  counters_.SetStep(100);
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  // The running tasks must take up the new periods: at the default save interval of 600 seconds,
  // the wait below would reach its 60-second deadline.
  ASSERT_TRUE(store.SetNewConfig({0, 0.01, 0.05, std::nullopt}).ok());
  ASSERT_TRUE(eventually([&] {
    // Reads the file while the save task keeps replacing it, and fileContent fails the test on
    // text that does not decode, so each poll also checks that readers see whole files.
    NetStatic on_disk = fileContent();
    return on_disk.interfaces.count("eth0") && on_disk.interfaces["eth0"].size() >= 2;
  }));
  EXPECT_EQ(fileContent().config, (NetStaticConfig{31, 0.01, 0.05, std::nullopt}));
  ASSERT_TRUE(store.Stop().ok());
  // Nothing samples after the stop.
  const auto totals = store.GetTotalTrafficBetween(0, 0);
  // Five sampling periods; a task still alive would very likely have raised the total by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(store.GetTotalTrafficBetween(0, 0).at("eth0").tx, totals.at("eth0").tx);
  const NetStatic saved = fileContent();
  for (const TrafficData& r : saved.interfaces.at("eth0")) {
    // Each sample adds 100 to both directions, so a record that is uneven or not a multiple of 100
    // would mean a lost or torn sample.
    EXPECT_EQ(r.tx % 100, 0u);
    EXPECT_EQ(r.tx, r.rx);
  }
}

// Stops and reconfigurations racing the tasks and readers must neither
// deadlock (a join while a task waits for the lock) nor lose the file.
TEST_F(StoreTest, StopAndReconfigureWhileTasksRun) {
  counters_.Set("eth0", 0, 0);
  counters_.SetStep(1);
  TrafficStore store(options());
  std::atomic<bool> done{false};
  // Keeps asking for totals throughout, so that readers compete with the tasks, the stops and the
  // config changes.
  std::thread reader([&] {
    while (!done) (void)store.GetTotalTrafficBetween(0, 0);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store.StartOrContinue().ok());
    // Sampling is the faster task here and saving after the second change. The sleep of 0 to 4 ms
    // between them varies the point at which the tasks are interrupted.
    ASSERT_TRUE(store.SetNewConfig({0, 0.001, 0.002, std::nullopt}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
    ASSERT_TRUE(store.SetNewConfig({0, 0.002, 0.001, std::nullopt}).ok());
    ASSERT_TRUE(store.Stop().ok());
  }
  // Set before the join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_TRUE(DecodeNetStatic(ReadFile(path())).ok());
}

// ---- Crashes

// Saves in a tight loop for ever, each save one record more per interface.
// Tells `ready` once the file is loaded.
[[noreturn]] void saveUntilKilled(const std::string& path, uint64_t first_timestamp, int ready) {
  // The callbacks refer to these locals, which stay valid because the function never returns.
  std::atomic<uint64_t> now{first_timestamp};
  uint64_t counter = 0;
  TrafficStore store(
      {path,
       [&]() -> Result<std::vector<monitoring::InterfaceCounters>> {
         // Each read adds 1000 to all interfaces, so one sample followed by one save gives a
         // record of exactly 1000 and 1000.
         counter += 1000;
         return std::vector<monitoring::InterfaceCounters>{
             {"eth0", counter, counter}, {"eth1", counter, counter}, {"eth2", counter, counter}};
       },
       [&] { return now.load(); }});
  // _exit ends the forked child without running the exit handlers it inherited from the test
  // program. The different codes tell the parent which step failed.
  if (!store.StartOrContinue().ok()) _exit(3);
  store.SampleTick();  // baseline
  if (::write(ready, "r", 1) != 1) _exit(4);
  // Then one byte per finished save, for a parent that waits for one; never
  // blocking, so a full pipe cannot hold the saves up.
  if (::fcntl(ready, F_SETFL, O_NONBLOCK) != 0) _exit(5);
  for (;;) {
    store.SampleTick();
    // When the pipe is full the byte is dropped, which does no harm because the parent needs to
    // see just one.
    if (store.SaveTick().ok()) (void)!::write(ready, "s", 1);
    // Gives the next record a timestamp one second later, the pattern by which the parent
    // recognises each record.
    ++now;
  }
}

TEST_F(StoreTest, KilledWhileSavingLeavesAWholeFile) {
  // A sizeable history, so that a kill often lands inside a write.
  NetStatic seed;
  // Record i of each interface is stamped kNow + i and holds 1000 and 1000. The children carry on
  // the same series, so one formula checks seeded and added records alike.
  for (const char* name : {"eth0", "eth1", "eth2"}) {
    for (uint64_t i = 0; i < 3000; ++i) seed.interfaces[name].push_back({kNow + i, 1000, 1000});
  }
  // Intervals of an hour keep the background tasks out of the short rounds, leaving the sampling
  // and saving to the child's own loop.
  seed.config = {31, 3600, 3600, std::nullopt};
  WriteFile(path(), EncodeNetStatic(seed));

  const unsigned seed_value = std::random_device{}();
  std::mt19937 rng(seed_value);
  // Shown with any failure, so that the same delays can be tried again.
  SCOPED_TRACE("random seed " + std::to_string(seed_value));
  size_t records = 3000;
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child starts at the timestamp that follows the last record on disk, so the series has no
    // gap between rounds.
    if (child == 0) saveUntilKilled(path(), kNow + records, ready[1]);
    ::close(ready[1]);
    // With the parent's write end closed, a child that dies early shows up as an end of file here
    // and not as a hang.
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    // On a slow machine no save may finish in the random delays; the last
    // round waits for one, so the history is sure to grow.
    if (round == kRounds - 1) {
      // Skips to the first byte that reports a finished save, or stops at the end of the file if
      // the child has died.
      while (::read(ready[0], &byte, 1) == 1 && byte != 's') {
      }
    }
    // Between 0 and 60 ms, so that the kills fall at different points of the save loop.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
    ::kill(child, SIGKILL);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that ended by itself never reached the kill; its exit code, 3, 4 or 5, names the
    // step that failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

    Result<NetStatic> on_disk = DecodeNetStatic(ReadFile(path()));
    ASSERT_TRUE(on_disk.ok()) << on_disk.error().message();
    ASSERT_EQ(on_disk->interfaces.size(), 3u);
    const size_t count = on_disk->interfaces.at("eth0").size();
    // The file may have grown but must not have lost a record that an earlier round found on disk.
    EXPECT_GE(count, records);
    for (const auto& [name, list] : on_disk->interfaces) {
      // One save writes all the interfaces together, so their lists must be equally long; a
      // difference would mean a mix of two saves.
      ASSERT_EQ(list.size(), count) << name;
      for (size_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i], (TrafficData{kNow + i, 1000, 1000})) << name << " record " << i;
      }
    }
    // The next round continues from what was really saved, which can be more than the parent was
    // told about.
    records = count;
  }
  EXPECT_GT(records, 3000u);  // the children did save
  // No backup means that none of the children found an unparsable file when it loaded the one left
  // by the kill before.
  EXPECT_FALSE(std::filesystem::exists(path() + ".bak"));
  TrafficStore store(options());
  ASSERT_TRUE(store.StartOrContinue().ok());
  EXPECT_EQ(store.Snapshot().interfaces.at("eth2").size(), records);
  EXPECT_FALSE(std::filesystem::exists(path() + ".bak"));
}

// ---- The process's store

TEST(ProcessStoreTest, WorksInTheWorkingDirectory) {
  // The free functions share one store for the process, which keeps net_static.json in the working
  // directory. The directory is therefore changed before the first call and changed back after the
  // last.
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // These checks are non-fatal on purpose: a fatal one would return from the test before the
  // working directory is restored.
  EXPECT_TRUE(StartOrContinue().ok());
  EXPECT_TRUE(SetNewConfig({0, 0, 0, std::vector<std::string>{"lo"}}).ok());
  (void)GetTotalTrafficBetween(0, 0);
  EXPECT_TRUE(Stop().ok());
  // A second stop has nothing left to do and still succeeds.
  EXPECT_TRUE(Stop().ok());
  std::filesystem::current_path(previous);
  Result<NetStatic> saved = DecodeNetStatic(ReadFile(dir.file("net_static.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->config, (NetStaticConfig{31, 2, 600, std::vector<std::string>{"lo"}}));
}

}  // namespace
}  // namespace vorlix::netstatic
