/*
 * Turns the configured RPC address into a ws or wss URL and opens a WebSocket to it. The URL is
 * split into host, port and request target; the connection layer then dials, through a proxy if
 * one applies, and gives up its descriptor, on which the WebSocket layer runs the server's TLS and
 * the upgrade. A failed step returns its error at once and nothing is repeated here, so retrying
 * is the caller's job.
 */
#include "link/session/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/log.h"
#include "config/config.h"
#include "net/dns/dialer.h"
#include "net/dns/idna.h"
#include "net/dns/resolver.h"
#include "link/rpc/jsonrpc.h"
#include "net/connect.h"

namespace vorlix::server {
namespace {

constexpr std::chrono::seconds kDialTimeout{15};
// The proxy's part of the opening (its TLS, its CONNECT or SOCKS reply).
constexpr std::chrono::seconds kProxyHandshakeTimeout{15};

struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

Result<WsTarget> parseWsURL(const std::string& url) {
  Result<utils::URLHost> parsed = utils::parseURLHost(url);
  if (!parsed.ok()) return Error::Wrap("malformed ws or wss URL", parsed.error());
  WsTarget out;
  if (parsed->scheme == "wss") {
    out.tls = true;
  } else if (parsed->scheme != "ws") {
    return Error::New("malformed ws or wss URL");
  }
  if (!parsed->has_authority || parsed->host.empty()) return Error::New("malformed ws or wss URL");
  out.host = parsed->host;
  out.port = parsed->port.empty() ? (out.tls ? "443" : "80") : parsed->port;
  size_t rest = url.find_first_of("/?#", parsed->host_end);
  std::string target = rest == std::string::npos ? "" : url.substr(rest);
  if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  out.target = target;
  return out;
}

}  // namespace

std::string toWebSocketURL(std::string url, std::string_view name) {
  if (url.rfind("http", 0) == 0) {
    url.replace(0, 4, "ws");
  } else {
    url.insert(0, "ws");
  }
  Result<std::string> ascii = utils::ConvertIDNToASCII(url);
  if (!ascii.ok()) {
    log::Printf("Warning: Failed to convert %s IDN to ASCII: %v", name, ascii.error());
    return url;
  }
  return *ascii;
}

std::string buildWebSocketEndpoint() {
  return toWebSocketURL(rpc::rpcURL(GlobalConfig()), "WebSocket");
}

Result<std::shared_ptr<ws::SafeConn>> connectWebSocket(const std::string& url) {
  const Config& config = GlobalConfig();
  Result<WsTarget> target = parseWsURL(url);
  if (!target.ok()) return target.error();

  ws::DialOptions options;
  options.tls = target->tls;
  options.host = target->host;
  options.port = target->port;
  options.target = target->target;
  options.verify_certificate = !config.IgnoreUnsafeCert;
  options.compression = !config.DisableCompression;

  // Checked before dialling, so a bad port returns while there is no descriptor to close.
  auto port = dns::parsePort(target->port);
  if (!port) return Error::New("malformed ws or wss URL");
  // The layer keeps a peer that stops acknowledging from holding the
  // connection for the kernel's whole retry budget (see net::TuneTCP).
  net::DialSettings settings;
  settings.resolver = dns::GetCustomResolver();
  settings.prefer_ip_version = dns::normalizeIPVersionPreference(config.PreferIPVersion);
  settings.dial_timeout = kDialTimeout;
  settings.lookup_timeout = kDialTimeout;
  settings.handshake_timeout = kProxyHandshakeTimeout;
  settings.verify_certificate = !config.IgnoreUnsafeCert;
  net::Target endpoint{target->tls ? "wss" : "ws", target->host, *port};
  // The server's TLS is left to SafeConn::Open. With time_point::max() as the deadline, the
  // timeouts in `settings` are what bounds the dial.
  auto connection = net::Connect(endpoint, settings, {.caller_does_tls = true},
                                 SteadyClock::time_point::max(), nullptr);
  if (!connection.ok()) {
    return Error::Wrap("dial tcp " + dns::JoinHostPort(target->host, target->port),
                       connection.error());
  }
  auto handover = (*connection)->Release();
  if (!handover.ok()) return handover.error();
  // From here Open owns the descriptor and the proxy's TLS session, also when it fails, so this
  // function must not close either.
  options.fd = handover->fd.release();
  options.proxy_tls = handover->proxy_tls;

  ws::SafeConn::HandshakeRefusal refusal;
  Result<std::shared_ptr<ws::SafeConn>> conn = ws::SafeConn::Open(std::move(options), &refusal);
  // A nonzero code means the server answered the upgrade with an HTTP status such as 401; callers
  // then get that status instead of the general handshake error.
  if (!conn.ok() && refusal.status_code != 0) {
    return rpc::httpStatusError{refusal.status_code, refusal.status, ""}.ToError();
  }
  return conn;
}

}  // namespace vorlix::server
