// Graphics processors: one descriptive name of all display devices for the
// host description, and per-device figures for the report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlix::monitoring {

// One device as the report's "detailed_info" shows it.
struct DetailedGPUInfo {
  std::string Name;
  uint64_t MemoryTotal = 0;  // bytes
  uint64_t MemoryUsed = 0;   // bytes
  double Utilization = 0;    // percent busy
  uint64_t Temperature = 0;  // degrees Celsius
};

// All display devices in one string, "None" when there are none.
std::string GpuName();

Result<std::vector<DetailedGPUInfo>> GetDetailedGPUInfo();
// The model names only; the report's fallback when the detailed query fails.
Result<std::vector<std::string>> GetDetailedGPUHost();

// Which vendor tool the detailed queries use. Decided once per process, on
// the first call of DecideGPUVendor or of a detailed query (thread-safe), and
// never changed afterwards: NVIDIA when its tool runs and prints XML, AMD
// otherwise. The agent's start calls this so that the tool does not run in
// the middle of the first report.
enum class GpuVendor { kNvidia, kAMD };
GpuVendor DecideGPUVendor();

// ---------------------------------------------------------------------------
// The pieces below are exposed for tests.

// Where the probes look. Every absolute path (/sys/..., the vendor tools'
// default places) is prefixed with `root`; "lspci" and the fallback search
// for the vendor tools go through PATH.
struct GpuProbe {
  std::string root;  // empty on the host
  // Every tool run is killed at this deadline and then counts as failed.
  std::chrono::milliseconds tool_deadline{10000};
  // Far above what the tools print for many devices; a tool that prints more
  // is cut off and its run fails.
  size_t tool_output_limit = 4 * 1024 * 1024;

  static GpuProbe System() { return {}; }
};

std::string GpuName(const GpuProbe& probe);
std::string getFromLspci(const GpuProbe& probe);
// The name that getFromLspci makes of lspci's output.
std::string gpuNameFromLspciOutput(std::string_view output);
std::string getFromSysfsDRM(const GpuProbe& probe);
// "A × 2, B": distinct trimmed names in first-seen order, "None" for none.
std::string formatGPUNameList(const std::vector<std::string>& names);
bool isDRMCardPath(std::string_view path);
// A readable name from a device-tree "compatible" value, or empty.
std::string parseSocModel(std::string_view driver, std::string_view compatible);
bool isExcludedSysfsGPUName(std::string_view name);
bool isExcludedLspciGPUName(std::string_view name);
// The display name of a DRM driver; empty for an empty driver.
std::string drmDriverName(std::string_view driver);
bool isVirtualDRMDriver(std::string_view driver);

// Helpers shared by both halves, kept apart so that they clash with no
// file-local helper of the same name.
namespace gpu_internal {
// The DRM card directories under the probe's /sys/class/drm, sorted.
std::vector<std::string> listDRMCards(const GpuProbe& probe);
// Last element of the target of `device`/driver; empty when it is no link.
std::string readDriverName(const std::string& device);
// Names in `dir` of the form prefix*suffix, sorted.
std::vector<std::string> globNames(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix);
}  // namespace gpu_internal

// Value parsers of the vendor tools' texts; an empty value is 0.
Result<double> parsePercentageValue(std::string_view s);
Result<double> parseAMDPercentage(std::string_view s);
Result<uint64_t> parseMemoryValue(std::string_view s);  // "24576 MiB" in bytes
Result<uint64_t> parseAMDMemoryBytes(std::string_view s);
Result<uint64_t> parseTemperatureValue(std::string_view s);  // "45 C"
Result<uint64_t> parseAMDTemperature(std::string_view s);

using NVIDIAGPUInfo = DetailedGPUInfo;
using AMDGPUInfo = DetailedGPUInfo;
using amdSysfsCard = DetailedGPUInfo;

// nvidia-smi -q -x, as far as it is read.
struct nvidiaSMIGPU {
  std::string ProductName;
  std::string GPUUtil;
  std::string MemoryTotal;
  std::string MemoryUsed;
  std::string MemoryFree;
  std::string GPUTemp;
};
struct nvidiaSMIXMLResult {
  std::vector<nvidiaSMIGPU> GPUs;
};
Result<nvidiaSMIXMLResult> parseNvidiaSMIXML(std::string_view xml);

// A vendor tool: where it is and what its last run printed (standard output
// and standard error together; empty when the run failed). Start finds the
// tool (its default place, then PATH) and runs it; it fails only when the
// tool is not found.
struct NvidiaSMI {
  std::string path;
  std::string output;

  Error Start(const GpuProbe& probe);
  void pollNvidiaSMI(const GpuProbe& probe);
  Result<std::vector<std::string>> gatherModel() const;
  Result<std::vector<double>> gatherUsage() const;
  Result<std::vector<NVIDIAGPUInfo>> gatherDetailedInfo() const;
};

struct ROCmSMI {
  std::string path;
  std::string output;

  Error Start(const GpuProbe& probe);
  void pollROCmSMI(const GpuProbe& probe);
  Result<std::vector<std::string>> gatherModel() const;
  Result<std::vector<AMDGPUInfo>> gatherDetailedInfo() const;
};

Result<std::vector<NVIDIAGPUInfo>> getNvidiaDetailedInfo(const GpuProbe& probe);
Result<std::vector<std::string>> getNvidiaDetailedHost(const GpuProbe& probe);
Result<std::vector<double>> getNvidiaDetailedStat(const GpuProbe& probe);

Result<std::vector<AMDGPUInfo>> getAMDDetailedInfo(const GpuProbe& probe);
Result<std::vector<std::string>> getAMDDetailedHost(const GpuProbe& probe);
Result<std::vector<AMDGPUInfo>> getAMDROCmDetailedInfo(const GpuProbe& probe);
Result<std::vector<std::string>> getAMDROCmDetailedHost(const GpuProbe& probe);
Result<std::vector<amdSysfsCard>> listAMDSysfsCards(const GpuProbe& probe);
std::string readAMDSysfsName(const std::string& device);
uint64_t readAMDSysfsTemperature(const std::string& device);
Result<std::vector<AMDGPUInfo>> getAMDSysfsDetailedInfo(const GpuProbe& probe);
Result<std::vector<std::string>> getAMDSysfsDetailedHost(const GpuProbe& probe);

// The vendor probe itself, uncached.
GpuVendor detectDetailedVendor(const GpuProbe& probe);
// The process's vendor (see DecideGPUVendor).
GpuVendor getDetailedVendor();
Result<std::vector<DetailedGPUInfo>> GetDetailedGPUInfo(GpuVendor vendor, const GpuProbe& probe);
Result<std::vector<std::string>> GetDetailedGPUHost(GpuVendor vendor, const GpuProbe& probe);

}  // namespace vorlix::monitoring
