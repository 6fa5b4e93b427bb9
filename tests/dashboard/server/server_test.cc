// The dashboard driven by a raw Beast client over loopback.
#include "dashboard/server/testing/test_server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <future>
#include <thread>

#include "dashboard/app/web.h"
#include "testing/log_capture.h"

namespace vorlix::dashboard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An upper bound, not an expected duration: a wait ends as soon as its condition holds, so a
// passing test rarely comes near it.
constexpr auto kDeadline = 30s;

// Compresses in a single deflate call, which works only if the output buffer can hold the whole
// result. That is why the buffer is sized from deflateBound for this very stream and cut to the
// real length afterwards.
std::string Gzip(std::string_view data) {
  z_stream z = {};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper, which is what Content-Encoding: gzip means.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Without this cut the unused zero bytes would follow the gzip trailer as part of the body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs `io` until the operation started by `start` completes; every stream
// below carries its own deadline, so this ends.
template <class Start>
beast::error_code Await(asio::io_context& io, Start start) {
  // Stays empty until the handler has run, which is what the loop below watches. The handler takes
  // any further arguments, so the same one fits connects, handshakes, reads and writes.
  std::optional<beast::error_code> result;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // An io_context that ran out of work counts as stopped and would return at once from the next
  // run. Since one context serves many Await calls in a row, it has to be restarted for each.
  io.restart();
  while (!result && io.run_one_for(kDeadline) > 0) {
  }
  // If the loop ended without a completion, the caller sees timed_out, so a hang shows up as an
  // ordinary error.
  return result.value_or(asio::error::timed_out);
}

// A connected stream whose descriptor is close-on-exec.
beast::error_code Connect(asio::io_context& io, beast::tcp_stream& stream, uint16_t port,
                          const char* address = "127.0.0.1") {
  const tcp::endpoint ep(asio::ip::make_address(address), port);
  // Made by hand because asio's own open does not set the close-on-exec flag. The family comes
  // from the endpoint, so "::1" gives an IPv6 socket and the default an IPv4 one.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // From here the stream owns the descriptor and closes it. As the socket is already open, the
  // connect uses it rather than opening another.
  stream.socket().assign(ep.protocol(), fd);
  stream.expires_after(kDeadline);
  return Await(io, [&](auto h) { stream.async_connect(ep, h); });
}

// The outcome of one request. If a step fails, `ec` holds its error and `status` stays 0, so a
// status of 0 means that no complete answer came.
struct HttpResult {
  beast::error_code ec;
  int status = 0;
  std::string body;
  std::string content_type;
  http::fields headers;
};

// Sends one request over a connection and io_context of its own and blocks until the answer is
// there. Calls share nothing, so tests can run several in parallel threads. The connection closes
// when the function returns. Other verbs go through here too, by way of `verb`.
HttpResult Post(uint16_t port, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers = {},
                http::verb verb = http::verb::post) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpResult out;
  if ((out.ec = Connect(io, stream, port))) return out;
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // `set` replaces a field of the same name: a caller can override Host, but cannot send one
  // header twice.
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  // Has to come after the body is assigned, because it derives Content-Length from it.
  req.prepare_payload();
  stream.expires_after(kDeadline);
  if ((out.ec = Await(io, [&](auto h) { http::async_write(stream, req, h); }))) return out;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if ((out.ec = Await(io, [&](auto h) { http::async_read(stream, buffer, res, h); }))) return out;
  out.status = res.result_int();
  out.body = res.body();
  out.content_type = std::string(res[http::field::content_type]);
  // Keeps the whole field list, repeated names included, so a test can look at several Set-Cookie
  // lines.
  out.headers = res.base();
  return out;
}

std::string RpcTarget(const std::string& token) { return "/api/clients/v2/rpc?token=" + token; }

// A pull request with a fixed id. The braces around "exec" make a JSON array of one element, not a
// plain string. An empty `acks` is still sent, as an empty array.
std::string Pull(const std::vector<std::string>& acks = {}) {
  return json{{"jsonrpc", "2.0"},
              {"method", "agent.pull"},
              {"id", "pull-1"},
              {"params", {{"ack_event_ids", acks}, {"capabilities", {"exec"}}}}}
      .dump();
}

// A report, which gets events in its answer just as a pull does but is not held open when there
// are none. Unlike in Pull, the ack list is left out altogether when it is empty, so both shapes
// of the parameters get used.
std::string Report(const std::vector<std::string>& acks) {
  json params = {{"report", {{"cpu", 1}}}};
  if (!acks.empty()) params["ack_event_ids"] = acks;
  return json{
      {"jsonrpc", "2.0"}, {"method", "agent.report"}, {"id", "report-7"}, {"params", params}}
      .dump();
}

// The ids of the events in an answer, in order. A body that is not JSON or has no "result" yields
// one marker entry containing that body. So a failed request cannot pass for an answer with no
// events, and the mismatch prints what came instead.
std::vector<std::string> EventIds(const HttpResult& reply) {
  std::vector<std::string> ids;
  // The last argument turns exceptions off: bad input gives a discarded value, which is not an
  // object and so ends in the marker below.
  const json j = json::parse(reply.body, nullptr, false);
  if (!j.is_object() || !j.contains("result")) return {"<no result: " + reply.body + ">"};
  for (const json& e : j["result"]["events"]) ids.push_back(e.value("id", "?"));
  return ids;
}

// A WebSocket client over an already connected stream, plain TCP or TLS. Handshake must succeed
// before Read and Write are of use. `io` must be the context the stream was made on, since Await
// runs that one to make progress, and it must outlive the client.
template <class Stream>
class BasicWsClient {
 public:
  explicit BasicWsClient(asio::io_context& io, Stream&& next) : io_(io), ws_(std::move(next)) {}

  // The handshake; `deflate` offers permessage-deflate.
  beast::error_code Handshake(const std::string& target, bool deflate) {
    // The WebSocket layer has its own timeouts. The deadline that Connect put on the TCP stream
    // must be lifted first, or it would cut a healthy connection once it ran out.
    beast::get_lowest_layer(ws_).expires_never();
    // The three values are the handshake limit, the idle limit and whether to send keep-alive
    // pings. With pings off, a Read on a silent connection fails after the idle limit.
    websocket::stream_base::timeout timeout{kDeadline, kDeadline, false};
    ws_.set_option(timeout);
    if (deflate) {
      websocket::permessage_deflate pmd;
      // This merely makes the offer. Whether compression is in use shows in the extensions header
      // of `response`.
      pmd.client_enable = true;
      ws_.set_option(pmd);
    }
    // `response` is filled in when the server declines as well, which is how tests read the status
    // of a refusal.
    return Await(io_, [&](auto h) { ws_.async_handshake(response, "127.0.0.1", target, h); });
  }

  // The next frame, or nothing when the connection ended (or the deadline passed).
  std::optional<std::string> Read(bool* binary = nullptr) {
    beast::flat_buffer buffer;
    // Kept for the caller, who gets just an empty optional: websocket::error::closed means the
    // server closed with a proper close frame, other errors that the connection broke or timed
    // out.
    read_error = Await(io_, [&](auto h) { ws_.async_read(buffer, h); });
    if (read_error) return std::nullopt;
    // Set after a successful read alone; on failure the caller's flag keeps its old value.
    if (binary != nullptr) *binary = ws_.got_binary();
    return beast::buffers_to_string(buffer.data());
  }

  beast::error_code Write(const std::string& data, bool binary = false) {
    // The frame type is a lasting setting of the stream, so it is set for each message; otherwise
    // a text frame after a binary one would go out as binary.
    ws_.binary(binary);
    return Await(io_, [&](auto h) { ws_.async_write(asio::buffer(data), h); });
  }

  websocket::response_type response;
  beast::error_code read_error;

 private:
  asio::io_context& io_;
  websocket::stream<Stream> ws_;
};

// Bundles a plain WebSocket client with its own io_context, so that a test can hold several at
// once without one running the other's handlers.
class WsClient {
 public:
  // Connects and upgrades; the error of the first step that failed.
  beast::error_code Open(uint16_t port, const std::string& target, bool deflate = true) {
    beast::tcp_stream stream(io_);
    if (beast::error_code ec = Connect(io_, stream, port)) return ec;
    client_.emplace(io_, std::move(stream));
    return client_->Handshake(target, deflate);
  }
  // Valid once Open got as far as the handshake, even if that was declined. If the TCP connect
  // failed there is no client to point to.
  BasicWsClient<beast::tcp_stream>* operator->() { return &*client_; }

 private:
  // Declared before the client so that it is destroyed after it; the stream inside must not
  // outlive its context.
  asio::io_context io_;
  std::optional<BasicWsClient<beast::tcp_stream>> client_;
};

// Starts a server for each test and registers one host, "web-1", whose token the requests use.
// Counts of hosts in the tests below therefore start at one.
class DashboardTest : public ::testing::Test {
 protected:
  // Kept apart from SetUp so that derived fixtures can override SetUp and pass their own options
  // here while still getting the host and its token.
  void StartServer(ServerOptions options = {}) {
    server_ = std::make_unique<TestServer>(std::move(options));
    ASSERT_TRUE(server_->Start().ok());
    port_ = server_->port();
    token_ = server_->AddHost("web-1");
    ASSERT_FALSE(token_.empty());
  }
  void SetUp() override { StartServer(); }

