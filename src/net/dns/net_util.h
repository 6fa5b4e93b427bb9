// Pieces shared by the resolvers and the dialers of this folder.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"

namespace vorlix::dns {

// poll() cannot wait on a Signal, so waits are cut into slices this long and
// the signal is checked between them.
inline constexpr std::chrono::milliseconds kCancelSlice{100};

// Milliseconds for the next poll(): up to the deadline, at most one slice.
int pollSliceMillis(SteadyClock::time_point deadline);

enum class IPFamily { kNone, kV4, kV6 };
// kV4 for dotted quads and IPv4-mapped IPv6, kV6 for other IPv6, else kNone.
IPFamily classifyIP(std::string_view text);

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

// An IP literal and a port as a socket address; IPv4-mapped IPv6 becomes
// plain IPv4. Empty when the text is not an IP literal.
std::optional<SockAddr> makeSockAddr(std::string_view ip, uint16_t port);

// A decimal port 0..65535.
std::optional<uint16_t> parsePort(std::string_view text);

// The address of a socket address as text ("192.0.2.1", "2001:db8::1").
std::string addressText(const sockaddr* addr);

// The reasons callers recognise.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kCanceledText = "operation was canceled";

}  // namespace vorlix::dns
