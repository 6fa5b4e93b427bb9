// What the GPU tools print: nvidia-smi's XML, rocm-smi's JSON and lspci's
// listing, plus the value texts inside them and a device-tree
// "compatible" list. Every input goes to all of them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "fuzz_support.h"
#include "metrics/gpu.h"

namespace {

using namespace vorlix;
using monitoring::DetailedGPUInfo;

// The figures go into the report as numbers: they must be ones JSON can hold.
void checkDevices(const Result<std::vector<DetailedGPUInfo>>& devices) {
  if (!devices.ok()) return;
  JsonWriter w;
  w.BeginArray();
  for (const DetailedGPUInfo& d : *devices) {
    VORLIX_FUZZ_CHECK(std::isfinite(d.Utilization), d.Name);
    w.BeginObject().Key("name").String(d.Name).Key("utilization").Float(d.Utilization).EndObject();
  }
  w.EndArray();
  fuzz::checkValidJSON(w.str(), "gpu devices");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::asText(data, size));

  monitoring::NvidiaSMI nvidia;
  nvidia.output = text;
  (void)nvidia.gatherModel();
  if (auto usage = nvidia.gatherUsage(); usage.ok()) {
    for (double u : *usage) VORLIX_FUZZ_CHECK(std::isfinite(u), "nvidia usage");
  }
  checkDevices(nvidia.gatherDetailedInfo());

  monitoring::ROCmSMI rocm;
  rocm.output = text;
  (void)rocm.gatherModel();
  checkDevices(rocm.gatherDetailedInfo());

  (void)monitoring::gpuNameFromLspciOutput(text);
  (void)monitoring::parseSocModel("msm", text);
  (void)monitoring::parseSocModel("panfrost", text);
  if (auto p = monitoring::parsePercentageValue(text); p.ok()) {
    VORLIX_FUZZ_CHECK(std::isfinite(*p), text);
  }
  (void)monitoring::parseMemoryValue(text);
  (void)monitoring::parseAMDMemoryBytes(text);
  (void)monitoring::parseTemperatureValue(text);
  (void)monitoring::parseAMDTemperature(text);
  (void)monitoring::isExcludedLspciGPUName(text);
  (void)monitoring::isExcludedSysfsGPUName(text);
  (void)monitoring::drmDriverName(text);
  return 0;
}