  // Queues an event for "web-1" and returns its id. A failure is recorded and gives an empty id.
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function like this.
  std::string Queue(const std::string& method, const std::string& params) {
    Result<std::string> id = server_->QueueEvent(token_, method, params);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ValueOr("");
  }

  std::unique_ptr<TestServer> server_;
  uint16_t port_ = 0;
  std::string token_;
};

TEST_F(DashboardTest, WebSocketGetsQueuedAndLaterEventsWithDeflate) {
  // Queued before anyone is connected, so the first frame read below shows that a new connection
  // gets the backlog.
  const std::string first = Queue("agent.exec", R"({"task_id":"1","command":"uptime"})");
  WsClient ws;
  ASSERT_FALSE(ws.Open(port_, RpcTarget(token_)));
  EXPECT_NE(
      std::string(ws->response[http::field::sec_websocket_extensions]).find("permessage-deflate"),
      std::string::npos);

  // If the read fails, the fallback object makes the comparison fail; parsing an empty text would
  // throw instead.
  const json pushed = json::parse(ws->Read().value_or("{}"));
  EXPECT_EQ(pushed, (json{{"jsonrpc", "2.0"},
                          {"method", "agent.exec"},
                          {"params", {{"task_id", "1"}, {"command", "uptime"}}},
                          {"id", first}}));
  // An event with empty parameters is sent without a "params" member rather than with an empty
  // one.
  const std::string second = Queue("agent.message", "");
  const json later = json::parse(ws->Read().value_or("{}"));
  EXPECT_EQ(later.value("id", ""), second);
  EXPECT_FALSE(later.contains("params"));
  // The client has acknowledged nothing: over a WebSocket an event is finished once it was sent.
  // The server may note that a moment after the client has the frame, hence the wait.
  EXPECT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kDeadline));

  ASSERT_FALSE(ws->Write(R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":{}}})"));
  // The upgrade request is itself recorded as a message on this endpoint, so the condition has to
  // skip handshakes or it would match at once.
  const std::optional<Message> report = server_->WaitForMessage(
      [](const Message& m) { return m.endpoint == Endpoint::kRpcWebSocket && !m.handshake; },
      kDeadline);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->method, "agent.report");
  EXPECT_EQ(report->host, "web-1");
  // Found at position 0: the recorded header is the client's offer and begins with the extension
  // name.
  EXPECT_EQ(report->Header("Sec-WebSocket-Extensions").find("permessage-deflate"), 0u);
  EXPECT_EQ(server_->stats().websockets_open, 1u);
}

TEST_F(DashboardTest, UpgradeRefusalsAndUnknownTokens) {
  struct Case {
    WebSocketUpgrade policy;
    std::string target;
    int status;
  };
  // The first two cases have a valid token, so the configured policy alone decides. The others are
  // accepted by policy and fail on token or path. A terminal with a wrong token gives 401 even
  // though its id is unknown too, so the token is checked before the id.
  const Case cases[] = {
      {WebSocketUpgrade::Refuse(401), RpcTarget(token_), 401},
      {WebSocketUpgrade::Refuse(503), RpcTarget(token_), 503},
      {WebSocketUpgrade::Accept(), RpcTarget("wrong"), 401},
      {WebSocketUpgrade::Accept(), "/api/clients/v2/rpc", 401},
      {WebSocketUpgrade::Accept(), "/api/clients/terminal?token=wrong&id=r", 401},
      {WebSocketUpgrade::Accept(), "/api/clients/terminal?token=" + token_ + "&id=unknown", 404},
      {WebSocketUpgrade::Accept(), "/elsewhere?token=" + token_, 404},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(server_->SetWebSocketUpgrade(c.policy).ok());
    WsClient ws;
    // Beast reports this one error for whatever answer is not a switch of protocols, so the status
    // has to be checked separately.
    EXPECT_EQ(ws.Open(port_, c.target), websocket::error::upgrade_declined) << c.target;
    EXPECT_EQ(ws->response.result_int(), c.status) << c.target;
  }
  // 101 is the status of a successful upgrade and makes no sense as a refusal, so setting it
  // fails.
  EXPECT_FALSE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Refuse(101)).ok());
  ASSERT_TRUE(server_->SetWebSocketUpgrade(WebSocketUpgrade::Accept()).ok());
  WsClient ws;
  EXPECT_FALSE(ws.Open(port_, RpcTarget(token_)));
  // The count is exactly one after seven declined attempts, so refused upgrades are not counted as
  // accepted.
  EXPECT_TRUE(
      server_->WaitFor([&] { return server_->stats().websockets_accepted == 1; }, kDeadline));

  const std::string post_targets[] = {RpcTarget("wrong"), "/api/clients/v2/rpc",
                                      "/api/clients/transfer/t1?token=wrong&transfer_token=x"};
  // The same token rule holds for POST. The transfer "t1" does not exist either, yet the answer is
  // 401 and not 404.
  for (const std::string& target : post_targets) {
    EXPECT_EQ(Post(port_, target, Pull()).status, 401) << target;
  }
}

TEST_F(DashboardTest, PostHandsOutEventsUntilAcked) {
  const std::string e1 = Queue("agent.exec", R"({"task_id":"1","command":"id"})");
  const std::string e2 = Queue("agent.ping", R"({"ping_task_id":2})");

  // Sent as gzip, and as a report rather than a pull, to show that both the decoding and the
  // hand-out of events work for it.
  const HttpResult first =
      Post(port_, RpcTarget(token_), Gzip(Report({})),
           {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}});
  // A fatal check, because parsing a body that is not JSON would throw on the next lines.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  const json reply = json::parse(first.body);
  EXPECT_EQ(reply["jsonrpc"], "2.0");
  EXPECT_EQ(reply["id"], "report-7");
  EXPECT_EQ(reply["result"]["status"], "ok");
  const json& event = reply["result"]["events"][0];
  EXPECT_EQ(event["method"], "agent.exec");
  EXPECT_EQ(event["params"]["command"], "id");
  // UTC times with a trailing Z; the fraction of a second is optional.
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");
  EXPECT_TRUE(std::regex_match(event["created_at"].get<std::string>(), rfc3339));
  EXPECT_TRUE(std::regex_match(event["expires_at"].get<std::string>(), rfc3339));
  EXPECT_EQ(EventIds(first), (std::vector<std::string>{e1, e2}));

  const std::optional<Message> seen = server_->WaitForMessage(
      [](const Message& m) { return m.endpoint == Endpoint::kRpcPost; }, kDeadline);
  ASSERT_TRUE(seen.has_value());
  // The body is recorded after decompression, while the headers stay as sent and still say gzip.
  EXPECT_EQ(seen->body, Report({}));
  EXPECT_EQ(seen->Header("content-encoding"), "gzip");
  // Header names are recorded in lower case and in the order they arrived; Post sets Host first.
  EXPECT_EQ(seen->headers.front().first, "host");
  // The id is kept as raw JSON, quotes included, so the text "7" and the number 7 stay distinct.
  EXPECT_EQ(seen->rpc_id, R"("report-7")");

  // Unacked events are handed out again; acked ones never.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Pull({e1}))), (std::vector<std::string>{e2}));
  // The acks in a request are applied before its answer is put together: e2 is acknowledged here
  // and already missing from this answer. A pull would be held open at this point, since nothing
  // is left to hand out.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Report({e2}))), std::vector<std::string>{});
  EXPECT_TRUE(server_->PendingEvents(token_).empty());

  // A notification gets an empty 200, and its acks count too.
  const std::string e3 = Queue("agent.message", "");
  const HttpResult note = Post(
      port_, RpcTarget(token_),
      json{{"jsonrpc", "2.0"}, {"method", "agent.report"}, {"params", {{"ack_event_ids", {e3}}}}}
          .dump());
  EXPECT_EQ(note.status, 200);
  // Without an id there is nothing to answer to, so the body is empty, not a JSON-RPC result.
  EXPECT_EQ(note.body, "");
  EXPECT_TRUE(server_->PendingEvents(token_).empty());
}

TEST_F(DashboardTest, EventsHandedOutByPostAreNotPushedOnWebSocket) {
  const std::string handed = Queue("agent.exec", R"({"task_id":"1"})");
  // The pull hands the event out but does not acknowledge it. It stays pending, marked as handed
  // out.
  ASSERT_EQ(EventIds(Post(port_, RpcTarget(token_), Pull())), std::vector<std::string>{handed});
  const std::string fresh = Queue("agent.exec", R"({"task_id":"2"})");
  WsClient ws;
  ASSERT_FALSE(ws.Open(port_, RpcTarget(token_)));
  // The first frame is already the fresh event. Pushing the other one as well could make the agent
  // run the same command twice.
  EXPECT_EQ(json::parse(ws->Read().value_or("{}")).value("id", ""), fresh);
  // The pushed event is finished, while the handed-out one still waits for an ack or for the next
  // POST.
  EXPECT_TRUE(server_->WaitFor(
      [&] { return server_->PendingEvents(token_) == std::vector<std::string>{handed}; },
      kDeadline));
}

