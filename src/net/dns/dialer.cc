/*
 * Turns a network name and a "host:port" text into a connected TCP descriptor. Both dialers run
 * parseTarget, look the host up, drop addresses of the wrong family and pass the rest one by one
 * to connectOne, returning the first descriptor that connects. They differ in how they spend time:
 * newPreferenceDialer starts a new deadline for the lookup and for each address, GetNetDialer
 * divides one deadline among them. The returned functions hold copies of their settings and a
 * share in the resolver, so they can outlive the call that made them.
 */
#include "net/dns/dialer.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "net/dns/net_util.h"
#include "net/dns/resolver.h"

namespace vorlix::dns {
namespace {

using namespace std::chrono_literals;

// Serves both as the idle time before the first probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 30;

Error addrError(std::string_view address, std::string_view why) {
  if (address.empty()) return Error::New(std::string(why));
  return Error::New(Format("address %s: %s", address, why));
}

// Zero or less means no limit, expressed as time_point::max(). A timeout too large to add to the
// current time gets the same value, because the sum would overflow.
SteadyClock::time_point deadlineAfter(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) return SteadyClock::time_point::max();
  auto now = SteadyClock::now();
  if (SteadyClock::time_point::max() - now <= timeout) return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(timeout);
}

// Connects on a non-blocking socket so that the wait can be cut into poll() slices, with the
// signal and the deadline checked between them. Cancellation is tested first and so wins when both
// apply. A connect that completes at once skips both checks.
Result<UniqueFd> connectOne(const SockAddr& addr, std::string_view label,
                            SteadyClock::time_point deadline, const Signal* cancel) {
  std::string what = Format("dial tcp %s", label);
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::FromErrno(errno, what + ": socket");
  int on = 1;
  int period = kKeepAliveSeconds;
  // Best effort, as on every platform that lacks one of them.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof(period));
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof(period));

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    // After EINTR the connect goes on in the kernel, just as with EINPROGRESS, so both are waited
    // for.
    if (errno != EINPROGRESS && errno != EINTR) return Error::FromErrno(errno, what + ": connect");
    for (;;) {
      if (cancel != nullptr && cancel->closed()) return Errorf("%s: %s", what, kCanceledText);
      if (SteadyClock::now() >= deadline) return Errorf("%s: %s", what, kTimeoutText);
      pollfd pfd{fd.get(), POLLOUT, 0};
      int ready = ::poll(&pfd, 1, pollSliceMillis(deadline));
      if (ready < 0 && errno != EINTR) return Error::FromErrno(errno, what + ": poll");
      if (ready > 0) break;
    }
    // poll() also reports a failed connect as ready, so only SO_ERROR tells success from, say, a
    // refused connection.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error::FromErrno(err, what + ": connect");
  }
  // Callers are promised a blocking descriptor; reading the flags first leaves the other ones as
  // they are.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, what + ": fcntl");
  }
  return fd;
}

struct Target {
  IPFamily only = IPFamily::kNone;  // kNone: any family
  HostPort parts;
  uint16_t port = 0;
};

// The port is kept in two forms: the number goes into the socket address, the text into the labels
// of error messages. The host is not checked here and goes to the lookup as written.
Result<Target> parseTarget(std::string_view network, std::string_view address) {
  Target target;
  if (network == "tcp4") {
    target.only = IPFamily::kV4;
  } else if (network == "tcp6") {
    target.only = IPFamily::kV6;
  } else if (network != "tcp") {
    return Errorf("dial %s: unknown network %s", network, network);
  }
  auto parts = SplitHostPort(address);
  if (!parts.ok()) return parts.error();
  auto port = parsePort(parts->port);
  if (!port) return Errorf("dial %s: address %s: invalid port", network, address);
  target.parts = std::move(parts.value());
  target.port = *port;
  return target;
}

// classifyIP counts IPv4-mapped IPv6 as IPv4, so such an address passes for "tcp4" and is skipped
// for "tcp6", in line with the plain IPv4 address makeSockAddr builds from it.
bool familyAllowed(const Target& target, std::string_view ip) {
  return target.only == IPFamily::kNone || classifyIP(ip) == target.only;
}

}  // namespace

Result<UniqueFd> ConnectAddress(const SockAddr& addr, std::string_view label,
                                SteadyClock::time_point deadline, const Signal* cancel) {
  return connectOne(addr, label, deadline, cancel);
}

