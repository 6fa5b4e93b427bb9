// The report's TCP and UDP socket counts (IPv4 and IPv6 together).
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

// Sockets of procRoot's net tables, else of the kernel's socket diagnostics.
ConnectionCounts ConnectionsCount(const Config& config = GlobalConfig());

// procNetConnectionsCount of `root`; on failure `fallback`, whose success
// drops the first error. When both fail: (0, 0) and
// "proc net fast path failed: <first>; sock_diag fallback failed: <second>".
ConnectionCounts connectionsCountWithProcFallback(const std::string& root,
                                                  const ConnectionsFunc& fallback);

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
