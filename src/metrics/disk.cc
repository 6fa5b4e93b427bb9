/*
 * Turns the kernel's mount table into one space total and a list of disks. Partitions reads and
 * parses the table, isPhysicalDisk filters the entries, and deviceKey groups the rest so that a
 * device mounted several times counts once. Within a group Disk keeps the mount with the largest
 * total, while DiskList keeps the one with the shortest path. Configured mount points bypass both
 * the filter and the grouping.
 */
#include "metrics/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <map>
#include <span>

#include "common/format.h"
#include "common/text.h"
#include "common/whole_file.h"
#include "metrics/procfs.h"
#include "metrics/read_file.h"

namespace vorlix::monitoring {
namespace {

// Containers with thousands of mounts stay well below this.
constexpr size_t kMaxMountTableSize = 16 << 20;

// Compared as plain text with the lower-cased mount point, so entries must be lower case;
// "/etc/host" covers both /etc/hosts and /etc/hostname.
constexpr std::string_view kExcludedPrefixes[] = {
    "/tmp",
    "/var/tmp",
    "/dev",
    "/run",
    "/var/lib/containers",
    "/var/lib/docker",
    "/proc",
    "/sys",
    "/sys/fs/cgroup",
    "/etc/resolv.conf",
    "/etc/host",
    "/nix/store",
};

// Prefixes too: "nfs" also matches nfs4 and "cgroup" matches cgroup2. "fuse" would match fuseblk,
// which isPhysicalDisk therefore accepts before it looks here.
constexpr std::string_view kExcludedTypes[] = {
    "tmpfs",  "devtmpfs",  "udev",    "nfs",         "cifs",       "smb",    "vboxsf",
    "9p",     "fuse",      "overlay", "proc",        "devpts",     "sysfs",  "cgroup",
    "mqueue", "hugetlbfs", "debugfs", "binfmt_misc", "securityfs", "nullfs",
};

bool startsWithAny(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The kernel separates fields by single spaces and escapes spaces inside them.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t end = line.find(' ', start);
    // Without a further space `end` is npos, and substr cuts the oversized length down to the rest
    // of the line. The pieces are views into `line` and must not outlive its text.
    fields.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fields;
}

// Copies the pieces, because a Partition outlives the table text it was parsed from. Empty text
// gives one empty option, not an empty list.
std::vector<std::string> splitOptions(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(',', start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F body) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) body(line);
    // Has to come before the removal: npos + 1 wraps to 0, so nothing would be removed and the
    // last line would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Splits at semicolons and drops blank pieces: "/data; /srv ;" gives "/data" and "/srv". A setting
// of only blanks and semicolons gives an empty list, which the callers treat as no setting at all.
std::vector<std::string> includedMountpoints(const Config& config) {
  std::vector<std::string> out;
  std::string_view rest = config.IncludeMountpoints;
  while (true) {
    size_t end = rest.find(';');
    std::string_view piece = TrimAsciiSpace(rest.substr(0, end));
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

// Clamps to the maximum on overflow, since a wrapped product would show a huge file system as a
// small one.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    // Only a full three-digit byte value is an escape; anything else stays literal.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] <= '3' && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. The first digit is at most 3, so the largest
      // value, \377, is 255 and still fits a byte.
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      // Together with the loop's own step this passes the whole escape. Output is not scanned
      // again, so \134040 becomes a backslash followed by the literal 040.
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<Partition> parseMountinfo(std::string_view text) {
  std::vector<Partition> out;
  forEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mountpoint options [optional...] - fstype source super-options
    std::vector<std::string_view> fields = splitFields(line);
    // Six fixed fields, the dash and three fields after it make ten; the optional fields may be
    // absent.
    if (fields.size() < 10) return;
    // Optional fields start at index 6 and vary in number, so the type and device are found
    // relative to the dash. With one optional field the dash is at 7, the type at 8 and the device
    // at 9.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // Also catches a line without a dash, where the search stopped at fields.size().
    if (dash + 2 >= fields.size()) return;
    out.push_back({.Device = unescapeMountField(fields[dash + 2]),
                   .Mountpoint = unescapeMountField(fields[4]),
                   .Fstype = unescapeMountField(fields[dash + 1]),
                   .Opts = splitOptions(fields[5])});
  });
  return out;
}

std::vector<Partition> parseMounts(std::string_view text) {
  std::vector<Partition> out;
  forEachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> fields = splitFields(line);
    // Device, mount point, type and options are needed; whatever follows them is ignored.
    if (fields.size() < 4) return;
    out.push_back({.Device = unescapeMountField(fields[0]),
                   .Mountpoint = unescapeMountField(fields[1]),
                   .Fstype = unescapeMountField(fields[2]),
                   .Opts = splitOptions(fields[3])});
  });
  return out;
}

// Process 1 normally shows the host's mounts rather than those of the agent's own mount namespace.
// Only a failed read leads to the second table, and if that fails too, its error is the one
// returned.
Result<std::vector<Partition>> Partitions() {
  Result<std::string> text =
      ReadFileBounded(procfs::procPath("1/mountinfo").c_str(), kMaxMountTableSize);
  if (text.ok()) return parseMountinfo(*text);
  text = ReadFileBounded(procfs::procPath("self/mounts").c_str(), kMaxMountTableSize);
  if (!text.ok()) return text.error();
  return parseMounts(*text);
}

