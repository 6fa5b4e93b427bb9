/*
 * Sends HTTP requests over pooled connections, HTTP/1.1 directly and HTTP/2 through a session
 * object. Client::Do checks the request, makes a Hop of its URL and loops: it takes a slot for the
 * origin, lets RoundTripper::Run connect and, for HTTP/1.1, fetch the reply head, then reads the
 * body or builds the next Hop for a redirect. HTTP/2 exchanges go on to roundTripHTTP2. The idle
 * list and the slot counts in Impl share one mutex. Errors of the caller's callbacks return
 * unchanged, while the others pass through `fail`, which masks secrets. getHTTPClient shares
 * clients between callers with equal settings.
 */
#include "net/http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "common/format.h"
#include "config/config.h"
#include "net/dns/dialer.h"
#include "net/dns/idna.h"
#include "net/dns/net_util.h"
#include "net/http/redact.h"
#include "net/connect.h"
#include "net/http1.h"
#include "net/proxy_env.h"

#include "net/http2/client.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;

// Counts the idle connections of one Client over all keys. When the list is full, the one idle
// longest makes room.
constexpr size_t kMaxIdleConns = 32;
// Counts per pool key, so one host reached with different proxies or certificate settings has
// several such allowances.
constexpr size_t kMaxIdleConnsPerHost = 4;
// Counts requests, not sockets, so HTTP/2 requests are held to the same number.
constexpr int kMaxConnsPerHost = 8;
constexpr auto kIdleConnTimeout = 90s;
constexpr auto kTLSHandshakeTimeout = 10s;
// How long a request with "Expect: 100-continue" holds back its body before sending it anyway.
constexpr auto kExpectContinueTimeout = 1s;
// Stands in for a zero or negative timeout in getHTTPClient only; a Client built directly with
// such a timeout has no time limit of its own.
constexpr auto kDefaultTimeout = 30s;
// As many redirects as the usual default client follows.
constexpr int kMaxRedirects = 10;
// A redirect's own body is read to keep the connection, up to this much.
constexpr size_t kMaxRedirectBodyDrain = 64 << 10;
// Bodies up to this size go out in the same write as the head.
constexpr size_t kCoalesceBodyBytes = 64 << 10;
// The most that body_reader is asked for at once, and so the largest upload buffer.
constexpr size_t kUploadPiece = 256 << 10;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // The size test also keeps std::equal in bounds, as it is given no end for `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The HTTP rule for method and header names. Space, colon, CR and LF all fail, so a name that
// passes cannot end its line early or start another header.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Operation names in transport errors: "Get", "Post", ...
std::string opName(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string maskConfiguredToken(std::string text) {
  const std::string& token = GlobalConfig().Token;
  // As in the logger: masking very short texts would garble ordinary words.
  if (token.size() < 4) return text;
  return maskSecret(std::move(text), token);
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

// The first match wins. A missing header and an empty one both give "", so hasHeader is the one to
// ask when the difference matters.
std::string headerOf(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// HTTP/2 sends no reason phrase, so the table fills in: 404 with "" gives "404 Not Found". A code
// outside the table, such as 599, gives just "599".
std::string statusLine(int code, std::string_view reason) {
  std::string text(reason);
  if (text.empty()) text = std::string(StatusText(code));
  std::string out = std::to_string(code);
  if (!text.empty()) out += " " + text;
  return out;
}

// Streaming gunzip of a reply the client asked to be compressed.
class GzipDecoder {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  GzipDecoder() { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipDecoder() {
    if (ok_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Keeps its state between calls, so a piece may end anywhere in the compressed stream. Output
  // goes to `sink` in blocks of at most 32 KiB, which lets the sink stop a small input that
  // expands hugely.
  Error Feed(std::string_view in, const std::function<Error(std::string_view)>& sink) {
    if (!ok_) return Error::New("gzip: cannot start the decoder");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0 && !ended_) {
      char out[32 << 10];
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = sizeof out - z_.avail_out;
      // Handed over before `rc` is judged, so bytes decoded ahead of the end or of damaged data
      // still arrive. An error from the sink ends the feed.
      if (produced > 0) VORLIX_RETURN_IF_ERROR(sink(std::string_view(out, produced)));
      if (rc == Z_STREAM_END) {
        ended_ = true;  // what follows the member is ignored
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Errorf("gzip: %s", z_.msg != nullptr ? z_.msg : "invalid data");
      } else if (rc == Z_BUF_ERROR && produced == 0) {
        // zlib can neither take input nor give output here; another round would change nothing and
        // the loop would never end.
        break;
      }
    }
    return Error();
  }
  // Call it after the last Feed. A stream that is cut off causes no error in inflate, so only the
  // missing end mark shows it; a body of no bytes fails here too.
  Error Finish() const {
    if (!ended_) return Error::New("gzip: unexpected EOF");
    return Error();
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// One request of a redirect chain. Do builds a new one for each redirect and leaves the caller's
// Request as it is.
struct Hop {
  std::string method;
  std::string url;  // the whole URL, for redirects and the absolute form
  net::Target target;
  std::string path;  // path and query
  Headers headers;
  // Turns false when a redirect changes the method, and stays false for the rest of the chain.
  bool send_body = true;
};

// A URL taken apart for one request.
Result<Hop> makeHop(std::string url, std::string method, Headers headers) {
  auto parts = utils::parseURLHost(url);
  if (!parts.ok()) return parts.error();
  // A byte from 0x80 on means the host is not ASCII and needs its "xn--" form. The conversion
  // rewrites the URL, so it is parsed again: positions such as host_end belong to the old text.
  if (std::any_of(parts->host.begin(), parts->host.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    if (auto ascii = utils::ConvertIDNToASCII(url); ascii.ok()) {
      url = *ascii;
      parts = utils::parseURLHost(url);
      if (!parts.ok()) return parts.error();
    }
  }
  const std::string scheme = lower(parts->scheme);
  if (scheme != "http" && scheme != "https") {
    return Errorf("unsupported protocol scheme %q", parts->scheme);
  }
  if (!parts->has_authority || parts->host.empty()) return Error::New("no Host in request URL");
  Hop hop;
  hop.target.scheme = scheme;
  // Lower case matters later: the pool key, the origin's slot count and the host check on
  // redirects all compare plain texts.
  hop.target.host = lower(parts->host);
  if (parts->port.empty()) {
    hop.target.port = defaultPort(scheme);
  } else if (auto port = dns::parsePort(parts->port)) {
    hop.target.port = *port;
  } else {
    return Errorf("invalid port %q after host", ":" + parts->port);
  }
  size_t rest = url.find_first_of("/?#", parts->host_end);
  std::string path = rest == std::string::npos ? "" : url.substr(rest);
  if (size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  hop.path = std::move(path);
  hop.url = std::move(url);
  hop.method = std::move(method);
  hop.headers = std::move(headers);
  return hop;
}

// "host[:port]" as the Host header has it: the scheme's default port left out.
std::string hostHeader(const net::Target& target) {
  // A colon within the host means IPv6, which needs brackets to keep it apart from the port: "::1"
  // with port 8080 gives "[::1]:8080".
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (target.port == defaultPort(target.scheme)) return host;
  return host + ":" + std::to_string(target.port);
}

// The URL a Location header points to, taken relative to `base`.
std::string resolveLocation(const Hop& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::string origin = base.target.scheme + "://" + hostHeader(base.target);
  // Has to be tested before the single slash, which would match as well. "//other/p" names a new
  // host and takes only the scheme from the base.
  if (location.starts_with("//")) return base.target.scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  // A relative path replaces the last segment: base "/a/b?x=1" is cut to "/a/b", then to "/a/", so
  // the location "c" leads to "/a/c".
  std::string dir = base.path.substr(0, base.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + location;
}

// Other 3xx codes, such as 304, go back to the caller as ordinary replies.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// An HTTP/2 session and the connection under it (defined only in builds
// that speak HTTP/2).
struct H2Session;

namespace {

// One connection out of the pool or freshly made: HTTP/1.1 on `conn`, or
// HTTP/2 in `h2`, which then owns the connection.
struct PooledConn {
  std::unique_ptr<net::Connection> conn;
  std::shared_ptr<H2Session> h2;
  // Made in RoundTripper::Run. A connection serves another request only when the two keys are
  // equal.
  std::string key;
  // Set by give; whatever a caller puts here is overwritten.
  SteadyClock::time_point idle_since;
};

// Declared ahead because Impl::take needs it, while its body needs the complete H2Session.
bool usable(const PooledConn& pooled);

}  // namespace

std::string Response::header(std::string_view name) const { return headerOf(headers, name); }

// Empty for a code outside the table. The views point to string literals, so callers may keep
// them.
std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

// What all threads calling Do on one Client share. take, give, acquireHost and releaseHost lock
// `mu` themselves; pruneLocked expects it to be held.
struct Client::Impl {
  // `insecure` is read from the member `options`, not from the moved-from parameter, so `options`
  // has to stay declared before it.
  explicit Impl(ClientOptions opts)
      : options(std::move(opts)), insecure(options.ignore_unsafe_cert) {
    if (options.dial_timeout <= std::chrono::nanoseconds::zero()) options.dial_timeout = 30s;
    if (options.resolver == nullptr) options.resolver = dns::GetCustomResolver();
  }
  ~Impl() = default;

  // An idle connection for `key` that the server has not closed, if any.
  PooledConn take(const std::string& key) {
    std::vector<PooledConn> expired;  // closed outside the lock
    PooledConn found;
    {
      std::lock_guard<std::mutex> lock(mu);
      pruneLocked(expired);
      // Searched from the back: the connection used last is the least likely to have been closed
      // by its server.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->key != key) continue;
        found = std::move(*it);
        // erase needs a forward iterator; the base of the next reverse position is the element
        // `it` stands on.
        idle.erase(std::next(it).base());
        break;
      }
    }
    // Checked after the lock is released; the connection has left the list, so no other thread can
    // have it. If it is dead the caller gets an empty result and dials, without a look at further
    // idle ones.
    if ((found.conn || found.h2) && !usable(found)) found = PooledConn();
    return found;
  }

  void give(PooledConn pooled) {
    // Declared before the lock and therefore destroyed after it is released, so closing
    // connections does not hold up other threads.
    std::vector<PooledConn> dropped;
    std::lock_guard<std::mutex> lock(mu);
    pruneLocked(dropped);
    size_t same = std::count_if(idle.begin(), idle.end(),
                                [&](const auto& p) { return p.key == pooled.key; });
    // With four idle under this key already, the newcomer is closed and the older ones stay.
    if (same >= kMaxIdleConnsPerHost) {
      dropped.push_back(std::move(pooled));
      return;
    }
    if (idle.size() >= kMaxIdleConns) {
      dropped.push_back(std::move(idle.front()));
      idle.pop_front();
    }
    // Stamped under the lock just before the append, which keeps the list sorted by idle time.
    // pruneLocked and the eviction above depend on that order.
    pooled.idle_since = SteadyClock::now();
    idle.push_back(std::move(pooled));
  }

  // Idle connections past their time are closed at the pool's next use.
  void pruneLocked(std::vector<PooledConn>& out) {
    auto now = SteadyClock::now();
    // Only the front needs a look: once one connection is young enough, those behind it are
    // younger still.
    while (!idle.empty() && now - idle.front().idle_since >= kIdleConnTimeout) {
      out.push_back(std::move(idle.front()));
      idle.pop_front();
    }
  }

  // At most kMaxConnsPerHost requests to one origin at a time.
  Error acquireHost(const std::string& origin, SteadyClock::time_point deadline,
                    const Signal* cancel) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // Looked up again in each round: releaseHost may erase the entry during the wait, and a
      // reference kept from before would dangle. A new origin starts at zero.
      int& busy = busy_per_host[origin];
      if (busy < kMaxConnsPerHost) {
        ++busy;
        return Error();
      }
      // Comes after the test for a free slot, so cancel and deadline end only a wait; a free slot
      // is handed out regardless.
      if (cancel != nullptr && cancel->closed()) return Error::New(std::string(net::kCanceledText));
      auto now = SteadyClock::now();
      if (now >= deadline) {
        return Error::New("Client.Timeout exceeded while waiting for a connection (timed out)");
      }
      // A Signal cannot wake a condition variable, so cancel is checked per slice.
      host_freed.wait_until(lock, std::min(deadline, now + dns::kCancelSlice));
    }
  }

  // Must follow each successful acquireHost exactly once; HostSlot in Do takes care of that.
  void releaseHost(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mu);
    // Erasing at zero keeps the map from growing with each origin ever contacted.
    if (--busy_per_host[origin] <= 0) busy_per_host.erase(origin);
    // Waiters for all origins share one condition variable, so waking a single one might pick a
    // thread that waits for a different origin.
    host_freed.notify_all();
  }

  net::DialSettings dialSettings() const {
    net::DialSettings settings;
    settings.resolver = options.resolver;
    settings.prefer_ip_version = options.prefer_ip_version;
    settings.family = options.family;
    settings.dial_timeout = options.dial_timeout;
    settings.handshake_timeout = kTLSHandshakeTimeout;
    // Read for each new connection, so a change of `insecure` applies from the next dial on.
    settings.verify_certificate = !insecure.load();
    settings.use_proxy = options.use_proxy;
    return settings;
  }

  // The server picks from this list. Without force_http2, "h2" is not offered and the reply comes
  // over HTTP/1.1.
  std::vector<std::string> alpn() const {
    if (options.force_http2) return {"h2", "http/1.1"};
    return {"http/1.1"};
  }

  ClientOptions options;
  // Atomic because SetDefaultTransportInsecure may set it while requests run.
  // `options.ignore_unsafe_cert` gives only the starting value.
  std::atomic<bool> insecure;
  std::mutex mu;
  std::deque<PooledConn> idle;                // guarded by mu; oldest first
  std::map<std::string, int> busy_per_host;   // guarded by mu
  std::condition_variable host_freed;
};

namespace {

// What one request turned into on the wire: the reply head and what is
// needed to read the rest of it.
struct Exchange {
  std::unique_ptr<net::Connection> conn;
  std::shared_ptr<H2Session> h2;  // set instead of conn for HTTP/2
  // Bound to the stream of `conn`. Stays null when the connection speaks HTTP/2, which is how Do
  // tells the two cases apart.
  std::unique_ptr<net::http1::ReplyReader> reader;
  net::http1::ReplyHead head;
  std::string key;
  bool body_unsent = false;  // the server answered before the body went out
  // A final reply that came in place of "100 Continue"; send has already read it, so Run must not
  // read another head.
  std::optional<net::http1::ReplyHead> early_head;
};

// Errors of the caller's own callbacks come back unchanged, never wrapped.
struct CallbackError {
  Error error;
};

// Brings one Hop as far as its reply head. One object serves a whole Do call, so all redirects
// share its deadline, cancel signal and request, which it holds by reference and which must
// outlive it.
class RoundTripper {
 public:
  RoundTripper(Client::Impl& impl, const Request& request, SteadyClock::time_point deadline,
               const Signal* cancel)
      : impl_(impl), request_(request), deadline_(deadline), cancel_(cancel) {}

  // Do asks for this before it looks at the result of Run, which carries the same error and would
  // otherwise be wrapped by `fail`.
  Error callbackError() const { return callback_error_; }

  // `fresh`: never from the pool.
  Result<Exchange> Run(const Hop& hop, bool fresh = false) {
    Exchange ex;
    std::string proxy;
    if (impl_.options.use_proxy) proxy = net::ProxyForURL(hop.url).value_or("");
    // Whatever keeps two connections from standing in for each other: the destination, the proxy
    // and whether certificates are checked. An https request to host "h" on port 443 with no proxy
    // and checks on gives "https|h|443||".
    ex.key = Format("%s|%s|%d|%s|%s", hop.target.scheme, hop.target.host, hop.target.port, proxy,
                    impl_.insecure.load() ? "insecure" : "");
    // Two rounds at most: the pool is asked only in round 0, and only a connection from the pool
    // can lead to round 1.
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      if (impl_.options.keep_alive && attempt == 0 && !fresh) {
        PooledConn pooled = impl_.take(ex.key);
        ex.conn = std::move(pooled.conn);
        ex.h2 = std::move(pooled.h2);
        reused = ex.conn != nullptr || ex.h2 != nullptr;
      }
      // The HTTP/2 session is already set up; roundTripHTTP2 sends the request.
      if (ex.h2) return ex;
      if (!ex.conn) {
        net::ConnectOptions options{.alpn = impl_.alpn(), .forward_plain_http = true};
        auto conn = net::Connect(hop.target, impl_.dialSettings(), options, deadline_, cancel_);
        if (!conn.ok()) return conn.error();
        ex.conn = std::move(conn.value());
        // A streamed body's last short piece must not wait for the previous ACK.
        int on = 1;
        (void)::setsockopt(ex.conn->fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      // A pooled connection may still hold the deadline and the cancel pointer of the request
      // before, so both are set for old and new connections alike.
      ex.conn->SetDeadline(deadline_, cancel_);
      if (ex.conn->alpn() == "h2") return ex;  // the HTTP/2 session runs the exchange
      Error err = send(hop, ex);
      // Stands before the stale check, so a failing body_reader never causes a second attempt.
      if (!callback_error_.ok()) return callback_error_;
      if (err.ok() && ex.early_head) {
        ex.head = std::move(*ex.early_head);
        return ex;
      }
      if (err.ok()) {
        auto head = ex.reader->ReadHead();
        if (head.ok()) {
          ex.head = std::move(head.value());
          return ex;
        }
        err = head.error();
      }
      // A kept connection the server closed meanwhile: once more on a new one.
      bool stale = reused && (ex.reader == nullptr || ex.reader->NothingReceived());
      ex.conn.reset();
      ex.reader.reset();
      // A new connection, or a reply of which even one byte arrived, makes the error final: the
      // server may have acted on the request, and sending it again could run it twice.
      if (!stale) return err;
    }
  }

 private:
  // Writes head and body and leaves ex.reader ready for the reply. It reads only while waiting for
  // "100 Continue", and stores in early_head a final reply that comes instead.
  Error send(const Hop& hop, Exchange& ex) {
    // A body_reader takes precedence over `body`, and neither is used when a redirect dropped the
    // body.
    const bool has_reader = hop.send_body && static_cast<bool>(request_.body_reader);
    const std::string_view body = hop.send_body && !has_reader ? std::string_view(request_.body)
                                                               : std::string_view();
    const int64_t length = has_reader ? std::max<int64_t>(request_.body_length, 0)
                                      : static_cast<int64_t>(body.size());
    std::string head;
    head.reserve(256 + (body.size() <= kCoalesceBodyBytes ? body.size() : 0));
    head += hop.method;
    head += ' ';
    // A proxy that forwards plain HTTP needs the whole URL on the request line, without the
    // fragment; on other connections the path is enough.
    head += ex.conn->forwarded() ? hop.url.substr(0, hop.url.find('#')) : hop.path;
    head += " HTTP/1.1\r\n";
    if (!hasHeader(hop.headers, "Host")) head += "Host: " + hostHeader(hop.target) + "\r\n";
    for (const auto& [name, value] : hop.headers) {
      // The length written below is the one computed here. A second, differing one from the caller
      // would leave the server unsure where the request ends.
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    // On a connection that is not forwarded, this header would reach the origin server and hand it
    // the proxy's credentials.
    if (ex.conn->forwarded() && !ex.conn->proxy_authorization().empty()) {
      head += "Proxy-Authorization: " + ex.conn->proxy_authorization() + "\r\n";
    }
    const bool method_has_body =
        hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
    // An empty POST, PUT or PATCH still says "Content-Length: 0", since servers may refuse such a
    // request without a length. A GET without a body leaves the header out.
    if (length > 0 || has_reader || method_has_body) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    // Added only when the caller chose no encoding. Do repeats the test before it decodes, so a
    // caller who sets the header gets the bytes as they were sent.
    if (!hasHeader(hop.headers, "Accept-Encoding") && hop.method != "HEAD") {
      head += "Accept-Encoding: gzip\r\n";
    }
    head += "\r\n";
    // A reply to HEAD may carry a Content-Length though no body follows, so the reader must know
    // the method.
    ex.reader = std::make_unique<net::http1::ReplyReader>(ex.conn->stream(), hop.method == "HEAD");

    const bool expect_continue =
        length > 0 && equalFold(headerOf(hop.headers, "Expect"), "100-continue");
    if (!expect_continue && !has_reader && body.size() <= kCoalesceBodyBytes) {
      head.append(body);
      return ex.conn->stream().WriteAll(head);
    }
    VORLIX_RETURN_IF_ERROR(ex.conn->stream().WriteAll(head));
    // Silence is no error: a server may ignore the Expect header, so after the wait the body goes
    // out as usual.
    if (expect_continue && waitReadable(ex, kExpectContinueTimeout)) {
      auto interim = ex.reader->ReadHead(/*return_continue=*/true);
      if (!interim.ok()) return interim.error();
      if (interim->status != 100) {
        // Answered without the body: that reply is the one to return.
        ex.body_unsent = true;
        ex.early_head = std::move(interim.value());
        return Error();
      }
    }
    if (!has_reader) return ex.conn->stream().WriteAll(body);
    return streamBody(ex, length);
  }

  // Begins at offset 0 on each call, so body_reader must be able to start over: a second attempt
  // or a 307 redirect reads the body again.
  Error streamBody(Exchange& ex, int64_t length) {
    std::string buffer(static_cast<size_t>(std::min<int64_t>(length, kUploadPiece)), '\0');
    int64_t at = 0;
    while (at < length) {
      // A body of 600 KiB goes out as 256, 256 and 88 KiB when the reader fills each request.
      // Shorter pieces are fine and only add rounds.
      size_t capacity = static_cast<size_t>(std::min<int64_t>(length - at, buffer.size()));
      Result<size_t> n = request_.body_reader(at, buffer.data(), capacity);
      if (!n.ok()) {
        callback_error_ = n.error();
        return callback_error_;
      }
      // Zero would keep the loop going for ever, and more than `capacity` cannot be in the buffer.
      // The announced Content-Length can no longer be met, so the request ends here.
      if (*n == 0 || *n > capacity) {
        callback_error_ = Error::New(
            Format("request body ended after %d of %d bytes", at, request_.body_length));
        return callback_error_;
      }
      VORLIX_RETURN_IF_ERROR(ex.conn->stream().WriteAll(std::string_view(buffer.data(), *n)));
      at += static_cast<int64_t>(*n);
    }
    return Error();
  }

  // Whether a reply starts within `limit` (the wait for a 100 Continue).
  bool waitReadable(Exchange& ex, std::chrono::nanoseconds limit) {
    auto until = std::min(deadline_, SteadyClock::now() +
                                         std::chrono::duration_cast<SteadyClock::duration>(limit));
    while (SteadyClock::now() < until) {
      if (cancel_ != nullptr && cancel_->closed()) return false;
      pollfd pfd{ex.conn->fd(), POLLIN, 0};
      // Also true after an error or hang-up on the socket; the ReadHead that follows then reports
      // what happened.
      if (::poll(&pfd, 1, dns::pollSliceMillis(until)) > 0) return true;
    }
    return false;
  }

  Client::Impl& impl_;
  const Request& request_;
  SteadyClock::time_point deadline_;
  const Signal* cancel_;
  Error callback_error_;
};

}  // namespace

struct H2Session {
  // `session` works on the stream of `conn`, so `conn` is declared first: it exists before the
  // session and is destroyed after it.
  explicit H2Session(std::unique_ptr<net::Connection> c)
      : conn(std::move(c)), session(conn->stream()) {}
  std::unique_ptr<net::Connection> conn;
  net::Http2Connection session;
};

namespace {

// One of the two pointers must be set; take tests that before calling.
bool usable(const PooledConn& pooled) {
  if (pooled.h2) return pooled.h2->session.Usable();
  return pooled.conn->Reusable();
}

// One exchange over HTTP/2: the session is made on the first use of the
// connection and goes back to the pool while it stays usable.
// With `follow`, a redirect's reply is kept from the request's callbacks
// and `*redirected` set.
Result<Response> roundTripHTTP2(Client::Impl& impl, Exchange& ex, const Hop& hop,
                                const Request& request, SteadyClock::time_point deadline,
                                const Signal* cancel, bool follow, bool* redirected,
                                Error* callback_error) {
  if (!ex.h2) {
    ex.h2 = std::make_shared<H2Session>(std::move(ex.conn));
    ex.h2->conn->SetDeadline(deadline, cancel);
    if (Error err = ex.h2->session.Handshake(); !err.ok()) return Error::Wrap("http2", err);
  }
  // A session from the pool may still point to the cancel signal of an earlier request, which can
  // be gone by now.
  ex.h2->conn->SetDeadline(deadline, cancel);
  net::Http2Request h2req;
  h2req.method = hop.method;
  h2req.scheme = hop.target.scheme;
  // The authority comes from the URL in all cases; a Host header set by the caller is left out
  // below.
  h2req.authority = hostHeader(hop.target);
  h2req.path = hop.path;
  for (const auto& [name, value] : hop.headers) {
    // Connection-specific fields are not allowed in HTTP/2.
    if (equalFold(name, "Host") || equalFold(name, "Connection") ||
        equalFold(name, "Transfer-Encoding") || equalFold(name, "Content-Length") ||
        equalFold(name, "Keep-Alive") || equalFold(name, "Upgrade")) {
      continue;
    }
    // HTTP/2 requires field names in lower case and treats others as malformed.
    h2req.headers.emplace_back(lower(name), value);
  }
  const bool decode = !hasHeader(hop.headers, "Accept-Encoding") && hop.method != "HEAD";
  if (decode) h2req.headers.emplace_back("accept-encoding", "gzip");
  if (hop.send_body && request.body_reader) {
    // Notes the caller's own error on the way through, so that Do can return it unchanged whatever
    // the session makes of it.
    h2req.body_reader = [&request, callback_error](int64_t at, char* buf,
                                                   size_t cap) -> Result<size_t> {
      auto n = request.body_reader(at, buf, cap);
      if (!n.ok()) *callback_error = n.error();
      return n;
    };
    h2req.body_length = request.body_length;
  } else if (hop.send_body) {
    h2req.body = request.body;
    h2req.body_length = static_cast<int64_t>(request.body.size());
  }

  Response response;
  bool gzip = false;
  GzipDecoder decoder;
  auto head_of = [&](const net::Http2Response& head) {
    response.status_code = head.status;
    response.status = statusLine(head.status, "");
    response.headers = head.headers;
    gzip = decode && equalFold(headerOf(response.headers, "Content-Encoding"), "gzip");
    if (gzip) {
      // The caller receives decoded bytes, to which neither header applies any more.
      std::erase_if(response.headers, [](const auto& h) {
        return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
      });
    }
  };
  bool too_large = false;
  size_t drained = 0;
  bool drain_cut = false;
  auto deliver = [&](std::string_view piece) -> Error {
    // With on_body set, pieces are passed on and not stored, and max_body_bytes does not apply.
    if (request.on_body) {
      if (Error err = request.on_body(piece); !err.ok()) *callback_error = err;
      return *callback_error;
    }
    // Compares with the room left, because a sum of sizes could overflow under a very large limit.
    // With a limit of 100 and 90 bytes stored, a piece of 10 fits and one of 11 does not.
    if (piece.size() > request.max_body_bytes - std::min(request.max_body_bytes, response.body.size())) {
      too_large = true;
      return Error::New("too large");
    }
    response.body.append(piece);
    return Error();
  };
  auto on_head = [&](const net::Http2Response& head) -> Error {
    head_of(head);
    if (follow && isRedirect(response.status_code) &&
        !headerOf(response.headers, "Location").empty()) {
      *redirected = true;
      return Error();
    }
    if (request.on_head) {
      if (Error err = request.on_head(response); !err.ok()) {
        *callback_error = err;
        return err;
      }
    }
    return Error();
  };
  auto on_body = [&](std::string_view piece) -> Error {
    if (*redirected) {
      drained += piece.size();
      if (drained <= kMaxRedirectBodyDrain) return Error();
      drain_cut = true;  // resets only this stream; the redirect still holds
      return Error::New("redirect body too large");
    }
    return gzip ? decoder.Feed(piece, deliver) : deliver(piece);
  };
  // The size passed here is the largest possible; max_body_bytes is applied in `deliver`, to the
  // decoded bytes.
  auto reply = ex.h2->session.RoundTrip(h2req, std::numeric_limits<size_t>::max(), on_head, on_body);
  if (!reply.ok() && !drain_cut) return reply.error();
  // The body of a redirect is never fed to the decoder, so Finish would wrongly report an
  // unexpected end for it.
  if (gzip && !*redirected) VORLIX_RETURN_IF_ERROR(decoder.Finish());
  if (too_large) return Errorf("response body larger than %d bytes", request.max_body_bytes);
  if (impl.options.keep_alive && ex.h2->session.Usable()) impl.give({nullptr, ex.h2, ex.key, {}});
  return response;
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::Do(const Request& request, const Signal* cancel) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const ClientOptions& opts = impl_->options;
  const bool limited = opts.timeout > std::chrono::nanoseconds::zero();
  // Fixed once for the whole call: waiting for a slot, connecting and all redirects draw on the
  // same time instead of starting it anew.
  SteadyClock::time_point deadline =
      limited ? SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(opts.timeout)
              : SteadyClock::time_point::max();
  if (request.deadline && *request.deadline < deadline) deadline = *request.deadline;

  auto fail = [&](const Error& why) -> Error {
    std::string reason = why.message();
    // Goes first, since after a cancel the error at hand is usually just its consequence.
    if (cancel != nullptr && cancel->closed()) {
      reason = std::string(net::kCanceledText);
    } else if (SteadyClock::now() >= deadline && reason.find("timed out") == std::string::npos) {
      reason = "request timed out: " + reason;
    }
    std::string safe_url = RedactURL(maskConfiguredToken(request.url));
    // The reason can repeat parts of the URL, so it is masked like the URL itself.
    std::string safe_reason = maskConfiguredToken(redactTokensOf(reason, request.url));
    return Error::New(Format("%s %q: %s", opName(method), safe_url, safe_reason));
  };
  if (!isToken(method)) return fail(Errorf("invalid method %q", method));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(Errorf("invalid header field name %q", name));
    // The length is given because the set contains a NUL, at which a plain C string would end.
    // Values are copied into the head unchanged, where a CR or LF would begin a new header line.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Errorf("invalid header field value for %q", name));
    }
  }
  auto first = makeHop(request.url, method, request.headers);
  if (!first.ok()) return fail(first.error());
  Hop hop = std::move(first.value());

  RoundTripper tripper(*impl_, request, deadline, cancel);
  // `fresh` makes the next Run pass over the pool; `retried` allows the HTTP/2 retry once in the
  // whole call, however many redirects there are.
  bool fresh = false, retried = false;
  for (int redirects = 0;; ++redirects) {
    std::string origin = hop.target.scheme + "://" + hostHeader(hop.target);
    if (Error err = impl_->acquireHost(origin, deadline, cancel); !err.ok()) return fail(err);
    // Gives the slot back on each way out of a round, `continue` included. A redirect thus frees
    // its old origin before it waits for the next and cannot block on its own slot.
    struct HostSlot {
      Client::Impl* impl;
      std::string origin;
      ~HostSlot() { impl->releaseHost(origin); }
    } slot{impl_.get(), origin};

    // The exchange clears the flag, so it holds for a single Run.
    auto exchanged = tripper.Run(hop, std::exchange(fresh, false));
    if (!tripper.callbackError().ok()) return tripper.callbackError();
    if (!exchanged.ok()) return fail(exchanged.error());
    Exchange& ex = *exchanged;
    const bool follow = opts.max_redirects > 0;
    int status = 0;
    std::string location;
    if (ex.h2 || !ex.reader) {
      // Must be noted before the call, which fills ex.h2 for a new connection as well. Only a
      // session from the pool is retried below.
      const bool pooled = ex.h2 != nullptr;
      Error callback_error;
      bool redirected = false;
      auto reply = roundTripHTTP2(*impl_, ex, hop, request, deadline, cancel, follow, &redirected,
                                  &callback_error);
      if (!callback_error.ok()) return callback_error;
      // A kept session the server had stopped taking requests on: once more
      // on a new connection, since this request was provably not processed.
      if (!reply.ok() && pooled && !retried && reply.error().Is(net::kHttp2Unprocessed)) {
        retried = true;
        fresh = true;
        // Offsets the loop's increment, so the retry does not count as a redirect: 2 drops to 1
        // and becomes 2 again.
        --redirects;
        continue;
      }
      if (!reply.ok()) return fail(reply.error());
      if (!redirected) return reply;
      status = reply->status_code;
      location = reply->header("Location");
    } else {
      status = ex.head.status;
      location = headerOf(ex.head.headers, "Location");
    }
    auto keep = [&]() {
      // After an unsent body, the server might take the next request's bytes for that body, so
      // such a connection is not pooled. One that is not given back closes with `exchanged`.
      if (opts.keep_alive && !ex.body_unsent && ex.reader->Reusable() && ex.conn->Reusable()) {
        impl_->give({std::move(ex.conn), nullptr, ex.key, {}});
      }
    };

    if (follow && isRedirect(status) && !location.empty()) {
      // With a limit of 10, the redirects met at counts 0 to 9 are followed and the eleventh
      // fails.
      if (redirects >= opts.max_redirects) {
        return fail(Errorf("stopped after %d redirects", opts.max_redirects));
      }
      if (ex.reader) {
        size_t drained = 0;
        // Reading the body only decides about reuse. If it fails or exceeds the limit, the
        // connection is closed and the redirect goes on.
        Error drain = ex.reader->ReadBody([&](std::string_view piece) {
          drained += piece.size();
          return drained > kMaxRedirectBodyDrain ? Error::New("redirect body too large") : Error();
        });
        if (drain.ok()) keep();
      }
      std::string method_next = hop.method;
      bool body_next = hop.send_body;
      // 303 turns everything but HEAD into GET, while 301 and 302 do so only for POST. 307 and 308
      // keep method and body, and so does a PUT answered with 302.
      if (status == 303 && hop.method != "HEAD") method_next = "GET";
      if ((status == 301 || status == 302) && hop.method == "POST") method_next = "GET";
      if (method_next != hop.method) body_next = false;
      Headers headers = hop.headers;
      if (!body_next) {
        // These fields describe a body that is no longer sent.
        std::erase_if(headers, [](const auto& h) {
          return equalFold(h.first, "Content-Type") || equalFold(h.first, "Content-Encoding") ||
                 equalFold(h.first, "Content-Length");
        });
      }
      auto next = makeHop(resolveLocation(hop, location), method_next, std::move(headers));
      if (!next.ok()) return fail(Error::Wrap("redirect", next.error()));
      if (next->target.host != hop.target.host) {
        // Credentials meant for one host go to no other.
        std::erase_if(next->headers, [](const auto& h) {
          return equalFold(h.first, "Authorization") || equalFold(h.first, "Cookie") ||
                 equalFold(h.first, "Proxy-Authorization") ||
                 equalFold(h.first, "WWW-Authenticate");
        });
      }
      next->send_body = body_next;
      // Called after the credentials were removed and before anything is sent to the new target.
      // It may still change the headers, and its error ends the call as it is.
      if (request.check_redirect) {
        if (Error err = request.check_redirect(next->url, next->headers); !err.ok()) return err;
      }
      // Replaced only now, because the old hop was needed as the base for the location and for the
      // comparison of hosts.
      hop = std::move(next.value());
      continue;
    }

    Response response;
    response.status_code = status;
    response.status = statusLine(status, ex.head.reason);
    response.headers = std::move(ex.head.headers);
    // Replies to HEAD and those with 204 or 304 have no body; the decoder would get no input and
    // Finish would fail.
    const bool decode = !hasHeader(request.headers, "Accept-Encoding") &&
                        equalFold(headerOf(response.headers, "Content-Encoding"), "gzip") &&
                        method != "HEAD" && status != 204 && status != 304;
    if (decode) {
      std::erase_if(response.headers, [](const auto& h) {
        return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
      });
    }
    if (request.headers_only) return response;  // the connection goes with `ex`
    if (request.on_head) {
      if (Error err = request.on_head(response); !err.ok()) return err;
    }

    // Kept aside, so the callback's error comes back as it was, whatever ReadBody returns.
    Error sink_error;
    bool too_large = false;
    std::function<Error(std::string_view)> deliver = [&](std::string_view piece) -> Error {
      if (request.on_body) {
        if (Error err = request.on_body(piece); !err.ok()) {
          sink_error = err;
          return err;
        }
        return Error();
      }
      if (piece.size() > request.max_body_bytes - std::min(request.max_body_bytes, response.body.size())) {
        too_large = true;
        return Error::New("too large");
      }
      response.body.append(piece);
      return Error();
    };
    GzipDecoder gzip;
    Error read = ex.reader->ReadBody(decode ? std::function<Error(std::string_view)>(
                                                  [&](std::string_view piece) {
                                                    return gzip.Feed(piece, deliver);
                                                  })
                                            : deliver);
    // A reply that arrived complete can still hold a gzip stream that was cut short, which only
    // Finish notices.
    if (read.ok() && decode) read = gzip.Finish();
    // The order matters: a refusal by the callback or the size limit also makes `read` fail, and
    // the more exact cause has to win.
    if (!sink_error.ok()) return sink_error;
    if (too_large) {
      return fail(Errorf("response body larger than %d bytes", request.max_body_bytes));
    }
    if (!read.ok()) return fail(read);
    // Only here has the body been read to its end, so the next bytes on the connection will belong
    // to the next reply.
    keep();
    return response;
  }
}

// Callers with equal settings get the same client and thereby share its idle connections and
// per-origin limits.
std::shared_ptr<Client> getHTTPClient(std::chrono::nanoseconds timeout, std::string_view preference,
                                      bool forceHTTP2) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  // The certificate setting is read on each call, so changing it leads to another client and
  // leaves the cached ones as they are.
  httpClientKey key{timeout, GlobalConfig().IgnoreUnsafeCert, std::string(preference), forceHTTP2};
  // Never destroyed: clients live for the process, and requests may still
  // run on other threads while static objects are torn down.
  static auto* mu = new std::mutex();
  static auto* cache = new std::map<httpClientKey, std::shared_ptr<Client>>();
  // Held while a client is built too, so two threads with the same key cannot end up with separate
  // clients.
  std::lock_guard<std::mutex> lock(*mu);
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  ClientOptions options;
  options.timeout = timeout;
  options.dial_timeout = timeout;
  options.ignore_unsafe_cert = key.ignoreUnsafeCert;
  options.prefer_ip_version = key.preferIPVersion;
  options.force_http2 = forceHTTP2;
  // A cached client keeps this resolver, so a name server set after the client was made does not
  // reach it.
  options.resolver = dns::GetCustomResolver();
  options.max_redirects = kMaxRedirects;
  auto client = std::make_shared<Client>(std::move(options));
  cache->emplace(std::move(key), client);
  return client;
}

std::shared_ptr<Client> GetHTTPClient(std::chrono::nanoseconds timeout) {
  return getHTTPClient(timeout, "", true);
}

std::shared_ptr<Client> GetHTTPClientWithPreference(std::chrono::nanoseconds timeout,
                                                    std::string_view preference) {
  return getHTTPClient(timeout, preference, true);
}

std::shared_ptr<Client> GetHTTPClientWithoutHTTP2(std::chrono::nanoseconds timeout,
                                                  std::string_view preference) {
  return getHTTPClient(timeout, preference, false);
}

// Uses the system resolver even when a custom name server is set. Made on first use and never
// destroyed, so threads still sending at exit do not lose it.
Client& DefaultClient() {
  static Client* client = [] {
    ClientOptions options;
    options.dial_timeout = 30s;
    options.force_http2 = true;
    options.resolver = dns::SystemResolver();
    options.max_redirects = kMaxRedirects;
    return new Client(std::move(options));
  }();
  return *client;
}

// Affects the default client only, not those from getHTTPClient. The pool key contains the flag,
// so connections made with checks on are not picked up afterwards.
void SetDefaultTransportInsecure() { DefaultClient().impl_->insecure.store(true); }

// Gives a function of the type Request::check_redirect takes, which refuses whatever target it is
// shown. As Do calls it before connecting, nothing is sent there. The texts are captured by value
// and may outlive the caller's.
std::function<Error(const std::string& next_url, Headers& headers)> RefuseRedirects(
    std::string url, std::string secret, std::string who) {
  return [url = std::move(url), secret = std::move(secret), who = std::move(who)](
             const std::string& next, Headers&) -> Error {
    // Applied to both URLs, since a server can repeat the secret in the location it sends.
    auto safe = [&secret](const std::string& text) {
      std::string out = RedactURL(text);
      return secret.size() < 4 ? out : maskSecret(std::move(out), secret);
    };
    return Errorf("Post %q: refusing the redirect to %q: %s must answer itself", safe(url),
                  safe(next), who);
  };
}

}  // namespace vorlix::http