TEST_F(DashboardTest, HeldPullIsAnsweredWhenAnEventIsQueued) {
  HttpResult held;
  // Post blocks until the answer arrives, so the pull needs a thread of its own while the test
  // queues the event.
  std::thread pull([&] { held = Post(port_, RpcTarget(token_), Pull()); });
  // The event may be queued only once the server holds the pull. Queued earlier, it would be in
  // the first answer and the hold would go untested.
  const bool holding =
      server_->WaitFor([&] { return server_->stats().pulls_held == 1; }, kDeadline);
  const std::string id = holding ? Queue("agent.exec", R"({"task_id":"9"})") : "";
  // Joined before the first fatal check: returning from the test with a joinable thread would end
  // the whole process.
  pull.join();
  ASSERT_TRUE(holding);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(EventIds(held), std::vector<std::string>{id});
  EXPECT_EQ(server_->stats().pulls_held, 0u);
}

// Limits small enough to be reached quickly: 20 ms for an empty pull, 65536 bytes for a body and
// 4096 bytes for a header.
class ShortHoldTest : public DashboardTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.pull_hold = 20ms;
    options.body_limit = 64 * 1024;
    options.header_limit = 4096;
    StartServer(std::move(options));
  }
};

TEST_F(ShortHoldTest, EmptyPullIsAnsweredAtTheEndOfTheHold) {
  const HttpResult reply = Post(port_, RpcTarget(token_), Pull());
  EXPECT_EQ(reply.status, 200);
  // The end of the hold is a normal answer with an empty event list, not an error.
  EXPECT_EQ(EventIds(reply), std::vector<std::string>{});
}

TEST_F(ShortHoldTest, GarbageIsRefusedAndTheServerStaysUp) {
  // Starts capturing before the first request, so that the check at the end sees what each of them
  // caused to be logged.
  testing::LogCapture log;
  const std::string report = Report({});
  const std::string gz = Gzip(report);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The sizes are chosen around the fixture's limits. The plain body has 66560 bytes, over 65536.
  // The gzip bomb is tiny on the wire but inflates to 1048576 bytes, so the limit has to hold for
  // the decoded size as well. The filler header of 5000 bytes exceeds 4096.
  const Case cases[] = {
      {"not JSON", "{not json", {}, 400},
      {"batch", "[" + report + "]", {}, 400},
      {"version 1.0", R"({"jsonrpc":"1.0","method":"agent.pull","id":1})", {}, 400},
      {"method not a text", R"({"jsonrpc":"2.0","method":5,"id":1})", {}, 400},
      {"deep nesting", std::string(1000, '[') + std::string(1000, ']'), {}, 400},
      {"truncated gzip", gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}}, 400},
      {"gzip header on plain body", report, {{"Content-Encoding", "gzip"}}, 400},
      {"gzip bomb", Gzip(std::string(1 << 20, ' ')), {{"Content-Encoding", "gzip"}}, 413},
      {"body over the limit", std::string(65 * 1024, ' '), {}, 413},
      {"unknown encoding", report, {{"Content-Encoding", "br"}}, 415},
      {"header over the limit", report, {{"X-Filler", std::string(5000, 'x')}}, 431},
  };
  for (const Case& c : cases) {
    const HttpResult reply = Post(port_, RpcTarget(token_), c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body << " " << reply.ec.message();
  }
  // "%zz" is not a valid percent escape, so the target itself is malformed: 400, not the 401 of a
  // wrong token.
  EXPECT_EQ(Post(port_, "/api/clients/v2/rpc?token=%zz", report).status, 400);
  EXPECT_EQ(Post(port_, "/unknown", report).status, 404);
  EXPECT_EQ(Post(port_, RpcTarget(token_), report, {}, http::verb::put).status, 405);

  {  // Bytes that are not HTTP at all.
    asio::io_context io;
    beast::tcp_stream stream(io);
    ASSERT_FALSE(Connect(io, stream, port_));
    // The explicit length is needed because the fourth byte is zero and would otherwise end the
    // string. The five leading bytes, "hello" and the two line ends add up to 14.
    const std::string junk("\x16\x03\x01\x00\x05hello\r\n\r\n", 14);
    Await(io, [&](auto h) { asio::async_write(stream, asio::buffer(junk), h); });
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    const beast::error_code ec =
        Await(io, [&](auto h) { http::async_read(stream, buffer, res, h); });
    // Both ends are accepted: the server may answer with 400 or just close the connection.
    EXPECT_TRUE(ec || res.result_int() == 400) << res.result_int();
  }
  // A good request after all the bad ones shows that the server is still working and that none of
  // them left an event behind.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), report)), std::vector<std::string>{});
  // Most of these requests carry the token in their target, so a log line that quotes a target in
  // full would fail here.
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
  }
}

TEST_F(DashboardTest, ScriptedRepliesAndRules) {
  // A scripted reply gives status, body, delay and content type. It is used up by the next POST;
  // the second argument of the following call says how many POSTs that reply serves.
  server_->ScriptPost({500, "oops", 0ms, "text/plain"});
  server_->ScriptPost({200, "", 0ms}, 2);
  const HttpResult failed = Post(port_, RpcTarget(token_), Pull());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "oops");
  EXPECT_EQ(failed.content_type, "text/plain");
  // These two requests use up the second script. The next one must get a regular answer again,
  // with a body.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Post(port_, RpcTarget(token_), Report({})).body, "");
  EXPECT_EQ(Post(port_, RpcTarget(token_), Report({})).status, 200);  // normal again
  EXPECT_NE(Post(port_, RpcTarget(token_), Report({})).body, "");

  // A rule sees each message and may answer it; returning nothing leaves the message to the normal
  // handling. Here pulls fail while reports go through.
  server_->SetPostRule([](const Message& m) -> std::optional<PostReply> {
    if (m.method == "agent.pull") return PostReply{502, "bad gateway", 0ms, "text/plain"};
    return std::nullopt;
  });
  EXPECT_EQ(Post(port_, RpcTarget(token_), Pull()).status, 502);
  EXPECT_EQ(Post(port_, RpcTarget(token_), Report({})).status, 200);
  // An empty function removes the rule, so it cannot interfere with the rest of the test.
  server_->SetPostRule({});

  // A delayed reply is still outstanding when the connection is dropped.
  server_->ScriptPost({200, "late", 24h});
  // Counted before the request is sent, so that its arrival shows as exactly one more message.
  const size_t before = server_->Received().size();
  HttpResult delayed;
  std::thread post([&] { delayed = Post(port_, RpcTarget(token_), Report({})); });
  // Dropping the connections before the request has arrived would not show what happens to a
  // pending reply.
  const bool arrived =
      server_->WaitFor([&] { return server_->Received().size() == before + 1; }, kDeadline);
  // Ends the client's wait at once. Otherwise Post would sit until its own deadline, as the reply
  // is a day away.
  server_->DropConnections();
  post.join();
  EXPECT_TRUE(arrived);
  EXPECT_TRUE(delayed.ec);
  // The delayed reply is discarded with its connection: nothing of it was sent.
  EXPECT_EQ(delayed.status, 0);
}

TEST_F(DashboardTest, DropConnectionsClosesWebSockets) {
  WsClient ws;
  ASSERT_FALSE(ws.Open(port_, RpcTarget(token_)));
  // The client can finish its handshake before the server has counted the socket. Without this
  // wait, the later wait for zero could pass too early.
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_open == 1; }, kDeadline));
  server_->DropConnections();
  EXPECT_FALSE(ws->Read().has_value());
  // Waited for so that the event below is queued with no socket open, and not handed to the one
  // that is going away.
  EXPECT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_open == 0; }, kDeadline));

  // An event queued meanwhile waits for the next connection.
  const std::string id = Queue("agent.exec", "{}");
  WsClient again;
  ASSERT_FALSE(again.Open(port_, RpcTarget(token_)));
  EXPECT_EQ(json::parse(again->Read().value_or("{}")).value("id", ""), id);
  // Exactly the two sockets of this test: queueing events and dropping connections open none.
  EXPECT_EQ(server_->stats().tcp_accepted, 2u);
  EXPECT_EQ(server_->stats().websockets_accepted, 2u);
}

class RegisterTest : public DashboardTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.discovery_key = "disc-key-1";
    StartServer(std::move(options));
  }
};

