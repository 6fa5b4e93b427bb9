// Every outgoing connection of the agent: name resolution with the preferred
// IP version, the TCP dial, the proxy of the environment (http, https, socks5,
// socks5h) and TLS to the target.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "net/dns/net_util.h"
#include "net/dns/resolver.h"
#include "net/stream.h"

namespace vorlix::net {

using namespace std::chrono_literals;

// A connection that notices a dead peer: unacknowledged data fails the
// connection after this long instead of the kernel's fifteen minutes.
inline constexpr std::chrono::milliseconds kUnacknowledgedLimit{15000};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};

struct ProxySpec {
  enum class Kind { kHTTP, kHTTPS, kSOCKS5, kSOCKS5H } kind = Kind::kHTTP;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string username, password;  // percent-decoded; empty username: none
  // "Basic ..." for an HTTP proxy with a user; empty otherwise.
  std::string Authorization() const;
};
// http://, https://, socks5:// and socks5h:// proxy URLs (ProxyForURL's form).
Result<ProxySpec> ParseProxyURL(std::string_view url);

struct DialSettings {
  std::shared_ptr<dns::Resolver> resolver;  // GetCustomResolver when null
  std::string prefer_ip_version;            // passed to sortIPsByPreference
  dns::IPFamily family = dns::IPFamily::kNone;  // kNone: either
  std::chrono::nanoseconds dial_timeout{30s};   // per address (30 s when <= 0)
  std::chrono::nanoseconds lookup_timeout{0};   // 0: only the deadline
  // Each handshake (TLS to a proxy, the proxy's own, TLS to the target).
  std::chrono::nanoseconds handshake_timeout{10s};
  bool verify_certificate = true;
  bool use_proxy = true;  // the proxy of the environment, else always direct
};

struct Target {
  std::string scheme;  // http, https, ws or wss
  std::string host;    // without brackets
  uint16_t port = 0;
  bool tls() const { return scheme == "https" || scheme == "wss"; }
};

struct ConnectOptions {
  std::vector<std::string> alpn;  // offered to the target
  // The caller runs TLS to the target itself (the WebSocket's own stream).
  bool caller_does_tls = false;
  // A plain-http target behind an http(s) proxy is reached by sending the
  // requests to the proxy in absolute form, not through a tunnel.
  bool forward_plain_http = false;
};

// One connection. Not safe for concurrent use, except Abort.
class Connection {
 public:
  ~Connection();
  // The top of the stack: what the protocol speaks over.
  ByteStream& stream();
  void SetDeadline(SteadyClock::time_point deadline, const Signal* cancel);
  // What the target picked by ALPN; empty when none or not TLS.
  std::string alpn() const;
  // Requests go to a proxy in absolute form, with this authorization (if any).
  bool forwarded() const { return forwarded_; }
  const std::string& proxy_authorization() const { return proxy_authorization_; }
  // Nothing arrived since the last exchange and the peer has not closed.
  bool Reusable() const;
  void Abort();
  // What a caller that takes the connection over gets: the TCP socket in
  // blocking mode and, behind a https proxy, the TLS session to the proxy
  // (owned by the caller, SSL_free). Fails when TLS to the target runs here.
  struct Handover {
    UniqueFd fd;
    SSL* proxy_tls = nullptr;
  };
  Result<Handover> Release();
  int fd() const { return socket_->fd(); }

 private:
  friend Result<std::unique_ptr<Connection>> Connect(const Target&, const DialSettings&,
                                                     const ConnectOptions&,
                                                     SteadyClock::time_point, const Signal*);
  std::unique_ptr<SocketStream> socket_;
  std::unique_ptr<TLSStream> proxy_tls_;
  std::unique_ptr<TLSStream> target_tls_;
  bool forwarded_ = false;
  std::string proxy_authorization_;
};

// Connects to `target` by `settings`, all of it ending at `deadline` or when
// `cancel` closes. Errors name the step ("dial tcp ...", "proxyconnect ...",
// "tls: ...").
Result<std::unique_ptr<Connection>> Connect(const Target& target, const DialSettings& settings,
                                            const ConnectOptions& options,
                                            SteadyClock::time_point deadline,
                                            const Signal* cancel);

// The TCP dial alone: lookup, preference order, one attempt per address.
Result<UniqueFd> DialTCP(std::string_view host, uint16_t port, const DialSettings& settings,
                         SteadyClock::time_point deadline, const Signal* cancel);

// Keep-alive every 30 s and the unacknowledged-data limit, on any TCP socket.
void TuneTCP(int fd);

// A CONNECT tunnel to `authority` through an HTTP proxy on `stream`. Reads no
// byte past the reply's header block (at most 64 KiB).
Error HTTPConnect(ByteStream& stream, std::string_view authority,
                  std::string_view proxy_authorization);

std::string Base64(std::string_view data);

}  // namespace vorlix::net
