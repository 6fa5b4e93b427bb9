/*
 * Prints the agent's disk and memory figures. Findings go to the log, except the partition table,
 * which goes to the caller's stream. A source that cannot be read is left out or ends the command
 * early, yet the command still returns success, so the caller never sees a failure. No state is
 * kept between calls.
 */
#include "cli/diagnostics.h"

#include <algorithm>

#include "common/format.h"
#include "common/log.h"
#include "metrics/disk.h"

namespace vorlix::cli {
namespace {

constexpr uint64_t kMiB = 1048576;

// Width on a terminal counts characters, not UTF-8 bytes.
size_t displayWidth(const std::string& text) {
  size_t width = 0;
  // A UTF-8 continuation byte has the form 10xxxxxx, so counting the other bytes counts
  // characters: "é" is two bytes but adds 1.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80;
  return width;
}

}  // namespace

// The first pass finds the width of each column, the second pads to it. With "Mountpoint" above
// "/", the column is 10 wide, so "/" is followed by 10 + 2 - 1 = 11 spaces.
std::string alignColumns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // The bound i + 1 < size() leaves out the last cell and also copes with an empty row, where
    // size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) out.append(widths[i] + 2 - displayWidth(row[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

Error listDisk(const Config& config, std::ostream& out) {
  Result<std::vector<monitoring::Partition>> partitions = monitoring::Partitions();
  if (!partitions.ok()) {
    log::Println("Failed to get disk partitions:", partitions.error());
    return Error();
  }
  log::Println("All Disk Partitions:");
  std::vector<std::vector<std::string>> rows = {{"Mountpoint", "Fstype"}};
  for (const monitoring::Partition& p : *partitions) rows.push_back({p.Mountpoint, p.Fstype});
  out << alignColumns(rows);
  // The next lines go through the log, so the table must leave the stream's buffer first or it
  // could appear after them.
  out.flush();
  Result<std::vector<std::string>> disks = monitoring::DiskList(config);
  if (!disks.ok()) {
    log::Println("Failed to get disk list:", disks.error());
    return Error();
  }
  log::Println("Monitoring Mountpoints:", *disks);
  return Error();
}

std::string memoryLine(const monitoring::MemoryUsage& usage) {
  // Integer division drops the fraction: 1572864 bytes show as 1 MiB.
  return Format("[%s] Total: %d bytes (%d MiB), Used: %d bytes (%d MiB)", usage.method, usage.total,
                usage.total / kMiB, usage.used, usage.used / kMiB);
}

Error checkMem(const Config& config, const monitoring::OwnProcFiles& files) {
  log::Println("--- Memory Check ---");
  if (Result<monitoring::ProcMemInfo> info = monitoring::ReadProcMeminfo(files); info.ok()) {
    log::Println("--- /proc/meminfo ---");
    const struct {
      const char* format;
      uint64_t bytes;
    } fields[] = {
        {"MemTotal:     %d MiB", info->MemTotal},     {"MemFree:      %d MiB", info->MemFree},
        {"MemAvailable: %d MiB", info->MemAvailable}, {"Buffers:      %d MiB", info->Buffers},
        {"Cached:       %d MiB", info->Cached},       {"SwapTotal:    %d MiB", info->SwapTotal},
        {"SwapFree:     %d MiB", info->SwapFree},     {"SwapCached:   %d MiB", info->SwapCached},
        {"Shmem:        %d MiB", info->Shmem},        {"SReclaimable: %d MiB", info->SReclaimable},
        {"Zswap:        %d MiB", info->Zswap},        {"Zswapped:     %d MiB", info->Zswapped},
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
