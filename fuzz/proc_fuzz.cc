// The host's /proc and /sys files through the agent's readers (and the few
// texts read beside them: program outputs, the processor's hypervisor name,
// an address-echo reply): the first byte picks the file, the rest is its
// content, written into a fixture tree that HOST_PROC and the probes' roots
// point at. No program is run: PATH leads to an empty directory.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "config/config.h"
#include "fuzz_support.h"
#include "metrics/cpu.h"
#include "metrics/disk.h"
#include "metrics/gpu.h"
#include "metrics/host_identity.h"
#include "metrics/memory.h"
#include "metrics/net_counters.h"
#include "metrics/network.h"
#include "metrics/proc_parse.h"
#include "metrics/procfs.h"
#include "metrics/public_address.h"
#include "metrics/system.h"

namespace {

using namespace vorlix;
using namespace vorlix::monitoring;

// Set once in LLVMFuzzerInitialize, before a reader runs; the fixture paths are built from it.
std::string g_root;

std::string at(std::string_view relative) { return g_root + "/" + std::string(relative); }

// The strings are static so that the pointers taken from them stay valid after the return. They
// are built on the first call and then kept, so g_root must be final by then.
OwnProcFiles ownFiles() {
  static const std::string meminfo = at("proc/meminfo");
  static const std::string cpuinfo = at("proc/cpuinfo");
  return OwnProcFiles{meminfo.c_str(), cpuinfo.c_str()};
}

// Without with_output the probe's run hook is left as constructed. With it, each command gets the
// same answer, which may be empty: an empty output is a different case from no hook. The text is
// copied, so the hook does not depend on the caller's buffer.
HostProbe hostProbe(std::string_view program_output = {}, bool with_output = false) {
  HostProbe probe;
  probe.root = g_root;
  if (with_output) {
    std::string out(program_output);
    probe.run = [out](const std::vector<std::string>&) -> std::optional<std::string> {
      return out;
    };
  }
  return probe;
}

GpuProbe gpuProbe() {
  GpuProbe probe;
  probe.root = g_root;
  return probe;
}

// Text the basic information carries must encode as JSON.
void checkText(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  fuzz::checkValidJSON(out, "host text");
}

void checkPercent(double value) {
  VORLIX_FUZZ_CHECK(std::isfinite(value) && value >= 0 && value <= 100, std::to_string(value));
}

void memoryReaders(std::string_view) {
  (void)procfs::VirtualMemory();
  (void)procfs::SwapMemory();
  (void)ReadProcMeminfo(ownFiles());
  (void)GetMemHtopLike(ownFiles());
  (void)Swap(ownFiles());
  Config config;
  // The two low bits of mode switch the two settings independently: 0 is neither, 1 the cache, 2
  // the raw figure, 3 both.
  for (int mode = 0; mode < 4; ++mode) {
    config.MemoryIncludeCache = mode & 1;
    config.MemoryReportRawUsed = mode & 2;
    (void)RamThenSwap(config, ownFiles());
  }
}

void statReaders(std::string_view content) {
  if (auto busy = procfs::BusyPercent(); busy.ok()) checkPercent(*busy);
  // Against a fixed earlier sample as well as against the previous input's.
  procfs::CpuBusyTracker tracker;
  (void)tracker.Sample(CpuTimes{1000, 500});
  // The sample above only primes the tracker. Counters may also run backwards: the fixture's line
  // adds up to 55 at most, below both earlier figures, and the percentage must still lie within 0
  // to 100.
  if (auto times = parseProcStat(content); times.ok()) checkPercent(tracker.Sample(*times));
}

void loadReaders(std::string_view) {
  if (auto load = procfs::LoadAverage(); load.ok()) {
    // Common number parsers accept "nan" and "inf", so a load that was read successfully still has
    // to be shown to be finite.
    VORLIX_FUZZ_CHECK(
        std::isfinite(load->load1) && std::isfinite(load->load5) && std::isfinite(load->load15),
        "load");
  }
  (void)Load();
}

void uptimeReaders(std::string_view) {
  (void)procfs::UptimeSeconds();
  (void)Uptime();
}

void cpuinfoReaders(std::string_view) {
  // Here cpuinfo carries the input while the topology tree holds its fixture; topologyReaders has
  // it the other way round.
  procfs::CpuDescription cpus = procfs::DescribeCPUs(at("sys/devices/system/cpu"));
  VORLIX_FUZZ_CHECK(cpus.logical >= 0 && cpus.physical >= 0, "cpu counts");
  CpuInfo info = CpuStaticInfo(ownFiles());
  checkText(info.Name);
  (void)readCPUNameFromProc(ownFiles());
}

void topologyReaders(std::string_view) {
  procfs::CpuDescription cpus = procfs::DescribeCPUs(at("sys/devices/system/cpu"));
  VORLIX_FUZZ_CHECK(cpus.physical >= 0, "physical cores");
}

void mountReaders(std::string_view) {
  (void)Partitions();
  DiskSource source;
  // The mount points come from the input and need not exist, so usage is answered here without
  // asking a file system. The second number is the path's length: "/data" gives 5, which lets
  // mounts differ from one another.
  source.usage = [](const std::string& path) -> Result<Usage> {
    return Usage{uint64_t{1} << 40, path.size()};
  };
  Config config;
  (void)Disk(config, source);
  (void)DiskList(config, source);
  // A second pass with an include list, so the default selection and a configured one both see the
  // same mount table.
  config.IncludeMountpoints = "/,/data;/boot";
  (void)Disk(config, source);
  (void)DiskList(config, source);
}

void netDevReaders(std::string_view) {
  // The file does not change during a run, so this reading and the later one behind the totals
  // describe the same counters and can be compared.
  Result<std::vector<InterfaceCounters>> counters = IOCounters();
  Config config;
  (void)InterfaceList(config, [] { return IOCounters(); });
  config.IncludeNics = "eth*,en[a-z]*";
  config.ExcludeNics = "docker?";
  (void)InterfaceList(config, [] { return IOCounters(); });
  // Every interface, so a sum cannot be less than any counter in it.
  Result<NetworkTotals> totals =
      collectNetworkTotals(std::nullopt, std::nullopt, [] { return IOCounters(); });
  if (totals.ok() && counters.ok()) {
    for (const InterfaceCounters& c : *counters) {
      // A name can be turned down even when neither list is given, and its counters are then not
      // part of the sum.
      if (!shouldInclude(c.name, std::nullopt, std::nullopt)) continue;
      VORLIX_FUZZ_CHECK(totals->sent >= c.bytesSent && totals->recv >= c.bytesRecv, c.name);
    }
  }
  (void)collectNetworkTotals(parseNics(config.IncludeNics), parseNics(config.ExcludeNics),
                             [] { return IOCounters(); });
}

void netTcpReaders(std::string_view) {
  // Both the tcp and the udp6 case come here. In the udp6 case proc/net/tcp has no baseline, so
  // the single-file count after this check meets a missing file.
  ConnectionCounts counts = procNetConnectionsCount(at("proc"));
  VORLIX_FUZZ_CHECK(counts.tcp >= 0 && counts.udp >= 0, "connection counts");
  (void)countProcNetFile(at("proc/net/tcp"));
}

void osNameReaders(std::string_view) { checkText(OSName(hostProbe())); }

void androidReaders(std::string_view) {
  checkText(detectAndroid(hostProbe()));
  checkText(readAndroidBuildProp(hostProbe()));
}

void synologyReaders(std::string_view) {
  checkText(detectSynology(hostProbe()));
  checkText(readSynologyInfo(at("etc/synoinfo.conf")));
}

void fnosReaders(std::string_view) { checkText(detectFnOS(hostProbe())); }

void cgroupReaders(std::string_view) {
  checkText(parseCgroupForContainer(hostProbe()));
  checkText(Virtualized(hostProbe()));
}

void programReaders(std::string_view content) {
  // This case writes no file: the fixture tree stays at its baseline and the input arrives only as
  // the output of whatever program a reader asks for.
  HostProbe probe = hostProbe(content, true);
  checkText(OSName(probe));
  checkText(KernelVersion(probe));
  checkText(Virtualized(probe));
  checkText(detectProxmoxVE(probe));
  checkText(detectAndroid(probe));
}

void cpuidReaders(std::string_view content) {
  HostProbe probe = hostProbe();
  // A processor reports its hypervisor name in three 4-byte registers, hence 12 bytes. A shorter
  // input gives a shorter name, and an empty one an empty name.
  const std::string vendor(content.substr(0, 12));
  probe.cpuid = [vendor] { return CpuidInfo{true, vendor}; };
  checkText(detectByCPUID(probe));
}

void freeReaders(std::string_view content) {
  Usage usage = parseFreeOutput(content);
  (void)usage;
}

// An address-echo service's reply: what is found is taken from the body as it
// stands.
void echoReplyReaders(std::string_view content) {
  // Empty means no address was found. Otherwise the result must occur literally in the reply, so
  // an address rewritten into another spelling, such as "::0001" into "::1", would fail.
  for (const std::string& found : {findIPv4(content), findIPv6(content)}) {
    VORLIX_FUZZ_CHECK(found.empty() || content.find(found) != std::string_view::npos, found);
  }
}

void amdSysfsReaders(std::string_view) {
  (void)listAMDSysfsCards(gpuProbe());
  (void)readAMDSysfsTemperature(at("sys/class/drm/card0/device"));
  checkText(readAMDSysfsName(at("sys/class/drm/card0/device")));
  checkText(getFromSysfsDRM(gpuProbe()));
}

// One kind of input: the content goes to the file, the reader runs on it, and the baseline is
// restored. A reader that works on the file ignores its argument; one without a file relies on it.
struct Case {
  const char* file;      // under the root; empty for content that is no file
  const char* baseline;  // the fixture's content, put back after the run; null: no file
  void (*read)(std::string_view content);
};

// The first input byte modulo the 28 entries is the index, so byte 30 picks entry 2, the load
// average. Inserting an entry moves those behind it, and even appending one changes what bytes
// from 28 up select, so saved inputs change their meaning.
const Case kCases[] = {
    {"proc/meminfo", "MemTotal: 1024 kB\nMemFree: 512 kB\n", memoryReaders},
    {"proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n", statReaders},
    {"proc/loadavg", "0.10 0.20 0.30 1/100 42\n", loadReaders},
    {"proc/uptime", "100.50 200.25\n", uptimeReaders},
    {"proc/cpuinfo", "processor\t: 0\nmodel name\t: Fixture CPU\n\nprocessor\t: 1\n",
     cpuinfoReaders},
    {"sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0-1\n", topologyReaders},
    {"sys/devices/system/cpu/cpu1/topology/thread_siblings_list", nullptr, topologyReaders},
    {"proc/1/mountinfo", nullptr, mountReaders},
    {"proc/self/mounts", "/dev/sda1 / ext4 rw,relatime 0 0\n", mountReaders},
    {"proc/net/dev", nullptr, netDevReaders},
    {"proc/net/tcp", nullptr, netTcpReaders},
    {"proc/net/udp6", nullptr, netTcpReaders},
    {"etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\n", osNameReaders},
    {"system/build.prop", nullptr, androidReaders},
    {"etc/synoinfo.conf", nullptr, synologyReaders},
    {"usr/trim/BUILD_VERSION", nullptr, fnosReaders},
    {"proc/self/cgroup", "0::/\n", cgroupReaders},
    {"", nullptr, programReaders},
    {"", nullptr, cpuidReaders},
    {"", nullptr, freeReaders},
    {"", nullptr, echoReplyReaders},
    {"sys/class/drm/card0/device/gpu_busy_percent", "5\n", amdSysfsReaders},
    {"sys/class/drm/card0/device/product_name", nullptr, amdSysfsReaders},
    {"sys/class/drm/card0/device/mem_info_vram_total", "1024\n", amdSysfsReaders},
    {"sys/class/drm/card0/device/hwmon/hwmon0/temp1_input", "45000\n", amdSysfsReaders},
    {"sys/class/drm/card0/device/hwmon/hwmon0/temp1_label", "edge\n", amdSysfsReaders},
    {"sys/class/drm/card1/device/of_node/compatible", "qcom,adreno-630.2\0qcom,adreno\0",
     amdSysfsReaders},
    {"sys/firmware/devicetree/base/model", nullptr, amdSysfsReaders},
};

void putBaseline(const Case& c) {
  if (*c.file == '\0') return;
  const std::string path = at(c.file);
  if (c.baseline == nullptr) {
    // At start-up the file is not there yet; the failed unlink is harmless, since absence is the
    // state wanted.
    unlink(path.c_str());
  } else {
    fuzz::writeFile(path, c.baseline);
  }
}

// Cuts at the last slash, which at() guarantees to exist: for proc/1/mountinfo the directory
// proc/1 is made.
void parentDirs(const std::string& path) { fuzz::makeDirs(path.substr(0, path.rfind('/'))); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  g_root = fuzz::makeScratchBase("proc");
  // Directories are made for files without a baseline too, because a later input is written into
  // them without creating parents.
  for (const Case& c : kCases) {
    if (*c.file == '\0') continue;
    parentDirs(at(c.file));
    putBaseline(c);
  }
  // The driver links the DRM probes read.
  fuzz::makeDirs(at("sys/bus/drivers/amdgpu"));
  // The links made next sit in the card directories, which exist only because the loop above
  // created them.
  fuzz::makeDirs(at("sys/bus/drivers/msm"));
  (void)symlink(at("sys/bus/drivers/amdgpu").c_str(),
                at("sys/class/drm/card0/device/driver").c_str());
  (void)symlink(at("sys/bus/drivers/msm").c_str(), at("sys/class/drm/card1/device/driver").c_str());
  fuzz::makeDirs(at("empty-bin"));
  // The final 1 replaces a value inherited from the environment. setenv copies its arguments, so
  // the temporary strings may go away.
  setenv("PATH", at("empty-bin").c_str(), 1);
  setenv("HOST_PROC", at("proc").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no case to pick, and size - 1 below would wrap round.
  if (size == 0) return 0;
  const Case& c = kCases[data[0] % (sizeof(kCases) / sizeof(kCases[0]))];
  const std::string_view content = fuzz::asText(data + 1, size - 1);
  if (*c.file != '\0') fuzz::writeFile(at(c.file), content);
  c.read(content);
  // Puts the tree back so the next input starts from the same files; otherwise a failure could
  // depend on inputs that ran before it.
  putBaseline(c);
  return 0;
}
