/*
 * Gathers a description of the host as one JSON object and sends it to the server, either once
 * with the outcome logged or repeatedly on a timer. Each upload builds the object anew, and this
 * code keeps nothing between calls. It travels by HTTP POST, so it does not depend on the
 * WebSocket being up. The timed loop blocks its caller until the stop signal closes.
 */
#include "link/session/basic_info.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "config/config.h"
#include "common/version.h"
#include "link/session/post.h"
#include "metrics/cpu.h"
#include "metrics/disk.h"
#include "metrics/gpu.h"
#include "metrics/host_identity.h"
#include "metrics/memory.h"
#include "metrics/public_address.h"

namespace vorlix::server {

nlohmann::json collectBasicInfo() {
  const Config& config = GlobalConfig();
  // Measured in this order.
  monitoring::CpuInfo cpu = monitoring::CpuStaticInfo();
  std::string os = monitoring::OSName();
  std::string kernel = monitoring::KernelVersion();
  monitoring::PublicAddresses addresses = monitoring::GetIPAddress();
  monitoring::MemoryUsage ram = monitoring::Ram(config);
  monitoring::Usage swap = monitoring::Swap();
  monitoring::Usage disk = monitoring::Disk(config);
  std::string gpu = monitoring::GpuName();
  std::string virtualization = monitoring::Virtualized();
  nlohmann::json info = {
      {"cpu_name", cpu.Name},
      {"cpu_cores", cpu.LogicalCores},
      {"cpu_physical_cores", cpu.PhysicalCores},
      {"arch", cpu.Architecture},
      {"os", os},
      {"kernel_version", kernel},
      {"ipv4", addresses.ipv4},
      {"ipv6", addresses.ipv6},
      {"mem_total", ram.total},
      {"swap_total", swap.total},
      {"disk_total", disk.total},
      {"gpu_name", gpu},
      {"virtualization", virtualization},
      {"version", kCurrentVersion},
  };
  return info;
}

Error uploadBasicInfo(const Signal* cancel) {
  return tryUploadDataWithProtocol(collectBasicInfo(), cancel);
}

void UpdateBasicInfo() {
  if (Error err = uploadBasicInfo(); !err.ok()) {
    log::Println("Error uploading basic info:", err);
    return;
  }
  log::Println("Basic info uploaded successfully");
}

void DoUploadBasicInfoWorks(const Signal& stop) {
  int64_t minutes = GlobalConfig().InfoReportInterval;
  if (minutes <= 0) return;
  // The setting counts minutes and the ticker seconds: 5 gives 5 * 60 = 300 s.
  Ticker ticker(SettingSeconds(static_cast<double>(minutes) * 60));
  // WaitFirst gives 0 once `stop`, the first signal in its list, has closed; otherwise the tick's
  // time has come.
  while (WaitFirst({&stop}, ticker.next()) != 0) {
    if (!ticker.Fire(SteadyClock::now())) continue;
    // The stop that ends the run also aborts an upload in flight.
    if (Error err = uploadBasicInfo(&stop); !err.ok() && !stop.closed()) {
      // A failed round is logged and dropped; the next try waits for the next tick.
      log::Println("Error uploading basic info:", err);
    }
  }
}

}  // namespace vorlix::server
