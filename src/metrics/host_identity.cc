/*
 * Names the operating system, kernel release and virtualization of a host by asking small
 * programs, files and the processor in a fixed order. OSName tries the product detectors in turn
 * and takes the first non-empty name, then falls back to os-release; an empty string from a
 * detector means "not this one". Virtualized asks systemd-detect-virt first, then looks for
 * container traces, then reads the CPUID signature. Files and programs are reached through the
 * HostProbe handed down from the caller, so a failed read or run simply moves the search to its
 * next step. The sole state kept between calls is two tables built on first use.
 */
#include "metrics/host_identity.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "metrics/read_file.h"
#include "metrics/spawn.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include "common/text.h"
#include "common/whole_file.h"
#endif

namespace vorlix::monitoring {
namespace {

constexpr size_t kConfigFileLimit = 1 << 20;  // synoinfo.conf and build.prop run to tens of KiB
constexpr size_t kSmallFileLimit = 64 * 1024;

// Strips whole runs of double quotes from both ends and leaves inner ones alone. A value made of
// nothing but quotes gives an empty view; past that check, find_last_not_of is sure to find a
// character. The result points into the caller's text.
std::string_view trimQuotes(std::string_view s) {
  size_t begin = s.find_first_not_of('"');
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of('"') - begin + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lines without their newline; a CRLF file reads the same as an LF one.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The views point into `text`, so the caller must keep the string alive while it uses them. A
  // final newline adds no empty last line ("a\n" gives one line), while blank lines in the middle
  // are kept.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Folds every read error into nullopt, so callers cannot tell a missing file from an unreadable
// one and treat both as no answer.
std::optional<std::string> readText(const std::string& path, size_t limit) {
  Result<std::string> text = ReadFileBounded(path.c_str(), limit);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

// stat follows symbolic links, so a link to a directory counts; a dangling link or a failed lookup
// is simply false.
bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Plain concatenation: `path` has to begin with "/" and a non-empty root should not end with one.
// The paths stay absolute when the root is empty.
std::string at(const HostProbe& probe, std::string_view path) {
  return probe.root + std::string(path);
}

// The trimmed output of a program that ran and exited with status 0.
std::optional<std::string> runTrimmed(const HostProbe& probe, std::vector<std::string> argv) {
  // Calling an empty std::function would throw, so a probe without a runner behaves like a host
  // where no program can be run. A program that succeeds silently gives an empty string, not
  // nullopt, and callers that care test for both.
  if (!probe.run) return std::nullopt;
  std::optional<std::string> out = probe.run(argv);
  if (!out) return std::nullopt;
  return std::string(TrimAsciiSpace(*out));
}

// The rest of the first line of os-release that begins with `key`.
std::optional<std::string> osReleaseValue(const HostProbe& probe, std::string_view key) {
  std::optional<std::string> text = readText(at(probe, "/etc/os-release"), kSmallFileLimit);
  if (!text) return std::nullopt;
  for (std::string_view line : splitLines(*text)) {
    // `key` carries its "=", which keeps a longer variable name with the same beginning from
    // matching. The value is cut after it and unquoted: PRETTY_NAME="Debian GNU/Linux 12" gives
    // Debian GNU/Linux 12.
    if (startsWith(line, key)) return std::string(trimQuotes(line.substr(key.size())));
  }
  return std::nullopt;
}

// The brand appears only next to a model that differs from it: release 14, model "Pixel 8" and
// brand "google" give "Android 14 (google Pixel 8)". Without a model the brand is dropped.
std::string androidName(const std::string& release, const std::string& model,
                        const std::string& brand) {
  std::string name = "Android " + release;
  if (model.empty()) return name;
  if (!brand.empty() && brand != model) return name + " (" + brand + " " + model + ")";
  return name + " (" + model + ")";
}

struct ContainerPattern {
  const char* pattern;
  const char* name;
};

// Order decides: the first row that matches anywhere in the text wins, even if a later row fits an
// earlier line. The patterns are written for lower-case text, and (?m) lets "$" match at the end
// of each line instead of only at the end of the file.
constexpr std::array<ContainerPattern, 6> kContainerPatterns = {{
    {R"((?m)/(?:docker|cri-containerd)[/-]([0-9a-f]{12,64})(?:\.scope)?$)", "docker"},
    {R"((?m)/docker-[0-9a-f]{12,64}\.scope$)", "docker"},
    {R"((?m)/(?:libpod|podman)[-_]([0-9a-f]{12,64})(?:\.scope)?$)", "podman"},
    {R"((?m)/crio-[0-9a-f]{12,64}\.scope$)", "container"},
    {R"((?m)/kubepods[/.].*([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}).*)",
     "kubernetes"},
    {R"((?m)/lxc/[^/]+$)", "lxc"},
}};

struct Hypervisor {
  const char* key;
  std::vector<const char*> substrings;
};

// Searched from top to bottom for a substring of the lower-cased signature, so entries must be
// lower case and a row placed earlier wins when two fit. "VBoxVBoxVBox", for example, contains
// "vbox" and is reported as "oracle".
const std::vector<Hypervisor>& hypervisorTable() {
  static const std::vector<Hypervisor> table = {
      {"kvm", {"kvm"}},
      {"microsoft", {"microsoft", "hyper-v", "msvm", "mshyperv"}},
      {"vmware", {"vmware"}},
      {"xen", {"xen"}},
      {"bhyve", {"bhyve"}},
      {"qemu", {"qemu"}},
      {"parallels", {"parallels"}},
      {"oracle", {"oracle", "virtualbox", "vbox"}},
      {"acrn", {"acrn"}},
  };
  return table;
}

}  // namespace

CpuidInfo readCpuid() {
  CpuidInfo info;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Bit 31 of ECX in leaf 1 is the hypervisor-present bit. Without it the hypervisor leaf has no
  // defined meaning, so the default answer is returned before that leaf is read.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & (1u << 31)) == 0) return info;
  info.hypervisor = true;
  // __get_cpuid refuses leaves above the basic maximum; the hypervisor range
  // exists whenever the present bit is set.
  __cpuid(0x40000000, eax, ebx, ecx, edx);
  char signature[12];
  // The signature is spread over EBX, ECX and EDX in that order, unlike the EBX, EDX, ECX order of
  // the processor vendor in leaf 0.
  std::memcpy(signature, &ebx, 4);
  std::memcpy(signature + 4, &ecx, 4);
  std::memcpy(signature + 8, &edx, 4);
  // The explicit length keeps trailing NULs, since the array has no terminator; detectByCPUID cuts
  // them off.
  info.vendor.assign(signature, sizeof signature);
#endif
  return info;
}

// Leaves `root` empty, so paths are used as written, and turns any runCaptured error into nullopt,
// the form runTrimmed expects.
HostProbe HostProbe::System() {
  HostProbe probe;
  probe.run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
    Result<std::string> out = runCaptured(argv);
    if (!out.ok()) return std::nullopt;
    return std::move(out).value();
  };
  probe.cpuid = readCpuid;
  return probe;
}

// Anything that is not a directory counts, devices and sockets included, and symbolic links are
// followed.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string OSName() { return OSName(HostProbe::System()); }

std::string OSName(const HostProbe& probe) {
  // These come before os-release because a product built on a general distribution can carry that
  // distribution's PRETTY_NAME. A new detector must return an empty string when it does not
  // recognize the host, or it hides everything after it.
  for (auto detect : {detectAndroid, detectProxmoxVE, detectSynology, detectFnOS}) {
    std::string name = detect(probe);
    if (!name.empty()) return name;
  }
  if (std::optional<std::string> pretty = osReleaseValue(probe, "PRETTY_NAME=")) return *pretty;
  return "Linux";
}

std::string detectAndroid(const HostProbe& probe) {
  std::optional<std::string> release = runTrimmed(probe, {"getprop", "ro.build.version.release"});
  if (!release || release->empty()) {
    // Without a usable getprop answer, the mere presence of build.prop settles that this is
    // Android; the directory check is reached only when that file is absent.
    if (fileExists(at(probe, "/system/build.prop"))) return readAndroidBuildProp(probe);
    if (isAndroidSystem(probe)) return "Android";
    return "";
  }
  std::string model = runTrimmed(probe, {"getprop", "ro.product.model"}).value_or("");
  std::string brand = runTrimmed(probe, {"getprop", "ro.product.brand"}).value_or("");
  return androidName(*release, model, brand);
}

std::string readAndroidBuildProp(const HostProbe& probe) {
  std::optional<std::string> text = readText(at(probe, "/system/build.prop"), kConfigFileLimit);
  if (!text) return "Android";
  std::string release, model, brand;
  for (std::string_view raw : splitLines(*text)) {
    std::string_view line = TrimAsciiSpace(raw);
    if (startsWith(line, "ro.build.version.release=")) {
      release = line.substr(std::strlen("ro.build.version.release="));
    } else if (startsWith(line, "ro.product.model=")) {
      model = line.substr(std::strlen("ro.product.model="));
    } else if (startsWith(line, "ro.product.brand=")) {
      brand = line.substr(std::strlen("ro.product.brand="));
    }
    // Stops once all three values are known. Until then a repeated key overwrites the earlier
    // value, and an empty value counts as not yet found.
    if (!release.empty() && !model.empty() && !brand.empty()) break;
  }
  if (release.empty()) return "Android";
  return androidName(release, model, brand);
}

bool isAndroidSystem(const HostProbe& probe) {
  int found = 0;
  for (const char* dir : {"/system/app", "/system/priv-app", "/data/app", "/sdcard"}) {
    if (isDirectory(at(probe, dir))) ++found;
  }
  // One such directory could exist on an ordinary Linux host, so two of the four are required.
  return found >= 2;
}

std::string detectProxmoxVE(const HostProbe& probe) {
  std::optional<std::string> out = runTrimmed(probe, {"pveversion"});
  // A pveversion that runs and succeeds is proof enough: from here on the answer is at least
  // "Proxmox VE", even if no version can be read from its output.
  if (!out) return "";
  std::string version;
  for (std::string_view raw : splitLines(*out)) {
    std::string_view line = TrimAsciiSpace(raw);
    if (!startsWith(line, "pve-manager/")) continue;
    std::string_view second = line.substr(std::strlen("pve-manager/"));
    // Takes the text up to the next "/" and then drops a "~" suffix: "pve-manager/8.2.4~1/abc"
    // gives "8.2.4". If several lines match, the last one stands.
    second = second.substr(0, second.find('/'));
    version = second.substr(0, second.find('~'));
  }
  if (version.empty()) return "Proxmox VE";
  std::string codename = osReleaseValue(probe, "VERSION_CODENAME=").value_or("");
  if (codename.empty()) return "Proxmox VE " + version;
  return "Proxmox VE " + version + " (" + codename + ")";
}

std::string detectSynology(const HostProbe& probe) {
  // The live configuration is asked before the defaults. A file that yields no model does not end
  // the search, and the /usr/syno directory still gives a generic name.
  for (const char* path : {"/etc/synoinfo.conf", "/etc.defaults/synoinfo.conf"}) {
    if (!fileExists(at(probe, path))) continue;
    std::string name = readSynologyInfo(at(probe, path));
    if (!name.empty()) return name;
  }
  return isDirectory(at(probe, "/usr/syno")) ? "Synology DSM" : "";
}

std::string readSynologyInfo(const std::string& path) {
  std::optional<std::string> text = readText(path, kConfigFileLimit);
  if (!text) return "";
  std::string unique, version;
  for (std::string_view raw : splitLines(*text)) {
    std::string_view line = TrimAsciiSpace(raw);
    if (startsWith(line, "unique=")) {
      unique = trimQuotes(line.substr(std::strlen("unique=")));
    } else if (startsWith(line, "udc_check_state=")) {
      version = trimQuotes(line.substr(std::strlen("udc_check_state=")));
    }
  }
  // The model is the part after the last underscore of `unique`: "synology_geminilake_ds220+"
  // gives "Synology DS220+", followed by " DSM" and the version if there is one. A value without
  // "synology_" yields no name.
  if (unique.find("synology_") == std::string::npos) return "";
  size_t first = unique.find('_');
  size_t last = unique.rfind('_');
  if (first == last) return "";  // fewer than three parts
  std::string name = "Synology " + upperAscii(std::string_view(unique).substr(last + 1));
  return version.empty() ? name + " DSM" : name + " DSM " + version;
}

std::string detectFnOS(const HostProbe& probe) {
  std::string path = at(probe, "/usr/trim/BUILD_VERSION");
  if (fileExists(path)) {
    std::optional<std::string> text = readText(path, kSmallFileLimit);
    // `build` points into `text`, which is why the string is held in a local until the name has
    // been built. An empty or unreadable file falls through to the directory check.
    std::string_view build = text ? TrimAsciiSpace(*text) : std::string_view();
    if (!build.empty()) return "fnOS " + std::string(build);
  }
  return isDirectory(at(probe, "/usr/trim")) ? "fnOS" : "";
}

std::string KernelVersion() { return KernelVersion(HostProbe::System()); }

std::string KernelVersion(const HostProbe& probe) {
  return runTrimmed(probe, {"uname", "-r"}).value_or("Unknown");
}

std::string Virtualized() { return Virtualized(HostProbe::System()); }

std::string Virtualized(const HostProbe& probe) {
  // systemd-detect-virt exits with a non-zero status when it finds nothing, so its "none" arrives
  // here as nullopt and the checks below still run.
  std::optional<std::string> virt = runTrimmed(probe, {"systemd-detect-virt"});
  if (virt && !virt->empty()) return *virt;
  std::string container = detectContainer(probe);
  if (!container.empty()) return container;
  return detectByCPUID(probe);
}

std::string detectContainer(const HostProbe& probe) {
  if (fileExists(at(probe, "/.dockerenv"))) return "docker";
  // Parsed before the .containerenv test because that marker proves a container without naming its
  // kind; a cgroup match supplies the name, otherwise "container" is returned.
  std::string cgroup = parseCgroupForContainer(probe);
  if (fileExists(at(probe, "/run/.containerenv"))) return cgroup.empty() ? "container" : cgroup;
  if (!cgroup.empty()) return cgroup;
  if (fileExists(at(probe, "/dev/.lxc-boot-id"))) return "lxc";
  if (fileExists(at(probe, "/.vorlix-agent-container"))) return "container";
  return "";
}

std::string parseCgroupForContainer(const HostProbe& probe) {
  // Compiled on the first call, under the language's guarantee for local statics, and never
  // destroyed, so no destructor runs at exit while another thread may still be matching.
  static const std::vector<std::unique_ptr<const RE2>>* patterns = [] {
    auto* compiled = new std::vector<std::unique_ptr<const RE2>>;
    for (const ContainerPattern& p : kContainerPatterns) {
      compiled->push_back(std::make_unique<const RE2>(p.pattern, RE2::Quiet));
    }
    return compiled;
  }();
  std::optional<std::string> text = readText(at(probe, "/proc/self/cgroup"), kSmallFileLimit);
  if (!text) return "";
  std::string lower = LowerAscii(*text);
  for (size_t i = 0; i < kContainerPatterns.size(); ++i) {
    // The index links the two tables: compiled pattern i belongs to row i, so both must keep the
    // same order and length.
    if (RE2::PartialMatch(lower, *(*patterns)[i])) return kContainerPatterns[i].name;
  }
  return "";
}

std::string detectByCPUID(const HostProbe& probe) {
  // A probe without a cpuid function counts as a machine without a hypervisor and ends in "none".
  CpuidInfo info = probe.cpuid ? probe.cpuid() : CpuidInfo{};
  if (!info.hypervisor) return "none";
  // Signatures shorter than twelve characters are padded with NULs, which
  // must not reach the JSON text.
  std::string_view vendor(info.vendor);
  vendor = vendor.substr(0, vendor.find('\0'));
  std::string s = LowerAscii(vendor);
  for (const Hypervisor& h : hypervisorTable()) {
    for (const char* sub : h.substrings) {
      if (s.find(sub) != std::string::npos) return h.key;
    }
  }
  // An unlisted hypervisor is reported by its own lower-cased signature; "virtualized" remains for
  // one that sets the present bit but leaves the signature blank.
  return s.empty() ? "virtualized" : s;
}

}  // namespace vorlix::monitoring
