// Network figures of the report: transfer rates and totals over the
// interfaces that pass the filter, the interface list the traffic history
// records, and the count of TCP and UDP sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "metrics/net_counters.h"
#include "metrics/reset_date.h"

namespace vorlix::monitoring {

// Rates in bytes per second, totals in bytes; figures are used even when
// err is set (the totals may still come from the traffic history).
struct NetworkSpeedFigures {
  uint64_t totalUp = 0;
  uint64_t totalDown = 0;
  uint64_t up = 0;
  uint64_t down = 0;
  Error err;
};

struct ConnectionCounts {
  int64_t tcp = 0;
  int64_t udp = 0;
  Error err;
};

// Bytes an interface moved within a time range of the traffic history.
struct TrafficTotal {
  uint64_t tx = 0;
  uint64_t rx = 0;
};

// The traffic history as NetworkSpeed uses it with MonthRotate set.
struct TrafficHistory {
  std::function<Error()> StartOrContinue;
  // Per interface, over the inclusive range of Unix seconds (0: unbounded).
  std::function<std::map<std::string, TrafficTotal>(uint64_t start, uint64_t end)>
      GetTotalTrafficBetween;
};

// --- Interface filter -------------------------------------------------------

// Interface name patterns of IncludeNics or ExcludeNics. Absent for an empty
// setting, which is not the same as a set holding one empty pattern.
using InterfaceSet = std::optional<std::unordered_set<std::string>>;

// Splits at ",", trims white space off each piece and keeps every piece,
// empty ones included.
InterfaceSet parseNics(std::string_view setting);

// Shell-style wildcards against the whole name: "*" any run of characters
// other than "/", "?" one such character, "[...]" a class with ranges and
// "^" negation, backslash escapes the next character. A malformed pattern
// (unclosed class, empty class, trailing backslash, a bare "-" or "]" as a
// class bound) matches nothing, whatever the name.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// False for the built-in prefixes (bridges, loopback, container and VM
// links) whatever the sets say; then an include match counts, an exclude
// match does not, and anything else counts only without include patterns.
bool shouldInclude(std::string_view name, const InterfaceSet& include, const InterfaceSet& exclude);

// Where the interface counters come from; IOCounters in production.
using CountersFunc = std::function<Result<std::vector<InterfaceCounters>>()>;

// The names of the interfaces that pass IncludeNics / ExcludeNics and the
// built-in exclusions, in the kernel's order.
Result<std::vector<std::string>> InterfaceList(const Config& config = GlobalConfig());
Result<std::vector<std::string>> InterfaceList(const Config& config, const CountersFunc& counters);

// --- Rates and totals -------------------------------------------------------

struct NetworkTotals {
  uint64_t sent = 0;
  uint64_t recv = 0;
};

struct NetworkRates {
  uint64_t up = 0;
  uint64_t down = 0;
};

// Sums over the interfaces shouldInclude accepts.
// Errors: "failed to get network IO counters: <cause>",
//         "no network interfaces found" (the kernel listed none at all).
Result<NetworkTotals> collectNetworkTotals(const InterfaceSet& include, const InterfaceSet& exclude,
                                           const CountersFunc& counters);

// current - previous, or 0 when the counter went backwards.
inline uint64_t safeCounterDelta(uint64_t current, uint64_t previous) {
  return current < previous ? 0 : current - previous;
}

// The totals the next rates are measured against. Thread-safe.
class RateSample {
 private:
  friend NetworkRates updateNetworkSpeedSample(RateSample& sample, uint64_t sent, uint64_t recv,
                                               std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  bool has_sample_ = false;                     // guarded by mu_
  uint64_t sent_ = 0;                           // guarded by mu_
  uint64_t recv_ = 0;                           // guarded by mu_
  std::chrono::steady_clock::time_point time_;  // guarded by mu_
};

// The process's sample: it starts empty and is never reset.
RateSample& networkRateSample();

// Rates since the stored sample, which the new totals then replace. The
// first call, and a call at or before the stored time (which keeps the
// stored sample), give (0, 0).
NetworkRates updateNetworkSpeedSample(RateSample& sample, uint64_t sent, uint64_t recv,
                                      std::chrono::steady_clock::time_point now);

// What NetworkSpeed reads; tests replace any part.
struct NetworkSpeedSource {
  CountersFunc counters = [] { return IOCounters(); };
  std::function<std::chrono::steady_clock::time_point()> monotonicNow = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<utils::TimePoint()> wallNow = [] { return std::chrono::system_clock::now(); };
  utils::TimeZone zone = utils::TimeZone::Local();
  RateSample* sample = nullptr;  // null: networkRateSample()
};

// The live counters' totals and the rates since the previous call.
NetworkSpeedFigures getNetworkSpeedFallback(const InterfaceSet& include,
                                            const InterfaceSet& exclude,
                                            const NetworkSpeedSource& source);

// The report's network figures. With MonthRotate 0 the totals are the
// interface counters' own and `history` is not touched; otherwise the totals
// are the history's since the last reset day (kept even when the counters
// fail) and the rates still come from the counters.
NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history);
NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history,
                                 const NetworkSpeedSource& source);

// --- Connections --------------------------------------------------------------

// HostProc, or "/proc" when it is empty (not checked for existence).
std::string procRoot(const Config& config = GlobalConfig());

using ConnectionsFunc = std::function<ConnectionCounts()>;

// Sockets of procRoot's net tables, else of the kernel's socket diagnostics.
ConnectionCounts ConnectionsCount(const Config& config = GlobalConfig());

// procNetConnectionsCount of `root`; on failure `fallback`, whose success
// drops the first error. When both fail: (0, 0) and
// "proc net fast path failed: <first>; sock_diag fallback failed: <second>".
ConnectionCounts connectionsCountWithProcFallback(const std::string& root,
                                                  const ConnectionsFunc& fallback);

// TCP from net/tcp and net/tcp6, UDP from net/udp and net/udp6 under `root`.
ConnectionCounts procNetConnectionsCount(const std::string& root);

// The summed socket lines of root/net/<name> for each name; missing files
// are skipped. Error: "no proc net files found under <root>/net" when every
// file is missing; any other failure as it came.
Result<int64_t> countProcNetFiles(const std::string& root, const std::vector<std::string>& names);

struct LineCount {
  int64_t lines = 0;
  Error err;  // open failure (count 0) or read failure (count so far)
};

// The lines after the first that are not empty once white space (as
// Unicode defines it) is trimmed off.
LineCount countProcNetFile(const std::string& path);

// Short name of sysStatsConnectionsCount in the combined error.
inline constexpr std::string_view kSockDiagSourceName = "sock_diag";

// TCP and UDP sockets of the agent's network namespace, IPv4 and IPv6, from
// netlink socket diagnostics.
// Errors: "failed to get TCP connections: <cause>",
//         "failed to get UDP connections: <cause>".
ConnectionCounts sysStatsConnectionsCount();

}  // namespace vorlix::monitoring
