// Pure parsers over the text of proc files and of "free -b". No I/O here:
// the readers in procfs.h and memory.h hand the bytes in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlix::monitoring {

// A capacity and its used part, in bytes.
struct Usage {
  uint64_t total = 0;
  uint64_t used = 0;
  bool operator==(const Usage&) const = default;
};

// The /proc/meminfo lines the agent reads, in bytes; 0 when a line is missing.
struct ProcMemInfo {
  uint64_t MemTotal = 0;
  uint64_t MemFree = 0;
  uint64_t MemAvailable = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapFree = 0;
  uint64_t SwapCached = 0;
  uint64_t Shmem = 0;
  uint64_t SReclaimable = 0;
  uint64_t Zswap = 0;
  uint64_t Zswapped = 0;
  bool operator==(const ProcMemInfo&) const = default;
};

// Values are kB in the file; the unit column is not looked at. Sets
// *has_mem_available when a MemAvailable line was seen (old kernels lack it).
ProcMemInfo parseMeminfo(std::string_view text, bool* has_mem_available = nullptr);

// CPU time of the whole machine, in clock ticks, from the "cpu " line of
// /proc/stat. Guest time is already inside user and nice, so it is left out of
// total; idle includes iowait.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
  bool operator==(const CpuTimes&) const = default;
};
Result<CpuTimes> parseProcStat(std::string_view text);

struct LoadAvg {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  bool operator==(const LoadAvg&) const = default;
};
Result<LoadAvg> parseLoadavg(std::string_view text);

// Whole seconds of the first figure of /proc/uptime.
Result<uint64_t> parseUptime(std::string_view text);

// One "processor" block of /proc/cpuinfo.
struct CpuinfoEntry {
  std::string modelName;
  std::string vendorId;
  std::string family;
  bool operator==(const CpuinfoEntry&) const = default;
};
struct Cpuinfo {
  std::vector<CpuinfoEntry> entries;
  // Distinct (physical id, core id) pairs; 0 when no block names a core id.
  int64_t physicalCores = 0;
};
Cpuinfo parseCpuinfo(std::string_view text);

// The first "Model\t", "Hardware\t" or "Processor\t" line's value (boards
// whose blocks carry no model name); empty when there is none.
std::string parseCpuinfoName(std::string_view text);

// Total and used of the "Mem:" line after the header; a field that does not
// parse is 0, a missing or short line gives zeros.
Usage parseFreeOutput(std::string_view text);

// Figures from corrupt files must not wrap round to plausible ones.
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t saturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace vorlix::monitoring
