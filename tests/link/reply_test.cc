/*
 * Sends ping, task and file results through reply channels and checks what the dashboard's test
 * server receives: the endpoint, the encoding and the exact bytes. The fixture starts the server,
 * points the global configuration at it and opens a real WebSocket, in that order, as each step
 * needs the one before. Each message carries a marker by which its copies are found again among
 * all that the server recorded. Further tests cover retries after refused POSTs and a ping on a
 * closed connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/spool.h"
#include "config/config.h"
#include "dashboard/server/testing/test_server.h"
#include "link/reply/channel.h"
#include "link/session/connect.h"
#include "testing/log_capture.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;

constexpr auto kWait = 10s;

// A channel of each origin against the dashboard core: one on a real
// WebSocket to it, one as for a POST reply.
class ReplyChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is shared by the whole process, so TearDown puts this copy back for later
    // tests.
    saved_ = GlobalConfig();
    ASSERT_TRUE(server_.Start().ok());
    GlobalConfig().Endpoint = server_.endpoint();
    GlobalConfig().Token = server_.AddHost("reply");
    // Endpoint and token must be set by now, because the address is built from the configuration.
    Result<std::shared_ptr<ws::SafeConn>> conn = connectWebSocket(buildWebSocketEndpoint());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conn_ = *conn;
  }
  void TearDown() override {
    // Null if SetUp stopped at one of its assertions.
    if (conn_) (void)conn_->Close();
    GlobalConfig() = saved_;
  }

  // A channel made without a connection stands for an event that came in a POST reply.
  ReplyChannel channel(bool on_websocket) const {
    return on_websocket ? ReplyChannel(conn_) : ReplyChannel();
  }

  // Every received copy of the message carrying `marker`.
  std::vector<dashboard::Message> copiesOf(const std::string& marker) const {
    std::vector<dashboard::Message> out;
    for (const dashboard::Message& m : server_.Received()) {
      // Handshakes are recorded too, and are left out so that only messages count.
      if (!m.handshake && m.body.find(marker) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  Config saved_;
  dashboard::TestServer server_;
  std::shared_ptr<ws::SafeConn> conn_;
};

// The marker is inserted unescaped, so it must not contain quotes or backslashes.
std::string notification(std::string_view method, const std::string& marker) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":{"marker":")" +
         marker + R"("}})";
}

TEST_F(ReplyChannelTest, EachKindOfResultTakesItsOwnRouteFromEitherOrigin) {
  enum class Kind { kPing, kTaskStreamed, kTaskWhole, kFile };
  struct Case {
    const char* name;
    Kind kind;
    bool on_websocket;
    bool compression_off;
    Endpoint want_endpoint;
    const char* want_encoding;  // of the POST; "" for plain
  };
  const Case cases[] = {
      {"ping from a WebSocket", Kind::kPing, true, false, Endpoint::kRpcWebSocket, ""},
      {"ping from a POST reply", Kind::kPing, false, false, Endpoint::kRpcPost, "gzip"},
      // Task and file results never go on the WebSocket, whatever the origin.
      {"streamed task from a WebSocket", Kind::kTaskStreamed, true, false, Endpoint::kRpcPost,
       "gzip"},
      {"streamed task from a POST reply", Kind::kTaskStreamed, false, false, Endpoint::kRpcPost,
       "gzip"},
      {"streamed task, compression off", Kind::kTaskStreamed, false, true, Endpoint::kRpcPost, ""},
      {"whole task from a WebSocket", Kind::kTaskWhole, true, false, Endpoint::kRpcPost, "gzip"},
      {"file from a WebSocket", Kind::kFile, true, false, Endpoint::kRpcPost, ""},
      {"file from a POST reply", Kind::kFile, false, false, Endpoint::kRpcPost, ""},
  };
  MemoryBudget budget(1 << 20);
  int n = 0;
  for (const Case& c : cases) {
    const std::string marker = "m" + std::to_string(++n);
    // Assigned on each turn, so that the one case with compression off does not affect those after
    // it.
    GlobalConfig().DisableCompression = c.compression_off;
    const ReplyChannel reply = channel(c.on_websocket);
    std::string sent;
    switch (c.kind) {
      case Kind::kPing:
        sent = notification("agent.pingResult", marker);
        reply.SendPingResult(sent);
        break;
      case Kind::kTaskStreamed: {
        sent = notification("agent.taskResult", marker);
        // In pieces, as a large result comes out of its spool.
        Error err = reply.SendTaskResult(
            [&](const PieceSink& sink) {
              // The pieces cut through JSON tokens at will, and the last may be shorter than 7
              // bytes. An error from the sink ends the loop and becomes the result of the
              // producer.
              for (size_t at = 0; at < sent.size(); at += 7) {
                VORLIX_RETURN_IF_ERROR(sink(std::string_view(sent).substr(at, 7)));
              }
              return Error();
            },
            budget);
        ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
        break;
      }
      case Kind::kTaskWhole: {
        sent = notification("agent.taskResult", marker);
        Error err = reply.SendTaskResult(sent);
        ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
        break;
      }
      case Kind::kFile:
        sent = notification("agent.file.result", marker);
        // The callback receives the pauses between attempts. A delivery that works the first time
        // has none, so a call is a failure.
        reply.SendFileResult(sent, [&](std::chrono::milliseconds) { ADD_FAILURE() << c.name; });
        break;
    }
    // A ping reports no result to its caller, so arrival has to be waited for. The count is
    // checked afterwards, to catch a message sent on both routes.
    ASSERT_TRUE(server_.WaitFor([&] { return !copiesOf(marker).empty(); }, kWait)) << c.name;
    std::vector<dashboard::Message> got = copiesOf(marker);
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].endpoint, c.want_endpoint) << c.name;
    // A WebSocket message is written as a JSON text with its line feed.
    const std::string want_body = c.want_endpoint == Endpoint::kRpcWebSocket ? sent + "\n" : sent;
    // Also holds for gzip cases: the server records the body after decompression.
    EXPECT_EQ(got[0].body, want_body) << c.name << ": the bytes arrive as sent";
    if (c.want_endpoint == Endpoint::kRpcPost) {
      EXPECT_EQ(got[0].Header("content-encoding"), c.want_encoding) << c.name;
      EXPECT_EQ(got[0].Header("content-type"), "application/json") << c.name;
    }
  }
}

TEST_F(ReplyChannelTest, FileResultsFromAWebSocketEventAreRetriedByPost) {
  // Refuses the next two POSTs, so the third attempt is the one that succeeds.
  server_.ScriptPost({.status = 502, .body = ""}, 2);
  std::vector<std::chrono::milliseconds> pauses;
  const std::string sent = notification("agent.file.result", "retried");
  ReplyChannel(conn_).SendFileResult(sent,
                                     [&](std::chrono::milliseconds p) { pauses.push_back(p); });
  // One pause after each refusal, the second twice as long. The callback just notes them, so the
  // test does not spend that time.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms}));
  std::vector<dashboard::Message> got = copiesOf("retried");
  ASSERT_EQ(got.size(), 3u) << "two refusals, then the delivery";
  for (const dashboard::Message& m : got) {
    EXPECT_EQ(m.endpoint, Endpoint::kRpcPost);
    EXPECT_EQ(m.Header("content-encoding"), "");
  }
}

TEST_F(ReplyChannelTest, AFailedPingWriteIsLoggedNotSentElsewhere) {
  (void)conn_->Close();
  // Installed after the close, so that anything logged by closing is not counted below.
  testing::LogCapture log;
  const std::string sent = notification("agent.pingResult", "lost");
  ReplyChannel(conn_).SendPingResult(sent);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].starts_with("Failed to write JSON to WebSocket: "))
      << log.messages()[0];
  EXPECT_TRUE(copiesOf("lost").empty()) << "a WebSocket event's ping never falls back to POST";
}

}  // namespace
}  // namespace vorlix::server
