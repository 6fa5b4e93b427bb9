// Per-device GPU figures from the vendor tools (nvidia-smi XML, rocm-smi
// JSON) and, for AMD, from the amdgpu driver's sysfs files.
#include "metrics/gpu.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "common/format.h"
#include "common/path_lookup.h"
#include "common/text.h"
#include "common/whole_file.h"
#include "metrics/read_file.h"
#include "metrics/spawn.h"

namespace vorlix::monitoring {


namespace {

// Collects per-device names, memory, load and temperature for the vendor chosen at first use. The
// NVIDIA and rocm-smi paths share one pattern: Start finds and runs the tool and keeps its raw
// text in the object, and the gather methods then parse that text, so Start has to come first. AMD
// queries turn to the amdgpu sysfs files when rocm-smi fails or lists nothing. A single tool
// figure that cannot be parsed becomes 0 instead of costing the whole device, while text that
// cannot be parsed at all is returned as an Error.
constexpr size_t kSysfsFileLimit = 64 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The whole text must be one number. from_chars skips no leading blanks and stops at the first
// foreign character, so callers trim and strip units first; "5 %" passed directly is an error.
Result<double> parseDouble(std::string_view s) {
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // NaN or infinity would make the whole report unserialisable.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return Errorf("invalid number %q", s);
  }
  return value;
}

// Accepts decimal digits only: a sign, a fraction such as "45.0", an empty text and a value above
// the 64-bit range are all errors, so no caller ever sees a wrapped number.
Result<uint64_t> parseUint(std::string_view s) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Errorf("invalid unsigned number %q", s);
  }
  return value;
}

// Trimmed, one `suffix` removed, trimmed again: the tools print "5 %" and "45 C".
std::string_view valueText(std::string_view s, std::string_view suffix) {
  s = TrimAsciiSpace(s);
  // The suffix is optional and case-sensitive. "5 %" first loses the percent sign and then, in the
  // second trim, the blank before it; a bare "5" passes unchanged.
  if (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return TrimAsciiSpace(s);
}

// Returns nullopt when the file cannot be read and an empty string when it holds only blanks, so
// callers can tell the two apart. Trimming matters because sysfs values end in a newline, which
// the strict number parsers would reject.
std::optional<std::string> readSysfsText(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path.c_str(), kSysfsFileLimit);
  if (!text.ok()) return std::nullopt;
  return std::string(TrimAsciiSpace(*text));
}

// The default place first; the search path only when nothing is there at all.
Error findTool(std::string* path, std::string default_path, std::string_view name) {
  struct stat st;
  // Only ENOENT starts the PATH search. With another stat failure, such as a denied directory, the
  // default path is kept and the problem shows up when the tool is run.
  if (::stat(default_path.c_str(), &st) != 0 && errno == ENOENT) {
    std::optional<std::string> found = LookPath(name);
    if (!found) return Error::New(std::string(name) + " tool not found");
    *path = std::move(*found);
  } else {
    *path = std::move(default_path);
  }
  return {};
}

// Standard output and standard error of one bounded run; empty when the run
// failed, timed out or printed more than the limit.
std::string runTool(const std::string& path, const std::vector<std::string>& args,
                    const GpuProbe& probe) {
  CaptureLimits limits;
  limits.deadline = probe.tool_deadline;
  limits.max_output = probe.tool_output_limit;
  limits.combine_stderr = true;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> output = runCaptured(argv, {}, limits);
  // A failed run is reduced to an empty string here. Start therefore still succeeds, and the
  // failure surfaces in the gather methods, whose parsers reject empty text.
  return output.ok() ? std::move(output).value() : std::string();
}

// Character data directly inside the first `name` child of `parent`.
std::string childText(const pugi::xml_node& parent, const char* name) {
  std::string text;
  // pugixml answers a missing child with a null node whose child range is empty, so an absent
  // element yields an empty string and needs no check by the caller. Text inside nested elements
  // is not collected.
  for (const pugi::xml_node& n : parent.child(name).children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) text += n.value();
  }
  return text;
}