// The order of the tests matters. The root is accepted before anything else, so an overlay root in
// a container still counts, and the exceptions for fuseblk and /sdcard must precede the type list
// that would reject them.
bool isPhysicalDisk(std::string_view device, std::string_view mountpoint, std::string_view fstype,
                    const std::vector<std::string>& opts) {
  if (mountpoint == "/") return true;
  const std::string mount = LowerAscii(mountpoint);
  const std::string type = LowerAscii(fstype);
  if (startsWithAny(mount, kExcludedPrefixes)) return false;
  if (type == "autofs" && !device.starts_with("/dev/")) return false;
  if (type == "fuseblk") return true;
  if (device == "/dev/fuse" && type == "fuse" && mount == "/sdcard") return true;
  if (startsWithAny(type, kExcludedTypes)) return false;
  // The comma keeps neighbouring options apart: "net" and "work" must not read as "network". The
  // search below still matches inside a longer option.
  std::string joined;
  for (size_t i = 0; i < opts.size(); ++i) {
    if (i > 0) joined += ',';
    joined += opts[i];
  }
  joined = LowerAscii(joined);
  if (joined.find("remote") != std::string::npos || joined.find("network") != std::string::npos)
    return false;
  if (device.starts_with("/dev/loop")) return false;
  return true;
}

// Dataset "tank/home" and the pool's own "tank" both give "tank"; without a slash the whole name
// is kept.
std::string deviceKey(const Partition& partition) {
  if (LowerAscii(partition.Fstype) != "zfs") return partition.Device;
  return partition.Device.substr(0, partition.Device.find('/'));
}

Result<Usage> pathUsage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Error::FromErrno(errno, "statvfs " + path);
  // f_blocks and f_bfree count units of f_frsize; f_bsize stands in when that is reported as 0.
  // With 1000 blocks, 400 free and a unit of 4096, total is 4096000 and used is 2457600.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const uint64_t blocks = st.f_blocks;
  return Usage{.total = saturatingMul(blocks, unit),
               .used = saturatingMul(saturatingSub(blocks, st.f_bfree), unit)};
}

Usage Disk(const Config& config) { return Disk(config, DiskSource()); }

Usage Disk(const Config& config, const DiskSource& source) {
  // Runs before the configured paths are looked at, so a failed listing gives (0, 0) for them too.
  // DiskList, in contrast, returns configured paths without listing anything.
  Result<std::vector<Partition>> partitions = source.partitions();
  if (!partitions.ok()) return Usage();
  Usage sum;
  auto add = [&sum](const Usage& usage) {
    sum.total = saturatingAdd(sum.total, usage.total);
    sum.used = saturatingAdd(sum.used, usage.used);
  };
  if (std::vector<std::string> paths = includedMountpoints(config); !paths.empty()) {
    for (const std::string& path : paths) {
      // A path that cannot be measured is left out of the sum and the others still count.
      if (Result<Usage> usage = source.usage(path); usage.ok()) add(*usage);
    }
    return sum;
  }
  std::map<std::string, Usage> largest;
  for (const Partition& p : *partitions) {
    if (!isPhysicalDisk(p.Device, p.Mountpoint, p.Fstype, p.Opts)) continue;
    Result<Usage> usage = source.usage(p.Mountpoint);
    if (!usage.ok()) continue;
    auto [it, inserted] = largest.try_emplace(deviceKey(p), *usage);
    // Replaces the whole Usage, so total and used come from the same mount. Datasets of one pool
    // with totals 300 and 500 leave 500, not 800; on a tie the first one stays.
    if (!inserted && it->second.total < usage->total) it->second = *usage;
  }
  for (const auto& [key, usage] : largest) add(usage);
  return sum;
}

Result<std::vector<std::string>> DiskList(const Config& config) {
  return DiskList(config, DiskSource());
}

Result<std::vector<std::string>> DiskList(const Config& config, const DiskSource& source) {
  if (std::vector<std::string> paths = includedMountpoints(config); !paths.empty()) return paths;
  Result<std::vector<Partition>> partitions = source.partitions();
  if (!partitions.ok()) return partitions.error();
  // Points into `partitions`, which must stay alive and unchanged until the names are formatted.
  std::map<std::string, const Partition*> shortest;
  for (const Partition& p : *partitions) {
    if (!isPhysicalDisk(p.Device, p.Mountpoint, p.Fstype, p.Opts)) continue;
    auto [it, inserted] = shortest.try_emplace(deviceKey(p), &p);
    // A device mounted at /data and at / is listed as /. Space is not queried here, so a mount
    // that Disk skips because its usage fails can still be listed.
    if (!inserted && p.Mountpoint.size() < it->second->Mountpoint.size()) it->second = &p;
  }
  std::vector<std::string> out;
  out.reserve(shortest.size());
  for (const auto& [key, p] : shortest) out.push_back(Format("%s (%s)", p->Mountpoint, p->Fstype));
  return out;
}

}  // namespace vorlix::monitoring
