// Compressed messages read by our two WebSocket readers, the agent's
// SafeConn and the dashboard, from a Beast writer and from a zlib writer,
// with and without context takeover. Every message must arrive intact.
//
// The full run is 100,000 messages over the eight pairings (12,500 each);
// sanitizer builds run 10,000. VORLIX_DEFLATE_STRESS_MESSAGES sets another
// total and VORLIX_DEFLATE_STRESS_SEED another seed.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "link/deflate/messages.h"
#include "link/deflate/zlib_peer.h"
#include "link/ws/safe_conn.h"

namespace vorlix::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using testing::MakeMessage;
using testing::TestMessage;

// Bounds two waits: the writer thread's wait for the agent to finish reading, and the wait for the
// dashboard to see the last message, which starts once the writing is over.
constexpr auto kDeadline = 100s;
// Must equal the number of pairings instantiated at the end, since the requested total is divided
// by it.
constexpr size_t kPairings = 8;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature. The test sits in a nested #if because a
// preprocessor without __has_feature could not parse the call, even behind a defined() check in
// the same condition.
#define VORLIX_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VORLIX_SANITIZED)
constexpr size_t kDefaultTotal = 10'000;
#else
constexpr size_t kDefaultTotal = 100'000;
#endif

// Integer division drops the remainder: a total of 20 gives 2 messages per pairing, 16 in all. A
// total below 8, or text that strtoull reads as 0, is raised to 1 so that no pairing passes
// without reading anything.
size_t MessagesPerPairing() {
  const char* text = std::getenv("VORLIX_DEFLATE_STRESS_MESSAGES");
  size_t total = text != nullptr ? std::strtoull(text, nullptr, 10) : kDefaultTotal;
  return std::max<size_t>(1, total / kPairings);
}

// Writer and reader both build message i from this seed, so the expected data needs no channel of
// its own. Text that is not a number gives seed 0.
uint64_t Seed() {
  const char* text = std::getenv("VORLIX_DEFLATE_STRESS_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 20261225;
}

// Empty when `got` is message `index`; otherwise what differs.
std::string Compare(uint64_t index, const TestMessage& want, std::string_view got,
                    bool got_binary) {
  // The type counts as well as the bytes: a binary message delivered as text is a failure even
  // when its data is equal.
  if (got == want.data && got_binary == want.binary) return {};
  // Stops at the shorter length when one string is a prefix of the other: "ab" against "abc" gives
  // 2. If just the type differs, it equals the full size.
  size_t at = 0;
  while (at < got.size() && at < want.data.size() && got[at] == want.data[at]) ++at;
  return "message " + std::to_string(index) + ": " + std::to_string(got.size()) + " bytes (" +
         (got_binary ? "binary" : "text") + ") instead of " + std::to_string(want.data.size()) +
         " (" + (want.binary ? "binary" : "text") + "), first difference at " + std::to_string(at);
}

enum class Reader { kAgent, kDashboard };
enum class Writer { kBeast, kZlib };

struct Pairing {
  Reader reader;
  Writer writer;
  // Concerns the writer's direction alone, as that is the side whose compression is under test.
  bool takeover;
};

// Uses letters only, because GoogleTest accepts just alphanumeric characters and underscores in
// parameter names, and they must be unique. An example is AgentReadsFromZlibWithoutTakeover.
std::string Name(const Pairing& p) {
  return std::string(p.reader == Reader::kAgent ? "AgentReads" : "DashboardReads") + "From" +
         (p.writer == Writer::kBeast ? "Beast" : "Zlib") +
         (p.takeover ? "WithTakeover" : "WithoutTakeover");
}
// GoogleTest finds this by argument-dependent lookup and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const Pairing& p, std::ostream* os) { *os << Name(p); }
std::string PairingName(const ::testing::TestParamInfo<Pairing>& info) { return Name(info.param); }

// Writes messages [0, count) until one fails; Beast compresses them.
void WriteWithBeast(websocket::stream<tcp::socket>& ws, uint64_t seed, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    TestMessage m = MakeMessage(seed, i);
    // Sets the opcode for the write that follows, so it has to be repeated for each message.
    ws.binary(m.binary);
    beast::error_code ec;
    ws.write(net::buffer(m.data), ec);
    // Returns without reporting. The reader notices the missing message and names its index.
    if (ec) return;
  }
}

