#include "remote/exec/ping.h"

#include <chrono>

#include "common/format.h"
#include "common/log.h"
#include "net/dns/dialer.h"
#include "net/dns/net_util.h"
#include "net/dns/resolver.h"
#include "net/http/client.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::server {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr int64_t kHighLatencyMillis = 1000;
constexpr int kReprobes = 3;
// A re-probe this much faster than the first one means the first SYN was
// lost and retransmitted, not that the path is slow.
constexpr int64_t kRetransmissionGapMillis = 800;
// As many redirects as a browser-like client follows by default.
constexpr int kMaxRedirects = 10;

int64_t millisSince(SteadyClock::time_point start) {
  return duration_cast<milliseconds>(SteadyClock::now() - start).count();
}

// The dial step of httpPing: each host through resolveIP, one address.
class PingResolver : public dns::Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(std::string_view host, SteadyClock::time_point,
                                              const Signal*) override {
    Result<std::string> ip = resolveIP(host);
    if (!ip.ok()) return ip.error();
    return std::vector<std::string>{std::move(*ip)};
  }
};

}  // namespace

std::string pingHost(std::string_view target, std::string_view default_port, std::string* port) {
  std::string host;
  if (Result<dns::HostPort> parts = dns::SplitHostPort(target); parts.ok()) {
    host = std::move(parts->host);
    if (port != nullptr) *port = std::move(parts->port);
  } else {
    host = std::string(target);
    if (port != nullptr) *port = std::string(default_port);
  }
  size_t first = host.find_first_not_of("[]");
  if (first == std::string::npos) return "";
  size_t last = host.find_last_not_of("[]");
  return host.substr(first, last - first + 1);
}

std::string httpPingURL(std::string_view target) {
  std::string url(target);
  if (url.find(':') != std::string::npos && url.find('[') == std::string::npos &&
      dns::classifyIP(url) == dns::IPFamily::kV6) {
    url = "[" + url + "]";
  }
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  return url;
}

Result<std::string> resolveIP(std::string_view host) {
  if (dns::classifyIP(host) != dns::IPFamily::kNone) return std::string(host);
  // The system resolver bounds its own queries (resolv.conf timeout and attempts).
  auto ips = dns::SystemResolver()->LookupHost(host, SteadyClock::time_point::max());
  if (!ips.ok() || ips->empty()) return Error::New("failed to resolve target");
  return std::move(ips->front());
}

ProbeResult tcpPing(std::string_view target, milliseconds timeout) {
  std::string port;
  std::string host = pingHost(target, "80", &port);
  Result<std::string> ip = resolveIP(host);
  if (!ip.ok()) return {-1, ip.error()};
  std::string address = dns::JoinHostPort(*ip, port);
  SteadyClock::time_point start = SteadyClock::now();
  Result<UniqueFd> conn = dns::GetNetDialer(timeout)("tcp", address, nullptr);
  if (!conn.ok()) return {-1, conn.error()};
  return {millisSince(start), Error()};
}

ProbeResult httpPing(std::string_view target, milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.dial_timeout = timeout;
  options.ignore_unsafe_cert = false;
  options.force_http2 = false;
  options.resolver = std::make_shared<PingResolver>();
  options.use_proxy = false;
  options.keep_alive = false;
  options.max_redirects = kMaxRedirects;
  // A client of its own per probe: nothing is shared with other requests,
  // and its connections go with it.
  http::Client client(std::move(options));
  http::Request request;
  request.url = httpPingURL(target);
  request.headers_only = true;

  SteadyClock::time_point start = SteadyClock::now();
  Result<http::Response> reply = client.Do(request);
  if (!reply.ok()) return {-1, reply.error()};
  int64_t millis = millisSince(start);
  if (reply->status_code < 200 || reply->status_code > 399) {
    return {millis, Error::New("http status not ok")};
  }
  return {millis, Error()};
}

PingProbes defaultPingProbes() { return {tcpPing, httpPing, icmpPing}; }

int64_t measurePing(const PingProbes& probes, uint64_t task_id, std::string_view type,
                    std::string_view target) {
  const PingProbe* probe = type == "tcp"    ? &probes.tcp
                           : type == "http" ? &probes.http
                           : type == "icmp" ? &probes.icmp
                                            : nullptr;
  int64_t value = -1;
  Error failure;
  if (probe == nullptr || !*probe) {
    failure = Error::New("unsupported ping type");
  } else {
    ProbeResult first = (*probe)(target, kPingTimeout);
    value = first.millis;
    failure = first.error;
    if (failure.ok() && first.millis > kHighLatencyMillis) {
      bool settled = false;
      for (int i = 0; i < kReprobes && !settled; ++i) {
        ProbeResult again = (*probe)(target, kPingTimeout);
        if (!again.error.ok()) {
          failure = again.error;
          settled = true;
        } else if (again.millis <= kHighLatencyMillis) {
          if (type == "tcp" && first.millis - again.millis > kRetransmissionGapMillis) {
            failure = Error::New("suspicious retransmission detected in tcp handshake");
          } else {
            value = again.millis;
          }
          settled = true;
        }
      }
      if (!settled) failure = Error::New("latency remains high after retries");
    }
  }
  if (!failure.ok()) {
    log::Printf("Ping task %d failed: %v", task_id, failure);
    return -1;
  }
  return value;
}

void runPingTask(const PingProbes& probes, const ReplyChannel& reply, uint64_t task_id,
                 std::string_view type, std::string_view target) {
  if (task_id == 0) {
    log::Printf("Invalid task ID: %d", task_id);
    return;
  }
  int64_t value = measurePing(probes, task_id, type, target);
  reply.SendPingResult(
      rpc::BuildPingResultPayload(task_id, type, value, std::chrono::system_clock::now()));
}

void NewPingTask(uint64_t task_id, std::string type, std::string target,
                 const ReplyChannel& reply) {
  runPingTask(defaultPingProbes(), reply, task_id, type, target);
}

}  // namespace vorlix::server
