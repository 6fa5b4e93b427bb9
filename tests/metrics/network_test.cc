#include "metrics/network.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "common/format.h"
#include "link/dns/helper_process.h"
#include "metrics/sock_diag.h"
#include "metrics/test_support.h"

namespace vorlix::monitoring {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using vorlix::testing::TempDir;
using vorlix::testing::WriteFile;

using Set = std::unordered_set<std::string>;

// --- Interface filter -----------------------------------------------------------

TEST(ParseNicsTest, SplitsAndTrimsKeepingEmptyPieces) {
  EXPECT_EQ(parseNics(""), std::nullopt);
  EXPECT_EQ(parseNics("eth0"), InterfaceSet(Set{"eth0"}));
  EXPECT_EQ(parseNics(" eth0 ,\twlan* "), InterfaceSet(Set{"eth0", "wlan*"}));
  EXPECT_EQ(parseNics(", ,eth0"), InterfaceSet(Set{"", "eth0"}));
  EXPECT_EQ(parseNics(" "), InterfaceSet(Set{""}));
  // Unicode white space goes too (no-break space, ideographic space).
  EXPECT_EQ(parseNics("\xC2\xA0"
                      "eth1\xE3\x80\x80"),
            InterfaceSet(Set{"eth1"}));
}

TEST(WildcardMatchTest, Table) {
  const struct {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"eth0", "eth0", true},
      {"eth0", "eth01", false},
      {"eth*", "eth0", true},
      {"eth*", "eth", true},
      {"eth*", "xeth0", false},
      {"*0", "eth0", true},
      {"e*h*0", "eth0", true},
      {"*ab", "aab", true},
      {"*", "", true},
      {"", "", true},
      {"", "eth0", false},
      {"e?h0", "eth0", true},
      {"e?h0", "eh0", false},
      {"eth[01]", "eth1", true},
      {"eth[01]", "eth2", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[z-a]", "m", false},  // an empty range is valid and matches nothing
      {"[!a]", "!", true},    // "!" is no negation, just a member
      {"[!a]", "b", false},
      {"[\\]]", "]", true},
      {"[a\\-z]", "-", true},
      {"[a\\-z]", "b", false},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\e\\t\\h0", "eth0", true},
      // "/" is not matched by "*" or "?", only by itself or a class.
      {"?", "/", false},
      {"*", "a/b", false},
      {"a*b", "a/b", false},
      {"a/*", "a/b", true},
      {"*a*b", "xa/ab", false},
      {"*[/]*c", "x/c", true},
      // Characters, not bytes.
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"[\xC3\xA0-\xC3\xBC]", "\xC3\xA9", true},
      // Malformed patterns match nothing, even where their head would.
      {"[]", "]", false},
      {"[]a]", "]", false},
      {"[^]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a-c-e]", "d", false},
      {"eth[0", "eth0", false},
      {"eth0[", "eth0", false},
      {"*[", "x", false},
      {"eth\\", "eth\\", false},
      {"[\\", "\\", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.want)
        << "pattern " << Quote(c.pattern) << " name " << Quote(c.name);
  }
}

TEST(ShouldIncludeTest, BuiltInPrefixesThenIncludeThenExclude) {
  const InterfaceSet none;
  const InterfaceSet include_eth = parseNics("eth*");
  const InterfaceSet exclude_eth1 = parseNics("eth1");
  const struct {
    const char* name;
    InterfaceSet include;
    InterfaceSet exclude;
    bool want;
  } cases[] = {
      {"eth0", none, none, true},
      {"lo", none, none, false},
      {"docker0", none, none, false},
      {"veth1234", none, none, false},
      // Plain prefixes, so these go too.
      {"bridge0", none, none, false},
      {"tapx", none, none, false},
      {"local0", none, none, false},
      {"cni0", none, none, false},
      {"podman1", none, none, false},
      {"flannel.1", none, none, false},
      {"virbr0", none, none, false},
      {"vmbr0", none, none, false},
      {"fwbr100i0", none, none, false},
      {"fwpr100p0", none, none, false},
      // The built-in list wins over an include match.
      {"lo", parseNics("lo"), none, false},
      {"br0", parseNics("br*"), none, false},
      // The include match wins over the exclude one.
      {"eth0", include_eth, exclude_eth1, true},
      {"eth1", include_eth, exclude_eth1, true},
      {"wlan0", include_eth, exclude_eth1, false},
      {"wlan0", include_eth, none, false},
      // Exclude alone.
      {"eth1", none, exclude_eth1, false},
      {"eth0", none, exclude_eth1, true},
      {"wlan0", none, exclude_eth1, true},
      {"docker0", none, exclude_eth1, false},
      // An empty pattern matches only an empty name.
      {"eth0", parseNics(", ,eth0"), none, true},
      {"eth1", parseNics(", ,eth0"), none, false},
      // A present but empty include set behaves like none.
      {"eth0", InterfaceSet(Set{}), none, true},
      // A malformed pattern excludes nothing.
      {"eth0", none, parseNics("eth["), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldInclude(c.name, c.include, c.exclude), c.want) << c.name;
  }
}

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