TEST_F(RegisterTest, DiscoveryKeyCreatesAHost) {
  const std::string body = R"({"key":"disc-key-1"})";
  // The plus sign in the query stands for a space, as the stored name "db host" below confirms.
  const HttpResult ok = Post(port_, "/api/clients/register?name=db+host", body,
                             {{"Authorization", "Bearer disc-key-1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  const json reply = json::parse(ok.body);
  EXPECT_EQ(reply["status"], "success");
  EXPECT_TRUE(reply.contains("message"));
  const std::string token = reply["data"]["token"];
  EXPECT_GE(token.size(), 32u);  // 128 bits or more in hex
  EXPECT_TRUE(
      std::regex_match(reply["data"]["uuid"].get<std::string>(), std::regex("[0-9a-f-]{36}")));
  // New hosts are added at the end of the list, after "web-1" from the fixture.
  EXPECT_EQ(server_->Hosts().back().name, "db host");
  // The token just issued is accepted right away.
  EXPECT_EQ(Post(port_, RpcTarget(token), Report({})).status, 200);

  // A wrong key, the right key without its scheme, a longer key that begins with the right one,
  // and no header at all. Each is sent with the same body as the good request, so a correct key in
  // the body does not help.
  const std::vector<std::pair<std::string, std::string>> refused[] = {
      {{"Authorization", "Bearer wrong"}},
      {{"Authorization", "disc-key-1"}},
      {{"Authorization", "Bearer disc-key-10"}},
      {},
  };
  for (const auto& headers : refused) {
    const HttpResult no = Post(port_, "/api/clients/register?name=x", body, headers);
    EXPECT_EQ(no.status, 401);
    EXPECT_FALSE(no.body.empty());
  }
  // "web-1" and "db host": the refused attempts created nothing.
  EXPECT_EQ(server_->Hosts().size(), 2u);
}

TEST_F(DashboardTest, RegistrationIsRefusedWithoutAConfiguredKey) {
  // With no key configured, an empty bearer key must not count as equal to it; registration is
  // simply off.
  EXPECT_EQ(
      Post(port_, "/api/clients/register?name=x", "{}", {{"Authorization", "Bearer "}}).status,
      401);
}

TEST_F(DashboardTest, TerminalRelaysBothWays) {
  // Queueing this event makes the terminal id known to the server. An id that no request
  // introduced is answered with 404.
  Queue("agent.terminal.request", R"({"request_id":"term-1"})");
  WsClient term;
  ASSERT_FALSE(term.Open(port_, "/api/clients/terminal?token=" + token_ + "&id=term-1"));
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().terminals_open == 1; }, kDeadline));

  // Binary frames carry terminal bytes and text frames carry control messages such as the resize
  // below, so the recorded frame type matters.
  ASSERT_FALSE(term->Write("ls\n", true));
  ASSERT_FALSE(term->Write(R"({"type":"resize","cols":120,"rows":40})"));
  // Frames are recorded as the server reads them, a little after Write returns. The handshake is
  // recorded on the same endpoint and left out of the count.
  ASSERT_TRUE(server_->WaitFor(
      [&] {
        int frames = 0;
        for (const Message& m : server_->Received()) {
          frames += m.endpoint == Endpoint::kTerminal && !m.handshake;
        }
        return frames == 2;
      },
      kDeadline));
  std::vector<Message> frames;
  for (const Message& m : server_->Received()) {
    if (m.endpoint == Endpoint::kTerminal && !m.handshake) frames.push_back(m);
  }
  EXPECT_EQ(frames[0].body, "ls\n");
  EXPECT_TRUE(frames[0].binary);
  EXPECT_EQ(frames[0].channel, "term-1");
  EXPECT_FALSE(frames[1].binary);

  ASSERT_TRUE(server_->SendTerminal("term-1", "$ ").ok());
  bool binary = false;
  EXPECT_EQ(term->Read(&binary), "$ ");
  EXPECT_TRUE(binary);
  // No terminal has this id, so sending reports an error instead of dropping the data silently.
  EXPECT_FALSE(server_->SendTerminal("term-2", "x").ok());
  ASSERT_TRUE(server_->CloseTerminal("term-1").ok());
  EXPECT_FALSE(term->Read().has_value());
  // The client sees a regular close frame, not a broken connection.
  EXPECT_EQ(term->read_error, websocket::error::closed);
}

TEST_F(DashboardTest, TransferAnswersThroughItsHandler) {
  std::vector<Message> seen;
  // The handler runs on the server's side while the test thread reads `seen`, so both take this
  // lock.
  std::mutex mu;
  ASSERT_TRUE(server_
                  ->RegisterTransfer(token_, "up/1", "xfer-secret",
                                     [&](const Message& m) {
                                       std::lock_guard<std::mutex> lock(mu);
                                       seen.push_back(m);
                                       return TransferReply{200, "chunk-bytes"};
                                     })
                  .ok());
  // The slash in the id is sent as %2F, which keeps it from splitting the path; the handler sees
  // "up/1" again.
  const std::string base = "/api/clients/transfer/up%2F1?token=" + token_;
  // The length is given because the data begins with a zero byte.
  const HttpResult ok =
      Post(port_, base + "&transfer_token=xfer-secret", std::string("\0\1\2", 3),
           {{"X-Vorlix-Transfer-Offset", "0"}, {"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "chunk-bytes");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].channel, "up/1");
    EXPECT_EQ(seen[0].body, std::string("\0\1\2", 3));
    EXPECT_EQ(seen[0].Header("x-vorlix-transfer-offset"), "0");
  }
  // The right host with a wrong transfer token gets 403, an unknown id 404.
  EXPECT_EQ(Post(port_, base + "&transfer_token=guess", "").status, 403);
  EXPECT_EQ(
      Post(port_, "/api/clients/transfer/other?token=" + token_ + "&transfer_token=x", "").status,
      404);
  // A transfer belongs to one host. A second host with a valid token of its own, and even the
  // right transfer token, gets the same 404 as for an id that does not exist.
  const std::string other = server_->AddHost("web-2");
  EXPECT_EQ(
      Post(port_, "/api/clients/transfer/up%2F1?token=" + other + "&transfer_token=xfer-secret", "")
          .status,
      404);
}

// Held transfers nobody waits for any more are let go: a late agent is
// refused instead of leaving its bytes in memory.
TEST_F(DashboardTest, TransfersNoLongerWaitedForAreForgotten) {
  auto target = [&](const std::string& id) {
    return "/api/clients/transfer/" + id + "?token=" + token_ + "&transfer_token=tok";
  };
  ASSERT_TRUE(server_->ExpectDownload(token_, "late", "tok").ok());
  // Nothing arrives within 10 ms, so this gives up and also forgets the transfer. The late POST
  // below then finds no such id, although its tokens are right.
  EXPECT_FALSE(server_->TakeDownload("late", std::chrono::milliseconds(10)));
  EXPECT_EQ(Post(port_, target("late"), "abc", {{"X-Vorlix-Transfer-Length", "3"}}).status, 404);

  ASSERT_TRUE(server_->OfferUpload(token_, "unfetched", "tok", std::string(1 << 20, 'x')).ok());
  // Withdraws the offer before it was fetched; the agent's request then gets 404 and none of the 1
  // MiB.
  server_->ForgetTransfer("unfetched");
  EXPECT_EQ(Post(port_, target("unfetched"), "").status, 404);
  server_->ForgetTransfer("never-known");  // ignored
}

// --- hostile peers: bodies without a token, idle sockets ---

// A connection from another loopback address (all of 127/8 is loopback),
// so that tests can be several peers.
beast::error_code ConnectFrom(asio::io_context& io, beast::tcp_stream& stream, uint16_t port,
                              const char* source) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stream.socket().assign(ep.protocol(), fd);
  beast::error_code ec;
  // Has to happen before the connect, which would otherwise pick the source address itself. Port 0
  // lets the system choose a free port.
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0), ec);
  if (ec) return ec;
  stream.expires_after(kDeadline);
  return Await(io, [&](auto h) { stream.async_connect(ep, h); });
}

// The answer to a request of which only the header was sent; `ec` is set
// when none came before `deadline` (a server waiting for the body).
struct HeaderOnlyResult {
  beast::error_code ec;
  int status = 0;
  bool closed_after = false;  // the server ended the connection after answering
};
// Sends `head` as it stands, reads one answer and then tries to read one more byte to learn
// whether the server closed the connection.
HeaderOnlyResult SendHeaderOnly(uint16_t port, const std::string& head,
                                std::chrono::seconds deadline = 5s) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  HeaderOnlyResult out;
  if ((out.ec = Connect(io, stream, port))) return out;
  out.ec = Await(io, [&](auto h) { asio::async_write(stream, asio::buffer(head), h); });
  if (out.ec) return out;
  // A shorter limit than the usual one, covering both the answer and the probe after it, so that a
  // server still waiting for the body shows up as an error within seconds.
  stream.expires_after(deadline);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if ((out.ec = Await(io, [&](auto h) { http::async_read(stream, buffer, res, h); }))) return out;
  out.status = res.result_int();
  char byte = 0;
  const beast::error_code end =
      Await(io, [&](auto h) { stream.async_read_some(asio::buffer(&byte, 1), h); });
  // End of file means an orderly close by the server. A reset or a timeout leaves the flag false,
  // so a connection left open is told apart.
  out.closed_after = end == asio::error::eof;
  return out;
}

