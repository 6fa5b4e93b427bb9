// Streamed request and reply bodies of the HTTP client.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/http/client.h"
#include "net/http/test_server.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// The default of 30 seconds is only an upper bound for tests that do not measure time.
std::unique_ptr<Client> newClient(std::chrono::nanoseconds timeout = 30s) {
  ClientOptions options;
  options.timeout = timeout;
  options.resolver = dns::SystemResolver();
  options.use_proxy = false;
  return std::make_unique<Client>(std::move(options));
}

std::string pattern(size_t size) {
  std::string out(size, '\0');
  // i * 7 alone would repeat every 256 bytes. The added i / 251 shifts the sequence, so a lost,
  // repeated or misplaced block shows up. For example, i = 251 gives 1757 + 1 = 1758, and its low
  // byte is 222.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Hands out `data` through a BodyReader, in pieces of at most `piece` bytes.
BodyReader readerOf(const std::string& data, size_t piece,
                    std::vector<int64_t>* offsets = nullptr) {
  // Keeps a reference to data and the bare offsets pointer, so both must outlive the request.
  return [&data, piece, offsets](int64_t at, char* buffer, size_t capacity) -> Result<size_t> {
    if (offsets != nullptr) offsets->push_back(at);
    // Zero bytes means the end of the body.
    if (at >= static_cast<int64_t>(data.size())) return size_t{0};
    // With 3145728 bytes in pieces of 100000, a read at 3100000 can return at most the remaining
    // 45728, and less if the buffer is smaller.
    size_t n = std::min({capacity, piece, data.size() - static_cast<size_t>(at)});
    std::copy_n(data.data() + at, n, buffer);
    return n;
  };
}

TEST(ClientStreamTest, RequestBodyIsReadWhileSentWithItsDeclaredLength) {
  const std::string data = pattern(3 << 20);
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", "stored"); });
  std::vector<int64_t> offsets;
  Request request{.method = "POST", .url = server.url("/up")};
  request.body_reader = readerOf(data, 100000, &offsets);
  // The reader cannot tell its total size, so the length is given separately and must match what
  // the reader delivers.
  request.body_length = static_cast<int64_t>(data.size());
  auto response = newClient()->Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "stored");
  ASSERT_EQ(server.requests().size(), 1u);
  const ReceivedRequest got = server.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(data.size()));
  // A large body alone must not make the client add an Expect header.
  EXPECT_EQ(got.header("Expect"), "");
  // Compared as a bool so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(got.body == data) << "body differs, " << got.body.size() << " bytes";
  // Sequential reads from the start; never past the end.
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), 0);
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  // The declared length tells the client when it is done, so it must not call the reader again
  // just to see the end.
  EXPECT_LT(offsets.back(), static_cast<int64_t>(data.size()));
}

// A server that never sends 100 Continue still gets the body, after the wait.
TEST(ClientStreamTest, ExpectContinueSendsTheBodyWhenNoInterimReplyComes) {
  const std::string data = pattern(200000);
  TestServer server([](const ReceivedRequest& r) { return Reply::Text("200 OK", r.body.substr(0, 5)); });
  Request request{.method = "PUT", .url = server.url("/up"), .headers = {{"Expect", "100-continue"}}};
  request.body_reader = readerOf(data, 65536);
  request.body_length = static_cast<int64_t>(data.size());
  auto response = newClient()->Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  // The server answers with the first five bytes of the body, so this reply cannot come from a
  // request whose body was held back.
  EXPECT_EQ(response->body, data.substr(0, 5));
  EXPECT_TRUE(server.requests().at(0).body == data);
}

