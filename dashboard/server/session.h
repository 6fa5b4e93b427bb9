// What the dashboard's HTTP and WebSocket sessions share: the stream types,
// the agent endpoints' paths, the limits of one connection, and the helpers
// that turn a request into a recorded Message. Only the core's .cc files
// include this.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <string_view>
#include <type_traits>

#include "dashboard/server/impl.h"
#include "dashboard/server/web_types.h"

namespace vorlix::dashboard::session {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kRpcPath = "/api/clients/v2/rpc";
inline constexpr std::string_view kTerminalPath = "/api/clients/terminal";
inline constexpr std::string_view kTransferPrefix = "/api/clients/transfer/";
inline constexpr std::string_view kRegisterPath = "/api/clients/register";
inline constexpr std::string_view kClientPrefix = "/api/clients/";
inline constexpr std::string_view kServerName = "vorlix-dashboard";
inline constexpr size_t kMaxJsonDepth = 64;
inline constexpr size_t kBodyReadBuffer = 256 * 1024;
// How long, and how much, of a body left unread is taken in before the
// connection closes (see HttpSession::Drain).
inline constexpr auto kLinger = std::chrono::seconds(2);
inline constexpr size_t kLingerBytes = 1 << 20;

template <class Stream>
constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

// Ends a connection without a log line: the peer went away or timed out.
inline bool Quiet(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == websocket::error::closed ||
         ec == ssl::error::stream_truncated;
}

inline bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

inline std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline Message RequestMessage(uint64_t connection, const Request& req) {
  Message m;
  m.connection = connection;
  m.http_method = std::string(req.method_string());
  m.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  m.time = std::chrono::system_clock::now();
  return m;
}

inline void SetHost(Message& m, const HostInfo& host) {
  m.host = host.name;
  m.host_uuid = host.uuid;
}

// Parses a JSON-RPC body and notes its method and id in the message. A
// discarded value when the body is not JSON.
inline json ParseRpc(Message& m) {
  if (!JsonNestingWithin(m.body, kMaxJsonDepth)) return json(json::value_t::discarded);
  json j = json::parse(m.body, nullptr, false);
  if (!j.is_object()) return j;
  if (const auto it = j.find("method"); it != j.end() && it->is_string()) {
    m.method = it->get<std::string>();
  }
  if (const auto it = j.find("id"); it != j.end()) m.rpc_id = Dump(*it);
  return j;
}

inline bool IsRpcMessage(const json& j) {
  if (!j.is_object()) return false;
  const auto version = j.find("jsonrpc");
  const auto method = j.find("method");
  return version != j.end() && *version == "2.0" && method != j.end() && method->is_string();
}

inline std::string RpcError(const json& id, int code, std::string_view text) {
  return R"({"jsonrpc":"2.0","id":)" + Dump(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":)" + Dump(std::string(text)) + "}}";
}

// Headers the connection sets itself, so a handler cannot break the framing.
inline bool FramingHeader(std::string_view name) {
  return EqualFold(name, "content-length") || EqualFold(name, "transfer-encoding") ||
         EqualFold(name, "connection") || EqualFold(name, "server") || EqualFold(name, "upgrade");
}

// A value with a line break would start a header of its own.
inline bool SafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

inline HttpReply BrowserReply(web::Response response, bool head) {
  HttpReply reply;
  reply.status = response.status;
  reply.body = std::move(response.body);
  reply.content_type = std::move(response.content_type);
  reply.headers = std::move(response.headers);
  reply.head = head;
  return reply;
}

}  // namespace vorlix::dashboard::session
