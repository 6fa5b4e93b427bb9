#include "cli/diagnostics.h"

#include "common/format.h"
#include "common/log.h"

namespace vorlix::cli {
namespace {

constexpr uint64_t kMiB = 1048576;

}  // namespace

std::string memoryLine(const monitoring::MemoryUsage& usage) {
  return Format("[%s] Total: %d bytes (%d MiB), Used: %d bytes (%d MiB)", usage.method,
                usage.total, usage.total / kMiB, usage.used, usage.used / kMiB);
}

Error checkMem(const Config& config, const monitoring::OwnProcFiles& files) {
  log::Println("--- Memory Check ---");
  if (Result<monitoring::ProcMemInfo> info = monitoring::ReadProcMeminfo(files); info.ok()) {
    log::Println("--- /proc/meminfo ---");
    const struct {
      const char* format;
      uint64_t bytes;
    } fields[] = {
        {"MemTotal:     %d MiB", info->MemTotal},   {"MemFree:      %d MiB", info->MemFree},
        {"MemAvailable: %d MiB", info->MemAvailable}, {"Buffers:      %d MiB", info->Buffers},
        {"Cached:       %d MiB", info->Cached},     {"SwapTotal:    %d MiB", info->SwapTotal},
        {"SwapFree:     %d MiB", info->SwapFree},   {"SwapCached:   %d MiB", info->SwapCached},
        {"Shmem:        %d MiB", info->Shmem},      {"SReclaimable: %d MiB", info->SReclaimable},
        {"Zswap:        %d MiB", info->Zswap},      {"Zswapped:     %d MiB", info->Zswapped},
    };
    for (const auto& field : fields) log::Printf(field.format, field.bytes / kMiB);
    log::Println("---------------------");
  }
  log::Println(memoryLine(monitoring::GetMemHtopLike(files)));
  log::Println(memoryLine(monitoring::GetMemSysStats()));
  log::Println(memoryLine(monitoring::CallFree()));
  log::Println("--- Current Configured ---");
  log::Println(memoryLine(monitoring::Ram(config, files)));
  return Error();
}

}  // namespace vorlix::cli