TEST_F(DashboardTest, AgentRequestsAreRefusedFromTheirHeaderAlone) {
  // A real transfer, so that in the cases below the wrong token, id or transfer token alone is the
  // cause of the refusal.
  ASSERT_TRUE(server_->RegisterTransfer(token_, "t1", "xfer", [](const Message&) {
    return TransferReply{200, "ok"};
  }).ok());
  const std::string transfer = "/api/clients/transfer/";
  struct Case {
    const char* name;
    std::string method_and_target;
    std::string extra;  // more header lines
    int status;
  };
  // Each case has one fault that the header already shows, in the token, method, id, key or path.
  // The case with Expect: 100-continue has to get the final 401 as its first answer, not an
  // interim 100 that invites the body.
  const Case cases[] = {
      {"rpc, wrong token", "POST " + RpcTarget("wrong"), "", 401},
      {"rpc, no token", "POST /api/clients/v2/rpc", "", 401},
      {"rpc, gzip bomb", "POST " + RpcTarget("wrong"), "Content-Encoding: gzip\r\n", 401},
      {"rpc, curl waiting to send", "POST " + RpcTarget("wrong"), "Expect: 100-continue\r\n", 401},
      {"rpc, not a POST", "PUT " + RpcTarget(token_), "", 405},
      {"transfer, wrong token", "POST " + transfer + "t1?token=bad&transfer_token=xfer", "", 401},
      {"transfer, unknown id", "POST " + transfer + "t2?token=" + token_ + "&transfer_token=xfer",
       "", 404},
      {"transfer, wrong transfer token",
       "POST " + transfer + "t1?token=" + token_ + "&transfer_token=guess", "", 403},
      {"registration, no key", "POST /api/clients/register?name=x", "", 401},
      {"unknown agent path", "POST /api/clients/elsewhere?token=" + token_, "", 404},
      {"bad target", "POST /api/clients/v2/rpc?token=%zz", "", 400},
  };
  testing::LogCapture log;
  for (const Case& c : cases) {
    // 100 MiB declared, none of it sent: only a server that does not wait for it answers.
    const HeaderOnlyResult reply = SendHeaderOnly(
        port_, c.method_and_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(100 << 20) + "\r\n" + c.extra + "\r\n");
    EXPECT_FALSE(reply.ec) << c.name << ": " << reply.ec.message();
    EXPECT_EQ(reply.status, c.status) << c.name;
    // The declared body was never read, so the connection cannot carry another request and has to
    // be closed.
    EXPECT_TRUE(reply.closed_after) << c.name;
  }
  // Equal to the number of cases: each of them was turned away on the early path, not by a check
  // made after reading a body.
  EXPECT_EQ(server_->stats().refused_before_body, std::size(cases));
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
  }
  // A refusal without a body keeps the connection; the right request still works.
  EXPECT_EQ(Post(port_, RpcTarget("wrong"), "").status, 401);
  // The transfer from the start of the test is still there: failed attempts with wrong tokens did
  // not use it up.
  EXPECT_EQ(Post(port_, transfer + "t1?token=" + token_ + "&transfer_token=xfer", "x").body, "ok");
}

// A small body refused unread still gets its answer to the peer: the
// connection is not reset under it.
TEST_F(DashboardTest, RefusedBodiesDoNotResetTheAnswer) {
  // Closing a socket with unread input makes TCP send a reset, which can destroy an answer still
  // on its way. Whether that happens depends on timing, so the request is repeated. Each body has
  // 921600 bytes.
  for (int i = 0; i < 50; ++i) {
    const HttpResult reply = Post(port_, RpcTarget("wrong"), std::string(900 * 1024, 'x'));
    ASSERT_EQ(reply.status, 401) << i << ": " << reply.ec.message();
  }
}

// A server with room for five connections in total and two from one address. The helpers open
// connections from chosen loopback addresses and keep them open in the fixture, so a test can fill
// the caps step by step.
class ConnectionCapTest : public DashboardTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.max_connections = 5;
    options.max_connections_per_address = 2;
    StartServer(std::move(options));
  }
  // A connection that sends nothing; true once it is open.
  bool Idle(const char* source) {
    // Kept in the fixture, because a stream that went out of scope would close and free its place
    // on the server.
    idle_.push_back(std::make_unique<beast::tcp_stream>(io_));
    if (ConnectFrom(io_, *idle_.back(), port_, source)) return false;
    // Waiting until the server has accepted this connection fixes the order of arrival, and with
    // it which socket counts as idle longest. This relies on `accepted_` matching the number of
    // connections opened so far.
    const uint64_t accepted = ++accepted_;
    return server_->WaitFor([&] { return server_->stats().tcp_accepted == accepted; }, kDeadline);
  }
  // Whether the server has closed idle connection `i`.
  bool ClosedByServer(size_t i) {
    char byte = 0;
    idle_[i]->expires_after(kDeadline);
    // A read on an idle connection ends with end of file once the server has closed it. If the
    // server keeps it, the read runs into the deadline and the result is false, so this is slow
    // when the answer is no.
    return Await(io_, [&](auto h) { idle_[i]->async_read_some(asio::buffer(&byte, 1), h); }) ==
           asio::error::eof;
  }
  // Opens a WebSocket from `source`; true if the server let it in. A connection the server refuses
  // stays in the list without harm, as its handshake has failed.
  bool Socket(const char* source) {
    sockets_.emplace_back();
    // Held by pointer because an io_context cannot be moved, while the vector moves its elements
    // when it grows.
    sockets_.back().io = std::make_unique<asio::io_context>();
    beast::tcp_stream stream(*sockets_.back().io);
    if (ConnectFrom(*sockets_.back().io, stream, port_, source)) return false;
    sockets_.back().ws.emplace(*sockets_.back().io, std::move(stream));
    // Counted before the handshake, since the server accepts the TCP connection even if it then
    // refuses it. Leaving refused ones out would make the next call of Idle wait for a count
    // already passed.
    ++accepted_;
    return !sockets_.back().ws->Handshake(RpcTarget(token_), false);
  }
  // The order of the members matters: the socket is destroyed before the context it runs on.
  struct OpenSocket {
    std::unique_ptr<asio::io_context> io;
    std::optional<BasicWsClient<beast::tcp_stream>> ws;
  };
  asio::io_context io_;
  std::vector<std::unique_ptr<beast::tcp_stream>> idle_;
  std::vector<OpenSocket> sockets_;
  uint64_t accepted_ = 0;
};

TEST_F(ConnectionCapTest, IdleSocketsGiveWayAndBusyOnesAreKept) {
  // One address: its third idle socket displaces its first.
  ASSERT_TRUE(Idle("127.0.0.2"));
  ASSERT_TRUE(Idle("127.0.0.2"));
  ASSERT_TRUE(Idle("127.0.0.2"));
  // The first of three from an address with room for two. The third was accepted by the server
  // before this is checked, so the close is already decided.
  EXPECT_TRUE(ClosedByServer(0));
  EXPECT_EQ(server_->stats().connections_displaced, 1u);

  // WebSockets are busy: a third one from their address is turned away.
  ASSERT_TRUE(Socket("127.0.0.3"));
  ASSERT_TRUE(Socket("127.0.0.3"));
  // Both places of this address are held by busy connections and nothing may be displaced, though
  // the server still has room in total.
  EXPECT_FALSE(Socket("127.0.0.3"));
  EXPECT_TRUE(server_->WaitFor([&] { return server_->stats().connections_refused == 1; },
                               kDeadline));

  // Full (2 idle, 2 sockets, 1 idle more): an agent's request still gets in,
  // in place of the socket idle longest.
  ASSERT_TRUE(Idle("127.0.0.4"));
  EXPECT_EQ(server_->stats().connections_open, 5u);
  asio::io_context io;
  beast::tcp_stream agent(io);
  // From an address with no other connection, so the total cap alone applies. Done by hand because
  // Post cannot choose its source address.
  ASSERT_FALSE(ConnectFrom(io, agent, port_, "127.0.0.5"));
  http::request<http::string_body> req(http::verb::post, RpcTarget(token_), 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = Report({});
  req.prepare_payload();
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_write(agent, req, h); }));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_read(agent, buffer, res, h); }));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(ClosedByServer(1));
  EXPECT_EQ(server_->stats().connections_displaced, 2u);
  // Both WebSockets survived, though they were open before the last idle socket came.
  EXPECT_EQ(server_->stats().websockets_open, 2u);
}

class SilentSocketTest : public DashboardTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Short enough to wait for, and far below the deadline on the client's side, so the two cannot
    // be confused.
    options.header_timeout = 100ms;
    StartServer(std::move(options));
  }
};

TEST_F(SilentSocketTest, ASocketThatSendsNothingIsClosedEarly) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  ASSERT_FALSE(Connect(io, stream, port_));
  char byte = 0;
  // End of file means that the server closed. Had the client's own limit ended the read, the error
  // would be a timeout.
  EXPECT_EQ(Await(io, [&](auto h) { stream.async_read_some(asio::buffer(&byte, 1), h); }),
            asio::error::eof);
  // Once a request was answered the connection may idle for longer.
  beast::tcp_stream kept(io);
  ASSERT_FALSE(Connect(io, kept, port_));
  http::request<http::string_body> req(http::verb::post, RpcTarget(token_), 11);
  req.set(http::field::host, "127.0.0.1");
  req.body() = Report({});
  req.prepare_payload();
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_write(kept, req, h); }));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_read(kept, buffer, res, h); }));
  // Three times the header timeout. If that limit also applied between requests, the server would
  // have closed within this time.
  kept.expires_after(300ms);
  // Here the timeout is the good outcome: it is the client's own limit, and the server had not
  // closed by then.
  EXPECT_EQ(Await(io, [&](auto h) { kept.async_read_some(asio::buffer(&byte, 1), h); }),
            beast::error::timeout);
}

TEST(DashboardIpv6Test, ListensOnIpv6Loopback) {
  ServerOptions options;
  options.address = "::1";
  TestServer server(std::move(options));
  // An Error is true when it holds a failure. A machine without IPv6 skips the test instead of
  // failing it.
  if (Error err = server.Start()) GTEST_SKIP() << "no IPv6 loopback: " << err.message();
  // The address goes in brackets, since its colons would otherwise run into the one before the
  // port.
  EXPECT_EQ(server.endpoint(), "http://[::1]:" + std::to_string(server.port()));
  asio::io_context io;
  beast::tcp_stream stream(io);
  ASSERT_FALSE(Connect(io, stream, server.port(), "::1"));
}

