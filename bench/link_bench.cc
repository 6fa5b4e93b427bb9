// The server link's two hot paths, in process on 127.0.0.1: one report
// POSTed through the agent's cached HTTP client to the dashboard core, and
// one message echoed over the agent's WebSocket by a plain Beast server.
// The same file builds against older trees, so the figures compare across
// builds: run it on each and put the lines side by side.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include <sys/socket.h>

#include "dashboard/server/testing/test_server.h"
#include "net/http/client.h"
#include "link/session/connect.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace vorlix;

// A report of the usual size, as the agent would send it.
std::string reportBody() {
  std::string disks;
  for (int i = 0; i < 8; ++i) {
    disks += std::string(i ? "," : "") + "{\"mount\":\"/m" + std::to_string(i) +
             "\",\"total\":1000000000,\"used\":123456789}";
  }
  return "{\"jsonrpc\":\"2.0\",\"method\":\"agent.report\",\"params\":{\"report\":{\"cpu\":"
         "{\"usage\":12.5},\"ram\":{\"total\":8000000000,\"used\":4000000000},\"disk\":[" +
         disks + "],\"uptime\":12345,\"process\":321,\"message\":\"\"}}}";
}

void BM_ReportPostRoundTrip(benchmark::State& state) {
  dashboard::TestServer server{dashboard::ServerOptions{}};
  if (!server.Start().ok()) {
    state.SkipWithError("dashboard core did not start");
    return;
  }
  const std::string url = server.endpoint() + "/api/clients/v2/rpc?token=" + server.AddHost("b");
  auto client = http::GetHTTPClientWithPreference(30s, "");
  const std::string body = reportBody();
  for (auto _ : state) {
    auto reply = client->Do({.method = "POST",
                             .url = url,
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body});
    if (!reply.ok() || reply->status_code != 200) {
      state.SkipWithError(reply.ok() ? reply->status.c_str() : reply.error().message().c_str());
      break;
    }
  }
  server.Stop();
}

// Echoes every message on every connection until the acceptor closes.
class EchoServer {
 public:
  EchoServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec) return;
        beast::websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        beast::flat_buffer buffer;
        while (!ec) {
          ws.read(buffer, ec);
          if (ec) break;
          ws.text(ws.got_text());
          ws.write(buffer.data(), ec);
          buffer.consume(buffer.size());
        }
      }
    });
  }
  ~EchoServer() {
    // Wakes the blocked accept (closing alone would not).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_WebSocketEcho(benchmark::State& state) {
  EchoServer echo;
  auto conn = server::connectWebSocket("ws://127.0.0.1:" + std::to_string(echo.port()) + "/echo");
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  const std::string body = reportBody();
  for (auto _ : state) {
    if (Error err = (*conn)->WriteJSON(body); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    auto back = (*conn)->ReadMessage();
    if (!back.ok()) {
      state.SkipWithError(back.error().message().c_str());
      break;
    }
  }
  (void)(*conn)->Close();
}

BENCHMARK(BM_ReportPostRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WebSocketEcho)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
