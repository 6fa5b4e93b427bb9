#include "link/session/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/log.h"
#include "config/config.h"
#include "link/dns/dialer.h"
#include "link/dns/idna.h"
#include "link/dns/resolver.h"
#include "link/http/proxy.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::server {
namespace {

constexpr std::chrono::seconds kDialTimeout{15};
// A peer that stops acknowledging (a partition, a lost NAT binding) would
// otherwise keep the connection for the kernel's whole retry budget, about
// fifteen minutes of reports written into nothing. Past this limit of
// unacknowledged data the pending read and the next write fail, and the
// session connects again. As long as the handshake may take.
constexpr std::chrono::milliseconds kUnacknowledgedLimit{15000};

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

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL names a user
};

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t chunk = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) chunk |= static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

// Only plain-HTTP proxies can carry the tunnel.
Result<Proxy> parseProxy(const std::string& url) {
  Result<utils::URLHost> parsed = utils::parseURLHost(url);
  if (!parsed.ok()) return Error::Wrap("invalid proxy URL", parsed.error());
  if (parsed->scheme != "http") {
    return Error::New("proxy scheme " + parsed->scheme + " is not supported for WebSocket");
  }
  Proxy proxy{parsed->host, parsed->port.empty() ? "80" : parsed->port, ""};
  size_t authority = url.find("//");
  size_t at = url.rfind('@', parsed->host_begin);
  if (authority != std::string::npos && at != std::string::npos && at > authority) {
    proxy.authorization = "Basic " + base64(percentDecode(url.substr(authority + 2, at - authority - 2)));
  }
  return proxy;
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

  std::string dial_address = dns::JoinHostPort(target->host, target->port);
  if (std::optional<std::string> proxy_url = http::ProxyForURL(url)) {
    Result<Proxy> proxy = parseProxy(*proxy_url);
    if (!proxy.ok()) return proxy.error();
    dial_address = dns::JoinHostPort(proxy->host, proxy->port);
    options.via_proxy = true;
    options.proxy_authorization = proxy->authorization;
  }
  dns::DialFunc dial = dns::GetDialContextWithPreference(
      kDialTimeout, dns::normalizeIPVersionPreference(config.PreferIPVersion));
  Result<UniqueFd> fd = dial("tcp", dial_address, nullptr);
  if (!fd.ok()) return Error::Wrap("dial tcp " + dial_address, fd.error());
  const unsigned int limit_ms = static_cast<unsigned int>(kUnacknowledgedLimit.count());
  // Best effort: without it the connection works, only notices a dead peer late.
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
  options.fd = fd->release();

  ws::SafeConn::HandshakeRefusal refusal;
  Result<std::shared_ptr<ws::SafeConn>> conn = ws::SafeConn::Open(std::move(options), &refusal);
  if (!conn.ok() && refusal.status_code != 0) {
    return rpc::httpStatusError{refusal.status_code, refusal.status, ""}.ToError();
  }
  return conn;
}

}  // namespace vorlix::server
