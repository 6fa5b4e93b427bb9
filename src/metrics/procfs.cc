/*
 * Reads host figures for processors, memory, swap, load and uptime from files below the proc root
 * and hands the text to the parsers of proc_parse. The path is built anew for each read, read
 * errors are passed on, and parse errors of stat, loadavg and uptime are wrapped with the path.
 * BusyPercent alone carries state from call to call: it feeds one process-wide tracker, so each
 * successful call uses up the interval since the one before.
 */
#include "metrics/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "metrics/read_file.h"
#include "common/text.h"
#include "common/whole_file.h"

namespace vorlix::monitoring::procfs {
namespace {

// cpuinfo is about 2 KiB per logical CPU on x86; this covers thousands.
constexpr size_t kMaxCpuinfoSize = size_t{16} << 20;

bool isCpuDirName(std::string_view name) {
  // A bare "cpu" needs its own test because all_of is true for an empty range. "cpu12" passes,
  // "cpufreq" does not.
  if (!name.starts_with("cpu") || name.size() == 3) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Threads of one core list the same siblings, so the distinct lists number the cores: "0,2",
// "1,3", "0,2", "1,3" give 2. A directory that cannot be opened gives 0, meaning unknown.
int64_t countSiblingSets(std::string_view sys_cpu_dir) {
  std::string dir(sys_cpu_dir);
  DIR* listing = openDirectory(dir);
  if (listing == nullptr) return 0;
  std::set<std::string> sets;
  char buffer[1024];
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (!isCpuDirName(name)) continue;
    std::string base = dir + "/" + std::string(name) + "/topology/";
    Result<std::string_view> text = readSmallFile((base + "core_cpus_list").c_str(), buffer);
    if (!text.ok()) text = readSmallFile((base + "thread_siblings_list").c_str(), buffer);
    if (!text.ok()) continue;
    std::string_view list = TrimAsciiSpace(*text);
    // Stored as a std::string of its own, since buffer is reused for the next CPU.
    if (!list.empty()) sets.emplace(list);
  }
  ::closedir(listing);
  return static_cast<int64_t>(sets.size());
}

CpuBusyTracker& busyTracker() {
  // A local static is built on first use, so it is ready for the baseline call below, which runs
  // during static initialisation.
  static CpuBusyTracker tracker;
  return tracker;
}

// The first baseline is taken when the library is loaded, so the first report
// measures from then rather than showing an empty period.
[[maybe_unused]] const bool kBaselineTaken = (void(BusyPercent()), true);

}  // namespace

std::string procPath(std::string_view name) {
  const char* root = std::getenv("HOST_PROC");
  // With HOST_PROC set to "/host/proc", "stat" becomes "/host/proc/stat".
  std::string_view base = root != nullptr && root[0] != '\0' ? root : "/proc";
  std::string path;
  path.reserve(base.size() + 1 + name.size());
  path.append(base).append("/").append(name);
  return path;
}

CpuDescription DescribeCPUs(std::string_view sys_cpu_dir) {
  CpuDescription description;
  Cpuinfo parsed;
  if (Result<std::string> text = ReadFileBounded(procPath("cpuinfo").c_str(), kMaxCpuinfoSize);
      text.ok()) {
    parsed = parseCpuinfo(*text);
  } else {
    // The error is kept for the caller, but the counts below are still worked out from the other
    // sources.
    description.entries = text.error();
  }
  description.logical = static_cast<int64_t>(parsed.entries.size());
  // sysconf returns -1 on failure, which max turns into 0.
  if (description.logical == 0)
    description.logical = std::max<long>(::sysconf(_SC_NPROCESSORS_ONLN), 0);
  description.physical =
      parsed.physicalCores > 0 ? parsed.physicalCores : countSiblingSets(sys_cpu_dir);
  // The entries are moved out last, after their number has been taken.
  if (description.entries.ok()) description.entries = std::move(parsed.entries);
  return description;
}

double CpuBusyTracker::Sample(const CpuTimes& now) {
  std::lock_guard<std::mutex> lock(mu_);
  // The new sample is stored before any test, so every return below leaves it as the next
  // baseline.
  std::optional<CpuTimes> previous = std::exchange(previous_, now);
  if (!previous) return 0;
  uint64_t busy_now = saturatingSub(now.total, now.idle);
  uint64_t busy_before = saturatingSub(previous->total, previous->idle);
  // This also guards the unsigned subtractions below against wrapping and the division against
  // zero.
  if (now.total <= previous->total || busy_now < busy_before) return 0;
  // From total 1000, idle 800 to total 1200, idle 950, busy grows from 200 to 250, which is 50 of
  // 200 ticks or 25 percent.
  double percent = 100.0 * static_cast<double>(busy_now - busy_before) /
                   static_cast<double>(now.total - previous->total);
  // If idle falls by 5 while total grows by 10, busy grows by 15 and the result would be 150
  // percent.
  return std::clamp(percent, 0.0, 100.0);
}

Result<double> BusyPercent() {
  // The "cpu " line comes first; the rest of the file is not needed.
  char buffer[4096];
  std::string path = procPath("stat");
  Result<std::string_view> text = readSmallFile(path.c_str(), buffer);
  // A failed read or parse never reaches the tracker, so the next good sample covers the longer
  // period.
  if (!text.ok()) return text.error();
  Result<CpuTimes> times = parseProcStat(*text);
  if (!times.ok()) return Error::Wrap(path, times.error());
  return busyTracker().Sample(*times);
}

Result<VirtualMemoryStat> VirtualMemory() {
  char buffer[8192];
  Result<std::string_view> text = readSmallFile(procPath("meminfo").c_str(), buffer);
  if (!text.ok()) return text.error();
  bool has_available = false;
  ProcMemInfo info = parseMeminfo(*text, &has_available);
  VirtualMemoryStat stat;
  stat.total = info.MemTotal;
  stat.free = info.MemFree;
  // Decided by the flag, not by a zero value, so a reported MemAvailable of 0 is kept.
  stat.available = has_available
                       ? info.MemAvailable
                       : saturatingAdd(saturatingAdd(info.MemFree, info.Buffers), info.Cached);
  return stat;
}

Result<Usage> SwapMemory() {
  char buffer[8192];
  Result<std::string_view> text = readSmallFile(procPath("meminfo").c_str(), buffer);
  if (!text.ok()) return text.error();
  ProcMemInfo info = parseMeminfo(*text);
  // 2048 kB of swap with 512 kB free gives 1572864 bytes used; a free figure above the total gives
  // 0.
  return Usage{info.SwapTotal, saturatingSub(info.SwapTotal, info.SwapFree)};
}

Result<LoadAvg> LoadAverage() {
  char buffer[512];
  std::string path = procPath("loadavg");
  Result<std::string_view> text = readSmallFile(path.c_str(), buffer);
  if (!text.ok()) return text.error();
  Result<LoadAvg> load = parseLoadavg(*text);
  if (!load.ok()) return Error::Wrap(path, load.error());
  return load;
}

Result<uint64_t> UptimeSeconds() {
  char buffer[512];
  std::string path = procPath("uptime");
  Result<std::string_view> text = readSmallFile(path.c_str(), buffer);
  if (!text.ok()) return text.error();
  Result<uint64_t> seconds = parseUptime(*text);
  if (!seconds.ok()) return Error::Wrap(path, seconds.error());
  return seconds;
}

}  // namespace vorlix::monitoring::procfs
