// The descriptive GPU name of the host description: PCI display devices from
// lspci, else the kernel's DRM cards with their driver and device-tree names.
#include <dirent.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/format.h"
#include "common/text.h"
#include "common/whole_file.h"
#include "metrics/gpu.h"
#include "metrics/read_file.h"
#include "metrics/spawn.h"

namespace vorlix::monitoring {

namespace gpu_internal {

// Builds one line of text naming the machine's display devices. GpuName asks lspci first and walks
// the DRM cards in sysfs only when that yields "None", the value that stands for no result
// throughout. Both ways drop virtual adapters and pass their names to formatGPUNameList, which
// merges equal ones. In the sysfs way a name made from the device tree takes precedence over the
// label of the driver. The gpu_internal helpers also serve the amdgpu sysfs readers of the
// detailed figures.
std::vector<std::string> globNames(const std::string& dir, std::string_view prefix,
                                   std::string_view suffix) {
  std::vector<std::string> names;
  DIR* listing = openDirectory(dir);
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    // The length test keeps prefix and suffix from sharing characters: with "ab" and "ba", the
    // name "aba" has three characters where four are needed and is refused.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      names.emplace_back(name);
    }
  }
  ::closedir(listing);
  // readdir promises no order, so sorting makes results repeatable. The order is by bytes, which
  // puts "card10" before "card2".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> listDRMCards(const GpuProbe& probe) {
  const std::string dir = probe.root + "/sys/class/drm";
  std::vector<std::string> cards;
  for (const std::string& name : globNames(dir, "card", "")) {
    std::string path = dir + "/" + name;
    // The prefix also matches connector entries such as "card0-HDMI-A-1", which are not devices of
    // their own.
    if (isDRMCardPath(path)) cards.push_back(std::move(path));
  }
  return cards;
}

std::string readDriverName(const std::string& device) {
  const std::string link = device + "/driver";
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  // readlink adds no terminating zero and cuts long targets without notice, so the returned length
  // is used, and a completely filled buffer is treated as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(target)) return {};
  std::string_view path(target, static_cast<size_t>(n));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A target such as "../../bus/pci/drivers/amdgpu" gives "amdgpu".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace gpu_internal


namespace {

constexpr size_t kSysfsFileLimit = 64 * 1024;

// Searches for plain substrings and respects case, so callers pass lowercased text along with
// lowercase words.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The patterns live for the whole process: a thread may still ask at exit.
const RE2& leakedPattern(const char* pattern) { return *new RE2(pattern); }

// Text after the last colon, without a trailing "(rev ..)" note.
std::string_view lspciDeviceName(std::string_view line) {
  // The last colon is the one after the device class, since the bus address contains colons too:
  // "02:00.0 VGA compatible controller: Foo Bar (rev a1)" gives "Foo Bar".
  size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = TrimAsciiSpace(line.substr(colon + 1));
  size_t paren = name.rfind('(');
  if (paren != std::string_view::npos) name = TrimAsciiSpace(name.substr(0, paren));
  return name;
}

bool isDisplayLine(const std::string& lower) {
  return containsAny(lower, {"vga", "3d", "display"});
}

bool hasVendorKeyword(const std::string& lower) {
  return containsAny(lower,
                     {"nvidia", "amd", "radeon", "intel", "arc", "snap", "qualcomm", "snapdragon"});
}

}  // namespace

bool isExcludedLspciGPUName(std::string_view name) {
  // The patterns are compiled once, on the first call. PartialMatch finds them anywhere in the
  // name unless they begin with a caret.
  static const std::array<const RE2*, 6> kPatterns = {
      &leakedPattern("^1111"),      &leakedPattern(R"((?i)^cirrus logic (cl[-\s]?)?gd 5)"),
      &leakedPattern("(?i)virtio"), &leakedPattern("(?i)vmware"),
      &leakedPattern("(?i)qxl"),    &leakedPattern("(?i)hyper-v"),
  };
  // lspciDeviceName returns an empty name for a line without a colon; excluding it here drops such
  // lines.
  if (name.empty()) return true;
  return std::any_of(kPatterns.begin(), kPatterns.end(),
                     [name](const RE2* p) { return RE2::PartialMatch(name, *p); });
}

// Broader than the lspci test for Cirrus, where only certain models are excluded. An empty name is
// not excluded, so callers check for that themselves.
bool isExcludedSysfsGPUName(std::string_view name) {
  return containsAny(LowerAscii(name), {"virtio", "vmware", "qxl", "hyper-v", "cirrus"});
}

// Compares the whole driver name, case included. Without this test in getFromSysfsDRM, a virtual
// driver could be listed under the generic label that drmDriverName makes.
bool isVirtualDRMDriver(std::string_view driver) {
  static constexpr std::string_view kVirtual[] = {
      "virtio-pci", "virtio_gpu", "bochs-drm", "qxl",      "vmwgfx",      "cirrus",
      "vboxvideo",  "hyperv_fb",  "simpledrm", "simplefb", "cirrus-qemu",
  };
  return std::find(std::begin(kVirtual), std::end(kVirtual), driver) != std::end(kVirtual);
}

std::string drmDriverName(std::string_view driver) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"ast", "ASPEED Technology, Inc. ASPEED Graphics Family"},
      {"lima", "ARM Mali (Lima)"},
      {"panfrost", "ARM Mali (Panfrost)"},
      {"tegra", "NVIDIA Tegra"},
      {"v3d", "Broadcom V3D (Raspberry Pi 4/5)"},
      {"v3d-drm", "Broadcom V3D (Raspberry Pi 4/5)"},
      {"vc4", "Broadcom VideoCore IV/VI (Raspberry Pi)"},
      {"vc4-drm", "Broadcom VideoCore IV/VI (Raspberry Pi)"},
      {"mgag200", "Matrox G200 Series"},
      {"msm", "Qualcomm Adreno (Unknown Model)"},
      {"msm_drm", "Qualcomm Adreno (Unknown Model)"},
      {"i915", "Intel Integrated Graphics"},
      {"i915-drm", "Intel Integrated Graphics"},
      {"sun4i-drm", "Allwinner Display Engine"},
      {"sunxi-drm", "Allwinner Display Engine"},
  };
  if (driver.empty()) return {};
  for (const auto& [name, label] : kNames) {
    if (name == driver) return std::string(label);
  }
  // Any driver outside the table still gets a label, for example "Direct Render Manager amdgpu",
  // so only an empty driver leads to an empty result.
  return "Direct Render Manager " + std::string(driver);
}

