// dashboard::Server with the controls tests and benchmarks drive it by: the
// record of what arrived and waits on it, token-keyed events and transfers,
// scripted POST replies, a refused WebSocket upgrade, raw frames, dropped
// connections. Only tests and benchmarks link it.
//
// The core's own namespace is kept (not dashboard::testing), so that tests
// that use both this and GoogleTest's `testing::` read unambiguously.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dashboard/server/hooks.h"
#include "dashboard/server/server.h"

namespace vorlix::dashboard {

class TestServer : public Server {
 public:
  static constexpr size_t kDefaultRecordLimit = 100000;

  // Keeps up to `record_limit` messages for Received(), the oldest going
  // first; 0 keeps none (WaitFor still works on other conditions).
  explicit TestServer(ServerOptions options = {}, size_t record_limit = kDefaultRecordLimit);

  // Queues an event for the host named by its token (see QueueHostEvent).
  Result<std::string> QueueEvent(std::string_view token, std::string_view method,
                                 std::string_view params_json = {});
  // Ids of the host's events not yet done (acked or pushed).
  std::vector<std::string> PendingEvents(std::string_view token) const;

  Error SetWebSocketUpgrade(WebSocketUpgrade upgrade);
  // Sends `data` as one frame on the host's newest RPC WebSocket, as it is
  // (to send malformed messages).
  Error SendRpcFrame(std::string_view token, std::string data, bool binary = false);
  // The next `count` RPC POSTs get `reply`, after the ones scripted before.
  void ScriptPost(PostReply reply, int count = 1);
  // Consulted for RPC POSTs once the scripted replies are used up; empty clears.
  void SetPostRule(PostRule rule);

  // Transfer `transfer_id` of the host: its requests must carry
  // `transfer_token` and are answered by `handler`.
  Error RegisterTransfer(std::string_view token, std::string transfer_id,
                         std::string transfer_token, TransferHandler handler);
  // The token-keyed forms of ExpectHostDownload and OfferHostUpload.
  Error ExpectDownload(std::string_view token, std::string transfer_id,
                       std::string transfer_token);
  Error OfferUpload(std::string_view token, std::string transfer_id, std::string transfer_token,
                    std::string chunk);

  // Closes every open connection at once; the listener stays.
  void DropConnections();

  std::vector<Message> Received() const;

  // Re-evaluates `condition` whenever something is received or a connection
  // comes or goes; true when it held before `timeout`. The condition may call
  // the methods above.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;
  // The first received message (old or new) matching `match`, which runs
  // under the server's lock and so must not call the server.
  std::optional<Message> WaitForMessage(const std::function<bool(const Message&)>& match,
                                        std::chrono::milliseconds timeout) const;
};

}  // namespace vorlix::dashboard
