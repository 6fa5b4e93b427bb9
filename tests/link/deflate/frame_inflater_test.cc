/*
 * Tests an inflater that rewrites the bytes of a WebSocket connection: compressed messages come
 * out as plain frames, the rest unchanged. Rewrite pushes a wire image through it in chosen piece
 * sizes, and ParseFrames and Messages read the result back strictly, so broken framing fails
 * before the contents are compared. The later tests put the inflater under Beast, with client and
 * server joined in memory and driven by one io_context.
 */
#include "link/deflate/frame_inflater.h"

#include <gtest/gtest.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <random>

#include "link/deflate/inflating_stream.h"
#include "link/deflate/messages.h"
#include "link/deflate/zlib_peer.h"

namespace vorlix::ws {
namespace {

using testing::EncodeCompressedMessage;
using testing::EncodeFrame;
using testing::kBinary;
using testing::kPing;
using testing::kText;
using testing::MessageDeflater;

struct Frame {
  bool fin = false;
  // In permessage-deflate this bit marks a message as compressed and is set on its first frame
  // only.
  bool rsv1 = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t key = 0;
  std::string payload;  // unmasked
};

// Parses frames the way the layer above does, canonical lengths included;
// nothing when `wire` is not a whole number of frames.
std::optional<std::vector<Frame>> ParseFrames(std::string_view wire) {
  std::vector<Frame> frames;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[i]); };
  while (!wire.empty()) {
    if (wire.size() < 2) return std::nullopt;
    Frame f;
    f.fin = byte(0) & 0x80;
    f.rsv1 = byte(0) & 0x40;
    f.opcode = byte(0) & 0x0f;
    f.masked = byte(1) & 0x80;
    // Values up to 125 are the length itself; 126 means that 2 length bytes follow, and 127 means
    // 8.
    uint64_t length = byte(1) & 0x7f;
    size_t at = 2;
    if (length >= 126) {
      size_t n = length == 126 ? 2 : 8;
      if (wire.size() < at + n) return std::nullopt;
      length = 0;
      // The length is big-endian: bytes 0x01 0x2c give 1 << 8 | 44 = 300.
      for (size_t k = 0; k < n; ++k) length = length << 8 | byte(at++);
      // A length must use the shortest form that holds it, so 125 in two bytes or 65535 in eight
      // is refused, while 126 and 65536 pass.
      if ((n == 2 && length < 126) || (n == 8 && length <= 0xffff)) return std::nullopt;
    }
    uint8_t key[4] = {};
    if (f.masked) {
      if (wire.size() < at + 4) return std::nullopt;
      for (int k = 0; k < 4; ++k) {
        key[k] = byte(at++);
        f.key = f.key << 8 | key[k];
      }
    }
    if (wire.size() < at + length) return std::nullopt;
    f.payload = std::string(wire.substr(at, length));
    for (size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    wire.remove_prefix(at + length);
    frames.push_back(std::move(f));
  }
  return frames;
}

// Feeds `wire` in pieces of up to `feed` bytes and takes the output in
// pieces of up to `take` bytes, as a reader with small buffers would.
std::string Rewrite(std::string_view wire, size_t feed, size_t take,
                    FrameInflater::Fault* fault = nullptr, std::string* fault_text = nullptr) {
  FrameInflater inflater;
  std::string out;
  auto drain = [&] {
    // Output is asked again after each Consume, since taking one piece can make room for the next.
    // An empty view means that there is nothing more until the next Feed.
    for (std::string_view ready = inflater.Output(); !ready.empty(); ready = inflater.Output()) {
      size_t n = std::min(take, ready.size());
      out.append(ready.substr(0, n));
      inflater.Consume(n);
    }
  };
  // substr cuts the last piece to what is left. With kWhole, `at` goes from 0 straight to the
  // largest size_t, so the loop runs once.
  for (size_t at = 0; at < wire.size(); at += feed) {
    inflater.Feed(wire.substr(at, feed));
    drain();
  }
  drain();
  if (fault) *fault = inflater.fault();
  if (fault_text) *fault_text = inflater.fault_text();
  return out;
}

// The largest size_t, which as a feed or take size means everything at once.
constexpr size_t kWhole = size_t(-1);

struct Chunking {
  size_t feed, take;
};
// Pieces of one byte put a break at every position, inside frame headers and HTTP headers too; 7
// and 13 make input and output breaks fall out of step.
constexpr Chunking kChunkings[] = {
    {kWhole, kWhole}, {1, kWhole}, {kWhole, 1}, {7, 13}, {4096, 100}};

TEST(FrameInflaterTest, PassesEverythingButCompressedMessagesThrough) {
  const std::string ok_reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string frame = EncodeFrame(kText, true, false, "hello");
  // The wire is both input and expected output. In the 403 case the body starts with 0xc1, which
  // read as a frame header would be FIN, RSV1 and opcode 1; the 200 reply is followed by more
  // HTTP, not by frames.
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"plain text frame", frame},
      {"plain message in fragments with a ping between",
       EncodeFrame(kBinary, false, false, "ab") + EncodeFrame(kPing, true, false, "x") +
           EncodeFrame(0, true, false, std::string(70000, 'c'))},
      {"masked frame from a client", EncodeFrame(kText, true, false, "hi", true)},
      {"close frame", EncodeFrame(0x8, true, false, "\x03\xe8")},
      {"upgrade reply, then frames", ok_reply + frame},
      {"upgrade request, then masked frames",
       "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" + EncodeFrame(kText, true, false, "hi", true)},
      // The body must not be taken for a frame: the layer above reads it.
      {"refusal with a body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"refusal whose body looks like a compressed frame",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\n\xc1\x05z"},
      {"proxy's CONNECT reply, then the upgrade reply, then frames",
       "HTTP/1.1 200 Connection established\r\n\r\n" + ok_reply + frame},
  };
  for (const Case& c : cases) {
    for (Chunking k : kChunkings) {
      FrameInflater::Fault fault;
      EXPECT_EQ(Rewrite(c.wire, k.feed, k.take, &fault), c.wire)
          << c.name << ", fed by " << k.feed << ", taken by " << k.take;
      EXPECT_EQ(fault, FrameInflater::Fault::kNone) << c.name;
    }
  }
}

