// TCP dialing through the resolver of resolver.h, for the WebSocket links and
// the public-address probes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "net/dns/resolver.h"

namespace vorlix::dns {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port" or "[v6]:port" into its parts, with the usual address errors
// ("address x: missing port in address", "too many colons", ...).
Result<HostPort> SplitHostPort(std::string_view address);
// The reverse; a host holding ':' is put in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// One TCP connect to `addr` (`label` names it in errors), with keep-alive
// on; the descriptor is close-on-exec and in blocking mode.
struct SockAddr;
Result<UniqueFd> ConnectAddress(const SockAddr& addr, std::string_view label,
                                SteadyClock::time_point deadline, const Signal* cancel);

// network is "tcp", "tcp4" or "tcp6"; address is "host:port" or "[v6]:port".
// The descriptor is connected, close-on-exec, with keep-alive on, and in
// blocking mode (Boost.Asio can adopt it as it is).
using DialFunc = std::function<Result<UniqueFd>(std::string_view network, std::string_view address,
                                                const Signal* cancel)>;

// The dial function of the WebSocket links: each address gets the whole
// timeout (15 s when <= 0), addresses are tried in the order of the
// preference ("4", "6", anything else: none).
DialFunc GetDialContextWithPreference(std::chrono::nanoseconds timeout,
                                      std::string_view preference);

// GetDialContextWithPreference over a given resolver.
DialFunc newPreferenceDialer(std::shared_ptr<Resolver> resolver, std::chrono::nanoseconds timeout,
                             std::string_view preference);

// A plain dialer: the timeout (none when <= 0) covers the lookup and all
// attempts together, addresses are tried in the resolver's order.
DialFunc GetNetDialer(std::chrono::nanoseconds timeout);

}  // namespace vorlix::dns
