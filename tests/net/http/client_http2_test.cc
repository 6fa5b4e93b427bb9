// The HTTP client on HTTP/2 sessions: redirects followed on the session, and
// the single retry of a request that a kept session provably did not process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/http/client.h"
#include "net/tls_http2_server.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttp2Server;
using testing::FakeRequest;
using testing::TlsHttp2Server;

// Each call makes a separate client, so no test case starts with a session kept by another.
std::unique_ptr<Client> h2Client(int max_redirects) {
  ClientOptions options;
  options.timeout = 10s;
  options.ignore_unsafe_cert = true;  // the fake server's certificate is self-signed
  options.force_http2 = true;
  options.use_proxy = false;
  options.resolver = dns::SystemResolver();
  options.max_redirects = max_redirects;
  return std::make_unique<Client>(std::move(options));
}

TEST(ClientHttp2, RedirectsAreFollowedOnTheSession) {
  // Atomic because the test thread stores it only once the server is running and its URL known,
  // while handlers read it on a server thread.
  std::atomic<int> port{0};
  TlsHttp2Server server([&](int) {
    FakeHttp2Server::Script script;
    script.on_request = [&](FakeHttp2Server::Control& control, const FakeRequest& r) {
      const std::string path = r.header(":path");
      if (path.starts_with("/hop/")) {
        // A body past what the client drains before it lets the stream go.
        std::string body(path.ends_with("big") ? 200 << 10 : 10, 'x');
        // The status is the three characters after "/hop/": "/hop/302big" gives 302, and its
        // ending selects a body of 200 << 10 = 204800 bytes.
        control.Reply(r.stream_id, std::stoi(path.substr(5, 3)), body, {{"location", "/end"}});
      } else if (path == "/away") {
        // Same port but another host name, so the client must treat it as a different origin and
        // drop the Authorization header.
        control.Reply(r.stream_id, 302, "",
                      {{"location", "https://localhost:" + std::to_string(port) + "/end"}});
      } else {
        // Echoes the method, body and authorization, so the reply text shows what survived the
        // redirect.
        control.Reply(r.stream_id, 200,
                      r.header(":method") + " " + r.body + "|" + r.header("authorization"));
      }
    };
    return script;
  });
  // The URL with an empty path ends in its port, so everything after the last colon is the number.
  port = std::stoi(server.url("").substr(server.url("").rfind(':') + 1));
  auto client = h2Client(10);

  // 301, 302 and 303 turn POST or PUT into a GET without the body, while 307 and 308 repeat both
  // method and body. A request that was a GET already keeps its body "data" even through a 302.
  struct Case {
    const char* path;
    const char* method;
    const char* want;  // what the final hop received
  } cases[] = {
      {"/hop/301", "POST", "GET |Bearer t"},      {"/hop/302", "POST", "GET |Bearer t"},
      {"/hop/303", "PUT", "GET |Bearer t"},       {"/hop/307", "POST", "POST data|Bearer t"},
      {"/hop/308", "PUT", "PUT data|Bearer t"},   {"/hop/302big", "GET", "GET data|Bearer t"},
      {"/away", "GET", "GET data|"},
  };
  for (const Case& c : cases) {
    std::vector<int> heads;
    Request request{.method = c.method,
                    .url = server.url(c.path),
                    .headers = {{"Authorization", "Bearer t"}},
                    .body = "data"};
    request.on_head = [&](const Response& head) {
      heads.push_back(head.status_code);
      return Error();
    };
    auto response = client->Do(request);
    ASSERT_TRUE(response.ok()) << c.path << ": " << response.error().message();
    EXPECT_EQ(response->body, c.want) << c.path;
    EXPECT_EQ(heads, std::vector<int>{200}) << c.path;  // never a redirect's head
  }
  // One session for the host, one for the other name.
  EXPECT_EQ(server.accepted(), 2);

  // One hop is within the limit of 2, so the redirect is followed to /end.
  auto stopped = h2Client(2)->Do({.url = server.url("/hop/302")});
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  // Run inside a lambda so that the looping server lives until Do has returned, while the result
  // outlives it. Each reply points back to the same path, so only the client's limit of 3 ends the
  // chain.
  auto looping = [&] {
    TlsHttp2Server loop([](int) {
      FakeHttp2Server::Script script;
      script.on_request = [](FakeHttp2Server::Control& control, const FakeRequest& r) {
        control.Reply(r.stream_id, 302, "", {{"location", "/again"}});
      };
      return script;
    });
    return h2Client(3)->Do({.url = loop.url("/again")});
  }();
  ASSERT_FALSE(looping.ok());
  // The port differs from run to run, so only the end of the message is compared.
  EXPECT_TRUE(looping.error().message().ends_with("/again\": stopped after 3 redirects"))
      << looping.error().message();
}

