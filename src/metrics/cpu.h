// The processor: its description and how busy it is.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "metrics/own_proc_files.h"

namespace vorlix::monitoring {

// The architecture this agent was built for, in the dashboard's naming
// ("amd64", "arm64", ...); not read from the host.
extern const char* const kBuildArchitecture;

struct CpuInfo {
  std::string Name = "Unknown";
  std::string Architecture = kBuildArchitecture;
  int64_t LogicalCores = 1;
  int64_t PhysicalCores = 0;
  double Usage = 0;  // busy percent, 0 to 100
};

// The description with usage 0. The name comes from the library's first CPU
// entry, else from readCPUNameFromProc, else stays "Unknown".
CpuInfo CpuStaticInfo(const OwnProcFiles& files = {});

// CpuStaticInfo with the busy percent since the previous call.
CpuInfo Cpu(const OwnProcFiles& files = {});

// Just the usage of Cpu, without reading cpuinfo: the report needs nothing
// else, and on x86 each cpuinfo read polls every core's clock.
double CpuUsage();

// The board name from the Model/Hardware/Processor line of the agent's own
// /proc/cpuinfo; empty without error when there is no such line.
Result<std::string> readCPUNameFromProc(const OwnProcFiles& files = {});

}  // namespace vorlix::monitoring
