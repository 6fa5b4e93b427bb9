// What kind of host the agent runs on, for the basic information: the
// operating-system name, the kernel release and the virtualization. Every
// probe that does not work is skipped; each answer ends in a fixed word.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::monitoring {

struct CpuidInfo {
  bool hypervisor = false;  // the hypervisor-present feature bit
  std::string vendor;       // the hypervisor's signature, up to twelve characters
};

// Where the probes look: tests swap in a fixture tree and fake programs.
struct HostProbe {
  // Prefix of every file path, "/proc/self/cgroup" included; empty for the host.
  std::string root;
  // Standard output of a program found through PATH; nullopt when it cannot
  // be run or exits non-zero.
  std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run;
  std::function<CpuidInfo()> cpuid;

  // The real file system, programs and processor.
  static HostProbe System();
};

// The processor's answer; no hypervisor on other architectures.
CpuidInfo readCpuid();

std::string OSName();
std::string OSName(const HostProbe& probe);
std::string detectAndroid(const HostProbe& probe);
std::string readAndroidBuildProp(const HostProbe& probe);
bool isAndroidSystem(const HostProbe& probe);
std::string detectProxmoxVE(const HostProbe& probe);
std::string detectSynology(const HostProbe& probe);
std::string readSynologyInfo(const std::string& path);
std::string detectFnOS(const HostProbe& probe);

std::string KernelVersion();
std::string KernelVersion(const HostProbe& probe);

std::string Virtualized();
std::string Virtualized(const HostProbe& probe);
std::string detectContainer(const HostProbe& probe);
std::string parseCgroupForContainer(const HostProbe& probe);
std::string detectByCPUID(const HostProbe& probe);

bool fileExists(const std::string& path);

}  // namespace vorlix::monitoring