// --- Connection tables ------------------------------------------------------------

constexpr char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
constexpr char kTcpLine[] =
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   111        "
    "0 23456 1 0000000000000000 100 0 0 10 0\n";

std::string table(int lines) {
  std::string text = kTcpHeader;
  for (int i = 0; i < lines; ++i) text += kTcpLine;
  return text;
}

TEST(CountProcNetFileTest, CountsLinesAfterTheHeaderThatAreNotBlank) {
  TempDir dir;
  const struct {
    const char* name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"empty file", "", 0},
      {"header only", "header\n", 0},
      {"header without newline", "header", 0},
      {"two lines", "h\nA\nB\n", 2},
      {"last line without newline", "h\nA\nB", 2},
      {"blank lines", "h\n\n  \n\t\r\v\f\nA\n\n", 1},
      {"CRLF", "h\r\nA\r\n\r\n", 1},
      {"no-break space only", "h\n\xC2\xA0\n", 0},
      {"other Unicode spaces", "h\n\xE3\x80\x80 \xE2\x80\x8A\xC2\x85\xE1\x9A\x80\n", 0},
      {"space then text", "h\n\xC2\xA0x\n", 1},
      {"zero-width space is no white space", "h\n\xE2\x80\x8B\n", 1},
      {"stray lead byte", "h\n\xC2\n", 1},
      {"cut-off sequence at the end", "h\n\xE2\x80", 1},
      {"NUL byte", std::string("h\n\0\n", 4), 1},
      {"realistic table", table(1000), 1000},
  };
  for (const auto& c : cases) {
    WriteFile(dir.file("tcp"), c.text);
    LineCount count = countProcNetFile(dir.file("tcp"));
    EXPECT_TRUE(count.err.ok()) << c.name << ": " << count.err.message();
    EXPECT_EQ(count.lines, c.want) << c.name;
  }
}

TEST(CountProcNetFileTest, LinesAndCharactersAcrossReadChunks) {
  // The reader takes 256 KiB at a time; shift a space character, a blank
  // line and a counted line across that boundary.
  TempDir dir;
  constexpr size_t kChunk = 256 * 1024;
  for (size_t header = kChunk - 6; header <= kChunk + 1; ++header) {
    std::string text(header - 1, 'h');
    text += "\n\xE3\x80\x80\n \n";
    text += std::string(kChunk, 'x') + "\n\xC2\xA0";
    WriteFile(dir.file("tcp"), text);
    LineCount count = countProcNetFile(dir.file("tcp"));
    EXPECT_TRUE(count.err.ok());
    EXPECT_EQ(count.lines, 1) << "header of " << header << " bytes";
  }
}

TEST(CountProcNetFileTest, OpenAndReadFailures) {
  TempDir dir;
  LineCount missing = countProcNetFile(dir.file("tcp"));
  EXPECT_EQ(missing.err.message(), "open " + dir.file("tcp") + ": no such file or directory");
  EXPECT_EQ(missing.err.errnum(), ENOENT);

  std::filesystem::create_directory(dir.file("udp"));
  LineCount directory = countProcNetFile(dir.file("udp"));
  EXPECT_EQ(directory.err.message(), "read " + dir.file("udp") + ": is a directory");
  EXPECT_EQ(directory.lines, 0);
}

// A proc root with the given net tables.
void writeTables(const TempDir& root, const std::map<std::string, int>& tables) {
  std::filesystem::create_directories(root.file("net"));
  for (const auto& [name, lines] : tables) WriteFile(root.file("net/" + name), table(lines));
}

TEST(ProcNetConnectionsCountTest, SumsBothFamiliesAndSkipsMissingIpv6Tables) {
  TempDir root;
  writeTables(root, {{"tcp", 3}, {"tcp6", 2}, {"udp", 4}});
  ConnectionCounts counts = procNetConnectionsCount(root.path());
  EXPECT_TRUE(counts.err.ok()) << counts.err.message();
  EXPECT_EQ(counts.tcp, 5);
  EXPECT_EQ(counts.udp, 4);

  // A table that is there but unreadable is an error, not a skip.
  std::filesystem::create_directory(root.file("net/udp6"));
  counts = procNetConnectionsCount(root.path());
  EXPECT_EQ(counts.err.message(), "read " + root.file("net/udp6") + ": is a directory");
  EXPECT_EQ(counts.tcp, 0);
  EXPECT_EQ(counts.udp, 0);
}

