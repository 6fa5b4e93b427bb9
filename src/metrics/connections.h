// The report's TCP and UDP socket counts (IPv4 and IPv6 together): the
// kernel's socket diagnostics, with the proc net tables as the fallback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace vorlix::monitoring {

struct ConnectionCounts {
  int64_t tcp = 0;
  int64_t udp = 0;
  Error err;
};

// HostProc, or "/proc" when it is empty (not checked for existence).
std::string procRoot(const Config& config = GlobalConfig());

using ConnectionsFunc = std::function<ConnectionCounts()>;

// A netlink dump first, the net tables under procRoot when it fails. When
// HostProc names another tree, only that tree's tables: a dump would count
// the agent's own network namespace rather than the one the tree shows.
ConnectionCounts ConnectionsCount(const Config& config = GlobalConfig());

// `primary`; on failure procNetConnectionsCount of `root`, whose success
// drops the first error. When both fail: (0, 0) and
// "sock_diag fast path failed: <first>; proc net fallback failed: <second>".
ConnectionCounts connectionsCountWithProcFallback(const std::string& root,
                                                  const ConnectionsFunc& primary);

// TCP from net/tcp and net/tcp6, UDP from net/udp and net/udp6 under `root`.
ConnectionCounts procNetConnectionsCount(const std::string& root);

// The summed socket lines of root/net/<name> for each name; missing files
// are skipped. Error: "no proc net files found under <root>/net" when every
// file is missing; any other failure as it came.
Result<int64_t> countProcNetFiles(const std::string& root, const std::vector<std::string>& names);

struct LineCount {
  int64_t lines = 0;
  Error err;  // open failure (count 0) or read failure (count so far)
};

// The lines after the first that are not empty once white space (as
// Unicode defines it) is trimmed off.
LineCount countProcNetFile(const std::string& path);

}  // namespace vorlix::monitoring
