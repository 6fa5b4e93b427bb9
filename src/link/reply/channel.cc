#include "link/reply/channel.h"

#include <thread>

#include "common/log.h"
#include "config/config.h"
#include "net/dns/resolver.h"
#include "net/http/client.h"
#include "link/rpc/jsonrpc.h"
#include "link/ws/safe_conn.h"

namespace vorlix::server {

using namespace std::chrono_literals;

void sleepFor(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

void ReplyChannel::SendPingResult(std::string_view message) const {
  if (conn_ != nullptr) {
    if (Error err = conn_->WriteJSON(message); !err.ok()) {
      log::Printf("Failed to write JSON to WebSocket: %v", err);
    }
    return;
  }
  if (Error err = postV2RPC(message); !err.ok()) {
    log::Printf("Failed to upload ping result over POST: %v", err);
  }
}

Error ReplyChannel::SendTaskResult(const MessageWriter& write, MemoryBudget& budget) const {
  return postV2RPCStreamed(write, budget);
}

Error ReplyChannel::SendTaskResult(std::string_view message) const { return postV2RPC(message); }

void ReplyChannel::SendFileResult(std::string message, const PauseFunc& pause) const {
  // Not through postV2RPC: the server takes file results uncompressed, and
  // any 2xx reply (with whatever body) delivers one.
  const Config& config = GlobalConfig();
  http::Request request;
  request.method = "POST";
  request.url = rpc::rpcURL(config);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(message);
  request.check_redirect = http::RefuseRedirects(request.url, config.Token, "the RPC endpoint");
  auto client = http::GetHTTPClientWithPreference(
      60s, dns::normalizeIPVersionPreference(config.PreferIPVersion));

  for (int attempt = 1;; ++attempt) {
    Result<http::Response> reply = client->Do(request);
    if (reply.ok()) {
      if (reply->status_code >= 200 && reply->status_code <= 299) return;
      if (reply->status_code >= 400 && reply->status_code <= 499) {
        log::Printf("file result endpoint returned %s", reply->status);
        return;
      }
    }
    if (attempt == kFileResultAttempts) {
      if (!reply.ok()) {
        log::Printf("failed to return file result: %v", reply.error());
      } else {
        log::Printf("file result endpoint returned %s", reply->status);
      }
      return;
    }
    pause(std::chrono::milliseconds(500 * attempt));
  }
}

}  // namespace vorlix::server