// The messages in the rewritten stream: compressed ones must come out
// plain, with the sender's opcode on the first frame and its masking.
struct Message {
  uint8_t opcode;
  std::string data;
};
std::vector<Message> Messages(const std::vector<Frame>& frames, bool masked) {
  std::vector<Message> out;
  bool open = false;
  for (const Frame& f : frames) {
    EXPECT_FALSE(f.rsv1);
    EXPECT_EQ(f.masked, masked);
    // Control frames have opcode bit 0x8 and may stand between the fragments of a message, so they
    // leave `open` as it is.
    if (f.opcode & 0x8) continue;
    // Opcode 0 continues a message, so it must appear exactly when one is open: a start inside an
    // open message and a continuation without a start both fail.
    EXPECT_EQ(f.opcode == 0, open) << "opcode " << int(f.opcode);
    if (!open) out.push_back({f.opcode, ""});
    out.back().data += f.payload;
    open = !f.fin;
  }
  EXPECT_FALSE(open);
  return out;
}

TEST(FrameInflaterTest, CompressedMessagesComeOutPlain) {
  std::mt19937_64 rng(7);
  for (bool masked : {false, true}) {
    for (bool takeover : {true, false}) {
      // One deflater makes all the messages of a run. With takeover a message may refer back to
      // earlier ones, so the order of the add calls is part of the test.
      MessageDeflater deflater(takeover);
      std::vector<Message> want;
      std::string wire;
      auto add = [&](uint8_t opcode, std::string data, int flush = Z_SYNC_FLUSH) {
        // Compress has to read the data before the next line moves it into `want`.
        wire += EncodeCompressedMessage(opcode, deflater.Compress(data, flush), masked, rng);
        want.push_back({opcode, std::move(data)});
      };
      add(kText, "");
      deflater.bare_empty = true;
      add(kBinary, "");
      deflater.bare_empty = false;
      add(kText, "hello");
      add(kText, "hello");  // with takeover, mostly a reference back
      add(kBinary, std::string(200000, ' '));
      // A plain frame bypasses the deflater, so it must not disturb the history that later
      // compressed messages refer to.
      wire += EncodeFrame(kText, true, false, "plain between", masked);
      want.push_back({kText, "plain between"});
      add(kBinary, testing::MakeMessage(3, 11).data);
      add(kText, "ended with a final block", Z_FINISH);
      // Z_FINISH marks the last block of a deflate stream, yet the connection goes on, so the
      // inflater has to accept another message after it.
      add(kText, "and the next one after it");
      for (uint64_t i = 0; i < 40; ++i) add(kBinary, testing::MakeMessage(5, i).data);

      for (Chunking k : kChunkings) {
        FrameInflater::Fault fault;
        std::string fault_text;
        std::string out = Rewrite(wire, k.feed, k.take, &fault, &fault_text);
        ASSERT_EQ(fault, FrameInflater::Fault::kNone)
            << fault_text << "; masked " << masked << ", takeover " << takeover << ", fed by "
            << k.feed << ", taken by " << k.take;
        std::optional<std::vector<Frame>> frames = ParseFrames(out);
        ASSERT_TRUE(frames.has_value()) << "not whole frames";
        std::vector<Message> got = Messages(*frames, masked);
        // The loop below indexes `got` by the size of `want`, so a count mismatch has to stop the
        // test here.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got[i].opcode, want[i].opcode) << "message " << i;
          // Compared as a bool so that a failure prints sizes and not the payloads, which can be
          // very long.
          EXPECT_TRUE(got[i].data == want[i].data)
              << "message " << i << ": " << got[i].data.size() << " bytes, want "
              << want[i].data.size() << "; masked " << masked << ", takeover " << takeover
              << ", fed by " << k.feed << ", taken by " << k.take;
        }
      }
    }
  }
}