// A self-signed certificate made by the openssl program.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `command -v` is a shell feature, which works because std::system passes the line to a shell;
    // the exit status is 0 if the program exists.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
      // Skipping in SetUp also skips the test body, but TearDown still runs, with `dir_` empty.
      GTEST_SKIP() << "the openssl program is not installed";
    }
    std::string dir = ::testing::TempDir() + "dashboard-tls-XXXXXX";
    // mkdtemp replaces the six X characters in the buffer itself, so the string has to be writable
    // and is valid as a path only afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    // "-nodes" leaves the key without a passphrase, so the server can load it unattended. The
    // certificate is valid for one day and made anew for each test.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  void TearDown() override {
    // The check for an empty name covers the skipped case and a failed mkdtemp, where there is no
    // directory to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(TlsTest, SecureWebSocketHandshake) {
  ServerOptions options;
  options.tls_cert_file = dir_ + "/cert.pem";
  options.tls_key_file = dir_ + "/key.pem";
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  EXPECT_EQ(server.endpoint().rfind("https://127.0.0.1:", 0), 0u);
  const std::string token = server.AddHost("secure");
  const std::string id = server.QueueEvent(token, "agent.exec", "{}").ValueOr("");

  std::ifstream cert_file(dir_ + "/cert.pem");
  const std::string cert((std::istreambuf_iterator<char>(cert_file)), {});
  ssl::context ctx(ssl::context::tls_client);
  // A self-signed certificate is its own authority, so the client has to be given it as one or the
  // verification below would fail.
  ctx.add_certificate_authority(asio::buffer(cert));
  // Without this a client accepts whatever certificate it is shown, and the test would not notice
  // a server that presents the wrong one.
  ctx.set_verify_mode(ssl::verify_peer);
  asio::io_context io;
  beast::tcp_stream tcp(io);
  ASSERT_FALSE(Connect(io, tcp, server.port()));
  beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), ctx);
  // The TLS handshake has to be finished before the WebSocket one, whose request already travels
  // encrypted.
  ASSERT_FALSE(Await(io, [&](auto h) { tls.async_handshake(ssl::stream_base::client, h); }));
  BasicWsClient<beast::ssl_stream<beast::tcp_stream>> ws(io, std::move(tls));
  ASSERT_FALSE(ws.Handshake(RpcTarget(token), true));
  EXPECT_EQ(json::parse(ws.Read().value_or("{}")).value("id", ""), id);

  // Plain HTTP on the TLS port gets no answer, and the server carries on.
  EXPECT_EQ(Post(server.port(), RpcTarget(token), Pull()).status, 0);
  // Counts the plain connection too: it was accepted as TCP and failed only afterwards.
  EXPECT_TRUE(server.WaitFor([&] { return server.stats().tcp_accepted == 2; }, kDeadline));
}

// --- hooks for the application: browser requests and sockets, journal, restore ---

// Polls a condition that the server does not know about.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // Checked before the clock, so a condition that already holds returns true without sleeping. It
  // runs on the calling thread again and again, and must take its own locks for data the server's
  // threads change.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A browser side scripted by the test.
class ScriptedWeb : public web::Handler {
 public:
  using UpgradeResult = std::variant<web::Response, std::shared_ptr<web::SocketHandler>>;
  // Both functions are called without a check, and an empty one would throw, so a test must set
  // the one it needs before its request is sent. Replace them while no request is in progress, as
  // nothing guards them.
  std::function<web::Response(const web::Request&)> handle;
  // Decides over a WebSocket request: returning a response refuses it with that answer, returning
  // a socket handler accepts it. The sink is the way to send to the browser.
  std::function<UpgradeResult(const web::Request&, std::shared_ptr<web::SocketSink>)> upgrade;

  web::Response Handle(const web::Request& request) override { return handle(request); }
  UpgradeResult Upgrade(const web::Request& request,
                        std::shared_ptr<web::SocketSink> sink) override {
    return upgrade(request, std::move(sink));
  }
};

// Echoes every frame with a prefix and notes what arrived.
class EchoSocket : public web::SocketHandler {
 public:
  explicit EchoSocket(std::shared_ptr<web::SocketSink> sink) : sink_(std::move(sink)) {}
  void OnMessage(std::string data, bool binary) override {
    // There is no return here: the echo is sent after the close as well, which lets the test show
    // that frames sent after Close do not go out.
    if (data == "close me") sink_->Close();
    // Comes before `data` is moved into the list below, and before the lock is taken, so the sink
    // is not called with the mutex held.
    sink_->Send("echo:" + data, binary);
    std::lock_guard<std::mutex> lock(mu_);
    frames_.emplace_back(std::move(data), binary);
    changed_.notify_all();
  }
  void OnClose() override {
    std::lock_guard<std::mutex> lock(mu_);
    // A count, not a flag, so that tests can see whether OnClose came more than once.
    ++closes_;
    changed_.notify_all();
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return closes_ > 0; });
  }
  int closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  std::vector<std::pair<std::string, bool>> frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

 private:
  std::shared_ptr<web::SocketSink> sink_;
  // Guards `frames_` and `closes_`, which the server's threads write while the test reads them.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, bool>> frames_;
  int closes_ = 0;
};

// A server with a browser side that the test scripts. Its limits are the smallest that still work,
// so that one blocked request fills the worker and the next one the queue.
class WebHookTest : public DashboardTest {
 protected:
  void SetUp() override {
    web_ = std::make_shared<ScriptedWeb>();
    web_->handle = [](const web::Request&) { return web::Response{200, "text/plain", "ok", {}}; };
    ServerOptions options;
    options.threads = 1;  // one network thread: a blocked handler would stall it
    options.web = web_;
    // One request can run and one can wait; a third at the same moment finds no room.
    options.web_workers = 1;
    options.web_queue_limit = 1;
    StartServer(std::move(options));
  }
  std::shared_ptr<ScriptedWeb> web_;
};

TEST_F(WebHookTest, BrowserRequestsRunOnWorkersAndKeepTheirHeaders) {
  std::mutex mu;
  std::vector<web::Request> seen;
  std::promise<void> release;
  // A shared future can be waited on by several calls, and once released it no longer blocks.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  web_->handle = [&](const web::Request& r) {
    {
      // The block ends the lock before the wait below. Holding it while blocked would stop any
      // other request from being noted.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    if (r.parsed.path == "/api/web/block") {
      ++blocked;
      released.wait();
    }
    // The headers include two that must not reach the client as given: a value with a line break,
    // which would smuggle in a cookie of its own, and a wrong Content-Length. The two Set-Cookie
    // lines must both survive.
    return web::Response{201,
                         "application/json",
                         R"({"a":1})",
                         {{"Set-Cookie", "a=1"},
                          {"Set-Cookie", "b=2"},
                          {"X-Injected", "x\r\nSet-Cookie: evil=1"},
                          {"Content-Length", "999"},
                          {"Cache-Control", "no-store"}}};
  };

  // The one worker waits in the handler: of two more requests one waits for
  // it and the other is turned away, and the agent's endpoints still answer.
  std::vector<std::thread> waiting;
  // Sized in advance so the elements stay put; each thread writes to a slot of its own.
  std::vector<HttpResult> held(3);
  waiting.emplace_back([&] { held[0] = Post(port_, "/api/web/block", "", {}, http::verb::get); });
  // The worker must be occupied before the other two are sent, or one of them could take it and
  // the outcome would vary.
  const bool blocking = Eventually([&] { return blocked == 1; });
  std::atomic<int> refused{0};
  for (int i = 1; i < 3; ++i) {
    waiting.emplace_back([&, i] {
      held[i] = Post(port_, "/api/web/more", "", {}, http::verb::get);
      refused += held[i].status == 503;
    });
  }
  // The refusal has to come while the worker is still blocked: a full queue is answered with 503
  // at once instead of making the caller wait.
  const bool one_refused = Eventually([&] { return refused == 1; });
  // There is a single network thread, so an answer here shows that the blocked handler does not
  // run on it.
  const int agent_status = Post(port_, RpcTarget(token_), Report({})).status;
  // Done before any fatal check, together with the joins: until the release, the waiting requests
  // would not end, and the threads must be joined before the test returns.
  release.set_value();
  for (std::thread& t : waiting) t.join();
  ASSERT_TRUE(blocking);
  EXPECT_TRUE(one_refused);
  EXPECT_EQ(agent_status, 200);
  // Which of the two later requests was turned away depends on timing, so the statuses are
  // compared without their order.
  std::multiset<int> statuses;
  for (const HttpResult& r : held) statuses.insert(r.status);
  EXPECT_EQ(statuses, (std::multiset<int>{201, 201, 503}));

  const HttpResult reply = Post(port_, "/api/web/hosts?x=a%20b", R"({"name":"n"})",
                                {{"Cookie", "vorlix_session=s1"}, {"X-CSRF-Token", "c1"}});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, R"({"a":1})");
  EXPECT_EQ(reply.content_type, "application/json");
  std::vector<std::string> cookies;
  // Looked up by walking the list, since indexing by name returns just the first of several equal
  // fields.
  for (const auto& field : reply.headers) {
    if (field.name() == http::field::set_cookie) cookies.emplace_back(field.value());
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  // An absent field reads as an empty text: the header with the line break was dropped as a whole.
  EXPECT_EQ(reply.headers["X-Injected"], "");
  // The real length of the body {"a":1}, not the 999 the handler claimed.
  EXPECT_EQ(reply.headers[http::field::content_length], "7");
  EXPECT_EQ(reply.headers[http::field::cache_control], "no-store");
  {
    std::lock_guard<std::mutex> lock(mu);
    const web::Request& r = seen.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/web/hosts?x=a%20b");
    EXPECT_EQ(r.parsed.path, "/api/web/hosts");
    // `target` keeps the text as sent, while parameters are decoded: "a%20b" becomes "a b".
    EXPECT_EQ(r.parsed.Param("x"), "a b");
    EXPECT_EQ(r.body, R"({"name":"n"})");
    EXPECT_EQ(r.peer, "127.0.0.1");
    bool csrf = false;
    // Names are passed on in lower case, although the client wrote X-CSRF-Token.
    for (const auto& [name, value] : r.headers) csrf |= name == "x-csrf-token" && value == "c1";
    EXPECT_TRUE(csrf);
  }

  // The agent's prefix never reaches the browser side, and browser requests
  // are not recorded (their bodies may hold passwords).
  const size_t calls = seen.size();
  EXPECT_EQ(Post(port_, "/api/clients/other", "").status, 404);
  // The 404 came from the server itself; the handler would have added an entry and answered 201.
  EXPECT_EQ(seen.size(), calls);
  for (const Message& m : server_->Received()) {
    EXPECT_FALSE(m.target.starts_with("/api/web/")) << m.target;
  }
}

