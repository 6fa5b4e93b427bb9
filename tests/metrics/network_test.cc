#include "metrics/network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "common/format.h"
#include "net/dns/helper_process.h"
#include "metrics/sock_diag.h"
#include "metrics/test_support.h"

namespace vorlix::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using vorlix::testing::TempDir;
using vorlix::testing::WriteFile;

std::vector<InterfaceCounters> someCounters() {
  return {
      {"lo", 5, 5}, {"eth0", 100, 1000}, {"docker0", 7, 7}, {"eth1", 20, 200}, {"wlan0", 3, 30}};
}

TEST(InterfaceListTest, FilteredNamesInKernelOrder) {
  Config config;
  config.IncludeNics = "eth*";
  Result<std::vector<std::string>> names = InterfaceList(config, [] { return someCounters(); });
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("eth0", "eth1"));

  config = Config();
  config.ExcludeNics = "eth1";
  names = InterfaceList(config, [] { return someCounters(); });
  ASSERT_TRUE(names.ok());
  EXPECT_THAT(*names, ElementsAre("eth0", "wlan0"));

  names = InterfaceList(config, []() -> Result<std::vector<InterfaceCounters>> {
    return Error::New("open /proc/net/dev: permission denied");
  });
  EXPECT_EQ(names.error().message(), "open /proc/net/dev: permission denied");
}

constexpr char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:  123456     100    0    0    0     0          0         0   123456     100    0 "
    "   0    0     0       0          0\n"
    "  eth0: 9876543210 5000 0 0 0 0 0 12 1234567890 4000 0 0 0 0 0 0\n"
    "wlan0:1000 1 0 0 0 0 0 0 2000 2 0 0 0 0 0 0\n";

TEST(InterfaceListTest, ReadsNetDevUnderHostProc) {
  TempDir root;
  std::filesystem::create_directories(root.file("net"));
  WriteFile(root.file("net/dev"), kNetDev);
  ScopedEnv host_proc("HOST_PROC", root.path().c_str());
  Result<std::vector<std::string>> names = InterfaceList(Config());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_THAT(*names, ElementsAre("eth0", "wlan0"));
}

TEST(ParseNetDevTest, Table) {
  const struct {
    const char* name;
    std::string text;
    std::vector<InterfaceCounters> want;
  } cases[] = {
      {"kernel layout, no space after a colon",
       kNetDev,
       {{"lo", 123456, 123456}, {"eth0", 1234567890, 9876543210}, {"wlan0", 2000, 1000}}},
      {"empty", "", {}},
      {"headers only", "Inter-|   Receive\n face |bytes\n", {}},
      {"short, non-numeric and nameless lines are skipped",
       "eth0: 1 2 3 4 5 6 7 8\n"
       "eth1: 1 2 3 4 5 6 7 x 9\n"
       ": 1 2 3 4 5 6 7 8 9\n"
       "eth2: -1 2 3 4 5 6 7 8 9\n"
       "eth3: 1 2 3 4 5 6 7 8 9",
       {{"eth3", 9, 1}}},
      {"largest counters",
       "eth0: 18446744073709551615 0 0 0 0 0 0 0 18446744073709551615\n",
       {{"eth0", UINT64_MAX, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNetDev(c.text), c.want) << c.name;
  }
}

// --- Totals and rates -------------------------------------------------------------

constexpr ErrorTag kCountersTag{"counters"};

TEST(CollectNetworkTotalsTest, SumsAcceptedInterfacesAndReportsFailures) {
  Result<NetworkTotals> totals =
      collectNetworkTotals(std::nullopt, parseNics("eth1"), [] { return someCounters(); });
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->sent, 103u);
  EXPECT_EQ(totals->recv, 1030u);

  // Every interface filtered out: zeros without an error.
  totals = collectNetworkTotals(parseNics("none*"), std::nullopt, [] { return someCounters(); });
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->sent, 0u);
  EXPECT_EQ(totals->recv, 0u);

  totals = collectNetworkTotals(std::nullopt, std::nullopt,
                                [] { return std::vector<InterfaceCounters>(); });
  EXPECT_EQ(totals.error().message(), "no network interfaces found");

  totals = collectNetworkTotals(std::nullopt, std::nullopt,
                                []() -> Result<std::vector<InterfaceCounters>> {
                                  return Error::Tagged(kCountersTag, "open /proc/net/dev: denied");
                                });
  EXPECT_EQ(totals.error().message(),
            "failed to get network IO counters: open /proc/net/dev: denied");
  EXPECT_TRUE(totals.error().Is(kCountersTag));
}

