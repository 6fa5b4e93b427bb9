/*
 * Describes the processor from the first entry of procfs::DescribeCPUs, with the cpuinfo file as a
 * second source for the name. Cpu adds the busy percentage to that description, while CpuUsage
 * fetches the percentage alone. None of these calls reports an error: a source that fails leaves a
 * default in place.
 */
#include "metrics/cpu.h"

#include "metrics/proc_parse.h"
#include "metrics/procfs.h"
#include "metrics/read_file.h"
#include "common/text.h"
#include "common/whole_file.h"

namespace vorlix::monitoring {
namespace {

// Board names sit at the end of cpuinfo, after every processor block.
constexpr size_t kMaxCpuinfoSize = size_t{16} << 20;

}  // namespace

#if defined(__x86_64__)
const char* const kBuildArchitecture = "amd64";
#elif defined(__i386__)
const char* const kBuildArchitecture = "386";
#elif defined(__aarch64__)
const char* const kBuildArchitecture = "arm64";
#elif defined(__arm__)
const char* const kBuildArchitecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
const char* const kBuildArchitecture = "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char* const kBuildArchitecture = "ppc64le";
#elif defined(__powerpc64__)
const char* const kBuildArchitecture = "ppc64";
#elif defined(__s390x__)
const char* const kBuildArchitecture = "s390x";
#elif defined(__loongarch64)
const char* const kBuildArchitecture = "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const char* const kBuildArchitecture = "mips64le";
#elif defined(__mips64)
const char* const kBuildArchitecture = "mips64";
#elif defined(__mips__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// 64-bit MIPS compilers define __mips__ as well, so this test has to stay below the __mips64 ones.
const char* const kBuildArchitecture = "mipsle";
#elif defined(__mips__)
const char* const kBuildArchitecture = "mips";
#else
const char* const kBuildArchitecture = "unknown";
#endif

Result<std::string> readCPUNameFromProc(const OwnProcFiles& files) {
  Result<std::string> text = ReadFileBounded(files.cpuinfo, kMaxCpuinfoSize);
  if (!text.ok()) return text.error();
  return parseCpuinfoName(*text);
}

CpuInfo CpuStaticInfo(const OwnProcFiles& files) {
  CpuInfo info;
  procfs::CpuDescription cpus = procfs::DescribeCPUs();
  if (cpus.entries.ok() && !cpus.entries->empty()) {
    const CpuinfoEntry& first = cpus.entries->front();
    info.Name = TrimAsciiSpace(first.modelName);
    // Either part may be missing; the trim then drops the joining space, so an empty vendor with
    // family "6" gives "6".
    if (info.Name.empty() && (!first.vendorId.empty() || !first.family.empty())) {
      info.Name = TrimAsciiSpace(first.vendorId + " " + first.family);
    }
  }
  // The initial value is still there when the entries failed or the list was empty. A failed read
  // or an empty board name leaves it unchanged.
  if (info.Name == "Unknown") {
    Result<std::string> name = readCPUNameFromProc(files);
    if (name.ok() && !name->empty()) info.Name = TrimAsciiSpace(*name);
  }
  // Counts below 1 are ignored, so LogicalCores stays at least 1 and PhysicalCores keeps 0 for
  // "not known".
  if (cpus.logical >= 1) info.LogicalCores = cpus.logical;
  if (cpus.physical >= 1) info.PhysicalCores = cpus.physical;
  return info;
}

CpuInfo Cpu(const OwnProcFiles& files) {
  CpuInfo info = CpuStaticInfo(files);
  info.Usage = CpuUsage();
  return info;
}

// A failed measurement reads as 0, the same as an idle processor.
double CpuUsage() { return procfs::BusyPercent().ValueOr(0); }

}  // namespace vorlix::monitoring
