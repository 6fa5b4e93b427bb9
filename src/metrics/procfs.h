// The system-statistics readers: host figures straight from the proc file
// system. They find it through the environment variable HOST_PROC (default
// "/proc"), looked up at every call, so a container can watch its host.
// The agent's own reads (memory.h, cpu.h, system.h) do not come through here.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring::procfs {

// HOST_PROC + "/" + name, or "/proc/" + name when HOST_PROC is unset or empty.
std::string procPath(std::string_view name);

// What /proc/cpuinfo (one read) and the CPU topology say about the processors.
struct CpuDescription {
  Result<std::vector<CpuinfoEntry>> entries = std::vector<CpuinfoEntry>();
  // Number of "processor" blocks, else the online CPUs the C library counts;
  // 0 when neither knows.
  int64_t logical = 0;
  // Distinct (physical id, core id) pairs of cpuinfo; where cpuinfo has no
  // core ids (most ARM kernels), the distinct sibling sets under
  // <sys_cpu_dir>/cpu<N>/topology (core_cpus_list, or thread_siblings_list
  // before Linux 5.7). 0 when unknown.
  int64_t physical = 0;
};
CpuDescription DescribeCPUs(std::string_view sys_cpu_dir = "/sys/devices/system/cpu");

// Busy share of CPU time since the previous sample, in percent. The first
// sample only sets the baseline and yields 0; a counter that went backwards
// (a counter reset, or a different host behind HOST_PROC) yields 0 and
// restarts from the new sample.
class CpuBusyTracker {
 public:
  double Sample(const CpuTimes& now);

 private:
  std::mutex mu_;
  std::optional<CpuTimes> previous_;  // guarded by mu_
};

// Whole-machine busy percent from HOST_PROC/stat since the previous call (the
// first baseline is taken when the library is loaded). Only one caller may
// use it (Cpu), or each would see a shorter period.
Result<double> BusyPercent();

struct VirtualMemoryStat {
  uint64_t total = 0;
  // MemAvailable, or MemFree + Buffers + Cached on kernels without it.
  uint64_t available = 0;
  uint64_t free = 0;
};
Result<VirtualMemoryStat> VirtualMemory();

// SwapTotal and SwapTotal - SwapFree.
Result<Usage> SwapMemory();

Result<LoadAvg> LoadAverage();

Result<uint64_t> UptimeSeconds();

}  // namespace vorlix::monitoring::procfs
