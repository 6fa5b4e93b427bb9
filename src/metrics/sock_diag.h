// Socket counts from a netlink sock_diag dump. The kernel answers from its
// socket hashes directly, which costs a fraction of formatting every socket
// into the proc net tables.
#pragma once

#include <string_view>

#include "metrics/connections.h"

namespace vorlix::monitoring {

// Short name of sysStatsConnectionsCount in the combined error.
inline constexpr std::string_view kSockDiagSourceName = "sock_diag";

// TCP and UDP sockets of the agent's network namespace, IPv4 and IPv6, in
// every state the proc net tables list (time-wait and request sockets too).
// Errors: "failed to get TCP connections: <cause>",
//         "failed to get UDP connections: <cause>".
ConnectionCounts sysStatsConnectionsCount();

// How TCP sockets are asked for: both families in one walk of the kernel's
// hash (the older TCP-only request, with the per-family requests as its
// fallback on a kernel without it), or one request per family.
enum class TcpDump { kOneWalk, kPerFamily };

// sysStatsConnectionsCount with the TCP dump chosen; it uses kOneWalk.
ConnectionCounts sockDiagConnectionsCount(TcpDump tcp_dump);

}  // namespace vorlix::monitoring