TEST_F(WebHookTest, HeadGetsTheLengthWithoutTheBody) {
  // Gives a body for HEAD alone, so the length checked below can only come from what the handler
  // returned for it: 14 bytes.
  web_->handle = [](const web::Request& r) {
    return web::Response{200, "text/html", r.method == "HEAD" ? "<html>x</html>" : "", {}};
  };
  asio::io_context io;
  beast::tcp_stream stream(io);
  ASSERT_FALSE(Connect(io, stream, port_));
  http::request<http::empty_body> req(http::verb::head, "/index.html", 11);
  req.set(http::field::host, "127.0.0.1");
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_write(stream, req, h); }));
  // Shared by both reads on purpose: bytes left over from the first answer would be the start of
  // the second.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD announces a length but no body follows. Without this the parser would wait
  // for 14 bytes that never come.
  parser.skip(true);
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_read(stream, buffer, parser, h); }));
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[http::field::content_length], "14");
  EXPECT_EQ(parser.get()[http::field::content_type], "text/html");
  // The connection stays usable: the next answer is not mistaken for a body.
  http::request<http::empty_body> next(http::verb::get, "/other", 11);
  next.set(http::field::host, "127.0.0.1");
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_write(stream, next, h); }));
  http::response<http::string_body> res;
  ASSERT_FALSE(Await(io, [&](auto h) { http::async_read(stream, buffer, res, h); }));
  // Stray body bytes after the HEAD answer would have been read as the start of this one and made
  // it fail to parse.
  EXPECT_EQ(res.result_int(), 200);
}

TEST_F(WebHookTest, BrowserSocketsRelayBothWaysUncompressed) {
  // Filled by the upgrade function below and replaced at each accepted upgrade. The test reads it
  // after Open has returned.
  std::shared_ptr<EchoSocket> socket;
  std::string upgrade_path;
  web_->upgrade = [&](const web::Request& r, std::shared_ptr<web::SocketSink> sink)
      -> ScriptedWeb::UpgradeResult {
    upgrade_path = r.parsed.path;
    // A refusal travels back as an ordinary answer, so the browser sees the status the application
    // chose.
    if (r.parsed.Param("refuse") == "1") return web::Response{403, "application/json", "{}", {}};
    sink->Send("hello", false);  // before the handshake is done: kept until then
    socket = std::make_shared<EchoSocket>(sink);
    return socket;
  };

  WsClient refused;
  EXPECT_EQ(refused.Open(port_, "/api/web/terminals/t1?refuse=1"),
            websocket::error::upgrade_declined);
  EXPECT_EQ(refused->response.result_int(), 403);

  WsClient ws;
  ASSERT_FALSE(ws.Open(port_, "/api/web/terminals/t1?host=h", /*deflate=*/true));
  EXPECT_EQ(upgrade_path, "/api/web/terminals/t1");
  // The client offered compression, but the server did not take it up for a browser socket.
  EXPECT_EQ(ws->response[http::field::sec_websocket_extensions], "");
  EXPECT_EQ(ws->Read(), "hello");
  ASSERT_FALSE(ws->Write(std::string("\x01\x02", 2), true));
  bool binary = false;
  // Five characters of prefix and the two bytes sent make 7. The frame type comes back as it went
  // in.
  EXPECT_EQ(ws->Read(&binary), std::string("echo:\x01\x02", 7));
  EXPECT_TRUE(binary);
  ASSERT_FALSE(ws->Write("text"));
  EXPECT_EQ(ws->Read(&binary), "echo:text");
  EXPECT_FALSE(binary);

  // The handler closes: what it sent before still arrives, then the close.
  ASSERT_FALSE(ws->Write("close me"));
  // The echo of "close me" was sent after Close and does not arrive; the next thing the client
  // sees is the end.
  EXPECT_EQ(ws->Read(), std::nullopt);
  EXPECT_EQ(ws->read_error, websocket::error::closed);
  ASSERT_TRUE(socket->WaitClosed());
  // The binary frame, "text" and "close me".
  EXPECT_EQ(socket->frames().size(), 3u);
  // Closing from the handler's own side also leads to OnClose, and just once.
  EXPECT_EQ(socket->closes(), 1);

  // The browser goes away: OnClose once.
  WsClient second;
  ASSERT_FALSE(second.Open(port_, "/api/web/terminals/t2", false));
  // `socket` now points to the handler of the second connection, because the upgrade function ran
  // again.
  const std::shared_ptr<EchoSocket> other = socket;
  EXPECT_EQ(second->Read(), "hello");
  server_->DropConnections();
  ASSERT_TRUE(other->WaitClosed());
  EXPECT_EQ(other->closes(), 1);
}

TEST_F(DashboardTest, EndedSocketsAreRecordedAsClosed) {
  Queue("agent.terminal.request", R"({"request_id":"term-9"})");
  {
    WsClient rpc;
    ASSERT_FALSE(rpc.Open(port_, RpcTarget(token_)));
    WsClient term;
    ASSERT_FALSE(term.Open(port_, "/api/clients/terminal?token=" + token_ + "&id=term-9"));
    // Both sockets must be counted as open before the clients are destroyed, so that the server
    // has something to record as closed.
    ASSERT_TRUE(server_->WaitFor(
        [&] { return server_->stats().websockets_open == 1 && server_->stats().terminals_open == 1; },
        kDeadline));
  }  // both clients go away without a close frame
  for (const Endpoint endpoint : {Endpoint::kRpcWebSocket, Endpoint::kTerminal}) {
    // The end of a socket is recorded as a message of its own, with `closed` set and no body, and
    // still names the host and, for a terminal, its channel.
    const std::optional<Message> closed = server_->WaitForMessage(
        [&](const Message& m) { return m.endpoint == endpoint && m.closed; }, kDeadline);
    ASSERT_TRUE(closed.has_value()) << EndpointName(endpoint);
    EXPECT_EQ(closed->host, "web-1");
    EXPECT_FALSE(closed->handshake);
    EXPECT_TRUE(closed->body.empty());
    if (endpoint == Endpoint::kTerminal) {
      EXPECT_EQ(closed->channel, "term-9");
    }
  }
  // Refused upgrades never opened a socket, so nothing closes.
  WsClient refused;
  // An error code is true when it holds an error, so this expects the attempt to fail.
  EXPECT_TRUE(refused.Open(port_, RpcTarget("wrong")));
  int closes = 0;
  for (const Message& m : server_->Received()) closes += m.closed;
  // One each for the two sockets above.
  EXPECT_EQ(closes, 2);
}

// Records the journal; `answered` tells whether the test already holds the
// answer that the change was for.
class JournalTest : public DashboardTest {
 protected:
  // One journal call, and the value of `answered_` at the moment it was made.
  struct Entry {
    EventChange change;
    bool answered;
  };
  void SetUp() override { StartJournal({}); }
  // Installs the journal hook in the given options and starts the server. Derived fixtures call
  // this in place of StartServer, or nothing would be recorded.
  void StartJournal(ServerOptions options) {
    options.on_event = [this](const EventChange& change) {
      // The hook can be called from the thread that queues an event or from the server's, so the
      // list is guarded.
      std::lock_guard<std::mutex> lock(mu_);
      journal_.push_back({change, answered_.load()});
    };
    StartServer(std::move(options));
  }
  std::vector<std::pair<EventChange::Kind, std::string>> Kinds() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<EventChange::Kind, std::string>> out;
    for (const Entry& e : journal_) out.emplace_back(e.change.kind, e.change.event_id);
    return out;
  }
  std::vector<Entry> Journal() {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
  }

  // Tests set this right after they have read an answer or frame. An entry recorded with false was
  // therefore made before that point.
  std::atomic<bool> answered_{false};
  std::mutex mu_;
  std::vector<Entry> journal_;
};

using Kind = EventChange::Kind;

