// What the network core hands to the application for every request outside
// "/api/clients/": the request, the response, and the interfaces of a browser
// WebSocket and of the handler that answers them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "dashboard/server/server.h"
#include "dashboard/server/wire.h"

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

}  // namespace vorlix::dashboard::web