std::string formatGPUNameList(const std::vector<std::string>& names) {
  // The views point into the strings of the argument, which must stay unchanged until the text is
  // built. A linear search keeps the first-seen order that a map would lose.
  std::vector<std::pair<std::string_view, int>> counts;  // first-seen order
  for (const std::string& raw : names) {
    std::string_view name = TrimAsciiSpace(raw);
    if (name.empty()) continue;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [name](const auto& c) { return c.first == name; });
    if (it == counts.end()) {
      counts.emplace_back(name, 1);
    } else {
      ++it->second;
    }
  }
  // Callers compare with this exact text to decide whether to try another source, so it must not
  // be changed on its own.
  if (counts.empty()) return "None";
  std::string out;
  for (const auto& [name, count] : counts) {
    if (!out.empty()) out += ", ";
    out += count == 1 ? std::string(name) : Format("%s \u00d7 %d", name, count);
  }
  return out;
}

bool isDRMCardPath(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The bare word "card" needs its own test because all_of is true for an empty range. "card0"
  // passes, "card0-HDMI-A-1" does not.
  if (!base.starts_with("card") || base.size() == 4) return false;
  return std::all_of(base.begin() + 4, base.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The families are tested in order and the first match decides. A family test looks at the driver,
// the compatible text or both, so a device tree entry can identify the chip even under an unlisted
// driver name.
std::string parseSocModel(std::string_view driver, std::string_view compatible) {
  static const RE2& kAdreno = leakedPattern(R"(adreno[-_](\d+))");
  static const RE2& kMali = leakedPattern(R"(mali[-_]([a-z]\d+))");
  static const RE2& kSunxi = leakedPattern(R"(sun\d+i-([a-z0-9]+))");
  std::string text = LowerAscii(compatible);
  // A compatible value is a list of zero-terminated strings; with blanks in between, one search
  // covers all entries without joining neighbours.
  std::replace(text.begin(), text.end(), '\0', ' ');
  auto has = [&text](std::string_view word) { return text.find(word) != std::string::npos; };
  std::string group;

  if (driver == "msm" || has("adreno")) {
    // "qcom,adreno-630.2" gives "Qualcomm Adreno 630", as the group takes digits only. Without a
    // number the family name alone is returned.
    if (RE2::PartialMatch(text, kAdreno, &group)) return "Qualcomm Adreno " + group;
    return "Qualcomm Adreno";
  }
  if (driver == "panfrost" || driver == "lima" || has("mali")) {
    // "arm,mali-t860" gives "ARM Mali T860". The pattern wants a letter before the digits, so
    // "arm,mali-400" gives just "ARM Mali".
    if (RE2::PartialMatch(text, kMali, &group)) return "ARM Mali " + upperAscii(group);
    return "ARM Mali";
  }
  // Unlike the families above, this one has no general name: an unknown chip falls through to the
  // later tests, and the caller can then use the driver's label.
  if (driver == "vc4" || driver == "vc4-drm" || driver == "v3d") {
    if (has("bcm2712")) return "Broadcom VideoCore VII (Pi 5)";
    if (has("bcm2711")) return "Broadcom VideoCore VI (Pi 4)";
    if (has("bcm2837") || has("bcm2835")) return "Broadcom VideoCore IV";
  }
  if (has("allwinner") || has("sun50i") || has("sun8i")) {
    // "allwinner,sun8i-h3" gives "Allwinner H3".
    if (RE2::PartialMatch(text, kSunxi, &group)) return "Allwinner " + upperAscii(group);
    return "Allwinner Display Engine";
  }
  if (driver == "tegra") {
    if (has("tegra194")) return "NVIDIA Tegra Xavier";
    if (has("tegra234")) return "NVIDIA Orin";
    if (has("tegra210")) return "NVIDIA Tegra X1";
  }
  return {};
}

std::string gpuNameFromLspciOutput(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    size_t end = output.find('\n');
    lines.emplace_back(output.substr(0, end));
    // The last line may lack a newline; it has been stored already, so the loop only has to stop.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }

  std::vector<std::string> vendor_names;
  std::vector<std::string> any_names;
  for (const std::string& line : lines) {
    // The lowercase copy is for matching only; the name is cut from the original line and keeps
    // its spelling.
    std::string lower = LowerAscii(line);
    if (!isDisplayLine(lower)) continue;
    std::string_view name = lspciDeviceName(line);
    if (isExcludedLspciGPUName(name)) continue;
    // The keyword is looked for in the whole line, not just the name. Every name that passes the
    // exclusion also goes into the second list, which is used when no line has a keyword.
    if (hasVendorKeyword(lower)) vendor_names.emplace_back(name);
    any_names.emplace_back(name);
  }
  // A board's management adapter names no vendor; it counts only when no
  // real graphics card is present.
  if (!vendor_names.empty()) return formatGPUNameList(vendor_names);
  if (!any_names.empty()) return formatGPUNameList(any_names);
  return "None";
}

std::string getFromLspci(const GpuProbe& probe) {
  CaptureLimits limits;
  limits.deadline = probe.tool_deadline;
  limits.max_output = probe.tool_output_limit;
  Result<std::string> output = runCaptured({"lspci"}, {}, limits);
  // A missing lspci, a timeout and a failed run all read as no result, which sends GpuName on to
  // sysfs.
  if (!output.ok()) return "None";
  return gpuNameFromLspciOutput(*output);
}

std::string getFromSysfsDRM(const GpuProbe& probe) {
  std::vector<std::string> names;
  for (const std::string& card : gpu_internal::listDRMCards(probe)) {
    const std::string device = card + "/device";
    std::string driver = gpu_internal::readDriverName(device);
    // A card without a driver link cannot be named, and virtual drivers are dropped before any
    // label is made for them.
    if (driver.empty() || isVirtualDRMDriver(driver)) continue;

    const std::string compatible_path = device + "/of_node/compatible";
    Result<std::string> compatible = ReadFileBounded(compatible_path.c_str(), kSysfsFileLimit);
    if (compatible.ok()) {
      std::string soc = parseSocModel(driver, *compatible);
      if (!soc.empty()) {
        std::string_view trimmed = TrimAsciiSpace(soc);
        if (!trimmed.empty() && !isExcludedSysfsGPUName(trimmed)) names.emplace_back(trimmed);
        // The device tree has named this card, so the driver's label must not be added as well;
        // this holds even if the name was excluded.
        continue;
      }
    }
    std::string name = drmDriverName(driver);
    if (!name.empty() && !isExcludedSysfsGPUName(name)) names.push_back(std::move(name));
  }
  if (!names.empty()) return formatGPUNameList(names);

  // A last resort, reached only when no card produced a name: the board's model text can still
  // reveal a built-in graphics unit.
  const std::string model_path = probe.root + "/sys/firmware/devicetree/base/model";
  Result<std::string> model = ReadFileBounded(model_path.c_str(), kSysfsFileLimit);
  if (model.ok() && model->find("Raspberry Pi") != std::string::npos) {
    return "Broadcom VideoCore (Integrated)";
  }
  return "None";
}

std::string GpuName(const GpuProbe& probe) {
  std::string name = getFromLspci(probe);
  if (name != "None") return name;
  return getFromSysfsDRM(probe);
}

std::string GpuName() { return GpuName(GpuProbe::System()); }

}  // namespace vorlix::monitoring
