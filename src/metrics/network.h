// Network figures of the report: transfer rates and totals over the
// interfaces that pass the filter. The filter and the connection counts
// live in their own headers, included here for the report's sake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "metrics/connections.h"
#include "metrics/interface_filter.h"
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

// --- Rates and totals -------------------------------------------------------

struct NetworkTotals {
  uint64_t sent = 0;
  uint64_t recv = 0;
  std::vector<InterfaceCounters> counted;  // the interfaces in the sums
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

// The counters the next rates are measured against, per interface. Thread-safe.
class RateSample {
 private:
  struct Counters {
    uint64_t sent = 0;
    uint64_t recv = 0;
  };
  friend NetworkRates updateNetworkSpeedSample(RateSample& sample,
                                               const std::vector<InterfaceCounters>& counted,
                                               std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  bool has_sample_ = false;                               // guarded by mu_
  std::unordered_map<std::string, Counters> interfaces_;  // guarded by mu_
  std::chrono::steady_clock::time_point time_;            // guarded by mu_
};

// The process's sample: it starts empty and is never reset.
RateSample& networkRateSample();

// Rates since the stored sample, which the counted interfaces then replace:
// the sum of each interface's safeCounterDelta, where an interface missing
// from the stored sample (new, renamed into the filter, back again) adds 0
// and one that is gone adds nothing. The first call, and a call at or before
// the stored time (which keeps the stored sample), give (0, 0).
NetworkRates updateNetworkSpeedSample(RateSample& sample,
                                      const std::vector<InterfaceCounters>& counted,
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

}  // namespace vorlix::monitoring
