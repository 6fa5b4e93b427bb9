/*
 * Turns cumulative interface byte counters into the report's totals and per-second rates. One read
 * of the counters is filtered and summed, and that same filtered list is compared with the stored
 * RateSample, so totals and rates describe the same interfaces. With MonthRotate set, the totals
 * come from the traffic history since the last reset, while the rates still take the live path.
 * Callers that pass no sample of their own share one, so they shorten each other's intervals.
 */
#include "metrics/network.h"

#include <unordered_map>
#include <utility>

#include "common/format.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {
namespace {

// Whole seconds plus nanoseconds / 1e9, which keeps whole seconds exact.
double elapsedSeconds(std::chrono::steady_clock::duration elapsed) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Truncated; a rate beyond 64 bits (a counter jump over a nanosecond)
// saturates instead of converting out of range.
uint64_t perSecond(uint64_t bytes, double seconds) {
  double rate = static_cast<double>(bytes) / seconds;
  // The limit is 2^64, the first double beyond uint64_t. 3000 bytes in 2.5 s give 1200. Seconds
  // must be above zero, which updateNetworkSpeedSample ensures by returning early.
  return rate >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

uint64_t unixSeconds(utils::TimePoint t) {
  return static_cast<uint64_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace

Result<NetworkTotals> collectNetworkTotals(const InterfaceSet& include, const InterfaceSet& exclude,
                                           const CountersFunc& counters) {
  Result<std::vector<InterfaceCounters>> list = counters();
  if (!list.ok()) return Errorf("failed to get network IO counters: %w", list.error());
  // Tested before the filter: a filter that rejects every interface is no error and gives zero
  // totals.
  if (list->empty()) return Error::New("no network interfaces found");
  NetworkTotals totals;
  for (InterfaceCounters& nic : *list) {
    if (!shouldInclude(nic.name, include, exclude)) continue;
    totals.sent = saturatingAdd(totals.sent, nic.bytesSent);
    totals.recv = saturatingAdd(totals.recv, nic.bytesRecv);
    // The move comes last because it empties nic, whose name and counts are read above.
    totals.counted.push_back(std::move(nic));
  }
  return totals;
}

RateSample& networkRateSample() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static RateSample* const sample = new RateSample();
  return *sample;
}

NetworkRates updateNetworkSpeedSample(RateSample& sample,
                                      const std::vector<InterfaceCounters>& counted,
                                      std::chrono::steady_clock::time_point now) {
  std::unordered_map<std::string, RateSample::Counters> current;
  current.reserve(counted.size());
  for (const InterfaceCounters& nic : counted) {
    // A new name starts from zeros, and a name listed twice is summed instead of overwritten.
    RateSample::Counters& c = current[nic.name];
    c.sent = saturatingAdd(c.sent, nic.bytesSent);
    c.recv = saturatingAdd(c.recv, nic.bytesRecv);
  }
  uint64_t sent = 0;
  uint64_t recv = 0;
  double elapsed;
  {
    std::lock_guard<std::mutex> lock(sample.mu_);
    if (!sample.has_sample_) {
      sample.has_sample_ = true;
      sample.interfaces_ = std::move(current);
      sample.time_ = now;
      return {};
    }
    elapsed = elapsedSeconds(now - sample.time_);
    // Leaving before the sample is replaced keeps the stored time from moving back and keeps zero
    // out of the division below.
    if (elapsed <= 0) return {};
    // Per interface, so that one joining the sum brings no lifetime counters
    // into this interval and one leaving it takes nobody else's traffic along.
    for (const auto& [name, c] : current) {
      auto previous = sample.interfaces_.find(name);
      if (previous == sample.interfaces_.end()) continue;
      // If eth0 goes from 1000 to 4000 in 2 s while eth1 first appears at 9000, sent is 3000 and
      // the rate 1500; eth1 counts from the next call.
      sent = saturatingAdd(sent, safeCounterDelta(c.sent, previous->second.sent));
      recv = saturatingAdd(recv, safeCounterDelta(c.recv, previous->second.recv));
    }
    // The whole map is replaced, not merged, and the time changes under the same lock, so counters
    // and time always belong together.
    sample.interfaces_ = std::move(current);
    sample.time_ = now;
  }
  return {perSecond(sent, elapsed), perSecond(recv, elapsed)};
}

NetworkSpeedFigures getNetworkSpeedFallback(const InterfaceSet& include,
                                            const InterfaceSet& exclude,
                                            const NetworkSpeedSource& source) {
  Result<NetworkTotals> totals = collectNetworkTotals(include, exclude, source.counters);
  // The sample is untouched here, so the next successful call measures over the longer gap.
  if (!totals.ok()) return {.err = totals.error()};
  RateSample& sample = source.sample != nullptr ? *source.sample : networkRateSample();
  NetworkRates rates = updateNetworkSpeedSample(sample, totals->counted, source.monotonicNow());
  return {totals->sent, totals->recv, rates.up, rates.down, Error()};
}

NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history) {
  return NetworkSpeed(config, history, NetworkSpeedSource());
}

NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history,
                                 const NetworkSpeedSource& source) {
  InterfaceSet include = parseNics(config.IncludeNics);
  InterfaceSet exclude = parseNics(config.ExcludeNics);
  if (config.MonthRotate == 0) return getNetworkSpeedFallback(include, exclude, source);

  // A history that fails to start still answers with what it holds.
  if (history.StartOrContinue) (void)history.StartOrContinue();
  // Read once, so the reset day and the end of the range rest on the same instant.
  utils::TimePoint now = source.wallNow();
  utils::TimePoint reset = utils::GetLastResetDate(config.MonthRotate, now, source.zone);
  NetworkSpeedFigures figures;
  if (history.GetTotalTrafficBetween) {
    for (const auto& [name, total] :
         history.GetTotalTrafficBetween(unixSeconds(reset), unixSeconds(now))) {
      if (!shouldInclude(name, include, exclude)) continue;
      figures.totalUp = saturatingAdd(figures.totalUp, total.tx);
      figures.totalDown = saturatingAdd(figures.totalDown, total.rx);
    }
  }
  // Only the rates and the error of this result are used; its totals are dropped in favour of the
  // history's.
  NetworkSpeedFigures live = getNetworkSpeedFallback(include, exclude, source);
  if (live.err) {
    figures.err = live.err;
    return figures;
  }
  figures.up = live.up;
  figures.down = live.down;
  return figures;
}

}  // namespace vorlix::monitoring
