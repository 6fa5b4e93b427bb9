/*
 * Opens the connection a request runs over, directly or through a proxy. Connect picks the proxy,
 * dials it or the target, negotiates the tunnel and then starts TLS to the target if this side is
 * to do it. The layers stack up as socket, TLS to the proxy and TLS to the target, and stream()
 * gives the topmost one in place, so each step talks through what the earlier steps set up.
 * Deadlines are set on the socket alone, below both TLS layers. A shorter limit applies during
 * each handshake and the caller's deadline is put back afterwards.
 */
#include "net/connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/format.h"
#include "net/dns/dialer.h"
#include "net/dns/idna.h"
#include "net/proxy_env.h"

#include "net/socks5.h"

namespace vorlix::net {
namespace {

// 65536 bytes, used for the reading loop and again as the parser's own limit.
constexpr size_t kMaxProxyReplyHeader = 64 << 10;

// Turns "p%40ss" into "p@ss". A percent sign without two hex digits after it, as in "50%" or
// "%zz", is kept as it stands.
std::string percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A limit of zero or less means no limit. With the deadline 10 s away, a limit of 30 s gives the
// deadline and one of 3 s gives now plus 3 s. The sum is formed only when it falls before the
// deadline, so a huge limit cannot overflow it.
SteadyClock::time_point earlier(SteadyClock::time_point deadline, std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) return deadline;
  auto now = SteadyClock::now();
  if (deadline - now <= limit) return deadline;
  return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

std::string authorityOf(const std::string& host, uint16_t port) {
  return dns::JoinHostPort(host, std::to_string(port));
}

uint16_t defaultPort(ProxySpec::Kind kind) {
  switch (kind) {
    case ProxySpec::Kind::kHTTP:
      return 80;
    case ProxySpec::Kind::kHTTPS:
      return 443;
    // Covers both SOCKS kinds.
    default:
      return 1080;
  }
}

}  // namespace

// Packs three bytes into 24 bits and writes them as four groups of six, with "=" for each missing
// byte: "Hi" gives the values 18, 6 and 36 and so "SGk=".
std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would be
    // sign-extended and set bits outside its place.
    uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (i + 1 < data.size()) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) chunk |= static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

// Empty without a user name, even if a password is set; HTTPConnect then sends no such header.
std::string ProxySpec::Authorization() const {
  if (username.empty()) return "";
  return "Basic " + Base64(username + ":" + password);
}

Result<ProxySpec> ParseProxyURL(std::string_view url) {
  auto parts = utils::parseURLHost(url);
  if (!parts.ok()) return Error::Wrap("invalid proxy URL", parts.error());
  std::string scheme;
  for (char c : parts->scheme) scheme.push_back(static_cast<char>(std::tolower(c)));
  ProxySpec spec;
  if (scheme == "http") {
    spec.kind = ProxySpec::Kind::kHTTP;
  } else if (scheme == "https") {
    spec.kind = ProxySpec::Kind::kHTTPS;
  } else if (scheme == "socks5") {
    spec.kind = ProxySpec::Kind::kSOCKS5;
  } else if (scheme == "socks5h") {
    spec.kind = ProxySpec::Kind::kSOCKS5H;
  } else {
    return Errorf("proxy: unsupported proxy scheme %q", parts->scheme);
  }
  if (!parts->has_authority || parts->host.empty()) return Error::New("invalid proxy URL: no host");
  spec.host = parts->host;
  if (parts->port.empty()) {
    // An explicit port 0 is refused, not replaced by the default.
    spec.port = defaultPort(spec.kind);
  } else if (auto port = dns::parsePort(parts->port); port && *port != 0) {
    spec.port = *port;
  } else {
    return Error::New("invalid proxy URL: bad port");
  }
  size_t authority = url.find("//");
  // Looks backwards from the host for the last "@"; one that stands before the "//" is not user
  // info.
  size_t at = url.rfind('@', parts->host_begin);
  if (authority != url.npos && at != url.npos && at > authority) {
    std::string_view userinfo = url.substr(authority + 2, at - authority - 2);
    // Split before decoding, so an encoded colon (%3A) in the name does not end it. "me:p%40ss"
    // gives the name "me" and the password "p@ss"; without a colon the whole text is the name.
    size_t colon = userinfo.find(':');
    spec.username = percentDecode(userinfo.substr(0, colon));
    if (colon != userinfo.npos) spec.password = percentDecode(userinfo.substr(colon + 1));
  }
  return spec;
}

