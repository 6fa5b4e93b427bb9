// Ping probes: ICMP echo, TCP connect or HTTP GET to a target chosen by the
// server, re-probed when the latency looks too high, answered with
// "agent.pingResult" (milliseconds, or -1 for a failed probe) by the event's
// reply channel: on the WebSocket the event came on, otherwise over POST.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "link/reply/channel.h"

namespace vorlix::server {

// The same for every probe type and every re-probe.
inline constexpr std::chrono::milliseconds kPingTimeout{3000};

// What one probe measured: whole milliseconds (fraction dropped), or -1.
// A probe may give a latency together with an error (an HTTP status that is
// not ok); the task then counts as failed.
struct ProbeResult {
  int64_t millis = -1;
  Error error;
};

using PingProbe =
    std::function<ProbeResult(std::string_view target, std::chrono::milliseconds timeout)>;

// The probe behind each type; tests put their own in.
struct PingProbes {
  PingProbe tcp;
  PingProbe http;
  PingProbe icmp;
};
PingProbes defaultPingProbes();

// Entry point for every "agent.ping" event, on a task of its own. Task id 0
// is logged and nothing is sent.
void NewPingTask(uint64_t task_id, std::string type, std::string target,
                 const ReplyChannel& reply);
// NewPingTask over the given probes.
void runPingTask(const PingProbes& probes, const ReplyChannel& reply, uint64_t task_id,
                 std::string_view type, std::string_view target);

// The probe by type (exact: "tcp", "http", "icmp"), with the re-probe rule
// for a first value above 1000 ms. A failure is logged as
// "Ping task <id> failed: <error>" and gives -1.
int64_t measurePing(const PingProbes& probes, uint64_t task_id, std::string_view type,
                    std::string_view target);

// An IP literal unchanged; a name through the system resolver (not the
// custom name server, no IP-version preference), first address.
// Error: "failed to resolve target".
Result<std::string> resolveIP(std::string_view host);

ProbeResult icmpPing(std::string_view target, std::chrono::milliseconds timeout);
ProbeResult tcpPing(std::string_view target, std::chrono::milliseconds timeout);
ProbeResult httpPing(std::string_view target, std::chrono::milliseconds timeout);

// The host of a target given as "host", "host:port" or "[v6]:port", with
// brackets stripped; `port` gets the port, or `default_port` without one.
std::string pingHost(std::string_view target, std::string_view default_port, std::string* port);
// The URL httpPing requests: a bare IPv6 address bracketed, "http://" put in
// front unless the target starts with "http://" or "https://".
std::string httpPingURL(std::string_view target);

}  // namespace vorlix::server