// For "[::1]:80" the closing bracket is at 4 and the last colon at 5, which gives host "::1" and
// port "80". A bare "::1" fails, as its host part still holds a colon. The port text is not
// checked: "host:" gives an empty port, which parsePort refuses later.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t last_colon = hostport.rfind(':');
  if (last_colon == hostport.npos) return addrError(hostport, kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == hostport.npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != last_colon) {
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, last_colon);
    if (host.find(':') != host.npos) return addrError(hostport, kTooManyColons);
  }
  // j and k skip the brackets already matched, so a further one elsewhere in the text is an error.
  if (hostport.find('[', j) != hostport.npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', k) != hostport.npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(last_colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != host.npos) return Format("[%s]:%s", host, port);
  return Format("%s:%s", host, port);
}

DialFunc GetDialContextWithPreference(std::chrono::nanoseconds timeout,
                                      std::string_view preference) {
  return newPreferenceDialer(GetCustomResolver(), timeout, preference);
}

// Each deadlineAfter call starts the clock anew, so the time limits add up: with 15 s and three
// addresses they allow 15 s for the lookup and 45 s for the attempts.
DialFunc newPreferenceDialer(std::shared_ptr<Resolver> resolver, std::chrono::nanoseconds timeout,
                             std::string_view preference) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = 15s;
  std::string pref = normalizeIPVersionPreference(preference);
  return [timeout, pref, resolver](std::string_view network, std::string_view address,
                                   const Signal* cancel) -> Result<UniqueFd> {
    auto target = parseTarget(network, address);
    if (!target.ok()) return target.error();
    auto ips = resolver->LookupHost(target->parts.host, deadlineAfter(timeout), cancel);
    if (!ips.ok()) return ips.error();
    sortIPsByPreference(*ips, pref);
    for (const std::string& ip : *ips) {
      if (cancel != nullptr && cancel->closed()) break;
      if (!familyAllowed(*target, ip)) continue;
      auto addr = makeSockAddr(ip, target->port);
      if (!addr) continue;
      auto fd =
          connectOne(*addr, JoinHostPort(ip, target->parts.port), deadlineAfter(timeout), cancel);
      if (fd.ok()) return fd;
    }
    return Error::New("failed to dial to any of the resolved IPs");
  };
}

DialFunc GetNetDialer(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Resolver> resolver = GetCustomResolver();
  return [timeout, resolver](std::string_view network, std::string_view address,
                             const Signal* cancel) -> Result<UniqueFd> {
    auto target = parseTarget(network, address);
    if (!target.ok()) return target.error();
    SteadyClock::time_point deadline = deadlineAfter(timeout);
    auto found = resolver->LookupHost(target->parts.host, deadline, cancel);
    if (!found.ok()) return Errorf("dial %s: %w", network, found.error());
    // Unusable addresses are dropped before the first attempt, so that the time shares are counted
    // over real candidates. Both vectors grow together and share an index.
    std::vector<SockAddr> addrs;
    std::vector<std::string> labels;
    for (const std::string& ip : *found) {
      if (!familyAllowed(*target, ip)) continue;
      if (auto addr = makeSockAddr(ip, target->port)) {
        addrs.push_back(*addr);
        labels.push_back(JoinHostPort(ip, target->parts.port));
      }
    }
    if (addrs.empty()) {
      return Errorf("dial %s: address %s: no suitable address found", network, address);
    }
    Error first;
    for (size_t i = 0; i < addrs.size(); ++i) {
      // Each remaining address gets an equal share of the time left, but
      // at least 2 s, so one black-holed address cannot use it all up.
      SteadyClock::time_point attempt_deadline = deadline;
      if (deadline != SteadyClock::time_point::max()) {
        auto left = deadline - SteadyClock::now();
        // With 9 s left and three addresses the first gets 3 s. With 3 s left its share of 1 s is
        // raised to 2 s, and std::min then holds the next attempt to the remaining 1 s. Time left
        // over by a quick failure goes to the later addresses.
        auto share = left / static_cast<int64_t>(addrs.size() - i);
        auto floor = std::chrono::duration_cast<SteadyClock::duration>(2s);
        attempt_deadline = SteadyClock::now() + std::min(left, std::max(share, floor));
      }
      auto fd = connectOne(addrs[i], labels[i], attempt_deadline, cancel);
      if (fd.ok()) return fd;
      // The first failure is the one reported; later ones do not replace it.
      if (first.ok()) first = fd.error();
      if (cancel != nullptr && cancel->closed()) break;
    }
    return first;
  };
}

}  // namespace vorlix::dns
