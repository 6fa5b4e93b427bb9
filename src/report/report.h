// The metrics report: one compact JSON object per report interval, placed
// unchanged in the "report" member of the agent.report call.
//
// GenerateReport calls its sources in a fixed order, copies their figures,
// floors the CPU usage at 0.001 and gathers four kinds of failure (network
// speed, connections, uptime, detailed GPU info) into "message". It keeps no
// state; samples live with the sources that take them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "metrics/gpu.h"
#include "metrics/memory.h"
#include "metrics/network.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {

// Where each part of the report comes from. Every entry must be set.
struct ReportSources {
  std::function<double()> CpuUsage;
  std::function<RamAndSwap()> RamThenSwap;
  std::function<LoadAvg()> Load;
  std::function<Usage()> Disk;
  std::function<NetworkSpeedFigures()> NetworkSpeed;
  std::function<ConnectionCounts()> ConnectionsCount;
  std::function<Result<uint64_t>()> Uptime;
  std::function<int64_t()> ProcessCount;
  // Asked only with EnableGPU; the model names only when the detailed query failed.
  std::function<Result<std::vector<DetailedGPUInfo>>()> GetDetailedGPUInfo;
  std::function<Result<std::vector<std::string>>()> GetDetailedGPUHost;
};

// The host's own figures.
ReportSources defaultReportSources();

// The report with this build's sources and GlobalConfig().
std::string GenerateReport();
// Empty (after logging "Failed to marshal data: ...") when a figure cannot
// be written as JSON: NaN or an infinity.
std::string GenerateReport(const ReportSources& sources, const Config& config);

}  // namespace vorlix::monitoring
