// Which mounted file systems count as the host's disks, and their space.
// Without IncludeMountpoints the disks are found by fixed rules, each
// underlying device counted once; with it the user's mount points are taken
// as they are.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {

struct Partition {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::vector<std::string> Opts;
  bool operator==(const Partition&) const = default;
};

// Every mounted file system, pseudo ones included: HOST_PROC/1/mountinfo,
// else HOST_PROC/self/mounts.
Result<std::vector<Partition>> Partitions();

// Pure parsers of the two mount tables; lines that do not parse are skipped.
std::vector<Partition> parseMountinfo(std::string_view text);
std::vector<Partition> parseMounts(std::string_view text);

// Undoes the kernel's octal escapes (\040 space, \011 tab, \012 newline,
// \134 backslash) in mount table fields.
std::string unescapeMountField(std::string_view field);

bool isPhysicalDisk(std::string_view device, std::string_view mountpoint, std::string_view fstype,
                    const std::vector<std::string>& opts);

// The device, or for ZFS the pool name, so that all datasets of a pool count once.
std::string deviceKey(const Partition& partition);

// Total and used bytes of the file system holding `path`.
Result<Usage> pathUsage(const std::string& path);

// Where Disk and DiskList get their figures; tests replace both.
struct DiskSource {
  std::function<Result<std::vector<Partition>>()> partitions = Partitions;
  std::function<Result<Usage>(const std::string& path)> usage = pathUsage;
};

// Sums over the disks; (0, 0) when the partitions cannot be listed.
Usage Disk(const Config& config = GlobalConfig());
Usage Disk(const Config& config, const DiskSource& source);

// The mount points Disk takes into account: "<mountpoint> (<fstype>)" per
// device in no fixed order, or exactly the IncludeMountpoints pieces.
Result<std::vector<std::string>> DiskList(const Config& config = GlobalConfig());
Result<std::vector<std::string>> DiskList(const Config& config, const DiskSource& source);

}  // namespace vorlix::monitoring