// Corrupt counters near the limit: the sum stops there rather than wrap round.
TEST(CollectNetworkTotalsTest, SumsStopAtTheLargestValue) {
  Result<NetworkTotals> totals = collectNetworkTotals(std::nullopt, std::nullopt, [] {
    return std::vector<InterfaceCounters>{{"eth0", UINT64_MAX - 1, 5}, {"eth1", 10, UINT64_MAX}};
  });
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->sent, UINT64_MAX);
  EXPECT_EQ(totals->recv, UINT64_MAX);
}

TEST(UpdateNetworkSpeedSampleTest, RatesOverTheTimeSinceTheStoredSample) {
  RateSample sample;
  const auto t0 = std::chrono::steady_clock::time_point() + 1000s;
  const struct {
    const char* name;
    uint64_t sent;
    uint64_t recv;
    std::chrono::steady_clock::time_point now;
    uint64_t want_up;
    uint64_t want_down;
  } steps[] = {
      {"first call only stores", 1000, 2000, t0, 0, 0},
      {"5,000,000 bytes over 10 s", 1000, 5'002'000, t0 + 10s, 0, 500'000},
      {"same instant: kept sample", 9000, 9'000'000, t0 + 10s, 0, 0},
      {"measured from the older sample", 21'000, 5'002'000, t0 + 20s, 2000, 0},
      {"earlier time: kept sample", 50'000, 50'000'000, t0 + 15s, 0, 0},
      {"a counter that went back gives 0", 10, 5'502'000, t0 + 30s, 0, 50'000},
      {"truncated, not rounded", 13, 5'502'001, t0 + 31500ms, 2, 0},
      {"beyond 64 bits saturates", UINT64_MAX, 5'502'001, t0 + 31500ms + 1ns, UINT64_MAX, 0},
  };
  for (const auto& s : steps) {
    NetworkRates rates = updateNetworkSpeedSample(sample, {{"eth0", s.sent, s.recv}}, s.now);
    EXPECT_EQ(rates.up, s.want_up) << s.name;
    EXPECT_EQ(rates.down, s.want_down) << s.name;
  }
}

// Counters and clocks that the test moves by hand.
struct FakeNetwork {
  std::vector<InterfaceCounters> counters = someCounters();
  Error failure;
  std::chrono::steady_clock::time_point monotonic = std::chrono::steady_clock::time_point() + 5s;
  utils::TimePoint wall =
      utils::TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 3 / 15)) + 10h;
  RateSample sample;

  NetworkSpeedSource source() {
    NetworkSpeedSource s;
    s.counters = [this]() -> Result<std::vector<InterfaceCounters>> {
      if (failure) return failure;
      return counters;
    };
    s.monotonicNow = [this] { return monotonic; };
    s.wallNow = [this] { return wall; };
    s.zone = utils::TimeZone::FixedOffset(0s);
    s.sample = &sample;
    return s;
  }
};

TrafficHistory untouchableHistory() {
  TrafficHistory history;
  history.StartOrContinue = [] {
    ADD_FAILURE() << "StartOrContinue called";
    return Error();
  };
  history.GetTotalTrafficBetween = [](uint64_t, uint64_t) {
    ADD_FAILURE() << "GetTotalTrafficBetween called";
    return std::map<std::string, TrafficTotal>();
  };
  return history;
}

TEST(NetworkSpeedTest, WithoutMonthRotateTotalsAreTheCounters) {
  FakeNetwork net;
  Config config;
  config.ExcludeNics = "wlan0";
  NetworkSpeedFigures first = NetworkSpeed(config, untouchableHistory(), net.source());
  EXPECT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_EQ(first.totalUp, 120u);
  EXPECT_EQ(first.totalDown, 1200u);
  EXPECT_EQ(first.up, 0u);
  EXPECT_EQ(first.down, 0u);

  net.monotonic += 10s;
  net.counters[1].bytesRecv += 5'000'000;
  net.counters[3].bytesSent += 10'000;
  NetworkSpeedFigures second = NetworkSpeed(config, untouchableHistory(), net.source());
  EXPECT_TRUE(second.err.ok());
  EXPECT_EQ(second.totalUp, 10'120u);
  EXPECT_EQ(second.totalDown, 5'001'200u);
  EXPECT_EQ(second.up, 1000u);
  EXPECT_EQ(second.down, 500'000u);

  net.failure = Error::New("open /proc/net/dev: gone");
  NetworkSpeedFigures failed = NetworkSpeed(config, untouchableHistory(), net.source());
  EXPECT_EQ(failed.err.message(), "failed to get network IO counters: open /proc/net/dev: gone");
  EXPECT_EQ(failed.totalUp + failed.totalDown + failed.up + failed.down, 0u);
}

// net/dev as the kernel writes it, with (name, received, sent) per interface.
std::string netDev(const std::vector<std::tuple<std::string, uint64_t, uint64_t>>& nics) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (const auto& [name, recv, sent] : nics) {
    text += Format("%6s: %d 10 0 0 0 0 0 0 %d 10 0 0 0 0 0 0\n", name, recv, sent);
  }
  return text;
}

// Each interval's rate is the sum of what each interface moved within it,
// whatever joins, leaves or resets.
TEST(NetworkSpeedTest, InterfacesThatJoinLeaveOrReset) {
  FakeNetwork net;
  const struct {
    const char* name;
    std::string net_dev;
    uint64_t want_up;
    uint64_t want_down;
  } steps[] = {
      {"baseline", netDev({{"eth0", 1000, 500}, {"veth9", 70'000'000, 90'000'000}}), 0, 0},
      {"eth0 alone moves", netDev({{"eth0", 2000, 1500}, {"veth9", 70'000'000, 90'000'000}}), 1000,
       1000},
      // A container link renamed past the built-in prefixes: its lifetime
      // counters are no traffic of this interval.
      {"renamed into the filter", netDev({{"eth0", 3000, 2500}, {"eth1", 70'000'000, 90'000'000}}),
       1000, 1000},
      {"its first real interval counts",
       netDev({{"eth0", 3000, 2500}, {"eth1", 70'000'500, 90'000'700}}), 700, 500},
      {"hot-plugged with old counters",
       netDev({{"eth0", 4000, 3500},
               {"eth1", 70'000'500, 90'000'700},
               {"wlan0", 5'000'000, 6'000'000}}),
       1000, 1000},
      // eth1 vanishing must not cost eth0 its traffic of this interval.
      {"one leaves", netDev({{"eth0", 5000, 4500}, {"wlan0", 5'000'010, 6'000'020}}), 1020, 1010},
      // wlan0 re-created: its counters start again; 0 for it, eth0 still counts.
      {"one resets", netDev({{"eth0", 6000, 5500}, {"wlan0", 30, 40}}), 1000, 1000},
      {"after the reset", netDev({{"eth0", 6000, 5500}, {"wlan0", 130, 240}}), 200, 100},
      {"only the received counter resets", netDev({{"eth0", 5, 6500}, {"wlan0", 130, 240}}), 1000,
       0},
      {"a vanished one that comes back starts afresh",
       netDev({{"eth0", 105, 6600}, {"wlan0", 130, 240}, {"eth1", 80'000'000, 99'000'000}}), 100,
       100},
  };
  for (const auto& s : steps) {
    net.counters = parseNetDev(s.net_dev);
    NetworkSpeedFigures figures = NetworkSpeed(Config(), untouchableHistory(), net.source());
    EXPECT_TRUE(figures.err.ok()) << s.name;
    EXPECT_EQ(figures.up, s.want_up) << s.name;
    EXPECT_EQ(figures.down, s.want_down) << s.name;
    net.monotonic += 1s;
  }
}

TEST(NetworkSpeedTest, WithMonthRotateTotalsComeFromTheHistorySinceTheReset) {
  FakeNetwork net;
  Config config;
  config.MonthRotate = 1;
  config.ExcludeNics = "eth1";
  int starts = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  TrafficHistory history;
  history.StartOrContinue = [&] {
    ++starts;
    return Error::New("already running");  // ignored
  };
  history.GetTotalTrafficBetween = [&](uint64_t start, uint64_t end) {
    ranges.emplace_back(start, end);
    return std::map<std::string, TrafficTotal>{
        {"eth0", {100, 200}}, {"eth1", {1, 2}}, {"docker0", {1000, 1000}}, {"wlan0", {10, 20}}};
  };

  NetworkSpeedFigures first = NetworkSpeed(config, history, net.source());
  EXPECT_TRUE(first.err.ok()) << first.err.message();
  EXPECT_EQ(first.totalUp, 110u);
  EXPECT_EQ(first.totalDown, 220u);
  EXPECT_EQ(first.up, 0u);
  EXPECT_EQ(starts, 1);
  // 2024-03-01 00:00 UTC to 2024-03-15 10:00 UTC.
  EXPECT_THAT(ranges, ElementsAre(std::pair<uint64_t, uint64_t>(1709251200, 1710496800)));

  // The rates still come from the live counters.
  net.monotonic += 10s;
  net.counters[1].bytesRecv += 5'000'000;
  NetworkSpeedFigures second = NetworkSpeed(config, history, net.source());
  EXPECT_EQ(second.down, 500'000u);
  EXPECT_EQ(second.totalDown, 220u);

  // Without counters: the history totals stay, the rates are 0.
  net.failure = Error::New("open /proc/net/dev: gone");
  net.monotonic += 10s;
  NetworkSpeedFigures failed = NetworkSpeed(config, history, net.source());
  EXPECT_EQ(failed.err.message(), "failed to get network IO counters: open /proc/net/dev: gone");
  EXPECT_EQ(failed.totalUp, 110u);
  EXPECT_EQ(failed.totalDown, 220u);
  EXPECT_EQ(failed.up + failed.down, 0u);
  EXPECT_EQ(starts, 3);
}

TEST(NetworkSpeedTest, HistoryTotalsStopAtTheLargestValue) {
  FakeNetwork net;
  Config config;
  config.MonthRotate = 1;
  TrafficHistory history;
  history.GetTotalTrafficBetween = [](uint64_t, uint64_t) {
    return std::map<std::string, TrafficTotal>{{"eth0", {UINT64_MAX, 3}},
                                               {"eth1", {2, UINT64_MAX - 1}}};
  };
  NetworkSpeedFigures figures = NetworkSpeed(config, history, net.source());
  EXPECT_EQ(figures.totalUp, UINT64_MAX);
  EXPECT_EQ(figures.totalDown, UINT64_MAX);
}

TEST(NetworkSpeedTest, OutOfRangeResetDayCoversOnlyTheCurrentSecond) {
  FakeNetwork net;
  Config config;
  config.MonthRotate = 32;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  TrafficHistory history;
  history.GetTotalTrafficBetween = [&](uint64_t start, uint64_t end) {
    ranges.emplace_back(start, end);
    return std::map<std::string, TrafficTotal>();
  };
  NetworkSpeedFigures figures = NetworkSpeed(config, history, net.source());
  EXPECT_TRUE(figures.err.ok());
  EXPECT_THAT(ranges, ElementsAre(std::pair<uint64_t, uint64_t>(1710496800, 1710496800)));
}

// --- This host ----------------------------------------------------------------------

TEST(NetworkHostTest, RealSourcesAnswer) {
  ConnectionCounts counts = ConnectionsCount(Config());
  EXPECT_TRUE(counts.err.ok()) << counts.err.message();
  EXPECT_GE(counts.tcp, 0);
  EXPECT_GE(counts.udp, 0);

  ConnectionCounts diag = sysStatsConnectionsCount();
  EXPECT_TRUE(diag.err.ok()) << diag.err.message();

  Result<std::vector<std::string>> names = InterfaceList(Config());
  EXPECT_TRUE(names.ok()) << names.error().message();
  for (const std::string& name : names.ValueOr({})) EXPECT_FALSE(name.starts_with("lo")) << name;

  NetworkSpeedSource source;
  RateSample sample;
  source.sample = &sample;
  NetworkSpeedFigures figures = NetworkSpeed(Config(), untouchableHistory(), source);
  EXPECT_TRUE(figures.err.ok()) << figures.err.message();
  EXPECT_EQ(figures.up + figures.down, 0u);  // a fresh sample
}

}  // namespace
}  // namespace vorlix::monitoring
