/*
 * Sends a webhook POST in blocking style on top of asynchronous I/O. PostHttp parses the URL,
 * resolves the host, filters the addresses by policy, connects, optionally does a TLS handshake,
 * then writes the request and reads the answer. Each of these network steps goes through
 * Attempt::Run, which drives the attempt's own io_context until the step completes, times out or
 * is cancelled. After a step is cut short, its socket or resolver must be closed or cancelled and
 * Drain called before the objects its handlers use are destroyed. Cancel is the part meant for
 * another thread.
 */
#include "dashboard/app/alerts/outbound.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <charconv>

#include "common/format.h"
#include "common/version.h"

namespace vorlix::dashboard::alerts {

// Lets a caller tell a stopped attempt from a delivery that failed.
const ErrorTag kCancelled{"cancelled"};

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;

// Caps how much of an answer is held in memory. Exchange treats reaching it as the end of the
// body, not as a failure, because the status decides the outcome.
constexpr size_t kMaxAnswerBody = 64 * 1024;
constexpr size_t kMaxErrorExcerpt = 200;

// A short, printable excerpt of what a server answered, for the error text.
std::string Excerpt(std::string_view body) {
  // Control characters, line breaks included, become blanks, so a server's answer stays on one
  // line of the error text.
  std::string out;
  for (char c : body.substr(0, kMaxErrorExcerpt)) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text of an I/O failure; both deadlines (the stream's, the attempt's) read alike.
std::string IoText(ErrorCode ec, std::chrono::milliseconds timeout) {
  if (ec == asio::error::timed_out || ec == beast::error::timeout) {
    return Format("no answer within %d ms", static_cast<int64_t>(timeout.count()));
  }
  return ec.message();
}

// Expects an IPv4-mapped IPv6 address to be unwrapped already, as RefusalReason does; the IPv6
// tests below would not recognise a mapped loopback.
bool IsLoopbackOrLinkLocal(const asio::ip::address& a) {
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    // The address is compared in host byte order: the top byte 127 is loopback, and the top two
    // bytes 0xA9FE are 169.254, the IPv4 link-local block.
    return (v >> 24) == 127 || (v >> 16) == 0xA9FE || (v >> 24) == 0;  // 0.0.0.0/8 too
  }
  const asio::ip::address_v6 v6 = a.to_v6();
  return v6.is_loopback() || v6.is_link_local() || v6.is_unspecified();
}

// Stream is either the TCP stream itself or TLS on top of it. The TCP stream is passed separately
// because deadlines and closing act on that lowest layer.
template <class Stream>
Error Exchange(Attempt& attempt, Stream& stream, beast::tcp_stream& tcp,
               http::request<http::string_body>& request, std::chrono::milliseconds timeout,
               const std::string& what) {
  beast::flat_buffer buffer;
  auto parser = std::make_shared<http::response_parser<http::string_body>>();
  // An operation cut short still holds the buffer: it ends before they go.
  const auto fail = [&](Error err) {
    tcp.close();
    attempt.Drain();
    return err;
  };
  tcp.expires_after(timeout);
  ErrorCode ec = attempt.Run(
      [&](std::function<void(ErrorCode)> done) {
        http::async_write(stream, request,
                          [done](ErrorCode e, size_t) { done(e); });
      },
      timeout);
  if (ec) return fail(Errorf("%s: sending: %s", what, IoText(ec, timeout)));
  parser->body_limit(kMaxAnswerBody);
  // Sets the deadline afresh, so reading gets the full timeout and not what sending left over.
  tcp.expires_after(timeout);
  ec = attempt.Run(
      [&](std::function<void(ErrorCode)> done) {
        http::async_read(stream, buffer, *parser, [done](ErrorCode e, size_t) { done(e); });
      },
      timeout);
  if (ec == http::error::body_limit) ec = {};  // the status is what counts
  if (ec && !parser->is_header_done()) {
    return fail(Errorf("%s: reading the answer: %s", what, IoText(ec, timeout)));
  }
  const unsigned status = parser->get().result_int();
  // Redirects land here too: a 302 is reported as an error, with an excerpt of the body if there
  // is one.
  if (status < 200 || status > 299) {
    const std::string excerpt = Excerpt(parser->get().body());
    return Errorf("%s: answered %d%s", what, status, excerpt.empty() ? "" : ": " + excerpt);
  }
  return Error();
}

}  // namespace