TEST(FrameInflaterTest, HoldsAboutOneFrameOfOutputAtATime) {
  MessageDeflater deflater(true);
  constexpr size_t kSize = 16 << 20;
  std::string compressed = deflater.Compress(std::string(kSize, '\0'));
  std::string wire = EncodeFrame(kBinary, true, true, compressed);
  FrameInflater inflater;
  // The whole input goes in at once, so everything after this comes from alternating Output and
  // Consume. That shows the 16 MiB are inflated step by step and not gathered in memory first.
  inflater.Feed(wire);
  size_t total = 0;
  for (std::string_view ready = inflater.Output(); !ready.empty(); ready = inflater.Output()) {
    // 14 bytes is the longest frame header: 2 fixed, 8 of length and 4 of masking key.
    ASSERT_LE(ready.size(), FrameInflater::kChunk + 14);
    std::optional<std::vector<Frame>> parsed = ParseFrames(ready);
    ASSERT_TRUE(parsed && parsed->size() == 1);
    total += parsed->front().payload.size();
    inflater.Consume(ready.size());
  }
  EXPECT_EQ(total, kSize);
}

TEST(FrameInflaterTest, FaultsStopTheStream) {
  MessageDeflater deflater(false);
  std::string good = deflater.Compress("some text to compress, some text to compress");
  // A 0xff byte opens a deflate block of the reserved type 3, which cannot be inflated. In the
  // second case the pieces join to the same data as the good message, so only the RSV1 bit on the
  // continuation is at fault.
  struct Case {
    const char* name;
    std::string wire;
    FrameInflater::Fault fault;
  } cases[] = {
      {"data that does not inflate", EncodeFrame(kText, true, true, "\xff\xff\xff\xff"),
       FrameInflater::Fault::kBadData},
      {"RSV1 on a continuation frame",
       EncodeFrame(kText, false, true, good.substr(0, 3)) +
           EncodeFrame(0, true, true, good.substr(3)),
       FrameInflater::Fault::kBadSequence},
  };
  const std::string before = EncodeFrame(kText, true, true, good);
  for (const Case& c : cases) {
    FrameInflater inflater;
    inflater.Feed(before + c.wire);
    // The message that came whole before the fault is still handed over.
    std::optional<std::vector<Frame>> frames = ParseFrames(inflater.Output());
    ASSERT_TRUE(frames && frames->size() == 1) << c.name;
    EXPECT_EQ(frames->front().payload, "some text to compress, some text to compress") << c.name;
    inflater.Consume(inflater.Output().size());
    // A fault shows in Output only as an empty view, the same as waiting for input, so a reader
    // has to ask fault() to tell them apart.
    EXPECT_EQ(inflater.Output(), "") << c.name;
    EXPECT_EQ(inflater.fault(), c.fault) << c.name;
    EXPECT_NE(inflater.fault_text(), "") << c.name;
    // Even a well-formed plain frame yields nothing now, because a fault is final for the stream.
    inflater.Feed(EncodeFrame(kText, true, false, "after"));
    EXPECT_EQ(inflater.Output(), "") << c.name << ": output after a fault";
  }
}

// Beast above the layer, both ends in memory.
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using MemoryStream = websocket::stream<InflatingStream<beast::test::stream>>;