TEST_F(JournalTest, PostDeliveryIsJournalledBeforeTheAnswer) {
  const std::string id = Queue("agent.exec", R"({"task_id":"1","command":"id"})");
  {
    const std::vector<Entry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    const EventChange& queued = journal[0].change;
    EXPECT_EQ(queued.kind, Kind::kQueued);
    EXPECT_EQ(queued.host_uuid, server_->Hosts()[0].uuid);
    EXPECT_EQ(queued.method, "agent.exec");
    // Compared as parsed JSON, so spacing and the order of members do not matter.
    EXPECT_EQ(json::parse(queued.params_json), json({{"task_id", "1"}, {"command", "id"}}));
    EXPECT_LT(queued.created, queued.expires);
  }
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Pull())), std::vector<std::string>{id});
  // The second pull gets the same event again, as it was not acknowledged, but adds no second
  // entry to the journal.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Pull())), std::vector<std::string>{id});
  answered_ = false;
  // Acknowledges the event along with an id the server does not know; the unknown one is ignored
  // and leaves no trace in the journal.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Report({id, "unknown"}))),
            std::vector<std::string>{});
  answered_ = true;
  const std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kQueued, id}, {Kind::kHandedOut, id}, {Kind::kDone, id}};
  EXPECT_EQ(Kinds(), want);
  // The last entry is the completion. It was recorded before the test had the answer, so an agent
  // does not learn that its ack was taken before the journal has it.
  EXPECT_FALSE(Journal().back().answered);
}

TEST_F(JournalTest, PushIsJournalledBeforeTheFrameLeaves) {
  WsClient ws;
  ASSERT_FALSE(ws.Open(port_, RpcTarget(token_)));
  // With the socket known to be open, the event is pushed at once and not taken from a backlog.
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_open == 1; }, kDeadline));
  const std::string id = Queue("agent.exec", "{}");
  const std::optional<std::string> frame = ws->Read();
  answered_ = true;
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(json::parse(*frame).value("id", ""), id);
  // The completion follows the sending of the frame and can be recorded after the client has read
  // it, so the third entry is waited for.
  ASSERT_TRUE(Eventually([&] { return Kinds().size() == 3; }));
  const std::vector<std::pair<Kind, std::string>> want = {
      {Kind::kQueued, id}, {Kind::kPushing, id}, {Kind::kDone, id}};
  EXPECT_EQ(Kinds(), want);
  // Entry 1 is the one for pushing: it was made before the client had the frame in hand.
  EXPECT_FALSE(Journal()[1].answered);
}

class ShortLivedEventsTest : public JournalTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Short enough that an event is out of date by the time the test asks for it.
    options.event_ttl = 1ms;
    StartJournal(std::move(options));
  }
};

TEST_F(ShortLivedEventsTest, ExpiredAndRemovedEventsAreDropped) {
  const std::string expired = Queue("agent.exec", "{}");
  std::this_thread::sleep_for(5ms);  // lets the event expire; nothing is timed
  // The expired event is not handed out, and its removal has been journalled by the time this
  // answer is back.
  EXPECT_EQ(EventIds(Post(port_, RpcTarget(token_), Report({}))), std::vector<std::string>{});
  const std::string other = server_->AddHost("web-2");
  // This event may run out before its host is removed. Both ways of losing it are recorded as
  // dropped, so the expected list is the same.
  const std::string removed = server_->QueueEvent(other, "agent.exec", "{}").ValueOr("");
  const std::string uuid = server_->Hosts().back().uuid;
  ASSERT_TRUE(server_->RemoveHost(uuid).ok());
  const std::vector<std::pair<Kind, std::string>> want = {{Kind::kQueued, expired},
                                                          {Kind::kDropped, expired},
                                                          {Kind::kQueued, removed},
                                                          {Kind::kDropped, removed}};
  EXPECT_EQ(Kinds(), want);
}

TEST(RestoreEventTest, RestoredEventsKeepTheirIdsAndState) {
  std::mutex mu;
  std::vector<std::pair<Kind, std::string>> journal;
  ServerOptions options;
  options.on_event = [&](const EventChange& c) {
    std::lock_guard<std::mutex> lock(mu);
    journal.emplace_back(c.kind, c.event_id);
  };
  TestServer server(std::move(options));
  const std::string token = "restored-host-token-0123456789abcdef";
  // The server is given the digest of the token, not the token itself; the agent still logs in
  // with the token.
  ASSERT_TRUE(server.AddKnownHost("old", "uuid-1", SecretDigest(token)).ok());
  const auto now = std::chrono::system_clock::now();
  const auto later = now + 1h;
  ASSERT_TRUE(server.RestoreEvent("uuid-1", "evt-a", "agent.exec", R"({"task_id":"a"})", now,
                                  later, /*handed_out=*/true)
                  .ok());
  ASSERT_TRUE(server.RestoreEvent("uuid-1", "evt-b", "agent.exec", "", now, later, false).ok());
  ASSERT_TRUE(server.RestoreEvent("uuid-1", "evt-t", "agent.terminal.request",
                                  R"({"request_id":"r9"})", now, later, false)
                  .ok());
  // Three restores that must fail: a host that is not known, an id already in use, and parameters
  // that are not JSON.
  EXPECT_FALSE(server.RestoreEvent("uuid-2", "evt-c", "agent.exec", "", now, later, false).ok());
  EXPECT_FALSE(server.RestoreEvent("uuid-1", "evt-b", "agent.exec", "", now, later, false).ok());
  EXPECT_FALSE(server.RestoreEvent("uuid-1", "evt-d", "agent.exec", "{x", now, later, false).ok());
  // Started after the restore, so the first connection already finds the events.
  ASSERT_TRUE(server.Start().ok());

  // The queued ones are pushed; the one handed out before stays for POST.
  WsClient ws;
  ASSERT_FALSE(ws.Open(server.port(), RpcTarget(token)));
  // Pushed in the order they were restored. "evt-a" came first but is passed over, because it was
  // restored as handed out.
  EXPECT_EQ(json::parse(ws->Read().value_or("{}")).value("id", ""), "evt-b");
  EXPECT_EQ(json::parse(ws->Read().value_or("{}")).value("id", ""), "evt-t");
  // The two pushed events are finished, and the third still waits for its ack.
  EXPECT_TRUE(server.WaitFor(
      [&] { return server.PendingEvents(token) == std::vector<std::string>{"evt-a"}; }, kDeadline));
  const HttpResult pulled = Post(server.port(), RpcTarget(token), Pull());
  EXPECT_EQ(EventIds(pulled), std::vector<std::string>{"evt-a"});
  EXPECT_EQ(json::parse(pulled.body)["result"]["events"][0]["params"]["task_id"], "a");
  WsClient term;
  // The terminal opens, so restoring its request also made the id "r9" known again, as queueing it
  // would.
  EXPECT_FALSE(term.Open(server.port(), "/api/clients/terminal?token=" + token + "&id=r9"));

  // Restoring journals nothing of its own: the store has those events already.
  std::lock_guard<std::mutex> lock(mu);
  // Entries for pushing or finishing are expected here, and just the queued kind would mean that
  // an event is stored twice.
  for (const auto& [kind, id] : journal) EXPECT_NE(kind, Kind::kQueued) << id;
}

TEST_F(RegisterTest, DiscoveryKeyDigestCanBeReplaced) {
  const auto status = [&](const std::string& key) {
    return Post(port_, "/api/clients/register?name=h", "{}", {{"Authorization", "Bearer " + key}})
        .status;
  };
  // Takes effect while the server runs: the old key stops working and the new one is accepted,
  // each from the next request on.
  server_->SetDiscoveryKeyDigest(SecretDigest("second-key"));
  EXPECT_EQ(status("disc-key-1"), 401);
  EXPECT_EQ(status("second-key"), 200);
  // No digest turns registration off, and even the key that worked a moment ago is refused.
  server_->SetDiscoveryKeyDigest(std::nullopt);
  EXPECT_EQ(status("second-key"), 401);
}

TEST(RegisterHookTest, TheHookKeepsRenamesOrRefusesTheHost) {
  std::vector<HostInfo> kept;
  ServerOptions options;
  options.discovery_key = "disc-key-2";
  // The hook gets the new host by reference before it is added. It can change it, as the name
  // here, or return an error to keep it out; an empty Error means success.
  options.on_register = [&](HostInfo& host) -> Error {
    if (host.name == "bad") return Error::New("store is full");
    host.name += " (2)";
    // Copied after the rename, with the token and uuid the server chose. No lock is needed, as the
    // test reads the list after the answer has arrived.
    kept.push_back(host);
    return Error();
  };
  TestServer server(std::move(options));
  ASSERT_TRUE(server.Start().ok());
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer disc-key-2"}};
  const HttpResult ok = Post(server.port(), "/api/clients/register?name=web", "{}", auth);
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(kept.size(), 1u);
  // The agent receives the same token and uuid that the hook saw, so what an application stores
  // here will match later logins.
  EXPECT_EQ(json::parse(ok.body)["data"]["token"], kept[0].token);
  EXPECT_EQ(json::parse(ok.body)["data"]["uuid"], kept[0].uuid);
  ASSERT_EQ(server.Hosts().size(), 1u);
  EXPECT_EQ(server.Hosts()[0].name, "web (2)");

  // The hook's error becomes a 500, and the host count stays at one.
  EXPECT_EQ(Post(server.port(), "/api/clients/register?name=bad", "{}", auth).status, 500);
  EXPECT_EQ(server.Hosts().size(), 1u);
}

}  // namespace
}  // namespace vorlix::dashboard
