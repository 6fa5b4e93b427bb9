/*
 * Exercises the helpers that take dashboard requests apart and render values: gunzip, target
 * parsing and redaction, random and compared secrets, UTC times, JSON nesting and address keys.
 * The tests call free functions directly and share no state, so they can run in any order.
 * Compressed input comes from Gzip, which uses zlib itself, so Gunzip is checked against an
 * independent encoder.
 */
#include "dashboard/server/wire.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>

namespace vorlix::dashboard {
namespace {

std::string Gzip(std::string_view data) {
  z_stream z = {};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so one Z_FINISH call is enough; total_out then
  // trims the unused tail.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(GunzipTest, DecodesMembersAndRefusesBadInput) {
  const std::string body = R"({"jsonrpc":"2.0","method":"agent.report"})";
  const std::string gz = Gzip(body);
  EXPECT_EQ(Gunzip(gz, 1024).ValueOr("failed"), body);
  EXPECT_EQ(Gunzip(gz + Gzip("!"), 1024).ValueOr("failed"), body + "!");

  struct Case {
    const char* name;
    std::string data;
    size_t limit;
    bool too_large;
  };
  // Cutting 6 bytes leaves part of the 8-byte gzip trailer, and 10 bytes are the fixed header
  // alone. The limit counts decoded bytes: 1 MiB against 4096.
  const Case cases[] = {
      {"truncated", gz.substr(0, gz.size() - 6), 1024, false},
      {"header only", gz.substr(0, 10), 1024, false},
      {"empty", "", 1024, false},
      {"not gzip", "plain text", 1024, false},
      {"trailing garbage", gz + "xyz", 1024, false},
      {"output past the limit", Gzip(std::string(1 << 20, 'a')), 4096, true},
  };
  for (const Case& c : cases) {
    const Result<std::string> out = Gunzip(c.data, c.limit);
    EXPECT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().Is(kTooLarge), c.too_large) << c.name << ": " << out.error().message();
  }
}

TEST(TargetTest, ParsesDecodesAndRedacts) {
  // The query is split before it is decoded, so %26 puts an & inside the token value and starts no
  // new parameter.
  const Result<Target> t = ParseTarget("/api/clients/register?name=web+1%2Fa&token=a%26b&x");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, "/api/clients/register");
  EXPECT_EQ(t->Param("name"), "web 1/a");
  EXPECT_EQ(t->Param("token"), "a&b");
  EXPECT_EQ(t->Param("missing"), "");
  EXPECT_FALSE(ParseTarget("/x?token=%zz").ok());
  EXPECT_FALSE(ParseTarget("/x?token=%4").ok());
  // With false a plus sign stays a plus sign, unlike in the query above.
  EXPECT_EQ(PercentDecode("a%2Fb+c", false).ValueOr("?"), "a/b+c");

  EXPECT_EQ(RedactTarget("/api/clients/v2/rpc?token=s3cret"),
            "/api/clients/v2/rpc?token=[REDACTED]");
  // Names are matched after decoding, so %74oken counts as token, but the output keeps the
  // spelling it was given.
  EXPECT_EQ(RedactTarget("/t/1?a=1&transfer_token=x&%74oken=y&id=r"),
            "/t/1?a=1&transfer_token=[REDACTED]&%74oken=[REDACTED]&id=r");
  EXPECT_EQ(RedactTarget("/plain"), "/plain");
}

TEST(SecretTest, RandomValuesAndComparison) {
  const std::string a = RandomHex(24).ValueOr("");
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, RandomHex(24).ValueOr(""));
  EXPECT_TRUE(std::regex_match(RandomUuid().ValueOr(""),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_TRUE(SecretEqual("token", "token"));
  EXPECT_FALSE(SecretEqual("token", "token2"));
  EXPECT_FALSE(SecretEqual("", "x"));
}

TEST(WireTest, TimesAndNesting) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(FormatTimeUTC(t), "2023-11-14T22:13:20Z");
  // The fraction loses its trailing zeros, and a whole second has no fraction.
  EXPECT_EQ(FormatTimeUTC(t + nanoseconds(120000000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTimeUTC(t + nanoseconds(5)), "2023-11-14T22:13:20.000000005Z");

  EXPECT_TRUE(JsonNestingWithin(R"({"a":[[1]],"b":"[[[[[["})", 3));
  EXPECT_FALSE(JsonNestingWithin("[[[[", 3));
  // The escaped quote does not end the string, so the four brackets after it add no depth.
  EXPECT_TRUE(JsonNestingWithin(R"(["\"[[[["])", 1));
}

TEST(WireTest, AddressKeys) {
  // IPv6 addresses are keyed by their /64 network, and text that is no address is its own key.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // IPv4 on a dual-stack socket
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},  // same site
      {"::1", "::/64"},
      {"unknown peer", "unknown peer"},
      {"", ""},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(AddressKey(address), key) << address;
}

}  // namespace
}  // namespace vorlix::dashboard