TEST(ClientStreamTest, ReaderFailuresEndTheRequestWithTheirOwnError) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", ""); });
  struct Case {
    const char* name;
    BodyReader reader;
    const char* error;
  } cases[] = {
      {"error", [](int64_t, char*, size_t) -> Result<size_t> { return Error::New("disk gone"); },
       "disk gone"},
      {"short",
       [](int64_t at, char* buffer, size_t capacity) -> Result<size_t> {
         // Gives 10 bytes on the first call, then reports the end at offset 10. With 1000 bytes
         // declared, the client has to fail, or the server would wait for the other 990.
         if (at >= 10) return size_t{0};
         std::fill_n(buffer, std::min<size_t>(capacity, 10), 'x');
         return std::min<size_t>(capacity, 10);
       },
       "request body ended after 10 of 1000 bytes"},
  };
  for (Case& c : cases) {
    Request request{.method = "POST", .url = server.url("/up")};
    request.body_reader = c.reader;
    request.body_length = 1000;
    auto response = newClient()->Do(request);
    ASSERT_FALSE(response.ok()) << c.name;
    // The reader's own text is compared whole, so the client may not wrap it in a message of its
    // own.
    EXPECT_EQ(response.error().message(), c.error) << c.name;
  }
}

TEST(ClientStreamTest, ReplyBodyGoesToTheSinkAfterTheHead) {
  const std::string data = pattern(5 << 20);
  TestServer server(
      [&](const ReceivedRequest&) { return Reply::Text("206 Partial", data, "X-Extra: yes\r\n"); });
  // Records the order of the callbacks: the head must come first, with its status and headers
  // already filled in.
  std::vector<std::string> events;
  std::string received;
  Request request{.url = server.url("/down"), .max_body_bytes = 1024};  // does not apply
  request.on_head = [&](const Response& head) {
    // The server sends "X-Extra", so asking for "x-extra" also checks that header lookup ignores
    // case.
    events.push_back(head.status + " " + head.header("x-extra") + " " +
                     head.header("Content-Length"));
    return Error();
  };
  request.on_body = [&](std::string_view piece) {
    // received is empty only before the first piece, so a body in many pieces still adds a single
    // event.
    if (received.empty()) events.push_back("body");
    received.append(piece);
    return Error();
  };
  auto response = newClient()->Do(request);
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->status_code, 206);
  // The sink took the body, so the response itself must not hold a second copy.
  EXPECT_TRUE(response->body.empty());
  EXPECT_TRUE(received == data) << received.size();
  EXPECT_EQ(events,
            (std::vector<std::string>{"206 Partial yes " + std::to_string(data.size()), "body"}));
}

TEST(ClientStreamTest, SinkErrorsAbortTheReplyAndComeBackUnchanged) {
  TestServer server(
      [](const ReceivedRequest&) { return Reply::Text("200 OK", std::string(1 << 20, 'b')); });
  {
    // Stays false only if the error from on_head stops the reply before any of the body is handed
    // over.
    bool body_seen = false;
    Request request{.url = server.url("/a")};
    request.on_head = [](const Response&) { return Error::New("wrong length"); };
    request.on_body = [&](std::string_view) {
      body_seen = true;
      return Error();
    };
    auto response = newClient()->Do(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), "wrong length");
    EXPECT_FALSE(body_seen);
  }
  {
    size_t calls = 0;
    Request request{.url = server.url("/b")};
    request.on_body = [&](std::string_view) {
      // Accepts the first piece and fails on the second. The reply of 1 MiB is meant to take more
      // than one piece, and a count of exactly 2 shows that the sink is not called again after its
      // error.
      return ++calls == 2 ? Error::New("write failed") : Error();
    };
    auto response = newClient()->Do(request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().message(), "write failed");
    EXPECT_EQ(calls, 2u);
  }
}

TEST(ClientStreamTest, RequestDeadlineEndsItBeforeTheClientTimeout) {
  TestServer server([](const ReceivedRequest&) { return Reply{"", Reply::Mode::kStall}; });
  Request request{.url = server.url("/slow")};
  // The client's own limit is 10 minutes, so an end after about 300 ms can only come from this
  // deadline.
  request.deadline = SteadyClock::now() + 300ms;
  auto response = newClient(10min)->Do(request);
  ASSERT_FALSE(response.ok());
  // Looks for just these words, leaving the rest of the message open.
  EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
      << response.error().message();
}

}  // namespace
}  // namespace vorlix::http