// Turns an asynchronous operation into a blocking call on the caller's thread. Returning timed_out
// or operation_aborted does not end the operation itself; its handler is still pending, and the
// caller has to close the socket or cancel the resolver.
ErrorCode Attempt::Run(const std::function<void(std::function<void(ErrorCode)>)>& start,
                       std::chrono::milliseconds timeout) {
  if (cancelled()) return asio::error::operation_aborted;
  // Shared: a handler that fires after a timeout writes here harmlessly.
  auto result = std::make_shared<std::optional<ErrorCode>>();
  start([result](ErrorCode ec) {
    // The first result counts; a second call of done changes nothing.
    if (!*result) *result = ec;
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!*result) {
    if (cancelled()) return asio::error::operation_aborted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return asio::error::timed_out;
    // A context that was stopped, or that ran out of work, returns at once from every run call
    // until it is restarted.
    if (io_.stopped()) io_.restart();
    // Waits in slices of at most 100 ms. If Cancel's stop falls between the check above and the
    // restart, the restart erases it, and the next turn of the loop still sees the flag.
    io_.run_one_until(std::min(deadline, now + 100ms));
  }
  return **result;
}

// Call it after closing the socket or cancelling the resolver: poll does not wait, so it runs only
// handlers that are already due. The restart is needed because a stopped context would run none.
void Attempt::Drain() {
  io_.restart();
  io_.poll();
}

void Attempt::Cancel() {
  // The flag is set before the stop, so a Run woken by the stop finds it set. It is not cleared
  // again, which makes an Attempt good for one delivery.
  cancelled_.store(true);
  io_.stop();
}

std::vector<asio::ip::address> LocalAddresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Some interfaces are listed without an address.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes an integer in host byte order, hence ntohl; the IPv6 bytes below are
      // copied in network order as they are.
      out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Judges a resolved address rather than a name, so a public name that points at this machine is
// treated like the address itself.
std::string RefusalReason(const tcp::endpoint& endpoint, const AddressPolicy& policy,
                          const std::vector<asio::ip::address>& own_addresses) {
  asio::ip::address a = endpoint.address();
  // ::ffff:127.0.0.1 reaches 127.0.0.1.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  const bool local = IsLoopbackOrLinkLocal(a);
  // Tested before allow_loopback is consulted. With own_port 8080 and loopback allowed, port 8080
  // on loopback is still refused while port 9000 passes.
  if (policy.own_port != 0 && endpoint.port() == policy.own_port) {
    const bool own = local || std::any_of(own_addresses.begin(), own_addresses.end(),
                                          [&](const asio::ip::address& o) {
                                            // Families are compared first because to_v4() throws
                                            // on an IPv6 address and to_v6() on an IPv4 one. IPv6
                                            // is compared by bytes, leaving out the scope id,
                                            // which LocalAddresses fills in and a resolved address
                                            // may lack.
                                            return o.is_v6() == a.is_v6() &&
                                                   (o.is_v4() ? o.to_v4() == a.to_v4()
                                                              : o.to_v6().to_bytes() ==
                                                                    a.to_v6().to_bytes());
                                          });
    if (own) return Format("%s is the dashboard's own port", a.to_string() + ":" +
                                                              std::to_string(endpoint.port()));
  }
  if (local && !policy.allow_loopback) {
    return Format("%s is a loopback, link-local or unspecified address", a.to_string());
  }
  if (a.is_multicast() || (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast())) {
    return Format("%s is not a unicast address", a.to_string());
  }
  return {};
}

Result<std::vector<tcp::endpoint>> ResolveAllowed(Attempt& attempt, const std::string& host,
                                                  uint16_t port, const AddressPolicy& policy,
                                                  std::chrono::milliseconds timeout) {
  tcp::resolver resolver(attempt.io());
  // Shared with the handler, which can still run after this function has given up waiting.
  auto results = std::make_shared<tcp::resolver::results_type>();
  const ErrorCode ec = attempt.Run(
      [&](std::function<void(ErrorCode)> done) {
        resolver.async_resolve(host, std::to_string(port),
                               [done, results](ErrorCode e, tcp::resolver::results_type r) {
                                 *results = std::move(r);
                                 done(e);
                               });
      },
      timeout);
  if (ec) {
    resolver.cancel();
    attempt.Drain();
    // operation_aborted alone does not prove a cancelled attempt, so the flag is asked as well.
    if (ec == asio::error::operation_aborted && attempt.cancelled()) {
      return Error::Tagged(kCancelled, "cancelled");
    }
    return Errorf("resolve %s: %s", host, IoText(ec, timeout));
  }
  const std::vector<asio::ip::address> own = LocalAddresses();
  std::vector<tcp::endpoint> allowed;
  std::string first_refusal;
  // One refused address does not spoil the host: with one loopback and one public address, only
  // the public one is returned. The first reason is kept for the case where none is left.
  for (const auto& entry : *results) {
    const std::string reason = RefusalReason(entry.endpoint(), policy, own);
    if (reason.empty()) {
      allowed.push_back(entry.endpoint());
    } else if (first_refusal.empty()) {
      first_refusal = reason;
    }
  }
  if (allowed.empty()) {
    if (first_refusal.empty()) return Errorf("resolve %s: no address", host);
    return Errorf("refused to connect to %s: %s", host, first_refusal);
  }
  return allowed;
}

ErrorCode ConnectFirst(Attempt& attempt, tcp::socket& socket,
                       const std::vector<tcp::endpoint>& endpoints,
                       std::chrono::milliseconds timeout) {
  // This is the result for an empty list; otherwise the error of the last address tried is
  // returned.
  ErrorCode ec = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    ErrorCode ignored;
    // Ends a connect that timed out on the previous address. Its late handler writes to that Run's
    // own result, so it cannot be mistaken for the answer of the next one.
    socket.close(ignored);
    // The descriptor is opened by hand so that close-on-exec is set from the start and a child
    // process started at the same moment does not inherit it.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            0);
    if (fd < 0) {
      ec = ErrorCode(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, ec);
    // The socket owns the descriptor only once assign succeeds; until then it has to be closed
    // here.
    if (ec) {
      ::close(fd);
      continue;
    }
    ec = attempt.Run(
        [&](std::function<void(ErrorCode)> done) {
          socket.async_connect(endpoint, [done](ErrorCode e) { done(e); });
        },
        timeout);
    // A cancelled attempt stops here instead of trying the remaining addresses.
    if (!ec || attempt.cancelled()) return ec;
  }
  return ec;
}

std::string Url::Origin() const {
  // Only an IPv6 literal has a colon in the host, and it needs its brackets back. The port appears
  // only when it differs from the scheme's default: 8443 is shown, 443 with TLS is not.
  const bool v6 = host.find(':') != std::string::npos;
  std::string out = (tls ? "https://" : "http://") + (v6 ? "[" + host + "]" : host);
  if (port != (tls ? 443 : 80)) out += ":" + std::to_string(port);
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return Errorf("the URL is not valid: %s", why);
  };
  if (text.size() > 4096) return bad("longer than 4096 bytes");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // CR and LF are among these, so the target cannot break the request line it is written into.
    if (u <= 0x20 || u == 0x7f) return bad("blanks or control characters");
  }
  Url url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return bad("want http:// or https://");
  }
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // A fragment is for the client alone and is not sent to the server.
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return bad("user information in the URL");
  std::string_view port_text;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    url.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after ]");
      port_text = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return bad("no host");
  url.port = url.tls ? 443 : 80;
  // An empty port, as in "host:", keeps the default. The end pointer must reach the end of the
  // text, so "80x" is refused, as are 0 and 65536.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return bad("bad port");
    }
    url.port = static_cast<uint16_t>(value);
  }
  // "?a=1" straight after the host becomes "/?a=1", and an empty tail becomes "/", since a request
  // target has to start with a slash.
  url.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

