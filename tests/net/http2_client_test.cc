// The HTTP/2 client against a scripted nghttp2 server that misbehaves on purpose.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/fake_http2_server.h"
#include "net/http2/client.h"

namespace vorlix::net {
namespace {

using std::string_literals::operator""s;
using testing::FakeHttp2Server;
using testing::FakeRequest;
using Control = FakeHttp2Server::Control;

Http2Request get(std::string path = "/") {
  Http2Request request;
  request.method = "GET";
  request.scheme = "https";
  request.authority = "fake.test";
  request.path = std::move(path);
  return request;
}

// Without callbacks the body is collected in the response, up to max_body, which defaults to 1 <<
// 20 = 1048576 bytes.
Result<Http2Response> roundTrip(Http2Connection& conn, const Http2Request& request,
                                size_t max_body = 1 << 20,
                                std::function<Error(const Http2Response&)> on_head = nullptr,
                                std::function<Error(std::string_view)> on_body = nullptr) {
  return conn.RoundTrip(request, max_body, on_head, on_body);
}

// A connected client over a fake server running `script`.
struct Fixture {
  // The handshake result is stored and not asserted, because some scripts break the connection
  // from the start and their tests look at the error of the first exchange instead.
  explicit Fixture(FakeHttp2Server::Script script)
      : server(std::move(script)), conn(server.client()) {
    handshake = conn.Handshake();
  }
  // conn is built from server.client(), and members are initialised in declaration order, so
  // server has to stay above conn. Destruction runs the other way: the connection goes first.
  FakeHttp2Server server;
  Http2Connection conn;
  Error handshake;
};

TEST(Http2Client, RequestIsSentInHttp2Form) {
  Fixture f(
      {.on_request = [](Control& c, const FakeRequest& r) { c.Reply(r.stream_id, 200, "ok"); }});
  ASSERT_TRUE(f.handshake.ok()) << f.handshake.message();
  Http2Request request = get("/p?q=1");
  request.method = "POST";
  request.authority = "";
  request.headers = {{"User-Agent", "vorlix"},
                     {"Host", "dash.example:8443"},
                     {"Connection", "keep-alive"},
                     {"Transfer-Encoding", "chunked"},
                     {"Content-Length", "999"},
                     {"Content-Encoding", "gzip"},
                     {"TE", "gzip"},
                     {"Keep-Alive", "5"}};
  request.body = "abc";
  auto got = roundTrip(f.conn, request);
  ASSERT_TRUE(got.ok()) << got.error().message();

  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // HTTP/2 puts the pseudo-headers first and wants lower-case names. Host has moved into
  // :authority. Connection, Transfer-Encoding and Keep-Alive describe an HTTP/1 connection and are
  // dropped, as is TE, which may hold nothing but trailers. The caller's content-length of 999
  // gives way to 3, the real size of abc.
  EXPECT_EQ(requests[0].headers, (testing::HeaderList{{":method", "POST"},
                                                      {":scheme", "https"},
                                                      {":authority", "dash.example:8443"},
                                                      {":path", "/p?q=1"},
                                                      {"user-agent", "vorlix"},
                                                      {"content-encoding", "gzip"},
                                                      {"content-length", "3"}}));
  EXPECT_EQ(requests[0].body, "abc");
}

TEST(Http2Client, UnsafeHeaderIsRefusedBeforeSending) {
  Fixture f(
      {.on_request = [](Control& c, const FakeRequest& r) { c.Reply(r.stream_id, 200, ""); }});
  // A line break in a value, a space in a name, and a pseudo-header passed as an ordinary header,
  // which would set :path a second time.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Split", "a\r\nx-injected: 1"}, {"Bad Name", "v"}, {":path", "/other"}}) {
    Http2Request request = get();
    request.headers = {{name, value}};
    auto got = roundTrip(f.conn, request);
    EXPECT_EQ(got.error().message(), "http2: invalid request header \"" + name + "\"");
  }
  EXPECT_TRUE(roundTrip(f.conn, get()).ok());
  // The server saw one request out of four calls, so the three refused ones did not reach it, and
  // refusing them left the connection fit for use.
  EXPECT_EQ(f.server.requests().size(), 1u);
}

TEST(Http2Client, ResponseHeadAndBody) {
  Fixture f({.on_request = [](Control& c, const FakeRequest& r) {
    // An interim 1xx response is not the answer: the head callback has to skip this 103 and run
    // once, with the 201.
    c.Interim(r.stream_id, 103);
    c.Reply(r.stream_id, 201, "created", {{"x-reply", "yes"}});
  }});
  int heads = 0;
  std::string streamed;
  // The body limit is 0 here, yet all seven bytes of the body arrive: with a body callback the
  // limit is not applied.
  auto got = roundTrip(
      f.conn, get(), 0,
      [&](const Http2Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 201);
        EXPECT_TRUE(streamed.empty()) << "the head comes before any body byte";
        return Error();
      },
      [&](std::string_view chunk) {
        streamed.append(chunk);
        return Error();
      });
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(streamed, "created");
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "");
  // The :status field is reported through status and left out of the headers. The content-length
  // of 7 is the size of created.
  EXPECT_EQ(got->headers, (testing::HeaderList{{"content-length", "7"}, {"x-reply", "yes"}}));
  EXPECT_TRUE(f.conn.Usable());
}