void TuneTCP(int fd) {
  int on = 1;
  int period = static_cast<int>(kKeepAlivePeriod.count());
  // TCP_USER_TIMEOUT takes milliseconds while the keep-alive options above take seconds, so the
  // two constants must stay in those units.
  unsigned limit = static_cast<unsigned>(kUnacknowledgedLimit.count());
  // Best effort: without them the connection works, only notices a dead peer late.
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
}

// Tries the addresses one after another in preference order and returns the first that connects,
// already tuned. If none does, the error carries the last failure.
Result<UniqueFd> DialTCP(std::string_view host, uint16_t port, const DialSettings& settings,
                         SteadyClock::time_point deadline, const Signal* cancel) {
  const char* network = settings.family == dns::IPFamily::kV4   ? "tcp4"
                        : settings.family == dns::IPFamily::kV6 ? "tcp6"
                                                                : "tcp";
  std::vector<std::string> ips;
  // An address literal skips the resolver, but still has to match the family asked for.
  if (dns::IPFamily literal = dns::classifyIP(host); literal != dns::IPFamily::kNone) {
    if (settings.family != dns::IPFamily::kNone && literal != settings.family) {
      return Errorf("dial %s: address %s: no suitable address", network, host);
    }
    ips.emplace_back(host);
  } else {
    std::shared_ptr<dns::Resolver> resolver =
        settings.resolver ? settings.resolver : dns::GetCustomResolver();
    auto found = resolver->LookupHost(host, earlier(deadline, settings.lookup_timeout), cancel);
    if (!found.ok()) return Error::Wrap(Format("dial %s", network), found.error());
    ips = std::move(found.value());
    if (settings.family != dns::IPFamily::kNone) {
      std::erase_if(ips, [&](const std::string& ip) { return dns::classifyIP(ip) != settings.family; });
      if (ips.empty()) return Errorf("dial %s: lookup %s: no suitable address", network, host);
    }
    dns::sortIPsByPreference(ips, settings.prefer_ip_version);
  }
  // The limit holds for each address anew, so one that does not answer uses up its own share, not
  // the whole deadline. Without a setting it is 30 s.
  auto per_address = settings.dial_timeout > std::chrono::nanoseconds::zero()
                         ? settings.dial_timeout
                         : std::chrono::nanoseconds(30s);
  Error last;
  for (const std::string& ip : ips) {
    if (cancel != nullptr && cancel->closed()) return Error::New(std::string(kCanceledText));
    auto addr = dns::makeSockAddr(ip, port);
    // Skipping leaves `last` unset, which is why the end of the function also handles the case
    // without any recorded error.
    if (!addr) continue;
    auto fd = dns::ConnectAddress(*addr, dns::JoinHostPort(ip, std::to_string(port)),
                                  earlier(deadline, per_address), cancel);
    if (fd.ok()) {
      TuneTCP(fd->get());
      return fd;
    }
    last = fd.error();
  }
  // A cancel during the last attempt would otherwise be reported as a plain dial failure.
  if (cancel != nullptr && cancel->closed()) return Error::New(std::string(kCanceledText));
  if (last.ok()) return Error::New("failed to dial to any of the resolved IPs");
  return Errorf("failed to dial to any of the resolved IPs: %v", last);
}