// The same through zlib, framed by hand; a client masks its frames.
void WriteWithZlib(testing::Conn& conn, bool takeover, bool masked, uint64_t seed, size_t count) {
  // One deflater serves the whole connection, so with takeover a message can refer back to data of
  // earlier ones.
  testing::MessageDeflater deflater(takeover);
  // Drives the fragment sizes, pings and masking keys. Seeding it with the run's seed makes the
  // same frames come out again when a failure is repeated.
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < count; ++i) {
    TestMessage m = MakeMessage(seed, i);
    std::string wire = testing::EncodeCompressedMessage(
        m.binary ? testing::kBinary : testing::kText, deflater.Compress(m.data), masked, rng);
    if (!conn.WriteAll(wire)) return;
  }
}

class CompressedReadTest : public ::testing::TestWithParam<Pairing> {
 protected:
  void SetUp() override {
    count_ = MessagesPerPairing();
    seed_ = Seed();
    // Goes into the test report, so that a run can be repeated with the same count and seed.
    RecordProperty("messages", std::to_string(count_));
    RecordProperty("seed", std::to_string(seed_));
  }

  // The test's own server writes; SafeConn reads.
  void AgentReads() {
    const Pairing p = GetParam();
    // Already listening before the thread starts, so the connect below succeeds even if Accept has
    // not been called yet.
    testing::Listener listener;
    std::promise<void> reader_done;
    // Tells the writer thread when it may drop its connection.
    std::shared_future<void> reader_finished = reader_done.get_future().share();
    // Captures locals by reference, which holds because the thread is joined before this function
    // returns. For the same reason nothing in between may return early, as an ASSERT would:
    // destroying a joinable thread terminates the process. Failures are collected in a string
    // instead.
    std::thread writer([&] {
      UniqueFd fd = listener.Accept();
      // Accept gives up after its timeout, so a connection that never comes cannot block the join
      // for good.
      if (!fd.valid()) return;
      if (p.writer == Writer::kBeast) {
        net::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().assign(tcp::v4(), fd.release());
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        // The server compresses here, so its own takeover parameter decides whether the window is
        // kept between messages.
        deflate.server_no_context_takeover = !p.takeover;
        ws.set_option(deflate);
        beast::error_code ec;
        ws.accept(ec);
        if (!ec) WriteWithBeast(ws, seed_, count_);
        // Closing before the reader is done could reset the connection
        // under data it has not read yet.
        reader_finished.wait_for(kDeadline);
      } else {
        testing::Conn conn(std::move(fd));
        if (testing::AcceptUpgrade(conn, p.takeover)) {
          WriteWithZlib(conn, p.takeover, /*masked=*/false, seed_, count_);
        }
        reader_finished.wait_for(kDeadline);
      }
    });

    DialOptions options;
    // Released so that the temporary UniqueFd does not close the socket at the end of this
    // statement.
    options.fd = testing::ConnectLoopback(listener.port()).release();
    options.host = "127.0.0.1";
    options.port = std::to_string(listener.port());
    options.target = "/";
    Result<std::shared_ptr<SafeConn>> conn = SafeConn::Open(options);
    std::string failure;
    if (!conn.ok()) {
      failure = "open: " + conn.error().message();
    } else {
      // Stops at the first failure, since after a lost message the later comparisons would be
      // against the wrong index.
      for (size_t i = 0; i < count_ && failure.empty(); ++i) {
        MessageType type = MessageType::kText;
        Result<std::string> got = (*conn)->ReadMessage(&type);
        if (!got.ok()) {
          TestMessage want = MakeMessage(seed_, i);
          failure = "message " + std::to_string(i) + " (" + std::to_string(want.data.size()) +
                    " bytes): " + got.error().message();
          break;
        }
        failure = Compare(i, MakeMessage(seed_, i), *got, type == MessageType::kBinary);
      }
      (void)(*conn)->Close();
    }
    // Has to come before the join: the writer is waiting for it and would otherwise sit out the
    // whole deadline.
    reader_done.set_value();
    writer.join();
    EXPECT_EQ(failure, "") << "seed " << seed_;
  }