// Joins a Beast client and server through in-memory streams on one io_context. Handlers run only
// inside run(), on the calling thread, so results can be written to plain locals and read once
// run() returns.
class BeastPair {
 public:
  explicit BeastPair(bool takeover) : client_(io_), server_(io_) {
    client_.next_layer().connect(server_.next_layer());
    websocket::permessage_deflate deflate;
    deflate.client_enable = true;
    deflate.server_enable = true;
    deflate.client_no_context_takeover = !takeover;
    deflate.server_no_context_takeover = !takeover;
    client_.set_option(deflate);
    server_.set_option(deflate);
    // Both start as errors, so a handler that is never called shows up as a failure.
    beast::error_code accepted = websocket::error::closed, shook = websocket::error::closed;
    client_.async_handshake("h", "/", [&](beast::error_code ec) { shook = ec; });
    server_.async_accept([&](beast::error_code ec) { accepted = ec; });
    // Both halves are queued before running, as neither side can finish the handshake without the
    // other.
    run();
    EXPECT_FALSE(shook) << shook.message();
    EXPECT_FALSE(accepted) << accepted.message();
  }

  void run() {
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this restart.
    io_.restart();
    io_.run();
  }

  // The client sends `data`; the server reads it in reads of at most `buffer` bytes.
  beast::error_code Send(const std::string& data, size_t buffer, std::string* got) {
    beast::error_code wrote, read;
    client_.async_write(boost::asio::buffer(data),
                        [&](beast::error_code ec, size_t) { wrote = ec; });
    got->clear();
    std::string piece(buffer, '\0');
    // The handler starts the next read through this function object, which captures itself and the
    // other locals by reference. They stay alive because run() below returns only when no handlers
    // are left.
    std::function<void()> next = [&] {
      server_.async_read_some(boost::asio::buffer(piece), [&](beast::error_code ec, size_t n) {
        got->append(piece, 0, n);
        read = ec;
        if (!ec && !server_.is_message_done()) next();
      });
    };
    next();
    run();
    // A write error comes first; otherwise the result of the last read is returned.
    return wrote ? wrote : read;
  }

  MemoryStream& server() { return server_; }
  MemoryStream& client() { return client_; }

 private:
  // Declared before the streams, so it is built before them and destroyed after them.
  boost::asio::io_context io_;
  MemoryStream client_, server_;
};

// Beast 1.81 alone fails these within a few hundred messages: text that
// ends inside a long run, read into buffers that run out near its end.
TEST(InflatingStreamTest, BeastReadsMessagesEndingInLongRepeats) {
  for (bool takeover : {true, false}) {
    // One connection carries all 400 messages, so with takeover the compression history builds up
    // from message to message.
    BeastPair pair(takeover);
    std::mt19937_64 rng(42);
    for (int i = 0; i < 400; ++i) {
      std::string message;
      testing::AppendTerminalText(message, 12000 + rng() % 2000, rng);
      message.append(rng() % 600, ' ');
      // Every third message, from the first on, is read in buffers of 1 to 64 bytes, the others in
      // 1536 to 21535. The run of 0 to 599 spaces added above is thus cut at many different
      // points.
      size_t buffer = i % 3 == 0 ? 1 + rng() % 64 : 1536 + rng() % 20000;
      std::string got;
      beast::error_code ec = pair.Send(message, buffer, &got);
      ASSERT_FALSE(ec) << "message " << i << ", takeover " << takeover << ": " << ec.message();
      ASSERT_TRUE(got == message) << "message " << i << ", takeover " << takeover;
    }
  }
}

TEST(InflatingStreamTest, KeepsTheMessageLimitAndTheCloseHandshake) {
  BeastPair pair(true);
  pair.server().read_message_max(100000);
  std::string got;
  EXPECT_EQ(pair.Send(std::string(100000, 'a'), 4096, &got), beast::error_code());
  // One byte over the limit fails where exactly 100000 passed. Repeated letters compress to far
  // less, so the limit counts inflated bytes.
  EXPECT_EQ(pair.Send(std::string(100001, 'a'), 4096, &got),
            beast::error_code(websocket::error::message_too_big));

  // A new pair is needed, since the message over the limit has ended the first connection.
  BeastPair closing(true);
  beast::error_code closed, read;
  closing.client().async_close(websocket::close_code::normal,
                               [&](beast::error_code ec) { closed = ec; });
  beast::flat_buffer buffer;
  // Beast answers a close frame from within a read, so the server must be reading for the client's
  // close to complete.
  closing.server().async_read(buffer, [&](beast::error_code ec, size_t) { read = ec; });
  closing.run();
  EXPECT_FALSE(closed) << closed.message();
  // A reader sees even a normal close as an error code, namely closed.
  EXPECT_EQ(read, beast::error_code(websocket::error::closed));
}

}  // namespace
}  // namespace vorlix::ws