TEST(ProcNetConnectionsCountTest, NoTablesAtAll) {
  TempDir root;
  ConnectionCounts counts = procNetConnectionsCount(root.path());
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + root.file("net"));

  // Only the UDP tables missing: the TCP count does not survive.
  writeTables(root, {{"tcp", 1}});
  counts = procNetConnectionsCount(root.path() + "/");
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + root.file("net"));
  EXPECT_EQ(counts.tcp, 0);
}

TEST(ConnectionsCountWithProcFallbackTest, TablesOnlyWhenTheDumpFails) {
  TempDir with_tables;
  writeTables(with_tables, {{"tcp", 2}, {"udp", 1}});
  auto dump_ok = [] { return ConnectionCounts{7, 8, Error()}; };
  auto dump_fails = [] { return ConnectionCounts{3, 4, Error::New("netlink says no")}; };

  ConnectionCounts counts = connectionsCountWithProcFallback(with_tables.path(), dump_ok);
  EXPECT_TRUE(counts.err.ok());
  EXPECT_EQ(counts.tcp, 7);
  EXPECT_EQ(counts.udp, 8);

  counts = connectionsCountWithProcFallback(with_tables.path(), dump_fails);
  EXPECT_TRUE(counts.err.ok()) << counts.err.message();
  EXPECT_EQ(counts.tcp, 2);
  EXPECT_EQ(counts.udp, 1);

  TempDir empty;
  counts = connectionsCountWithProcFallback(empty.path(), dump_fails);
  EXPECT_EQ(counts.err.message(),
            "sock_diag fast path failed: netlink says no; proc net fallback failed: no proc net "
            "files found under " +
                empty.file("net"));
  EXPECT_EQ(counts.tcp, 0);
  EXPECT_EQ(counts.udp, 0);
}

TEST(ConnectionsCountTest, AnotherHostProcIsReadFromItsTablesOnly) {
  TempDir root;
  writeTables(root, {{"tcp", 6}, {"tcp6", 1}, {"udp", 2}, {"udp6", 3}});
  Config config;
  config.HostProc = root.path();
  ConnectionCounts counts = ConnectionsCount(config);
  EXPECT_TRUE(counts.err.ok());
  EXPECT_EQ(counts.tcp, 7);
  EXPECT_EQ(counts.udp, 5);
  EXPECT_EQ(procRoot(Config()), "/proc");

  // A dump would count this process's namespace, not the tree's: no answer
  // from it when the tree has no tables.
  TempDir empty;
  config.HostProc = empty.path();
  counts = ConnectionsCount(config);
  EXPECT_EQ(counts.err.message(), "no proc net files found under " + empty.file("net"));
  EXPECT_EQ(counts.tcp + counts.udp, 0);
}

// --- Socket diagnostics -----------------------------------------------------------

sockaddr_storage socketAddress(int family, const char* address, uint16_t port, socklen_t& size) {
  sockaddr_storage storage = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    size = sizeof(*in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    size = sizeof(*in6);
  }
  return storage;
}

UniqueFd boundSocket(int family, int type, const char* address, int backlog = 4) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  socklen_t size;
  sockaddr_storage storage = socketAddress(family, address, 0, size);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0) return UniqueFd();
  if (type == SOCK_STREAM && ::listen(fd.get(), backlog) != 0) return UniqueFd();
  return fd;
}

uint16_t portOf(const UniqueFd& fd) {
  sockaddr_storage storage = {};
  socklen_t size = sizeof(storage);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &size);
  return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A socket of `family` connecting to `address`:`port`; non-blocking, so a
// connection the peer never answers stays in SYN_SENT.
UniqueFd connecting(int family, int type, const char* address, uint16_t port) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  socklen_t size;
  sockaddr_storage storage = socketAddress(family, address, port, size);
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), size);
  if (rc != 0 && errno != EINPROGRESS) return UniqueFd();
  return fd;
}

UniqueFd acceptOne(const UniqueFd& listener) {
  return UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

// The states (the "st" column, e.g. "0A") the given tables list.
std::set<std::string> tableStates(const std::vector<std::string>& paths) {
  std::set<std::string> states;
  for (const std::string& path : paths) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (fields >> slot >> local >> remote >> state) states.insert(state);
    }
  }
  return states;
}

