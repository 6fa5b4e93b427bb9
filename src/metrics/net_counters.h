// Cumulative byte counters of every network interface, from
// HOST_PROC/net/dev. Shared by the report's rates and the traffic history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlix::monitoring {

struct InterfaceCounters {
  std::string name;
  uint64_t bytesSent = 0;
  uint64_t bytesRecv = 0;
  bool operator==(const InterfaceCounters&) const = default;
};

// One entry per interface, in the kernel's order.
Result<std::vector<InterfaceCounters>> IOCounters();

// The text of net/dev; lines that do not parse are skipped.
std::vector<InterfaceCounters> parseNetDev(std::string_view text);

}  // namespace vorlix::monitoring
