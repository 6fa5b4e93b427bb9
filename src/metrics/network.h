// Network figures of the report: transfer rates and totals over the
// interfaces that pass the filter, the interface list the traffic history
// records, and the count of TCP and UDP sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"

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

// The names of the interfaces that pass IncludeNics / ExcludeNics and the
// built-in exclusions, in the kernel's order.
Result<std::vector<std::string>> InterfaceList(const Config& config = GlobalConfig());

}  // namespace vorlix::monitoring