Error HTTPConnect(ByteStream& stream, std::string_view authority,
                  std::string_view proxy_authorization) {
  std::string request = Format("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", authority, authority);
  if (!proxy_authorization.empty()) {
    request += Format("Proxy-Authorization: %s\r\n", proxy_authorization);
  }
  request += "\r\n";
  VORLIX_RETURN_IF_ERROR(stream.WriteAll(request));
  // One byte at a time: whatever follows the header block belongs to the tunnel.
  std::string head;
  char byte = 0;
  // Accepts a header block ended by a blank line in either style, CRLF or bare LF.
  while (!head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    // Stops a proxy that keeps sending without ever finishing its header.
    if (head.size() >= kMaxProxyReplyHeader) {
      return Errorf("proxy CONNECT: reply header block larger than %d bytes", kMaxProxyReplyHeader);
    }
    auto n = stream.ReadSome(std::span<char>(&byte, 1));
    if (!n.ok()) return Error::Wrap("proxy CONNECT", n.error());
    if (*n == 0) return Error::New("proxy CONNECT: connection closed before the reply");
    head.push_back(byte);
  }
  // Beast wants CRLF; some proxies end their lines with LF alone.
  std::string crlf;
  for (char c : head) {
    // A newline that already follows a carriage return is left alone, so "A\n\n" becomes
    // "A\r\n\r\n" and a proper CRLF is not doubled.
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf.push_back('\r');
    crlf.push_back(c);
  }
  head = std::move(crlf);
  namespace http = boost::beast::http;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT reply has no body
  parser.header_limit(kMaxProxyReplyHeader);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) {
    return Errorf("proxy CONNECT: malformed reply: %s", ec ? ec.message() : "incomplete header");
  }
  const auto& reply = parser.get();
  int code = static_cast<int>(reply.result_int());
  // Any 2xx reply opens the tunnel; everything else becomes an error with the code and reason.
  if (code < 200 || code > 299) {
    std::string reason(reply.reason());
    // The reason text may be left out of a reply; for a 407 the standard wording "Proxy
    // Authentication Required" is used instead.
    if (reason.empty()) reason = std::string(http::obsolete_reason(reply.result()));
    return Errorf("proxy CONNECT: %d %s", code, reason);
  }
  return Error();
}

Connection::~Connection() = default;

// Returns the outermost layer there is. Writing to a lower one would put bytes into the middle of
// a TLS session.
ByteStream& Connection::stream() {
  if (target_tls_) return *target_tls_;
  if (proxy_tls_) return *proxy_tls_;
  return *socket_;
}

void Connection::SetDeadline(SteadyClock::time_point deadline, const Signal* cancel) {
  socket_->SetDeadline(deadline, cancel);
}

std::string Connection::alpn() const { return target_tls_ ? target_tls_->alpn() : ""; }

// Bytes that arrived without being asked for would be taken for the start of the next reply, so
// leftovers at any layer rule out reuse.
bool Connection::Reusable() const {
  if (target_tls_ && target_tls_->Pending()) return false;
  if (proxy_tls_ && proxy_tls_->Pending()) return false;
  return !socket_->PeerSpoke();
}

void Connection::Abort() { socket_->Abort(); }

Result<Connection::Handover> Connection::Release() {
  // The handover has room for the descriptor and the proxy's TLS only, so a session with the
  // target could not go along.
  if (target_tls_) return Error::New("connection runs TLS to the target itself");
  Handover out;
  // The socket goes first because its release can fail; the proxy's TLS is given up only after it
  // has worked.
  auto fd = socket_->Release();
  if (!fd.ok()) return fd.error();
  out.fd = std::move(fd.value());
  if (proxy_tls_) out.proxy_tls = proxy_tls_->Release();
  return out;
}

