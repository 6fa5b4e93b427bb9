/*
 * Converts between IP address text, port text and socket addresses, and sizes the waits of poll().
 * classifyIP and makeSockAddr both parse a terminated copy of the text with inet_pton and both
 * treat IPv4-mapped IPv6 as IPv4, so the family a caller filters by is the one it then dials.
 * Unusable text gives kNone or an empty optional.
 */
#include "net/dns/net_util.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vorlix::dns {

// Rounding up keeps the last fraction of a millisecond from becoming 0, which would make the
// caller spin. 250 ms left gives 100, a passed deadline 0.
int pollSliceMillis(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds>(left, {}, kCancelSlice).count());
}

namespace {

// inet_pton needs a terminated string; an address never needs more than this.
bool terminated(std::string_view text, char (&buf)[INET6_ADDRSTRLEN + 1]) {
  // An embedded NUL would make inet_pton stop early and accept just the text before it.
  if (text.empty() || text.size() >= sizeof(buf) || text.find('\0') != text.npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

}  // namespace

IPFamily classifyIP(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (!terminated(text, buf)) return IPFamily::kNone;
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) return IPFamily::kV4;
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    return IN6_IS_ADDR_V4MAPPED(&v6) ? IPFamily::kV4 : IPFamily::kV6;
  }
  return IPFamily::kNone;
}

std::optional<SockAddr> makeSockAddr(std::string_view ip, uint16_t port) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (!terminated(ip, buf)) return std::nullopt;
  SockAddr out;
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) != 1) {
    in6_addr v6;
    if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_addr = v6;
      sin6->sin6_port = htons(port);
      out.length = sizeof(sockaddr_in6);
      return out;
    }
    // The IPv4 address is the last four of the sixteen bytes, already in network order.
    std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
  sin->sin_family = AF_INET;
  sin->sin_addr = v4;
  sin->sin_port = htons(port);
  out.length = sizeof(sockaddr_in);
  return out;
}

// Five characters at most, so the value cannot overflow. "080" gives 80; "65536", "+80" and "80x"
// are refused.
std::optional<uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string addressText(const sockaddr* addr) {
  // Zeroed, so another address family gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof(buf));
  } else if (addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof(buf));
  }
  return buf;
}

}  // namespace vorlix::dns
