/*
 * Produces memory and swap figures from several sources and labels each memory figure with its
 * method. Ram and Swap normally start from the agent's own meminfo and fall back to the library
 * readers, while MemoryIncludeCache sends Ram straight to the library. RamThenSwap makes the same
 * choices but lets both figures share one reading. Differences that could drop below zero go
 * through saturating arithmetic, since the values are unsigned.
 */
#include "metrics/memory.h"

#include <optional>

#include "metrics/procfs.h"
#include "metrics/read_file.h"
#include "metrics/spawn.h"

namespace vorlix::monitoring {
namespace {

constexpr std::string_view kHtopLike = "htoplike";

MemoryUsage includeCacheFigures() {
  Result<procfs::VirtualMemoryStat> vm = procfs::VirtualMemory();
  if (!vm.ok()) return {};
  return {vm->total, saturatingSub(vm->total, vm->free), "includeCache"};
}

// A failed reading becomes a total of 0, which ramFromOwn takes as the sign to try the library.
MemoryUsage htopLikeOf(const Result<ProcMemInfo>& own) {
  return own.ok() ? htopLikeFrom(*own) : MemoryUsage{0, 0, kHtopLike};
}

// Ram without MemoryIncludeCache, which does not look at the agent's meminfo.
MemoryUsage ramFromOwn(const Config& config, const Result<ProcMemInfo>& own) {
  MemoryUsage htop = htopLikeOf(own);
  // MemoryReportRawUsed rules out the fallback: the figures are returned even when they are zero.
  if (config.MemoryReportRawUsed || htop.total != 0) return htop;
  return GetMemSysStats();
}

Usage swapOf(const Result<ProcMemInfo>& own) {
  // Only a failed reading leads to the library; a host without swap reads successfully and keeps
  // its total of 0.
  if (own.ok()) return swapFrom(*own);
  return procfs::SwapMemory().ValueOr({});
}

}  // namespace

Result<ProcMemInfo> ReadProcMeminfo(const OwnProcFiles& files) {
  char buffer[8192];
  Result<std::string_view> text = readSmallFile(files.meminfo, buffer);
  if (!text.ok()) return text.error();
  return parseMeminfo(*text);
}

MemoryUsage htopLikeFrom(const ProcMemInfo& info) {
  if (info.MemTotal == 0) return {0, 0, kHtopLike};
  uint64_t reclaimable = saturatingAdd(saturatingAdd(info.MemFree, info.Cached),
                                       saturatingAdd(info.SReclaimable, info.Buffers));
  // Total 1000 with free 200, cached 300, reclaimable 50 and buffers 50 leaves 400. If the parts
  // add up to more than the total, only free memory is subtracted.
  uint64_t used = reclaimable > info.MemTotal ? saturatingSub(info.MemTotal, info.MemFree)
                                              : info.MemTotal - reclaimable;
  // Linux counts shared memory within Cached, so it was subtracted above and is added back here,
  // although it cannot be dropped like file cache.
  return {info.MemTotal, saturatingAdd(used, info.Shmem), kHtopLike};
}

MemoryUsage GetMemHtopLike(const OwnProcFiles& files) { return htopLikeOf(ReadProcMeminfo(files)); }

MemoryUsage GetMemSysStats() {
  constexpr std::string_view kLabel = "procfs";
  Result<procfs::VirtualMemoryStat> vm = procfs::VirtualMemory();
  if (!vm.ok()) return {0, 0, kLabel};
  return {vm->total, saturatingSub(vm->total, vm->available), kLabel};
}

MemoryUsage CallFree() {
  constexpr std::string_view kLabel = "callFree";
  // "Mem:" is translated in other locales.
  Result<std::string> output = runCaptured({"free", "-b"}, {"LC_ALL=C"});
  if (!output.ok()) return {0, 0, kLabel};
  Usage usage = parseFreeOutput(*output);
  return {usage.total, usage.used, kLabel};
}

MemoryUsage Ram(const Config& config, const OwnProcFiles& files) {
  if (config.MemoryIncludeCache) return includeCacheFigures();
  return ramFromOwn(config, ReadProcMeminfo(files));
}

Usage swapFrom(const ProcMemInfo& info) {
  uint64_t total = info.SwapTotal;
  // Guards the plain subtraction below against wrapping: total 100, free 60 and cached 10 give 30
  // used, but with cached 50 the sum exceeds the total and used is 100 - 60 = 40.
  if (saturatingAdd(info.SwapFree, info.SwapCached) > total) {
    return {total, saturatingSub(total, info.SwapFree)};
  }
  return {total, total - info.SwapFree - info.SwapCached};
}

Usage Swap(const OwnProcFiles& files) { return swapOf(ReadProcMeminfo(files)); }

RamAndSwap RamThenSwap(const Config& config, const OwnProcFiles& files) {
  std::optional<Result<ProcMemInfo>> own;
  auto readOwn = [&]() -> const Result<ProcMemInfo>& {
    // The optional records that a reading was tried, failed or not, so an error is not retried for
    // swap. With MemoryIncludeCache set, the first reading happens only when swap asks for it.
    if (!own) own.emplace(ReadProcMeminfo(files));
    return *own;
  };
  RamAndSwap figures;
  figures.ram = config.MemoryIncludeCache ? includeCacheFigures() : ramFromOwn(config, readOwn());
  figures.swap = swapOf(readOwn());
  return figures;
}

}  // namespace vorlix::monitoring
