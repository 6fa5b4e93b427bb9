#include "link/session/session.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/task_group.h"
#include "config/config.h"
#include "link/events/dispatch.h"
#include "link/rpc/jsonrpc.h"
#include "link/session/connect.h"
#include "link/stop.h"
#include "report/report.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

// Sleeps between attempts are not cut short by a stop; the session notices
// the stop at the next attempt.
void sleepSeconds(int64_t value) {
  std::this_thread::sleep_for(SettingSeconds(static_cast<double>(value)));
}

// The connection being used and the read task that serves it.
class Session {
 public:
  ~Session() {
    forget();
    readers_.Wait();
  }

  bool connected() const { return conn_ != nullptr; }
  ws::SafeConn& conn() { return *conn_; }
  const Signal* done() const { return done_.get(); }

  void adopt(std::shared_ptr<ws::SafeConn> conn) {
    conn_ = std::move(conn);
    done_ = std::make_shared<Signal>();
    readers_.Start([conn = conn_, done = done_] { handleWebSocketMessages(conn, *done); });
  }

  // Closes and drops the connection; its reader then ends on its own.
  void forget() {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    done_.reset();
  }

 private:
  std::shared_ptr<ws::SafeConn> conn_;
  std::shared_ptr<Signal> done_;
  TaskGroup readers_;
};

// Connects with retries; false when the session must end.
bool connectWithRetries(Session& session, double report_interval) {
  const Config& config = GlobalConfig();
  log::Println("Attempting to connect to WebSocket...");
  for (int64_t attempt = 0; attempt <= config.MaxRetries; ++attempt) {
    if (stopRequested()) return false;
    if (attempt > 0) log::Println("Retrying websocket connection, attempt:", attempt);
    Result<std::shared_ptr<ws::SafeConn>> conn = connectWebSocket(buildWebSocketEndpoint());
    if (conn.ok()) {
      log::Println("WebSocket connected using v2 protocol");
      session.adopt(std::move(*conn));
      return true;
    }
    log::Println("Failed to connect to WebSocket:", conn.error());
    sleepSeconds(config.ReconnectInterval);
  }
  log::Println("Max retries reached.");
  Result<std::shared_ptr<ws::SafeConn>> conn =
      runPostFallback(buildWebSocketEndpoint(), report_interval);
  if (!conn.ok()) {
    log::Println("POST fallback stopped:", conn.error());
    return false;
  }
  log::Println("WebSocket recovered from POST fallback");
  session.adopt(std::move(*conn));
  return true;
}

}  // namespace

bool stopRequested() { return StopSignal().closed(); }

void EstablishWebSocketConnection() {
  const double report_interval = std::max(1.0, GlobalConfig().Interval);
  Clock::time_point next_report = Clock::now();
  Ticker report_ticker(1s);
  Ticker heartbeat_ticker(30s);
  Session session;

  for (;;) {
    Clock::time_point deadline = std::min(report_ticker.next(), heartbeat_ticker.next());
    int ready = session.done() ? WaitFirst({&StopSignal(), session.done()}, deadline)
                               : WaitFirst({&StopSignal()}, deadline);
    if (ready == 0) return;
    if (ready == 1) {
      log::Println("WebSocket disconnected");
      session.forget();
      continue;
    }
    Clock::time_point now = Clock::now();
    if (heartbeat_ticker.Fire(now) && session.connected()) {
      if (Error err = session.conn().WriteMessage(ws::MessageType::kPing, ""); !err.ok()) {
        log::Println("Failed to send heartbeat:", err);
        session.forget();
      }
    }
    // Due times are measured on the tick's schedule, not on when this thread
    // woke, so an interval of one second gives one report per tick.
    Clock::time_point tick = report_ticker.next();
    if (!report_ticker.Fire(now)) continue;
    if (!session.connected() && !connectWithRetries(session, report_interval)) return;
    if (session.connected() && tick >= next_report) {
      next_report = tick + SettingSeconds(report_interval);
      Result<std::string> payload = rpc::BuildReportPayload(
          [](JsonWriter& report) { return monitoring::GenerateReport(report); });
      if (!payload.ok()) {
        // Our own report failed to encode (already logged): the link is fine.
        continue;
      }
      if (Error err = session.conn().WriteMessage(ws::MessageType::kText, *payload); !err.ok()) {
        log::Println("Failed to send WebSocket message:", err);
        session.forget();
      }
    }
  }
}

}  // namespace vorlix::server
