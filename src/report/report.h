// The metrics report: one compact JSON object per report interval, written
// as the "report" member of the agent.report call.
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
#include "common/json_writer.h"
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

// Writes the report with this build's sources and GlobalConfig() as the
// next value of `out`, straight into the message that carries it.
Error GenerateReport(JsonWriter& out);
// When a figure cannot be written as JSON (NaN or an infinity) nothing is
// written; the error comes back after "Failed to marshal data: ..." is logged.
Error GenerateReport(JsonWriter& out, const ReportSources& sources, const Config& config);

// The report as text of its own, for tools and tests.
Result<std::string> GenerateReportText(const ReportSources& sources, const Config& config);

}  // namespace vorlix::monitoring
