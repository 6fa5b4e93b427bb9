// Controls inside the core that only tests set, through TestServer
// (dashboard/server/testing): scripted replies to RPC POSTs and the answer to
// RPC WebSocket upgrades. Left unset, the core handles both normally.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dashboard/server/server.h"

namespace vorlix::dashboard {

// A scripted reply to an RPC POST, used instead of the normal handling (no
// acks are taken, no events handed out).
struct PostReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string content_type = "application/json";
};
// Returns a reply to script the request, or nothing for the normal handling.
using PostRule = std::function<std::optional<PostReply>(const Message& request)>;

// What the RPC endpoint does with a WebSocket upgrade.
struct WebSocketUpgrade {
  static WebSocketUpgrade Accept() { return {}; }
  static WebSocketUpgrade Refuse(int status) { return {false, status}; }
  bool accept = true;
  int status = 0;  // when refused, 200..599
};

}  // namespace vorlix::dashboard
