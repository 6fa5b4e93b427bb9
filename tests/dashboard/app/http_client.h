// A small HTTP and WebSocket client over loopback for the dashboard's
// tests: one keep-alive connection, every operation under a deadline.
#pragma once

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::dashboard::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr std::chrono::seconds kClientDeadline{30};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  beast::error_code ec;
  int status = 0;
  std::string body;
  http::fields headers;

  // Names match regardless of case, and repeated fields come back as separate entries: two
  // Set-Cookie lines give two strings.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& field : headers) {
      if (beast::iequals(field.name_string(), name)) out.emplace_back(field.value());
    }
    return out;
  }
  // Malformed or empty text gives a discarded value instead of an exception, and contains() is
  // false on it.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Runs `io` until the operation started by `start` completes.
template <class Start>
beast::error_code Await(asio::io_context& io, Start start) {
  // Stays empty until the completion handler runs, which tells a finished operation from one that
  // timed out.
  std::optional<beast::error_code> result;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped and run_one_for would return 0 at once,
  // so each operation needs a restart first.
  io.restart();
  while (!result && io.run_one_for(kClientDeadline) > 0) {
  }
  return result.value_or(asio::error::timed_out);
}

// A connected stream whose descriptor is close-on-exec.
inline beast::error_code ConnectLoopback(asio::io_context& io, beast::tcp_stream& stream,
                                         uint16_t port) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  // Opened by hand to set SOCK_CLOEXEC from the start; async_connect keeps a socket that is
  // already open. Without the flag, a program spawned while a client is alive would inherit its
  // connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  beast::error_code ec;
  stream.socket().assign(ep.protocol(), fd, ec);
  if (ec) return ec;
  stream.expires_after(kClientDeadline);
  return Await(io, [&](auto h) { stream.async_connect(ep, h); });
}

class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : port_(port) {}

  HttpReply Send(std::string_view method, const std::string& target, const std::string& body = {},
                 const HeaderList& headers = {}) {
    // A status is set only after a whole response was read, so status 0 with an error covers a
    // failed connect, write or read alike. The request is tried at most twice.
    HttpReply reply = Once(method, target, body, headers);
    // A kept-alive connection the server closed meanwhile: once more, afresh.
    if (reply.ec && reply.status == 0) {
      stream_.reset();
      reply = Once(method, target, body, headers);
    }
    return reply;
  }

  void set_port(uint16_t port) {
    // The open connection leads to the old port, so it has to go along with the number.
    port_ = port;
    stream_.reset();
  }

 private:
  HttpReply Once(std::string_view method, const std::string& target, const std::string& body,
                 const HeaderList& headers) {
    HttpReply out;
    if (!stream_) {
      stream_.emplace(io_);
      if ((out.ec = ConnectLoopback(io_, *stream_, port_))) {
        stream_.reset();
        return out;
      }
    }
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = body;
    // Derives the Content-Length from the body, so it must follow the body's assignment.
    req.prepare_payload();
    // One deadline covers both steps, as it is not renewed before the read: a write that takes 10
    // s leaves 20 s for the response.
    stream_->expires_after(kClientDeadline);
    if ((out.ec = Await(io_, [&](auto h) { http::async_write(*stream_, req, h); }))) {
      stream_.reset();
      return out;
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(256u << 20);
    // A HEAD response may announce a length but carries no body; without this the parser would
    // wait for one.
    parser.skip(method == "HEAD");
    if ((out.ec = Await(io_, [&](auto h) { http::async_read(*stream_, buffer_, parser, h); }))) {
      stream_.reset();
      return out;
    }
    const auto& res = parser.get();
    out.status = res.result_int();
    out.body = res.body();
    out.headers = res.base();
    if (!res.keep_alive()) stream_.reset();
    return out;
  }

  uint16_t port_;
  // Declared before stream_, so it is destroyed after the stream that uses it.
  asio::io_context io_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// The status a WebSocket upgrade gets (101 when accepted).
inline int UpgradeStatus(uint16_t port, const std::string& target, const HeaderList& headers) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  if (ConnectLoopback(io, stream, port)) return 0;
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // The WebSocket layer keeps its own timeouts, set next; the timer left from connecting must not
  // cut in.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{kClientDeadline, kClientDeadline, false});
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  const beast::error_code ec = Await(io, [&](auto h) {
    ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target, h);
  });
  // A declined upgrade still carries a response, so a 401 is returned as 401; other errors give 0,
  // as a failed connect does.
  if (ec && ec != websocket::error::upgrade_declined) return 0;
  return response.result_int();
}

}  // namespace vorlix::dashboard::testing
