#include "link/events/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "common/format.h"
#include "common/log.h"
#include "link/events/ack.h"
#include "link/rpc/jsonrpc.h"
#include "link/ws/safe_conn.h"

namespace vorlix::server {
namespace {

struct Dispatch {
  std::mutex mu;
  std::vector<EventRoute> routes;  // guarded by mu
};

Dispatch& dispatch() {
  static Dispatch d;
  return d;
}

// Event tasks run to their own end and nobody joins them: a process that
// exits must not wait here for a long command. So each thread is detached
// (joining finished ones only when the next event comes would keep them
// around until then, and at exit) and the group counts the bodies still
// running, for the tests. Never destroyed, for the same reason.
class EventTaskGroup {
 public:
  void Start(std::function<void()> body) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++running_;
    }
    try {
      std::thread([this, body = std::move(body)]() mutable {
        body();
        body = nullptr;  // its captures go before the count says it is done
        std::lock_guard<std::mutex> lock(mu_);
        if (--running_ == 0) idle_.notify_all();
      }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      if (--running_ == 0) idle_.notify_all();
      throw;
    }
  }

  // Returns once every body started so far has returned.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int64_t running_ = 0;  // guarded by mu_
};

EventTaskGroup& eventTasks() {
  static EventTaskGroup* tasks = new EventTaskGroup();
  return *tasks;
}

// The route of `method`, copied out so that no lock is held while it runs.
std::optional<EventRoute> routeOf(std::string_view method) {
  std::lock_guard<std::mutex> lock(dispatch().mu);
  for (const EventRoute& route : dispatch().routes) {
    if (route.method == method) return route;
  }
  return std::nullopt;
}

// Text that keeps at most `limit` bytes and counts the rest: the server may
// send a message of many megabytes, of which the log shows the start.
struct BoundedText {
  std::string text;
  size_t limit;
  size_t cut = 0;

  void append(std::string_view part) {
    const size_t room = limit - std::min(limit, text.size());
    const size_t keep = std::min(room, part.size());
    text.append(part.data(), keep);
    cut += part.size() - keep;
  }
};

// The generic debug notation of a decoded value ("map[a:1 b:[x y]]"). The
// whole value is walked so that the count of what was cut is exact.
void appendDebug(BoundedText& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      out.append("map[");
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.append(" ");
        first = false;
        out.append(it.key());
        out.append(":");
        appendDebug(out, it.value());
      }
      out.append("]");
      break;
    }
    case nlohmann::json::value_t::array: {
      out.append("[");
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.append(" ");
        first = false;
        appendDebug(out, element);
      }
      out.append("]");
      break;
    }
    case nlohmann::json::value_t::string:
      out.append(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out.append(ValueText(FormatArg(value.get<double>())));
      break;
    default:
      out.append("<nil>");
      break;
  }
}

}  // namespace

void logNotBuilt(std::string_view method, std::string_view work) {
  log::Printf("%s event not handled: %s are not available in this build", method, work);
}

EventRoute NoticeRoute(std::string_view method) {
  return {method, "", [method](const nlohmann::json& params, const ReplyChannel&) {
            BoundedText debug{.text = {}, .limit = log::kMaxMessageBytes};
            appendDebug(debug, params);
            log::Write(Format("received v2 %s: %+v", method, debug.text), debug.cut);
            return Result<EventWork>(EventWork());
          }};
}

void SetEventRoutes(std::vector<EventRoute> routes) {
  std::lock_guard<std::mutex> lock(dispatch().mu);
  dispatch().routes = std::move(routes);
}

void waitForEventTasksForTest() { eventTasks().Wait(); }

bool processV2Event(const std::shared_ptr<ws::SafeConn>& conn, std::string_view method,
                    const nlohmann::json& params, std::string_view event_id) {
  if (!markV2EventSeen(event_id)) return true;
  std::optional<EventRoute> route = routeOf(method);
  if (!route) {
    log::Printf("unknown v2 event method %s", method);
    return false;
  }
  Result<EventWork> work = route->bind(params, ReplyChannel(conn));
  if (!work.ok()) {
    log::Printf("bad v2 %s params: %v", route->label, work.error());
    return false;
  }
  if (*work) eventTasks().Start(std::move(*work));
  return true;
}

bool processV2ResponseEvents(const rpc::Response* response) {
  if (response == nullptr || !response->Result) return true;
  rpc::EventResult result;
  if (Error err = rpc::BindResult(*response, result); !err.ok()) {
    log::Println("Failed to bind v2 event result:", err);
    return false;
  }
  for (const rpc::Event& event : result.Events) {
    if (processV2Event(nullptr, event.Method, event.Params.value_or(nullptr), event.ID)) {
      addV2AckEventID(event.ID);
    }
  }
  return true;
}

void handleWebSocketMessages(std::shared_ptr<ws::SafeConn> conn, Signal& done) {
  for (;;) {
    Result<std::string> message = conn->ReadMessage();
    if (!message.ok()) {
      log::Println("WebSocket read error:", message.error());
      done.Close();
      return;
    }
    Result<rpc::Request> request = rpc::DecodeRequest(*message);
    if (!request.ok()) {
      log::Println("Bad ws message:", request.error());
      continue;
    }
    if (request->JSONRPC != "2.0") {
      log::Printf("Bad v2 ws message version %q", request->JSONRPC);
      continue;
    }
    processV2Event(conn, request->Method, request->Params.value_or(nullptr), "");
  }
}

}  // namespace vorlix::server
