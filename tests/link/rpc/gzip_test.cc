/*
 * Checks that compressed data comes back byte for byte and that damaged or oversized data is
 * refused. A mix of compressible and random bytes goes through the one-shot functions and through
 * a stream whose pieces a callback collects; GunzipBytes reads both. The stream's output is
 * complete once Finish has succeeded, and a call made after that, or after a sink error, must fail
 * with kGzipFailed.
 */
#include "link/rpc/gzip.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace vorlix::rpc {
namespace {

// Random bytes hardly compress, so they force large output; the fixed seed keeps them equal
// between runs.
std::string noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(GzipTest, RoundTrip) {
  const std::string inputs[] = {
      "",
      "hello",
      std::string(300000, 'a') + noise(200000, 1),  // more than one buffer either way
      R"({"jsonrpc":"2.0","method":"agent.report","params":{"report":{}}})",
  };
  for (const std::string& input : inputs) {
    Result<std::string> packed = GzipBytes(input);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), "\x1f\x8b\x08");  // gzip, deflate
    // The limit is inclusive: output of exactly input.size() bytes, 0 for the empty input, must
    // pass.
    Result<std::string> unpacked = GunzipBytes(*packed, input.size());
    ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
    EXPECT_TRUE(*unpacked == input) << input.size();
  }
  // Members back to back read as their concatenation.
  const std::string two = GzipBytes("ab").value() + GzipBytes("cd").value();
  EXPECT_EQ(GunzipBytes(two, 4).value(), "abcd");
}

TEST(GzipStreamTest, PiecesMakeOneMemberAndASinkErrorEndsIt) {
  const std::string input = std::string(300000, 'a') + noise(200000, 3);
  std::string packed;
  Result<std::unique_ptr<GzipStream>> gz = GzipStream::New([&](std::string_view piece) {
    packed.append(piece);
    return Error();
  });
  ASSERT_TRUE(gz.ok());
  for (size_t at = 0; at < input.size(); at += 9999) {
    ASSERT_TRUE((*gz)->Write(std::string_view(input).substr(at, 9999)).ok());
    // An empty write in mid-stream must succeed and leave the data unchanged.
    ASSERT_TRUE((*gz)->Write("").ok());
  }
  ASSERT_TRUE((*gz)->Finish().ok());
  EXPECT_EQ(GunzipBytes(packed, input.size()).value(), input);
  EXPECT_TRUE((*gz)->Write("late").Is(kGzipFailed));

  // The sink's own error comes back unchanged, and the stream stays ended.
  int calls = 0;
  gz = GzipStream::New([&](std::string_view) {
    ++calls;
    return Error::New("disk full");
  });
  ASSERT_TRUE(gz.ok());
  Error err = (*gz)->Write(input);
  // Output may stay buffered until Finish, so the sink's error may surface in either call.
  if (err.ok()) err = (*gz)->Finish();
  EXPECT_EQ(err.message(), "disk full");
  EXPECT_FALSE(err.Is(kGzipFailed));
  EXPECT_TRUE((*gz)->Finish().Is(kGzipFailed));
  EXPECT_EQ(calls, 1);
}

TEST(GunzipTest, RefusesBadInputAndTooMuchOutput) {
  const std::string input = "the quick brown fox jumps over the lazy dog, " + noise(2000, 2);
  const std::string packed = GzipBytes(input).value();

  for (size_t cut = 0; cut < packed.size(); ++cut) {
    EXPECT_FALSE(GunzipBytes(packed.substr(0, cut), 1 << 20).ok()) << "cut at " << cut;
  }
  std::string bad_crc = packed;
  // The last 8 bytes are the CRC-32 and then the length, so size() - 5 is the CRC's last byte and
  // size() - 1 the length's.
  bad_crc[bad_crc.size() - 5] ^= 0x01;
  EXPECT_FALSE(GunzipBytes(bad_crc, 1 << 20).ok());
  std::string bad_length = packed;
  bad_length[bad_length.size() - 1] ^= 0x01;
  EXPECT_FALSE(GunzipBytes(bad_length, 1 << 20).ok());
  EXPECT_FALSE(GunzipBytes(packed + "junk", 1 << 20).ok());
  EXPECT_FALSE(GunzipBytes(input, 1 << 20).ok());

  Result<std::string> over = GunzipBytes(packed, input.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "gunzip: output exceeds " + std::to_string(input.size() - 1) + " bytes");

  // A small input that inflates enormously stops at the limit.
  const std::string bomb = GzipBytes(std::string(16 << 20, '\0')).value();
  EXPECT_LT(bomb.size(), 64u << 10);
  EXPECT_FALSE(GunzipBytes(bomb, 1 << 20).ok());
}

}  // namespace
}  // namespace vorlix::rpc
