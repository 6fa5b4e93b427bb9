// Memory and swap figures. The agent's own reading of /proc/meminfo comes
// first; the library readers (procfs.h) and "free" are the other methods,
// which the memory diagnostic shows side by side.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "metrics/own_proc_files.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {

// Total and used bytes, and the name of the method that measured them.
struct MemoryUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  std::string_view method;
  bool operator==(const MemoryUsage&) const = default;
};

Result<ProcMemInfo> ReadProcMeminfo(const OwnProcFiles& files = {});

// Used = total - (free + cached + reclaimable + buffers) + shmem, as process
// viewers count it; zeros with "htoplike" when meminfo is unreadable.
MemoryUsage GetMemHtopLike(const OwnProcFiles& files = {});
MemoryUsage htopLikeFrom(const ProcMemInfo& info);

// The library figures: total and total - available, "procfs".
MemoryUsage GetMemSysStats();

// What "free -b" reports, "callFree"; zeros when it cannot be run.
MemoryUsage CallFree();

// The figures the report uses, chosen by MemoryIncludeCache and
// MemoryReportRawUsed.
MemoryUsage Ram(const Config& config = GlobalConfig(), const OwnProcFiles& files = {});

// From the agent's /proc/meminfo, else the library, else zeros.
Usage Swap(const OwnProcFiles& files = {});
Usage swapFrom(const ProcMemInfo& info);

// Ram and then Swap, sharing one reading of /proc/meminfo: the report's form.
struct RamAndSwap {
  MemoryUsage ram;
  Usage swap;
};
RamAndSwap RamThenSwap(const Config& config = GlobalConfig(), const OwnProcFiles& files = {});

}  // namespace vorlix::monitoring
