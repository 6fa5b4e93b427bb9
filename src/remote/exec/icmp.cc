// The ICMP echo probe on raw sockets (ICMPv6 for IPv6 targets). Raw
// sockets need the privilege for them; without it the probe fails.
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/unique_fd.h"
#include "net/dns/net_util.h"
#include "remote/exec/ping.h"

namespace vorlix::server {
namespace {

constexpr uint8_t kEchoRequestV4 = 8;
constexpr uint8_t kEchoReplyV4 = 0;
constexpr uint8_t kEchoRequestV6 = 128;
constexpr uint8_t kEchoReplyV6 = 129;
constexpr size_t kHeaderBytes = 8;
// 56 data bytes, as the ping tool sends; the first ones tell our reply apart
// from those to other probes, since every raw socket sees every reply.
constexpr size_t kPayloadBytes = 56;
constexpr size_t kTokenBytes = 16;

uint16_t internetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2 == 1) sum += static_cast<uint32_t>(data[len - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Identifier, sequence number and token of one probe.
void fillRandom(uint8_t* out, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(out + got, len - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No entropy source: the time still separates concurrent probes well enough.
      uint64_t t = static_cast<uint64_t>(SteadyClock::now().time_since_epoch().count());
      for (; got < len; ++got, t = t * 6364136223846793005ULL + 1442695040888963407ULL) {
        out[got] = static_cast<uint8_t>(t >> 56);
      }
    }
  }
}

bool sameAddress(const dns::SockAddr& target, const sockaddr_storage& from) {
  if (from.ss_family != target.family()) return false;
  if (from.ss_family == AF_INET) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in&>(from).sin_addr,
                       &reinterpret_cast<const sockaddr_in&>(target.storage).sin_addr,
                       sizeof(in_addr)) == 0;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(target.storage).sin6_addr,
                     sizeof(in6_addr)) == 0;
}

// Only echo replies reach the socket: less to read and match on a busy host.
void filterEchoReplies(int fd, bool v6) {
  if (v6) {
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kEchoReplyV6, &filter);
    (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
  } else {
    icmp_filter filter{~(1U << kEchoReplyV4)};
    (void)::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
  }
}

}  // namespace

ProbeResult icmpPing(std::string_view target, std::chrono::milliseconds timeout) {
  std::string host = pingHost(target, "", nullptr);
  Result<std::string> ip = resolveIP(host);
  if (!ip.ok()) return {-1, ip.error()};
  std::optional<dns::SockAddr> addr = dns::makeSockAddr(*ip, 0);
  if (!addr) return {-1, Errorf("icmp: unusable address %s", *ip)};
  const bool v6 = addr->family() == AF_INET6;
  const char* network = v6 ? "ip6:ipv6-icmp" : "ip4:icmp";

  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       v6 ? IPPROTO_ICMPV6 : IPPROTO_ICMP));
  if (!fd.valid()) return {-1, Error::FromErrno(errno, Format("listen %s: socket", network))};
  filterEchoReplies(fd.get(), v6);

  std::array<uint8_t, kHeaderBytes + kPayloadBytes> packet{};
  packet[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
  fillRandom(&packet[4], 4 + kTokenBytes);  // identifier, sequence, token
  for (size_t i = 4 + 4 + kTokenBytes; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  if (!v6) {  // the kernel fills in the ICMPv6 checksum itself
    uint16_t sum = internetChecksum(packet.data(), packet.size());
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
  }

  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point deadline = start + timeout;
  if (::sendto(fd.get(), packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&addr->storage), addr->length) < 0) {
    return {-1, Error::FromErrno(errno, Format("write %s %s: sendto", network, *ip))};
  }

  std::array<uint8_t, 2048> buffer;  // a longer packet is cut; only its start matters
  while (SteadyClock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, dns::pollSliceMillis(deadline));
    if (ready < 0 && errno != EINTR) {
      return {-1, Error::FromErrno(errno, Format("read %s: poll", network))};
    }
    if (ready <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = ::recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return {-1, Error::FromErrno(errno, Format("read %s: recvfrom", network))};
    }
    const uint8_t* reply = buffer.data();
    size_t len = static_cast<size_t>(n);
    if (!v6) {  // a raw IPv4 socket hands over the IP header too
      size_t header = len > 0 ? static_cast<size_t>(buffer[0] & 0x0F) * 4 : 0;
      if (header < 20 || header > len) continue;
      reply += header;
      len -= header;
    }
    if (len < kHeaderBytes + kTokenBytes) continue;
    if (reply[0] != (v6 ? kEchoReplyV6 : kEchoReplyV4) || reply[1] != 0) continue;
    if (std::memcmp(reply + 4, &packet[4], 4 + kTokenBytes) != 0) continue;
    if (!sameAddress(*addr, from)) continue;
    return {
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count(),
        Error()};
  }
  return {-1, Error::New("no packets received")};
}

}  // namespace vorlix::server
