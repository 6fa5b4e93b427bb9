// Opening the WebSocket to the server's RPC endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "link/ws/safe_conn.h"

namespace vorlix::server {

// An http(s) URL as ws(s), its host in ASCII; on a conversion failure the
// URL as it is, after "Warning: Failed to convert <name> IDN to ASCII: ...".
std::string toWebSocketURL(std::string url, std::string_view name);

// The RPC URL with "http" turned into "ws" (https into wss), or "ws" put in
// front; its host converted to ASCII (on failure a warning is logged and the
// URL is used as it was).
std::string buildWebSocketEndpoint();

// Dials (custom resolver, IP-version preference, 15 s), tunnels through the
// proxy that the environment names for the URL, runs TLS (verified unless
// IgnoreUnsafeCert) and the upgrade (15 s; permessage-deflate offered unless
// DisableCompression). A refused upgrade gives the httpStatusError text
// (its status text). Data left unacknowledged by the peer for 15 s ends the
// connection: its read and writes fail.
Result<std::shared_ptr<ws::SafeConn>> connectWebSocket(const std::string& url);

}  // namespace vorlix::server