  // The dashboard's terminal endpoint reads; the test's own client writes.
  void DashboardReads() {
    const Pairing p = GetParam();
    std::mutex mu;
    std::condition_variable cv;
    // Both the count of messages compared and the index of the next one expected. These locals are
    // declared before the server, so they outlive it and the callback that refers to them.
    size_t seen = 0;
    bool ended = false;
    std::string failure;
    dashboard::ServerOptions options;
    options.on_message = [&](const dashboard::Message& m) {
      if (m.endpoint != dashboard::Endpoint::kTerminal || m.handshake) return;
      std::lock_guard<std::mutex> lock(mu);
      if (m.closed) {
        ended = true;
      } else if (failure.empty()) {
        failure = Compare(seen, MakeMessage(seed_, seen), m.body, m.binary);
        ++seen;
      }
      cv.notify_all();
    };
    dashboard::TestServer server(options, /*record_limit=*/0);
    ASSERT_TRUE(server.Start().ok());
    std::string token = server.AddHost("stress");
    // The id in the target below repeats this request_id, so the two must change together.
    ASSERT_TRUE(server.QueueEvent(token, "agent.terminal.request", R"({"request_id":"s1"})").ok());
    const std::string target = "/api/clients/terminal?token=" + token + "&id=s1";

    UniqueFd fd = testing::ConnectLoopback(server.port());
    ASSERT_TRUE(fd.valid());
    // Declared before the stream, so that it is destroyed after the stream that uses it. The
    // optionals keep the connection open past the branch that creates it, while the dashboard is
    // still reading.
    std::optional<net::io_context> io;
    std::optional<websocket::stream<tcp::socket>> ws;
    std::optional<testing::Conn> conn;
    if (p.writer == Writer::kBeast) {
      io.emplace();
      ws.emplace(*io);
      ws->next_layer().assign(tcp::v4(), fd.release());
      websocket::permessage_deflate deflate;
      deflate.client_enable = true;
      // Here the client compresses, so the client's parameter applies, the reverse of the agent's
      // case.
      deflate.client_no_context_takeover = !p.takeover;
      ws->set_option(deflate);
      beast::error_code ec;
      ws->handshake("127.0.0.1", target, ec);
      ASSERT_FALSE(ec) << ec.message();
      WriteWithBeast(*ws, seed_, count_);
    } else {
      conn.emplace(std::move(fd));
      ASSERT_TRUE(testing::Upgrade(*conn, target, p.takeover));
      WriteWithZlib(*conn, p.takeover, /*masked=*/true, seed_, count_);
    }
    std::unique_lock<std::mutex> lock(mu);
    // False on a timeout alone. A closed connection also ends the wait, and the check below turns
    // it into a failure if messages are missing.
    bool finished =
        cv.wait_for(lock, kDeadline, [&] { return seen == count_ || ended || !failure.empty(); });
    if (failure.empty() && seen < count_) {
      failure = "message " + std::to_string(seen) + " (" +
                std::to_string(MakeMessage(seed_, seen).data.size()) + " bytes): " +
                (ended ? "the dashboard ended the connection" : "not received in time");
    }
    lock.unlock();
    EXPECT_TRUE(finished);
    EXPECT_EQ(failure, "") << "seed " << seed_;
  }

  // Set in SetUp and not changed afterwards, which lets the writer thread read both without a
  // lock.
  size_t count_ = 0;
  uint64_t seed_ = 0;
};

TEST_P(CompressedReadTest, EveryMessageArrivesIntact) {
  if (GetParam().reader == Reader::kAgent) {
    AgentReads();
  } else {
    DashboardReads();
  }
}

INSTANTIATE_TEST_SUITE_P(Pairings, CompressedReadTest,
                         ::testing::Values(Pairing{Reader::kAgent, Writer::kBeast, true},
                                           Pairing{Reader::kAgent, Writer::kBeast, false},
                                           Pairing{Reader::kAgent, Writer::kZlib, true},
                                           Pairing{Reader::kAgent, Writer::kZlib, false},
                                           Pairing{Reader::kDashboard, Writer::kBeast, true},
                                           Pairing{Reader::kDashboard, Writer::kBeast, false},
                                           Pairing{Reader::kDashboard, Writer::kZlib, true},
                                           Pairing{Reader::kDashboard, Writer::kZlib, false}),
                         PairingName);

}  // namespace
}  // namespace vorlix::ws