TEST(Http2Client, BodyLimitIsExactAndCostsOnlyTheStream) {
  Fixture f({.on_request = [](Control& c, const FakeRequest& r) {
    c.Reply(r.stream_id, 200, std::string(1000, 'b'));
  }});
  // The body has 1000 bytes: a limit of 999 refuses it, and a limit of 1000 lets it through. The
  // second call uses the same connection, so refusing a body must not disturb it.
  auto over = roundTrip(f.conn, get(), 999);
  EXPECT_EQ(over.error().message(), "http2: response body is larger than the limit of 999 bytes");
  EXPECT_TRUE(f.conn.Usable());
  auto exact = roundTrip(f.conn, get(), 1000);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 1000u);
}

// One header repeated from the compression table costs a byte or two on the
// wire: a small frame can stand for a huge head.
TEST(Http2Client, HugeResponseHeadIsCutOff) {
  // Each header counts at least 8 + 3000 bytes once expanded, so 100 of them make 300800, past the
  // limit of 262144.
  Fixture f({.on_request = [](Control& c, const FakeRequest& r) {
    testing::HeaderList many(100, {"x-filler", std::string(3000, 'h')});
    c.Reply(r.stream_id, 200, "", many);
  }});
  EXPECT_EQ(roundTrip(f.conn, get()).error().message(),
            "http2: response header block is larger than 262144 bytes");
  EXPECT_TRUE(f.conn.Usable());
}

TEST(Http2Client, CallbackErrorsComeBackUnchanged) {
  // The tag is how the test knows its own error again; the message alone could be repeated in a
  // new error.
  static constexpr ErrorTag kMine{"mine"};
  Fixture f(
      {.on_request = [](Control& c, const FakeRequest& r) { c.Reply(r.stream_id, 200, "x"); }});
  const Error mine = Error::Tagged(kMine, "disk full");
  struct Case {
    const char* name;
    std::function<Error(const Http2Response&)> on_head;
    std::function<Error(std::string_view)> on_body;
    // When true, the failing callback is the request's body_reader, which is set on the request
    // and not passed to roundTrip.
    bool reader;
  } cases[] = {
      {"head", [&](const Http2Response&) { return mine; }, nullptr, false},
      {"body", nullptr, [&](std::string_view) { return mine; }, false},
      {"reader", nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    Http2Request request = get();
    if (c.reader) {
      request.method = "PUT";
      request.body_reader = [&](int64_t, char*, size_t) -> Result<size_t> { return mine; };
    }
    auto got = roundTrip(f.conn, request, 100, c.on_head, c.on_body);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Is(kMine)) << c.name;
    EXPECT_EQ(got.error().message(), "disk full") << c.name;
    // Only the stream was cancelled.
    auto next = roundTrip(f.conn, get());
    EXPECT_TRUE(next.ok()) << c.name << ": " << next.error().message();
  }
}