Result<std::unique_ptr<Connection>> Connect(const Target& target, const DialSettings& settings,
                                            const ConnectOptions& options,
                                            SteadyClock::time_point deadline,
                                            const Signal* cancel) {
  std::optional<ProxySpec> proxy;
  if (settings.use_proxy) {
    std::string url = target.scheme + "://" + authorityOf(target.host, target.port) + "/";
    if (std::optional<std::string> proxy_url = ProxyForURL(url)) {
      auto spec = ParseProxyURL(*proxy_url);
      if (!spec.ok()) return Error::Wrap("proxyconnect", spec.error());
      proxy = std::move(spec.value());
    }
  }
  auto conn = std::unique_ptr<Connection>(new Connection());
  const std::string& dial_host = proxy ? proxy->host : target.host;
  const uint16_t dial_port = proxy ? proxy->port : target.port;
  auto fd = DialTCP(dial_host, dial_port, settings, deadline, cancel);
  if (!fd.ok()) {
    if (proxy) return Error::Wrap("proxyconnect tcp", fd.error());
    return fd.error();
  }
  conn->socket_ = std::make_unique<SocketStream>(std::move(fd.value()));
  conn->socket_->SetDeadline(deadline, cancel);

  if (proxy) {
    using Kind = ProxySpec::Kind;
    if (proxy->kind == Kind::kHTTPS) {
      // Each of the three stages, TLS to the proxy, the tunnel request and TLS to the target, gets
      // its own handshake limit. At 10 s each they may take 30 s together, unless the deadline
      // comes first.
      conn->socket_->SetDeadline(earlier(deadline, settings.handshake_timeout), cancel);
      auto tls = TLSStream::Handshake(
          *conn->socket_, {.server_name = proxy->host, .verify = settings.verify_certificate});
      conn->socket_->SetDeadline(deadline, cancel);
      if (!tls.ok()) return Error::Wrap("proxyconnect", tls.error());
      conn->proxy_tls_ = std::move(tls.value());
    }
    conn->socket_->SetDeadline(earlier(deadline, settings.handshake_timeout), cancel);
    if (proxy->kind == Kind::kHTTP || proxy->kind == Kind::kHTTPS) {
      // A plain request needs no tunnel. The flag and the credentials are kept on the connection,
      // and no CONNECT is sent.
      if (options.forward_plain_http && !target.tls()) {
        conn->forwarded_ = true;
        conn->proxy_authorization_ = proxy->Authorization();
      } else {
        VORLIX_RETURN_IF_ERROR(HTTPConnect(conn->stream(), authorityOf(target.host, target.port),
                                           proxy->Authorization()));
      }
    } else {
      Socks5Target socks_target{target.host, target.port};
      // An address literal needs no lookup, and with socks5h the name itself goes to the proxy.
      if (proxy->kind == Kind::kSOCKS5 && dns::classifyIP(target.host) == dns::IPFamily::kNone) {
        // socks5 (not socks5h): the name is resolved on this side.
        std::shared_ptr<dns::Resolver> resolver =
            settings.resolver ? settings.resolver : dns::GetCustomResolver();
        auto ips = resolver->LookupHost(target.host, deadline, cancel);
        if (!ips.ok()) return Error::Wrap("proxyconnect: socks5", ips.error());
        if (ips->empty()) return Errorf("proxyconnect: socks5: no address for %s", target.host);
        dns::sortIPsByPreference(*ips, settings.prefer_ip_version);
        // Only the most preferred address is sent; there is no second try with the others, unlike
        // in DialTCP.
        socks_target.host = ips->front();
      }
      if (Error err = Socks5Connect(conn->stream(), socks_target,
                                    Socks5Credentials{proxy->username, proxy->password});
          !err.ok()) {
        return Error::Wrap("proxyconnect: socks5", err);
      }
    }
    conn->socket_->SetDeadline(deadline, cancel);
  }

  // With caller_does_tls the raw tunnel is returned and the caller runs the handshake over it.
  if (target.tls() && !options.caller_does_tls) {
    conn->socket_->SetDeadline(earlier(deadline, settings.handshake_timeout), cancel);
    // target_tls_ is not set yet, so stream() here means the proxy's TLS or the bare socket. That
    // allows TLS inside TLS behind an HTTPS proxy.
    auto tls = TLSStream::Handshake(conn->stream(), {.server_name = target.host,
                                                     .verify = settings.verify_certificate,
                                                     .alpn = options.alpn});
    conn->socket_->SetDeadline(deadline, cancel);
    if (!tls.ok()) return tls.error();
    conn->target_tls_ = std::move(tls.value());
  }
  // The overall deadline is still set on the socket; a caller that keeps the connection longer has
  // to set a new one.
  return conn;
}

}  // namespace vorlix::net
