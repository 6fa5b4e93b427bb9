/*
 * Runs one WebSocket client connection over an already connected descriptor, with TLS to the
 * proxy, to the server, to both or to neither. Open picks the stream type for the combination,
 * adopts the descriptor, starts a dedicated I/O thread and performs the handshakes. Later reads,
 * writes and closes are posted to that thread while the caller blocks for the result, so callers
 * on several threads can share one stream. The thread has to be running before an operation is
 * waited for, and is joined before the stream is destroyed.
 */
#include "link/ws/safe_conn.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <thread>

#include "link/deflate/inflating_stream.h"
#include "net/stream.h"

namespace vorlix::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace vnet = vorlix::net;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

Error fromCode(std::string_view what, const error_code& ec) {
  return Error::New(std::string(what) + ": " + ec.message());
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the port:
// "::1" becomes "[::1]".
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The Host header leaves out the scheme's default port.
std::string hostHeader(const DialOptions& options) {
  // With TLS, port 443 gives "h" and 8443 gives "h:8443"; without TLS, 443 is not the default and
  // gives "h:443".
  bool default_port = options.port == (options.tls ? "443" : "80");
  return default_port ? bracketed(options.host) : bracketed(options.host) + ":" + options.port;
}

}  // namespace

// The stream lives on `ioc`, run by `io_thread`; every operation on it is
// started from that thread (see runOnIo), so Beast never sees two threads.
struct SafeConn::Impl {
  net::io_context ioc{1};
  // Keeps ioc.run() from returning while no operation is pending, as between two calls.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ioc.get_executor()};
  std::thread io_thread;
  bool adopted = false;  // the stream owns the descriptor

  virtual ~Impl() = default;
  virtual Error handshake(const DialOptions& options, HandshakeRefusal* refusal) = 0;
  virtual Error write(MessageType type, std::string_view data) = 0;
  virtual Result<std::string> read(MessageType* type) = 0;
  virtual void closeOnIo() = 0;

  void startIo() {
    io_thread = std::thread([this] { ioc.run(); });
  }
  void stopIo() {
    // The order matters: closing the socket makes pending operations complete with an error,
    // dropping the guard then lets run() return, and the join waits for that. If the thread was
    // never started, the posted close does not run and there is nothing to join.
    net::post(ioc, [this] { closeOnIo(); });
    work.reset();
    if (io_thread.joinable()) io_thread.join();
  }

  // Starts an operation on the I/O thread and waits for its completion.
  template <typename Initiate>
  error_code runOnIo(Initiate initiate) {
    // The lambdas hold references to this frame, which stays alive because get() blocks until the
    // handler has run. Calling this on the I/O thread itself would block forever, as would calling
    // it before startIo() or after stopIo().
    std::promise<error_code> done;
    std::future<error_code> result = done.get_future();
    net::post(ioc, [&] {
      initiate([&done](error_code ec, auto&&...) { done.set_value(ec); });
    });
    return result.get();
  }
};

namespace {

// TLS to a proxy, already set up by the connection layer and taken over here.
struct ProxyTlsArgs {
  net::io_context& ioc;
  SSL* ssl;
};
// Tag that selects the constructor taking over an existing TLS session.
struct AdoptProxyTls {};

template <typename NextLayer>
struct StreamImpl : SafeConn::Impl {
  template <typename... Args>
  explicit StreamImpl(Args&&... args) : ws(ioc, std::forward<Args>(args)...) {}
  template <typename... Args>
  StreamImpl(AdoptProxyTls, SSL* ssl, Args&&... args)
      : ws(ProxyTlsArgs{ioc, ssl}, std::forward<Args>(args)...) {}

