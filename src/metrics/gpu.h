// Graphics processors: one descriptive name of all display devices for the
// host description, and per-device figures for the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace vorlix::monitoring {

// One device as the report's "detailed_info" shows it.
struct DetailedGPUInfo {
  std::string Name;
  uint64_t MemoryTotal = 0;  // bytes
  uint64_t MemoryUsed = 0;   // bytes
  double Utilization = 0;    // percent busy
  uint64_t Temperature = 0;  // degrees Celsius
};

// All display devices in one string, "None" when there are none.
std::string GpuName();

Result<std::vector<DetailedGPUInfo>> GetDetailedGPUInfo();
// The model names only; the report's fallback when the detailed query fails.
Result<std::vector<std::string>> GetDetailedGPUHost();

}  // namespace vorlix::monitoring