using Json = nlohmann::ordered_json;

// Calls `each` for every member whose key begins with "card" and whose value
// is an object, in document order.
Error forEachROCmCard(const std::string& output, const std::function<void(const Json&)>& each) {
  if (output.empty()) return Error::New("no data available");
  // The JSON library reports malformed text by throwing. Turning that into an Error here keeps
  // exceptions away from the callers and lets the AMD queries go on to sysfs.
  try {
    Json doc = Json::parse(output);
    if (!doc.is_object()) return Error::New("rocm-smi output is not a JSON object");
    // The ordered JSON type keeps members as they appear in the text, so devices come out in the
    // order the tool lists them. Other top-level members are passed over.
    for (const auto& [key, value] : doc.items()) {
      if (std::string_view(key).starts_with("card") && value.is_object()) each(value);
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  return {};
}

// A missing key and a value that is not a string both give an empty string, which the value
// parsers in turn read as 0.
std::string stringMember(const Json& card, const char* key) {
  auto it = card.find(key);
  if (it == card.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// "37 %" gives 37.0 and an empty text gives 0, while a word such as "N/A" is an error that the
// gather methods replace by 0. The range is not checked.
Result<double> parsePercentageValue(std::string_view s) {
  std::string_view v = valueText(s, "%");
  if (v.empty()) return 0.0;
  return parseDouble(v);
}

// rocm-smi puts the unit in the key rather than the value; since the percent sign is optional, the
// same parser serves both tools.
Result<double> parseAMDPercentage(std::string_view s) { return parsePercentageValue(s); }

Result<uint64_t> parseMemoryValue(std::string_view s) {
  std::string_view v = valueText(s, "MiB");
  if (v.empty()) return uint64_t{0};
  Result<uint64_t> mib = parseUint(v);
  if (!mib.ok()) return mib.error();
  // Unsigned multiplication wraps silently, so the limit is tested before multiplying. The largest
  // accepted value is 17592186044415 MiB; in the normal range "512 MiB" becomes 536870912 bytes.
  if (*mib > UINT64_MAX / kMiB) return Errorf("memory value %q out of range", v);
  return *mib * kMiB;
}

// The figure is in bytes already, so unlike parseMemoryValue there is no scaling; the empty suffix
// means that only blanks are removed.
Result<uint64_t> parseAMDMemoryBytes(std::string_view s) {
  std::string_view v = valueText(s, "");
  if (v.empty()) return uint64_t{0};
  return parseUint(v);
}

// Takes whole degrees only; a fraction is an error here, unlike in parseAMDTemperature.
Result<uint64_t> parseTemperatureValue(std::string_view s) {
  std::string_view v = valueText(s, "C");
  if (v.empty()) return uint64_t{0};
  return parseUint(v);
}

Result<uint64_t> parseAMDTemperature(std::string_view s) {
  std::string_view v = valueText(s, "C");
  if (v.empty()) return uint64_t{0};
  // rocm-smi prints degrees with one decimal ("45.0"); whole degrees are kept.
  size_t dot = v.find('.');
  // The fraction is checked before it is dropped: "45.9" becomes 45 without rounding, "45.0.1"
  // fails on its second dot, and ".5" leaves nothing before the dot, which parseUint rejects.
  if (dot != std::string_view::npos) {
    std::string_view fraction = v.substr(dot + 1);
    bool digits =
        std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Errorf("invalid unsigned number %q", v);
    v = v.substr(0, dot);
  }
  return parseUint(v);
}

// The fields keep the tool's text with its units; the gather methods convert them. Well-formed XML
// without a gpu element is a success with an empty list, not an error.
Result<nvidiaSMIXMLResult> parseNvidiaSMIXML(std::string_view xml) {
  pugi::xml_document doc;
  // An empty view may carry a null pointer, so a literal stands in for it. Input without any
  // element then comes back as a parse error.
  pugi::xml_parse_result parsed = doc.load_buffer(xml.empty() ? "" : xml.data(), xml.size());
  if (!parsed) return Error::New(parsed.description());
  nvidiaSMIXMLResult result;
  // Only direct children of the root element are visited, and the root's own name is not checked.
  for (const pugi::xml_node& gpu : doc.document_element().children("gpu")) {
    nvidiaSMIGPU g;
    g.ProductName = childText(gpu, "product_name");
    g.GPUUtil = childText(gpu.child("utilization"), "gpu_util");
    g.MemoryTotal = childText(gpu.child("fb_memory_usage"), "total");
    g.MemoryUsed = childText(gpu.child("fb_memory_usage"), "used");
    g.MemoryFree = childText(gpu.child("fb_memory_usage"), "free");
    g.GPUTemp = childText(gpu.child("temperature"), "gpu_temp");
    result.GPUs.push_back(std::move(g));
  }
  return result;
}

// --- NVIDIA ----------------------------------------------------------------

Error NvidiaSMI::Start(const GpuProbe& probe) {
  VORLIX_RETURN_IF_ERROR(findTool(&path, probe.root + "/usr/bin/nvidia-smi", "nvidia-smi"));
  pollNvidiaSMI(probe);
  return {};
}

// Replaces the output of the previous run and needs the path that Start has set.
void NvidiaSMI::pollNvidiaSMI(const GpuProbe& probe) {
  output = runTool(path, {"-q", "-x"}, probe);
}

// Devices without a product name are left out, so this list can be shorter than that of
// gatherUsage and positions in the two need not match.
Result<std::vector<std::string>> NvidiaSMI::gatherModel() const {
  Result<nvidiaSMIXMLResult> parsed = parseNvidiaSMIXML(output);
  if (!parsed.ok()) return parsed.error();
  std::vector<std::string> names;
  for (const nvidiaSMIGPU& gpu : parsed->GPUs) {
    if (!gpu.ProductName.empty()) names.push_back(gpu.ProductName);
  }
  return names;
}

// Gives one entry per device, with 0 where the figure is missing or unreadable.
// detectDetailedVendor relies on the error case: success means only that the output parsed as XML.
Result<std::vector<double>> NvidiaSMI::gatherUsage() const {
  Result<nvidiaSMIXMLResult> parsed = parseNvidiaSMIXML(output);
  if (!parsed.ok()) return parsed.error();
  std::vector<double> usage;
  for (const nvidiaSMIGPU& gpu : parsed->GPUs) {
    usage.push_back(parsePercentageValue(gpu.GPUUtil).ValueOr(0));
  }
  return usage;
}

// Each figure is converted on its own, so a device that reports "N/A" for its temperature still
// keeps its name, memory and load.
Result<std::vector<NVIDIAGPUInfo>> NvidiaSMI::gatherDetailedInfo() const {
  Result<nvidiaSMIXMLResult> parsed = parseNvidiaSMIXML(output);
  if (!parsed.ok()) return parsed.error();
  std::vector<NVIDIAGPUInfo> devices;
  for (const nvidiaSMIGPU& gpu : parsed->GPUs) {
    NVIDIAGPUInfo d;
    d.Name = gpu.ProductName;
    d.MemoryTotal = parseMemoryValue(gpu.MemoryTotal).ValueOr(0);
    d.MemoryUsed = parseMemoryValue(gpu.MemoryUsed).ValueOr(0);
    d.Utilization = parsePercentageValue(gpu.GPUUtil).ValueOr(0);
    d.Temperature = parseTemperatureValue(gpu.GPUTemp).ValueOr(0);
    devices.push_back(std::move(d));
  }
  return devices;
}

// The tool object lives only for this call, so every query runs the tool again and may block until
// the probe's deadline.
Result<std::vector<NVIDIAGPUInfo>> getNvidiaDetailedInfo(const GpuProbe& probe) {
  NvidiaSMI smi;
  VORLIX_RETURN_IF_ERROR(smi.Start(probe));
  return smi.gatherDetailedInfo();
}

Result<std::vector<std::string>> getNvidiaDetailedHost(const GpuProbe& probe) {
  NvidiaSMI smi;
  VORLIX_RETURN_IF_ERROR(smi.Start(probe));
  return smi.gatherModel();
}

Result<std::vector<double>> getNvidiaDetailedStat(const GpuProbe& probe) {
  NvidiaSMI smi;
  VORLIX_RETURN_IF_ERROR(smi.Start(probe));
  return smi.gatherUsage();
}

// --- AMD: rocm-smi -----------------------------------------------------------

Error ROCmSMI::Start(const GpuProbe& probe) {
  VORLIX_RETURN_IF_ERROR(findTool(&path, probe.root + "/opt/rocm/bin/rocm-smi", "rocm-smi"));
  pollROCmSMI(probe);
  return {};
}

void ROCmSMI::pollROCmSMI(const GpuProbe& probe) {
  output = runTool(path, {"--showallinfo", "--json"}, probe);
}

// Cards without a "Card series" text are skipped, whereas gatherDetailedInfo lists them with an
// empty name.
Result<std::vector<std::string>> ROCmSMI::gatherModel() const {
  std::vector<std::string> names;
  Error err = forEachROCmCard(output, [&names](const Json& card) {
    std::string name = stringMember(card, "Card series");
    if (!name.empty()) names.push_back(std::move(name));
  });
  if (!err.ok()) return err;
  return names;
}

Result<std::vector<AMDGPUInfo>> ROCmSMI::gatherDetailedInfo() const {
  std::vector<AMDGPUInfo> devices;
  Error err = forEachROCmCard(output, [&devices](const Json& card) {
    AMDGPUInfo d;
    d.Name = stringMember(card, "Card series");
    // Keys are matched exactly, including the unit in parentheses. If a key is spelled differently
    // in the output, its figure becomes 0 and the other fields are unaffected.
    d.Utilization = parseAMDPercentage(stringMember(card, "GPU use (%)")).ValueOr(0);
    d.MemoryTotal = parseAMDMemoryBytes(stringMember(card, "VRAM Total Memory (B)")).ValueOr(0);
    d.MemoryUsed = parseAMDMemoryBytes(stringMember(card, "VRAM Total Used Memory (B)")).ValueOr(0);
    d.Temperature =
        parseAMDTemperature(stringMember(card, "Temperature (Sensor junction) (C)")).ValueOr(0);
    devices.push_back(std::move(d));
  });
  if (!err.ok()) return err;
  return devices;
}

// Can succeed with an empty list when the JSON holds no card member; getAMDDetailedInfo treats
// that like a failure.
Result<std::vector<AMDGPUInfo>> getAMDROCmDetailedInfo(const GpuProbe& probe) {
  ROCmSMI smi;
  VORLIX_RETURN_IF_ERROR(smi.Start(probe));
  return smi.gatherDetailedInfo();
}

Result<std::vector<std::string>> getAMDROCmDetailedHost(const GpuProbe& probe) {
  ROCmSMI smi;
  VORLIX_RETURN_IF_ERROR(smi.Start(probe));
  return smi.gatherModel();
}

// --- AMD: amdgpu sysfs -------------------------------------------------------

std::string readAMDSysfsName(const std::string& device) {
  // The order sets the preference: the description is read only when the product name is
  // unreadable or blank. If neither helps, the caller supplies a name.
  for (const char* file : {"/product_name", "/product_description"}) {
    std::optional<std::string> text = readSysfsText(device + file);
    if (text && !text->empty()) return *text;
  }
  return {};
}

// Returns whole degrees, or 0 when no sensor gives a usable value. The first sensor labelled
// junction or edge, in sorted file order, wins at once; other readings serve only as a fallback
// while the search goes on.
uint64_t readAMDSysfsTemperature(const std::string& device) {
  using gpu_internal::globNames;
  const std::string hwmon_root = device + "/hwmon";
  uint64_t result = 0;
  for (const std::string& hwmon : globNames(hwmon_root, "hwmon", "")) {
    const std::string dir = hwmon_root + "/" + hwmon;
    for (const std::string& label_file : globNames(dir, "temp", "_label")) {
      // An unreadable label counts as empty, so its sensor can still provide the fallback value.
      std::string label = LowerAscii(readSysfsText(dir + "/" + label_file).value_or(""));
      // Label and reading share a stem: "temp1_label" loses its last six characters and becomes
      // "temp1_input".
      std::string input_file =
          label_file.substr(0, label_file.size() - std::string_view("_label").size()) + "_input";
      std::optional<std::string> input = readSysfsText(dir + "/" + input_file);
      if (!input) continue;
      Result<uint64_t> millidegrees = parseUint(*input);
      if (!millidegrees.ok()) continue;
      if (label.find("junction") != std::string::npos || label.find("edge") != std::string::npos) {
        // The reading is in thousandths of a degree and is cut, not rounded: 45500 gives 45.
        return *millidegrees / 1000;
      }
      // Keeps the first nonzero reading and does not return yet, because a later sensor or hwmon
      // directory may carry a preferred label.
      if (result == 0) result = *millidegrees / 1000;
    }
    // For drivers that provide no label files: the first input file that parses is taken. A
    // missing file reads as empty text, which parseUint rejects, so the loop moves on.
    if (result == 0) {
      for (const std::string& input_file : globNames(dir, "temp", "_input")) {
        std::optional<std::string> input = readSysfsText(dir + "/" + input_file);
        Result<uint64_t> millidegrees = parseUint(input.value_or(""));
        if (millidegrees.ok()) {
          result = *millidegrees / 1000;
          break;
        }
      }
    }
  }
  return result;
}

Result<std::vector<amdSysfsCard>> listAMDSysfsCards(const GpuProbe& probe) {
  std::vector<amdSysfsCard> cards;
  for (const std::string& card : gpu_internal::listDRMCards(probe)) {
    const std::string device = card + "/device";
    if (gpu_internal::readDriverName(device) != "amdgpu") continue;
    std::optional<std::string> busy_text = readSysfsText(device + "/gpu_busy_percent");
    // The busy figure is the one required value: a card without a readable one is left out, while
    // missing memory, temperature or name only leaves a default in place.
    if (!busy_text) continue;
    Result<double> busy = parseDouble(*busy_text);
    if (!busy.ok()) continue;
    amdSysfsCard c;
    c.Name = readAMDSysfsName(device);
    c.Utilization = *busy;
    c.Temperature = readAMDSysfsTemperature(device);
    c.MemoryTotal =
        parseUint(readSysfsText(device + "/mem_info_vram_total").value_or("")).ValueOr(0);
    c.MemoryUsed = parseUint(readSysfsText(device + "/mem_info_vram_used").value_or("")).ValueOr(0);
    cards.push_back(std::move(c));
  }
  // An empty list is turned into an error, so a successful result holds at least one card.
  if (cards.empty()) return Error::New("no amdgpu sysfs metrics found");
  return cards;
}

Result<std::vector<AMDGPUInfo>> getAMDSysfsDetailedInfo(const GpuProbe& probe) {
  Result<std::vector<amdSysfsCard>> cards = listAMDSysfsCards(probe);
  if (!cards.ok()) return cards.error();
  // Fetched once before the loop because GpuName runs lspci. The text covers all display devices
  // together, so each unnamed card receives the same one.
  const std::string host_name = GpuName(probe);
  std::vector<AMDGPUInfo> devices;
  for (amdSysfsCard& card : *cards) {
    // "None" is what GpuName returns when it finds no device, so it counts as no name. The host's
    // name is tried first and the fixed text only after it.
    if (card.Name.empty() || card.Name == "None") card.Name = host_name;
    if (card.Name.empty() || card.Name == "None") card.Name = "AMD GPU";
    devices.push_back(std::move(card));
  }
  return devices;
}

// Built on the detailed query, so a card appears here only if its busy figure was readable.
Result<std::vector<std::string>> getAMDSysfsDetailedHost(const GpuProbe& probe) {
  Result<std::vector<AMDGPUInfo>> devices = getAMDSysfsDetailedInfo(probe);
  if (!devices.ok()) return devices.error();
  std::vector<std::string> names;
  for (const AMDGPUInfo& d : *devices) {
    if (!d.Name.empty()) names.push_back(d.Name);
  }
  if (names.empty()) return Error::New("no AMD GPU found in sysfs");
  return names;
}

Result<std::vector<AMDGPUInfo>> getAMDDetailedInfo(const GpuProbe& probe) {
  Result<std::vector<AMDGPUInfo>> rocm = getAMDROCmDetailedInfo(probe);
  // An empty success also falls through to sysfs, so a tool that runs but lists no card does not
  // hide devices the driver knows.
  if (rocm.ok() && !rocm->empty()) return rocm;
  return getAMDSysfsDetailedInfo(probe);
}

Result<std::vector<std::string>> getAMDDetailedHost(const GpuProbe& probe) {
  Result<std::vector<std::string>> rocm = getAMDROCmDetailedHost(probe);
  // Here empty means that no card had a series name, so sysfs may be asked even though rocm-smi
  // did list cards.
  if (rocm.ok() && !rocm->empty()) return rocm;
  return getAMDSysfsDetailedHost(probe);
}

// --- Vendor choice -----------------------------------------------------------

GpuVendor detectDetailedVendor(const GpuProbe& probe) {
  // A successful query counts even if it lists no devices. AMD is the default rather than a
  // finding, so it is also the answer on a machine without any GPU.
  return getNvidiaDetailedStat(probe).ok() ? GpuVendor::kNvidia : GpuVendor::kAMD;
}

GpuVendor getDetailedVendor() {
  // Decided on first use rather than at load: running a program while the
  // host process is inside dlopen is not safe.
  static std::once_flag once;
  static GpuVendor vendor = GpuVendor::kAMD;
  // Callers arriving during the first probe wait until it ends, so none of them reads the initial
  // value before the decision is stored.
  std::call_once(once, [] { vendor = detectDetailedVendor(GpuProbe::System()); });
  return vendor;
}

GpuVendor DecideGPUVendor() { return getDetailedVendor(); }

// Uses the vendor it is given without consulting the cached choice, which lets a caller combine
// any vendor with any probe root.
Result<std::vector<DetailedGPUInfo>> GetDetailedGPUInfo(GpuVendor vendor, const GpuProbe& probe) {
  return vendor == GpuVendor::kNvidia ? getNvidiaDetailedInfo(probe) : getAMDDetailedInfo(probe);
}

Result<std::vector<std::string>> GetDetailedGPUHost(GpuVendor vendor, const GpuProbe& probe) {
  return vendor == GpuVendor::kNvidia ? getNvidiaDetailedHost(probe) : getAMDDetailedHost(probe);
}

// Only the vendor is remembered; the figures are gathered anew on each call.
Result<std::vector<DetailedGPUInfo>> GetDetailedGPUInfo() {
  return GetDetailedGPUInfo(getDetailedVendor(), GpuProbe::System());
}

Result<std::vector<std::string>> GetDetailedGPUHost() {
  return GetDetailedGPUHost(getDetailedVendor(), GpuProbe::System());
}

}  // namespace vorlix::monitoring