// Every TCP state loopback can hold, and UDP sockets bound and connected,
// for one family, all on `address`.
void makeSockets(int family, const char* address, std::vector<UniqueFd>& keep) {
  const size_t first = keep.size();
  UniqueFd listener = boundSocket(family, SOCK_STREAM, address);
  const uint16_t port = portOf(listener);

  // ESTABLISHED on both ends.
  keep.push_back(connecting(family, SOCK_STREAM, address, port));
  keep.push_back(acceptOne(listener));
  // FIN_WAIT2 here, CLOSE_WAIT there.
  keep.push_back(connecting(family, SOCK_STREAM, address, port));
  keep.push_back(acceptOne(listener));
  ::shutdown(keep.back().get(), SHUT_WR);
  // TIME_WAIT: the side that closed first ends there.
  {
    UniqueFd client = connecting(family, SOCK_STREAM, address, port);
    UniqueFd server = acceptOne(listener);
    ::shutdown(client.get(), SHUT_WR);
    ::shutdown(server.get(), SHUT_WR);
  }
  keep.push_back(std::move(listener));

  // A request socket: with deferred accept the handshake's last ACK leaves
  // the connection pending until data comes, which it never does.
  UniqueFd deferred = boundSocket(family, SOCK_STREAM, address);
  int seconds = 60;
  ::setsockopt(deferred.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(deferred)));
  keep.push_back(std::move(deferred));

  // SYN_SENT: a listener whose accept queue is full drops the next SYN.
  UniqueFd full = boundSocket(family, SOCK_STREAM, address, 0);
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(full)));
  keep.push_back(connecting(family, SOCK_STREAM, address, portOf(full)));
  keep.push_back(std::move(full));

  UniqueFd udp = boundSocket(family, SOCK_DGRAM, address);
  keep.push_back(connecting(family, SOCK_DGRAM, address, portOf(udp)));
  keep.push_back(std::move(udp));
  for (size_t i = first; i < keep.size(); ++i) {
    EXPECT_TRUE(keep[i].valid()) << "socket " << i - first << " of family " << family;
  }
}

// Brings up the loopback interface of the calling thread's network namespace.
bool loopbackUp() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags |= IFF_UP;
  return ::ioctl(fd.get(), SIOCSIFFLAGS, &request) == 0;
}

// The dump must count exactly the sockets the proc tables list, in every
// state and family, or the report's figure changes with its source.
TEST(SockDiagTest, MatchesTheProcTablesInAFreshNetworkNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  ConnectionCounts diag, per_family, proc, own;
  std::set<std::string> states;
  std::string failure;
  // A namespace belongs to a thread, so this one gets its own and takes it along.
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    if (!loopbackUp()) {
      failure = "cannot bring up lo";
      return;
    }
    std::vector<UniqueFd> sockets;
    makeSockets(AF_INET, "127.0.0.1", sockets);
    makeSockets(AF_INET6, "::1", sockets);
    // A dual-stack IPv6 socket talking to an IPv4 listener is an IPv6 socket.
    UniqueFd v4_listener = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1");
    sockets.push_back(connecting(AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", portOf(v4_listener)));
    sockets.push_back(std::move(v4_listener));

    // Loopback delivers at once, but the handshakes and FINs are processed
    // off this thread: wait until every state shows.
    const std::vector<std::string> tables = {"/proc/thread-self/net/tcp",
                                             "/proc/thread-self/net/tcp6"};
    const std::set<std::string> want = {"01", "02", "03", "05", "06", "08", "0A"};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::includes(states.begin(), states.end(), want.begin(), want.end()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      states = tableStates(tables);
    }
    diag = sysStatsConnectionsCount();
    per_family = sockDiagConnectionsCount(TcpDump::kPerFamily);
    proc = procNetConnectionsCount("/proc/thread-self");
    own = ConnectionsCount(Config());
  });
  worker.join();
  ASSERT_EQ(failure, "");
  // 01 established, 02 syn-sent, 03 syn-recv (request sockets), 05 fin-wait2,
  // 06 time-wait, 08 close-wait, 0A listen.
  EXPECT_THAT(states, ::testing::IsSupersetOf({"01", "02", "03", "05", "06", "08", "0A"}));
  EXPECT_TRUE(diag.err.ok()) << diag.err.message();
  EXPECT_TRUE(proc.err.ok()) << proc.err.message();
  // Per family ten TCP descriptors, a time-wait and a request socket; the
  // dual-stack pair adds two more.
  EXPECT_GE(proc.tcp, 2 * (10 + 2) + 2);
  EXPECT_EQ(proc.udp, 2 * 2);
  EXPECT_EQ(diag.tcp, proc.tcp);
  EXPECT_EQ(diag.udp, proc.udp);
  EXPECT_TRUE(per_family.err.ok()) << per_family.err.message();
  EXPECT_EQ(per_family.tcp, proc.tcp);
  EXPECT_EQ(per_family.udp, proc.udp);
  EXPECT_EQ(own.tcp, proc.tcp);
  EXPECT_EQ(own.udp, proc.udp);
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