  // Reads through InflatingStream: Beast 1.81 loses compressed messages.
  websocket::stream<InflatingStream<NextLayer>> ws;
  // Kept between reads and emptied after each message.
  beast::flat_buffer read_buffer;

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  Error adopt(int fd) {
    // Asio wants the protocol along with the descriptor, so the address family is read back from
    // the socket. `adopted` is set last: until then the descriptor is still the caller's to close.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return Error::FromErrno(errno, "getsockname");
    }
    error_code ec;
    socket().assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) return fromCode("adopt socket", ec);
    adopted = true;
    return Error();
  }

  // Specialised below for each stream type; the ones without TLS to the server do nothing.
  Error tlsHandshake(const DialOptions& options);

  Error handshake(const DialOptions& options, SafeConn::HandshakeRefusal* refusal) override {
    VORLIX_RETURN_IF_ERROR(adopt(options.fd));
    startIo();
    // TLS gets the shorter of the two limits, and the upgrade then starts a fresh one. With limits
    // of 15 s and 10 s, TLS may take 10 s and the upgrade another 15 s.
    beast::get_lowest_layer(ws).expires_after(
        std::min(options.handshake_timeout, options.tls_handshake_timeout));
    VORLIX_RETURN_IF_ERROR(tlsHandshake(options));
    beast::get_lowest_layer(ws).expires_after(options.handshake_timeout);

    // The stream's deadline covers the whole opening; Beast's own timers stay off.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    if (options.compression) {
      websocket::permessage_deflate deflate;
      deflate.client_enable = true;
      ws.set_option(deflate);
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, "vorlix-agent");
    }));
    // A larger incoming message makes the read fail instead of growing the buffer further.
    ws.read_message_max(options.max_message_bytes);
    websocket::response_type response;
    std::string host = hostHeader(options);
    error_code ec = runOnIo(
        [&](auto handler) { ws.async_handshake(response, host, options.target, handler); });
    if (ec) {
      if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
        if (refusal) {
          refusal->status_code = static_cast<int>(response.result_int());
          // A reply may carry no reason phrase, so the standard one is filled in: a bare 401 gives
          // "401 Unauthorized".
          std::string reason(response.reason());
          if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
          refusal->status = std::to_string(response.result_int()) + " " + reason;
        }
        return Error::New("websocket: bad handshake");
      }
      return fromCode("websocket handshake", ec);
    }
    // Without this the opening's deadline would stay armed and end later reads and writes on a
    // healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    ws.binary(false);
    return Error();
  }

  Error write(MessageType type, std::string_view data) override {
    error_code ec;
    if (type == MessageType::kPing) {
      // A control frame carries at most 125 bytes, so a longer ping payload is cut to its first
      // 125.
      std::string_view bytes = data.substr(0, websocket::ping_data::static_capacity);
      websocket::ping_data payload(bytes.data(), bytes.size());
      ec = runOnIo([&](auto handler) { ws.async_ping(payload, handler); });
    } else {
      ec = runOnIo([&](auto handler) {
        ws.binary(type == MessageType::kBinary);
        // The buffer refers to the caller's bytes without copying them; that works because runOnIo
        // returns only after the write has completed.
        ws.async_write(net::buffer(data.data(), data.size()), handler);
      });
    }
    if (ec) return fromCode("write", ec);
    return Error();
  }

  // Completes with one whole message, after Beast has handled any control frames met on the way.
  // The buffer has no lock, so there must be one reader at a time.
  Result<std::string> read(MessageType* type) override {
    error_code ec = runOnIo([&](auto handler) { ws.async_read(read_buffer, handler); });
    if (ec) return fromCode("read", ec);
    if (type) *type = ws.got_binary() ? MessageType::kBinary : MessageType::kText;
    std::string message = beast::buffers_to_string(read_buffer.data());
    // Without this the next message would be appended to the one just returned.
    read_buffer.consume(read_buffer.size());
    return message;
  }

  // Drops the TCP connection without a WebSocket close frame. Errors are ignored because this can
  // run twice, from Close and again from stopIo, and the second run finds the socket closed.
  void closeOnIo() override {
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A layer under beast::ssl_stream is constructed from a single argument, so the context and the
// session travel together in ProxyTlsArgs.
struct ProxyTlsStream : net::ssl::stream<beast::tcp_stream> {
  explicit ProxyTlsStream(ProxyTlsArgs args)
      : net::ssl::stream<beast::tcp_stream>(args.ioc, args.ssl) {}
};
using TlsInProxyTls = beast::ssl_stream<ProxyTlsStream>;

// Beast closes a WebSocket's stream through these; the proxy's TLS closes
// as the asio stream it is.
using ProxyTlsBase = net::ssl::stream<beast::tcp_stream>;
template <typename Handler>
void async_teardown(beast::role_type role, ProxyTlsStream& stream, Handler&& handler) {
  // The cast selects Beast's overload for asio TLS streams; the derived type would match the
  // generic template, which refuses to compile.
  beast::async_teardown(role, static_cast<ProxyTlsBase&>(stream),
                        std::forward<Handler>(handler));
}
[[maybe_unused]] void teardown(beast::role_type role, ProxyTlsStream& stream, error_code& ec) {
  beast::teardown(role, static_cast<ProxyTlsBase&>(stream), ec);
}

template <typename Stream>
Error targetHandshake(SafeConn::Impl& impl, Stream& tls, const DialOptions& options) {
  // These settings go into the first handshake message or govern its checks, so they come before
  // the handshake. Offering just http/1.1 keeps the server from choosing HTTP/2, which this
  // upgrade does not speak.
  if (Error err = vnet::ConfigureTLSSession(
          tls.native_handle(), {.server_name = options.host,
                                .verify = options.verify_certificate,
                                .alpn = {"http/1.1"}});
      !err.ok()) {
    return err;
  }
  error_code ec = impl.runOnIo(
      [&](auto handler) { tls.async_handshake(net::ssl::stream_base::client, handler); });
  if (ec) {
    // A certificate failure is reported in OpenSSL's more exact words; other failures, such as a
    // timeout, keep the text of the Asio error.
    if (Error err = vnet::TLSError(tls.native_handle(), "handshake");
        err.message().find("verify") != std::string::npos) {
      return err;
    }
    return fromCode("tls handshake", ec);
  }
  return Error();
}

template <>
Error StreamImpl<beast::tcp_stream>::tlsHandshake(const DialOptions&) {
  return Error();
}

// ws:// behind a https proxy: the only TLS is the proxy's, already up.
template <>
Error StreamImpl<ProxyTlsStream>::tlsHandshake(const DialOptions&) {
  return Error();
}

template <>
Error StreamImpl<TlsStream>::tlsHandshake(const DialOptions& options) {
  return targetHandshake(*this, ws.next_layer(), options);
}

template <>
Error StreamImpl<TlsInProxyTls>::tlsHandshake(const DialOptions& options) {
  // Here the server's handshake travels as data inside the proxy's TLS session, which is already
  // up.
  return targetHandshake(*this, ws.next_layer(), options);
}

// The process's TLS context (trust store loaded once), shared with the
// connection layer.
Result<std::shared_ptr<net::ssl::context>> sharedContext() {
  // Each call wraps the same SSL_CTX in a new asio context. Without the added reference, releasing
  // one wrapper could free the context that other connections use.
  Result<SSL_CTX*> native = vnet::ClientTLSContext();
  if (!native.ok()) return native.error();
  SSL_CTX_up_ref(*native);  // the asio context frees its reference
  return std::make_shared<net::ssl::context>(*native);
}

// Owns the TLS context for as long as its stream lives.
template <typename Stream>
struct TlsImpl : StreamImpl<Stream> {
  // The base is built before the member, so `*context` is read before the pointer is moved away.
  explicit TlsImpl(std::shared_ptr<net::ssl::context> context)
      : StreamImpl<Stream>(*context), context_(std::move(context)) {}
  TlsImpl(std::shared_ptr<net::ssl::context> context, AdoptProxyTls tag, SSL* ssl)
      : StreamImpl<Stream>(tag, ssl, *context), context_(std::move(context)) {}
  std::shared_ptr<net::ssl::context> context_;
};

}  // namespace