TEST(Http2Client, StreamedBodyWithAndWithoutLength) {
  Fixture f(
      {.on_request = [](Control& c, const FakeRequest& r) { c.Reply(r.stream_id, 200, ""); }});
  const std::string data = "0123456789";
  // The offset to read from is at, and returning 0 ends the body. Given room for 3 bytes, the
  // calls at 0, 3, 6 and 9 return 3, 3, 3 and 1, and the call at 10 returns 0, so the client has
  // to gather the body from several short reads.
  auto reader = [&](int64_t at, char* buf, size_t cap) -> Result<size_t> {
    size_t n = std::min<size_t>({cap, 3, data.size() - static_cast<size_t>(at)});
    std::memcpy(buf, data.data() + at, n);
    return n;
  };
  Http2Request request = get();
  request.method = "PUT";
  request.body_reader = reader;
  request.body_length = 10;
  ASSERT_TRUE(roundTrip(f.conn, request).ok());
  // A length of -1 means unknown: no content-length is sent, and the end of the stream marks the
  // end of the body.
  request.body_length = -1;
  ASSERT_TRUE(roundTrip(f.conn, request).ok());
  // More is promised than the reader has: it returns 0 at offset 10, two bytes short, and the
  // exchange fails instead of passing a short body off as complete.
  request.body_length = 12;
  EXPECT_EQ(roundTrip(f.conn, request).error().message(),
            "http2: request body ended after 10 of 12 bytes");

  auto requests = f.server.requests();
  // Two of the three: the server does not list the request that was cut short.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, data);
  EXPECT_EQ(requests[0].header("content-length"), "10");
  EXPECT_EQ(requests[1].body, data);
  EXPECT_EQ(requests[1].header("content-length"), "");
}

TEST(Http2Client, ResponseBreakingTheRulesFails) {
  struct Case {
    const char* name;
    testing::HeaderList extra;
    std::string error;
  } cases[] = {
      {"body longer than its content-length",
       {{"content-length", "5"}},
       "http2: malformed response from server: stream reset with PROTOCOL_ERROR"},
      {"body shorter than its content-length",
       {{"content-length", "20"}},
       "http2: malformed response from server: stream reset with PROTOCOL_ERROR"},
      {"a second status",
       {{":status", "201"}},
       "http2: malformed response from server: Invalid HTTP header field was received"},
  };
  for (Case& c : cases) {
    Fixture f({.on_request = [&](Control& ctl, const FakeRequest& r) {
      // The body is ten bytes, so a content-length of 5 is exceeded and one of 20 is not reached.
      ctl.Reply(r.stream_id, 200, "ten bytes!", c.extra);
    }});
    auto got = roundTrip(f.conn, get());
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_TRUE(f.conn.Usable()) << c.name;
  }
}

TEST(Http2Client, ResetStreamFailsOnlyThatExchange) {
  // Declared before the fixture so that it outlives the handler, which holds it by reference.
  int calls = 0;
  Fixture f({.on_request = [&](Control& c, const FakeRequest& r) {
    if (++calls == 1) {
      c.Reset(r.stream_id, NGHTTP2_REFUSED_STREAM);
    } else {
      c.Reply(r.stream_id, 200, "again");
    }
  }});
  auto refused = roundTrip(f.conn, get());
  EXPECT_EQ(refused.error().message(), "http2: stream reset by peer: REFUSED_STREAM");
  // REFUSED_STREAM promises that the server did no work on the request, so the error carries the
  // tag that says so and a caller can send it again.
  EXPECT_TRUE(refused.error().Is(kHttp2Unprocessed));
  EXPECT_TRUE(f.conn.Usable());
  auto again = roundTrip(f.conn, get());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "again");
}

// GOAWAY carries the highest stream number the server may still handle. With 0 the request is not
// covered and fails as unprocessed; with the request's own number it may finish. In either case no
// new stream may be opened afterwards.
TEST(Http2Client, GoawayEndsTheConnection) {
  struct Case {
    const char* name;
    FakeHttp2Server::Script script;
    std::string first;   // the first exchange's error; empty: it succeeds
    std::string second;  // the next exchange's error
  } cases[] = {
      {"before the request",
       {.on_start = [](Control& c) { c.Goaway(0, NGHTTP2_NO_ERROR); }},
       "http2: server sent GOAWAY (NO_ERROR) before processing the request",
       "http2: connection is not usable: server sent GOAWAY (NO_ERROR)"},
      {"during the request, not covering it",
       {.on_request = [](Control& c,
                         const FakeRequest&) { c.Goaway(0, NGHTTP2_ENHANCE_YOUR_CALM); }},
       "http2: server sent GOAWAY (ENHANCE_YOUR_CALM) before processing the request",
       "http2: connection is not usable: server sent GOAWAY (ENHANCE_YOUR_CALM)"},
      {"covering the request",
       {.on_request =
            [](Control& c, const FakeRequest& r) {
              // Sent ahead of the reply, so the client has to keep reading after the GOAWAY to get
              // its answer.
              c.Goaway(r.stream_id, NGHTTP2_NO_ERROR);
              c.Reply(r.stream_id, 200, "finished anyway");
            }},
       "",
       "http2: connection is not usable: server sent GOAWAY (NO_ERROR)"},
  };
  for (Case& c : cases) {
    Fixture f(std::move(c.script));
    auto first = roundTrip(f.conn, get());
    if (c.first.empty()) {
      ASSERT_TRUE(first.ok()) << c.name << ": " << first.error().message();
      EXPECT_EQ(first->body, "finished anyway");
    } else {
      EXPECT_EQ(first.error().message(), c.first) << c.name;
      EXPECT_TRUE(first.error().Is(kHttp2Unprocessed)) << c.name;
    }
    EXPECT_FALSE(f.conn.Usable()) << c.name;
    auto second = roundTrip(f.conn, get());
    EXPECT_EQ(second.error().message(), c.second) << c.name;
    // A connection that is closing refuses the request itself, so nothing was sent and the caller
    // can use another connection.
    EXPECT_TRUE(second.error().Is(kHttp2Unprocessed)) << c.name;
  }
}

