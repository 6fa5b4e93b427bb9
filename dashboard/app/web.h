// The browser side of the dashboard: what the network core hands to the
// application for every request outside "/api/clients/", and the router the
// application's routes are registered in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "dashboard/server.h"
#include "dashboard/wire.h"

namespace vorlix::dashboard::web {

struct Request {
  std::string method;  // "GET", "POST"...
  std::string target;  // as received
  Target parsed;       // path still percent-encoded, query decoded
  Headers headers;     // names lower-cased
  std::string body;    // whole body (bounded by the core's limits)
  std::string peer;    // remote address, for the login lock-out and the audit log

  // First value of a header (name in any case); empty when absent.
  std::string Header(std::string_view name) const;
  // Value of a cookie from the "Cookie" header; empty when absent.
  std::string Cookie(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;  // extra headers: "Set-Cookie", "Retry-After", "Content-Disposition"...

  static Response Json(int status, const nlohmann::json& value);
  // {"error": message}
  static Response Fail(int status, std::string_view message);
};

// A browser WebSocket accepted on a web route. Send and Close may be called
// from any thread; frames go out in the order sent.
class SocketSink {
 public:
  virtual ~SocketSink() = default;
  virtual void Send(std::string data, bool binary) = 0;
  virtual void Close() = 0;
};

// The application's side of a browser WebSocket. Calls arrive on the core's
// threads, one at a time per socket; OnClose comes once, last.
class SocketHandler {
 public:
  virtual ~SocketHandler() = default;
  virtual void OnMessage(std::string data, bool binary) = 0;
  virtual void OnClose() = 0;
};

// What the core calls for requests outside "/api/clients/".
class Handler {
 public:
  virtual ~Handler() = default;
  // Runs on a worker thread that may block (waiting for an agent's result),
  // never on the network threads.
  virtual Response Handle(const Request& request) = 0;
  // A WebSocket upgrade: a handler accepts it, a response refuses it.
  virtual std::variant<Response, std::shared_ptr<SocketHandler>> Upgrade(
      const Request& request, std::shared_ptr<SocketSink> sink) = 0;
};

// Who is asking, filled in by the application's session check.
struct Context {
  std::string operator_name;                  // empty on routes open without a session
  std::map<std::string, std::string> params;  // "{name}" segments of the pattern, decoded
};

using Route = std::function<Response(const Request&, const Context&)>;
using SocketRoute = std::function<std::variant<Response, std::shared_ptr<SocketHandler>>(
    const Request&, const Context&, std::shared_ptr<SocketSink>)>;

// Patterns are paths whose segments may be "{name}", e.g.
// "/api/web/hosts/{uuid}/exec". A route is matched by method and pattern;
// the first added wins.
class Router {
 public:
  void Add(std::string method, std::string pattern, Route route);
  void AddSocket(std::string pattern, SocketRoute route);

  struct Match {
    const Route* route = nullptr;
    const SocketRoute* socket = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path (405 rather than 404)
  };
  Match Find(std::string_view method, std::string_view path, bool upgrade) const;

  struct Listed {
    std::string method;  // empty for socket routes
    std::string pattern;
  };
  // Every route in the order added, so that tests can walk them all.
  std::vector<Listed> List() const;

 private:
  struct Entry {
    std::string method;  // empty for socket routes
    std::vector<std::string> segments;
    Route route;
    SocketRoute socket;
  };
  std::vector<Entry> entries_;
};

}  // namespace vorlix::dashboard::web
