/*
 * Turns the text of proc files and of free into plain structs, mostly by walking the lines and
 * splitting them into white-space separated fields. No state is kept between calls, and the
 * working views point into the caller's text, which must stay alive until the parser returns.
 * Malformed stat, loadavg and uptime text gives an error, whereas meminfo, cpuinfo and free output
 * that is missing or unreadable leaves zero or empty values.
 */
#include "metrics/proc_parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "common/format.h"
#include "common/text.h"

namespace vorlix::monitoring {
namespace {

// Calls body(line) for each line, without its "\n".
template <typename F>
void forEachLine(std::string_view text, F&& body) {
  // body returns true to go on and false to stop. A final newline yields no extra empty line, but
  // a blank line in the middle is passed on as an empty view.
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!body(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// Up to N white-space separated fields; returns how many there were in total.
template <size_t N>
size_t splitFields(std::string_view line, std::string_view (&out)[N]) {
  size_t count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsAsciiSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !IsAsciiSpace(line[i])) ++i;
    // Fields past N are counted but not stored: "a b c" with N = 2 stores a and b and returns 3.
    // Slots beyond the count keep what they held, so callers check the count before reading them.
    if (count < N) out[count] = line.substr(start, i - start);
    ++count;
  }
  return count;
}

bool parseUint(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12kB" fails, yet value already holds 12 by then. Callers
  // must not use value after a false return.
  return ec == std::errc() && end == text.data() + text.size();
}

bool parseFiniteDouble(std::string_view text, double& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", which the last test turns away.
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

uint64_t kibToBytes(uint64_t kib) {
  // Saturate: a corrupt figure must not wrap round to a small one.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Compared before multiplying, since the product itself would wrap. 2048 KiB gives 2097152
  // bytes.
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

struct MeminfoKey {
  std::string_view name;
  uint64_t ProcMemInfo::*field;
};
// A meminfo line is read only if it is named here; a new one needs a ProcMemInfo field and a row
// in this table.
constexpr MeminfoKey kMeminfoKeys[] = {
    {"MemTotal", &ProcMemInfo::MemTotal},
    {"MemFree", &ProcMemInfo::MemFree},
    {"MemAvailable", &ProcMemInfo::MemAvailable},
    {"Buffers", &ProcMemInfo::Buffers},
    {"Cached", &ProcMemInfo::Cached},
    {"SwapTotal", &ProcMemInfo::SwapTotal},
    {"SwapFree", &ProcMemInfo::SwapFree},
    {"SwapCached", &ProcMemInfo::SwapCached},
    {"Shmem", &ProcMemInfo::Shmem},
    {"SReclaimable", &ProcMemInfo::SReclaimable},
    {"Zswap", &ProcMemInfo::Zswap},
    {"Zswapped", &ProcMemInfo::Zswapped},
};

}  // namespace

ProcMemInfo parseMeminfo(std::string_view text, bool* has_mem_available) {
  ProcMemInfo info;
  if (has_mem_available) *has_mem_available = false;
  forEachLine(text, [&](std::string_view line) {
    std::string_view fields[2];
    if (splitFields(line, fields) < 2) return true;
    std::string_view key = fields[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    uint64_t kib = 0;
    // An unreadable number counts as a missing line: the field stays as it was and
    // has_mem_available is not set.
    if (!parseUint(fields[1], kib)) return true;
    for (const MeminfoKey& k : kMeminfoKeys) {
      if (k.name == key) {
        info.*k.field = kibToBytes(kib);
        // The flag lets a caller tell a MemAvailable of 0 from an absent line.
        if (has_mem_available && k.field == &ProcMemInfo::MemAvailable) *has_mem_available = true;
        break;
      }
    }
    return true;
  });
  return info;
}

Result<CpuTimes> parseProcStat(std::string_view text) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::string_view fields[11];
  size_t count = 0;
  forEachLine(text, [&](std::string_view line) {
    // The blank after "cpu" keeps out the per-core lines such as "cpu0".
    if (!line.starts_with("cpu ") && !line.starts_with("cpu\t")) return true;
    count = splitFields(line, fields);
    return false;
  });
  if (count == 0) return Error::New("no cpu line");
  // The label and four figures, up to idle, are the minimum; columns missing after that count as
  // 0.
  if (count < 5) return Error::New("short cpu line");
  uint64_t ticks[8] = {};
  // Stops at steal, the eighth figure, so guest and guest_nice are never added.
  size_t n = std::min<size_t>(count - 1, 8);
  for (size_t i = 0; i < n; ++i) {
    if (!parseUint(fields[i + 1], ticks[i])) {
      return Errorf("invalid cpu time %q", std::string_view(fields[i + 1]));
    }
  }
  CpuTimes times;
  for (uint64_t t : ticks) times.total += t;
  // For "cpu 10 0 5 80 5 0 0 0 3 0" total is 100 and idle is 80 + 5 = 85; the guest figure 3 is
  // left out.
  times.idle = ticks[3] + ticks[4];
  return times;
}

Result<LoadAvg> parseLoadavg(std::string_view text) {
  std::string_view fields[3];
  // The text is split as a whole, not by line, and whatever follows the third figure is ignored.
  if (splitFields(text, fields) < 3) return Error::New("short load average line");
  double values[3];
  for (int i = 0; i < 3; ++i) {
    if (!parseFiniteDouble(fields[i], values[i])) {
      return Errorf("invalid load average %q", std::string_view(fields[i]));
    }
  }
  return LoadAvg{values[0], values[1], values[2]};
}

Result<uint64_t> parseUptime(std::string_view text) {
  std::string_view fields[1];
  if (splitFields(text, fields) < 1) return Error::New("empty uptime");
  double seconds = 0;
  // 2^64 as a double; anything from there on does not fit.
  constexpr double kLimit = 18446744073709551616.0;
  // The range test must come before the cast below, because converting a negative or too large
  // double to uint64_t is undefined.
  if (!parseFiniteDouble(fields[0], seconds) || seconds < 0 || seconds >= kLimit) {
    return Errorf("invalid uptime %q", std::string_view(fields[0]));
  }
  return static_cast<uint64_t>(seconds);
}

Cpuinfo parseCpuinfo(std::string_view text) {
  Cpuinfo info;
  // A set, because hyperthreads repeat their core's pair: four blocks with physical id 0 and core
  // ids 0, 0, 1, 1 make 2 cores. Its views point into text, so it must stay local.
  std::set<std::pair<std::string_view, std::string_view>> cores;
  // The ids of the current block; a block adds its core when it ends.
  std::string_view physical_id;
  std::optional<std::string_view> core_id;
  auto endBlock = [&] {
    // A block without a core id adds nothing; one without a physical id is counted under an empty
    // one. The ids are cleared afterwards so that they cannot leak into the next block.
    if (core_id) cores.emplace(physical_id, *core_id);
    physical_id = {};
    core_id.reset();
  };
  forEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = TrimAsciiSpace(line.substr(0, colon));
    std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    if (key == "processor") {
      endBlock();
      info.entries.emplace_back();
      return true;
    }
    // Lines before the first block (some architectures print a header) are no CPU.
    if (info.entries.empty()) return true;
    CpuinfoEntry& entry = info.entries.back();
    if (key == "model name") {
      entry.modelName = value;
    } else if (key == "vendor_id") {
      entry.vendorId = value;
    } else if (key == "cpu family") {
      entry.family = value;
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      core_id = value;
    }
    return true;
  });
  // No further "processor" line closes the last block, so it is closed here; otherwise its core
  // would be lost.
  endBlock();
  info.physicalCores = static_cast<int64_t>(cores.size());
  return info;
}

std::string parseCpuinfoName(std::string_view text) {
  std::string name;
  forEachLine(text, [&](std::string_view line) {
    // The tab belongs to the match, so a longer key such as "Model name" is not taken.
    if (!line.starts_with("Model\t") && !line.starts_with("Hardware\t") &&
        !line.starts_with("Processor\t")) {
      return true;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    name = TrimAsciiSpace(line.substr(colon + 1));
    return false;
  });
  return name;
}

Usage parseFreeOutput(std::string_view text) {
  Usage usage;
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    // exchange returns true just once, which skips the first line whatever it holds.
    if (std::exchange(header, false)) return true;
    if (!line.starts_with("Mem:")) return true;
    std::string_view fields[3];
    if (splitFields(line, fields) >= 3) {
      // A failed parse can leave a partial number behind, so the field is set back to 0
      // explicitly.
      if (!parseUint(fields[1], usage.total)) usage.total = 0;
      if (!parseUint(fields[2], usage.used)) usage.used = 0;
    }
    return false;
  });
  return usage;
}

}  // namespace vorlix::monitoring