TEST(Http2Client, GoawayAfterAnExchangeRefusesTheNext) {
  Fixture f({.on_request = [](Control& c, const FakeRequest& r) {
    c.Reply(r.stream_id, 200, "one");
    c.Goaway(r.stream_id, NGHTTP2_NO_ERROR);
  }});
  ASSERT_TRUE(roundTrip(f.conn, get()).ok());
  auto second = roundTrip(f.conn, get());
  EXPECT_FALSE(second.ok());
  // GoawayEndsTheConnection shows two wordings, for a GOAWAY seen before the call and one seen
  // during it. Both contain this text, so the check does not depend on when the client reads the
  // frame.
  EXPECT_NE(second.error().message().find("GOAWAY (NO_ERROR)"), std::string::npos)
      << second.error().message();
  EXPECT_TRUE(second.error().Is(kHttp2Unprocessed));
  EXPECT_FALSE(f.conn.Usable());
}

TEST(Http2Client, BrokenConnectionsAreClearErrors) {
  // A PING must carry 8 bytes: this one has 7.
  const std::string short_ping = "\x00\x00\x07\x06\x00\x00\x00\x00\x00" + std::string(7, 'p');
  struct Case {
    const char* name;
    FakeHttp2Server::Script script;
    std::string error;
  } cases[] = {
      {"an HTTP/1.1 server",
       {.raw_instead_of_http2 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
       "http2: connection error: PROTOCOL_ERROR"},
      {"a malformed frame",
       {.on_start = [&](Control& c) { c.WriteRaw(short_ping); }},
       "http2: connection error: FRAME_SIZE_ERROR"},
      {"a close in the middle of the body",
       {.on_request =
            [](Control& c, const FakeRequest& r) {
              c.Reply(r.stream_id, 200, std::string(100000, 'z'), {}, 1000);
            }},
       "http2: connection closed by peer before the response was complete"},
      {"a close before any reply",
       {.on_request = [](Control& c, const FakeRequest&) { c.CloseAfterFlush(); }},
       "http2: connection closed by peer before the response was complete"},
  };
  for (Case& c : cases) {
    Fixture f(std::move(c.script));
    auto got = roundTrip(f.conn, get());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.error))
        << c.name << ": " << got.error().message();
    EXPECT_FALSE(f.conn.Usable()) << c.name;
    // Later calls fail at once with the same reason, and send nothing.
    auto later = roundTrip(f.conn, get());
    EXPECT_EQ(later.error().message(), got.error().message()) << c.name;
    // The tag is checked on the later call and not on the first, whose request may have reached
    // the server before the connection broke.
    EXPECT_TRUE(later.error().Is(kHttp2Unprocessed)) << c.name;
  }
}

TEST(Http2Client, RoundTripNeedsTheHandshake) {
  FakeHttp2Server server({});
  Http2Connection conn(server.client());
  EXPECT_FALSE(conn.Usable());
  // An early call fails with its own error and leaves the connection fit for the handshake that
  // follows.
  EXPECT_EQ(roundTrip(conn, get()).error().message(), "http2: handshake not done");
  ASSERT_TRUE(conn.Handshake().ok());
  EXPECT_TRUE(conn.Usable());
}

}  // namespace
}  // namespace vorlix::net