Error PostHttp(Attempt& attempt, const HttpPost& post, const HttpOptions& options) {
  Result<Url> url = ParseUrl(post.url);
  if (!url.ok()) return url.error();
  // Prefix of the errors below. It holds the origin only, as the path and query may carry a token.
  const std::string what = "POST " + url->Origin();
  Result<std::vector<tcp::endpoint>> endpoints =
      ResolveAllowed(attempt, url->host, url->port, options.policy, options.step_timeout);
  if (!endpoints.ok()) return Error::Wrap(what, endpoints.error());

  beast::tcp_stream tcp(attempt.io());
  // Connects to the addresses just checked, not to the name: a second lookup could give an address
  // the policy has not seen.
  ErrorCode ec = ConnectFirst(attempt, tcp.socket(), *endpoints, options.step_timeout);
  if (ec) {
    tcp.close();
    attempt.Drain();
    if (attempt.cancelled()) return Error::Tagged(kCancelled, what + ": cancelled");
    return Errorf("%s: connect: %s", what, IoText(ec, options.step_timeout));
  }

  http::request<http::string_body> request{http::verb::post, url->target, 11};
  request.set(http::field::host, url->Origin().substr(url->tls ? 8 : 7));
  request.set(http::field::user_agent, std::string("vorlix-dashboard/") + kCurrentVersion);
  request.set(http::field::content_type, post.content_type);
  // set replaces, so a channel's own header wins over the defaults above, and of two with the same
  // name the last one stays.
  for (const auto& [name, value] : post.headers) request.set(name, value);
  request.body() = post.body;
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  request.prepare_payload();

  Error err;
  if (!url->tls) {
    err = Exchange(attempt, tcp, tcp, request, options.step_timeout, what);
  } else {
    ssl::context ctx(ssl::context::tls_client);
    // Leaves TLS 1.2 and later.
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (!post.skip_verify) {
      ctx.set_verify_mode(ssl::verify_peer);
      ctx.set_default_verify_paths(ec);
      if (!options.ca_file.empty()) ctx.load_verify_file(options.ca_file, ec);
      if (ec) return Errorf("%s: trust anchors: %s", what, ec.message());
      // A valid chain is not enough; the certificate must also be issued for this host. The name
      // comes from the URL, since the socket knows only an address.
      ctx.set_verify_callback(ssl::host_name_verification(url->host));
    } else {
      ctx.set_verify_mode(ssl::verify_none);
    }
    beast::ssl_stream<beast::tcp_stream&> tls(tcp, ctx);
    // Sends the host name in the handshake, so a server that holds several certificates can pick
    // the right one.
    SSL_set_tlsext_host_name(tls.native_handle(), url->host.c_str());
    tcp.expires_after(options.step_timeout);
    ec = attempt.Run(
        [&](std::function<void(ErrorCode)> done) {
          tls.async_handshake(ssl::stream_base::client, [done](ErrorCode e) { done(e); });
        },
        options.step_timeout);
    if (ec) {
      tcp.close();
      attempt.Drain();
      if (attempt.cancelled()) return Error::Tagged(kCancelled, what + ": cancelled");
      return Errorf("%s: TLS handshake: %s", what, IoText(ec, options.step_timeout));
    }
    err = Exchange(attempt, tls, tcp, request, options.step_timeout, what);
    // Closed and drained inside this block because pending handlers refer to the TLS stream, which
    // is destroyed at its end. The repeat below serves the plain connection.
    tcp.close();
    attempt.Drain();
  }
  tcp.close();
  attempt.Drain();
  // Only a failure is relabelled: if the answer arrived before the cancel, the delivery counts as
  // done.
  if (err && attempt.cancelled()) return Error::Tagged(kCancelled, what + ": cancelled");
  return err;
}

}  // namespace vorlix::dashboard::alerts