// The second request on the kept session meets `refusal`; every later
// connection answers it, unless `refuse_again`.
TEST(ClientHttp2, RequestsAKeptSessionDidNotProcessAreRetriedOnce) {
  enum class Refusal { kGoawayBelow, kRefusedStream, kGoawayAbove, kInternalReset };
  struct Case {
    const char* name;
    Refusal refusal;
    bool refuse_again;
    bool want_ok;
    int want_connections;
  } cases[] = {
      {"GOAWAY below the stream", Refusal::kGoawayBelow, false, true, 2},
      {"REFUSED_STREAM", Refusal::kRefusedStream, false, true, 2},
      {"refused on the new connection too", Refusal::kRefusedStream, true, false, 2},
      // The server may have acted on these: never sent twice.
      {"GOAWAY that covers the stream", Refusal::kGoawayAbove, false, false, 1},
      {"stream reset for another reason", Refusal::kInternalReset, false, false, 1},
  };
  for (const Case& c : cases) {
    // Counts the requests that were answered, not the refused ones. Handlers add to it on server
    // threads, hence the atomic.
    std::atomic<int> processed{0};
    TlsHttp2Server server([&](int connection) {
      FakeHttp2Server::Script script;
      // connection is copied because the outer callback has returned by the time requests arrive.
      // seen belongs to this one connection and counts its requests, which is why the lambda is
      // mutable.
      script.on_request = [&, connection, seen = 0](FakeHttp2Server::Control& control,
                                                     const FakeRequest& r) mutable {
        // On connection 0 the first request makes seen 1 and is served, and the second makes it 2
        // and is refused. Later connections refuse only when the case says so.
        const bool refuse = (connection == 0 && ++seen == 2) || (connection > 0 && c.refuse_again);
        if (!refuse) {
          ++processed;
          control.Reply(r.stream_id, 200, "served by " + std::to_string(connection));
          return;
        }
        switch (c.refusal) {
          case Refusal::kGoawayBelow:
            // Client streams have odd ids, so two less is the stream before: for a request on
            // stream 3 the GOAWAY names 1, which marks 3 as not processed.
            control.Goaway(r.stream_id - 2, NGHTTP2_NO_ERROR);
            control.CloseAfterFlush();
            break;
          case Refusal::kRefusedStream:
            // The connection stays open here, yet the case expects two connections: the retry must
            // not reuse the session that refused it.
            control.Reset(r.stream_id, NGHTTP2_REFUSED_STREAM);
            break;
          case Refusal::kGoawayAbove:
            // Names the request's own stream, so the client cannot tell whether it was processed
            // and must report the failure.
            control.Goaway(r.stream_id, NGHTTP2_INTERNAL_ERROR);
            control.CloseAfterFlush();
            break;
          case Refusal::kInternalReset:
            control.Reset(r.stream_id, NGHTTP2_INTERNAL_ERROR);
            break;
        }
      };
      return script;
    });
    auto client = h2Client(0);
    auto first = client->Do({.url = server.url("/one")});
    // Has to succeed, since it leaves behind the kept session that the second request meets.
    ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
    auto second = client->Do({.url = server.url("/two")});
    EXPECT_EQ(second.ok(), c.want_ok) << c.name << ": "
                                      << (second.ok() ? second->body : second.error().message());
    if (c.want_ok && second.ok()) {
      // Connections are numbered from 0, so this text proves that the answer came from the second
      // one.
      EXPECT_EQ(second->body, "served by 1") << c.name;
    }
    // In the case refused twice, a count of 2 shows that no third attempt was made.
    EXPECT_EQ(server.accepted(), c.want_connections) << c.name;
    // The first request always counts once; a successful second one adds its single answered
    // attempt.
    EXPECT_EQ(processed.load(), c.want_ok ? 2 : 1) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::http