Result<std::shared_ptr<SafeConn>> SafeConn::Open(DialOptions options, HandshakeRefusal* refusal) {
  // The local pointer tracks ownership: it is nulled when a stream takes the session over.
  SSL* proxy_tls = std::exchange(options.proxy_tls, nullptr);
  std::unique_ptr<Impl> impl;
  Error made;
  try {
    if (!options.tls) {
      if (proxy_tls != nullptr) {
        impl = std::make_unique<StreamImpl<ProxyTlsStream>>(AdoptProxyTls{},
                                                            std::exchange(proxy_tls, nullptr));
      } else {
        impl = std::make_unique<StreamImpl<beast::tcp_stream>>();
      }
    } else if (auto context = sharedContext(); !context.ok()) {
      made = context.error();
    } else if (proxy_tls != nullptr) {
      impl = std::make_unique<TlsImpl<TlsInProxyTls>>(*context, AdoptProxyTls{},
                                                      std::exchange(proxy_tls, nullptr));
    } else {
      impl = std::make_unique<TlsImpl<TlsStream>>(*context);
    }
  } catch (const std::exception& e) {
    made = Error::New(std::string("websocket: ") + e.what());
  }
  // Still set when, for example, the TLS context could not be had, so no stream took the session.
  if (proxy_tls != nullptr) SSL_free(proxy_tls);
  if (impl == nullptr) {
    ::close(options.fd);
    return made;
  }
  if (Error err = impl->handshake(options, refusal); !err.ok()) {
    // A descriptor not adopted yet is still ours to close.
    if (!impl->adopted) ::close(options.fd);
    // Needed before `impl` is destroyed, since destroying a std::thread that is still joinable
    // ends the process. It also closes an adopted socket.
    impl->stopIo();
    return err;
  }
  return std::shared_ptr<SafeConn>(new SafeConn(std::move(impl)));
}

SafeConn::SafeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SafeConn::~SafeConn() { impl_->stopIo(); }

Error SafeConn::WriteMessage(MessageType type, std::string_view data) {
  // Beast allows one message write at a time. The lock is held until the write completes, so a
  // slow peer holds up other writers too.
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->write(type, data);
}

Error SafeConn::WriteJSON(std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  line.append(json);
  // The message ends in a newline: the 7 bytes {"a":1} go out as 8.
  line.push_back('\n');
  return WriteMessage(MessageType::kText, line);
}

// Takes no lock, so a read waiting for data does not hold up writers.
Result<std::string> SafeConn::ReadMessage(MessageType* type) { return impl_->read(type); }

Error SafeConn::Close() {
  // Skips the lock so that it can break off a write that is stuck. The I/O thread keeps running
  // until the destructor, so later calls get an error instead of waiting forever.
  impl_->runOnIo([this](auto handler) {
    impl_->closeOnIo();
    handler(error_code());
  });
  return Error();
}

}  // namespace vorlix::ws
