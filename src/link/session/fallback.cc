#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "link/events/ack.h"
#include "link/events/dispatch.h"
#include "link/rpc/jsonrpc.h"
#include "link/session/connect.h"
#include "link/session/post.h"
#include "link/session/session.h"
#include "link/stop.h"
#include "report/report.h"

namespace vorlix::server {
namespace {

using Clock = SteadyClock;

// The recovery ticker needs a positive period; zero or less means "as often
// as the one-second report clock allows". Pauses after failed pulls take the
// same floor: without it a server that refuses at once would be asked again
// thousands of times a second, each refusal logged.
Clock::duration recoveryPeriod() {
  return SettingSeconds(std::max<double>(1, static_cast<double>(GlobalConfig().ReconnectInterval)));
}

void postReport() {
  std::string id = rpc::NewRequestID("report");
  std::vector<std::string> acks = snapshotV2AckEventIDs();
  Result<std::string> request = rpc::BuildReportRequest(
      id, [](JsonWriter& report) { return monitoring::GenerateReport(report); }, acks);
  Result<rpc::Response> reply = request.ok() ? postV2Request(*request)
                                             : Result<rpc::Response>(request.error());
  if (!reply.ok()) {
    log::Println("Failed to POST v2 report:", reply.error());
    return;
  }
  clearV2AckEventIDs(acks);
  processV2ResponseEvents(&*reply);
}

}  // namespace

void runV2PullLoop(const Signal& cancel) {
  while (!cancel.closed()) {
    std::vector<std::string> acks = snapshotV2AckEventIDs();
    std::string request = rpc::BuildPullRequest(rpc::NewRequestID("pull"), acks);
    Result<rpc::Response> reply = postV2RequestContext(&cancel, request);
    if (!reply.ok()) {
      if (cancel.closed()) return;
      log::Println("Failed to POST v2 pull:", reply.error());
      if (cancel.WaitFor(recoveryPeriod())) return;
      continue;
    }
    clearV2AckEventIDs(acks);
    // A reply that cannot be bound came at once, so asking again at once
    // would spin on a server that keeps sending it.
    if (!processV2ResponseEvents(&*reply) && cancel.WaitFor(recoveryPeriod())) return;
  }
}

Result<std::shared_ptr<ws::SafeConn>> runPostFallback(const std::string& ws_url,
                                                      double report_interval_seconds) {
  log::Println("Entering v2 POST fallback mode");
  Signal pull_cancel;
  std::thread pull_loop([&pull_cancel] { runV2PullLoop(pull_cancel); });
  struct EndPullLoop {
    Signal& cancel;
    std::thread& loop;
    ~EndPullLoop() {
      cancel.Close();
      loop.join();
    }
  } end_pull_loop{pull_cancel, pull_loop};

  Ticker report_ticker(SettingSeconds(report_interval_seconds));
  Ticker recovery_ticker(recoveryPeriod());
  for (;;) {
    if (WaitFirst({&StopSignal()}, std::min(report_ticker.next(), recovery_ticker.next())) == 0) {
      return Error::New("agent stop requested");
    }
    Clock::time_point now = Clock::now();
    if (report_ticker.Fire(now)) postReport();
    if (recovery_ticker.Fire(now)) {
      Result<std::shared_ptr<ws::SafeConn>> conn = connectWebSocket(ws_url);
      if (conn.ok()) return conn;
      log::Println("POST fallback WebSocket recovery failed:", conn.error());
    }
  }
}

}  // namespace vorlix::server
