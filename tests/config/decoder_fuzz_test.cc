// Deterministic fuzzing of the two decoders: random and mutated documents
// must never crash, and a failed decode must leave its targets untouched.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "config/config.h"
#include "config/json_fields.h"

namespace vorlix {
namespace {

// The seeds mix value types, nulls, escapes, nesting and the largest int64. The last one repeats a
// key in different case, so mutations also start from documents with competing members.
const char* const kSeeds[] = {
    R"({"auto_discovery_key":"k","disable_auto_update":true,"disable_web_ssh":false,
        "memory_mode_available":null,"token":"t\u00e9\n","endpoint":"https://x:8080/",
        "interval":2.5,"ignore_unsafe_cert":true,"max_retries":-3,"reconnect_interval":5,
        "info_report_interval":9223372036854775807,"include_nics":"eth*,en*","exclude_nics":"",
        "include_mountpoints":"/;/data","month_rotate":1,"memory_include_cache":false,
        "memory_report_raw_used":true,"custom_dns":"1.1.1.1","enable_gpu":true,
        "show_warning":false,"custom_ipv4":"192.0.2.1","custom_ipv6":"::1",
        "get_ip_addr_from_nic":false,"host_proc":"/proc","config_file":"/nonexistent",
        "disable_compression":true,"prefer_ip_version":"4","extra":{"a":[1,2,{"b":null}]}})",
    R"({"endpoint":"wss://dash","token":"abc","disable_web_ssh":true,"interval":1e1})",
    R"({"Endpoint":"a","ENDPOINT":"b","Interval":3,"max_retries":null})",
};

// Applies one to four random edits. The loop ends early once the document is empty, because the
// remainder by doc.size() would then divide by zero.
std::string mutate(std::string doc, std::mt19937& rng) {
  // The two opening brackets must stay first: the case that inserts a run picks from indexes 0 and
  // 1 only.
  static const char kInserts[] = {'{', '[', '"', '\\', '\xff', ':', ',', '}', ']', '\0', 'e'};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !doc.empty(); ++e) {
    const size_t at = rng() % doc.size();
    switch (rng() % 5) {
      case 0:
        // Flips a single bit of one byte.
        doc[at] = static_cast<char>(doc[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        // Cuts the document off at this point, possibly down to nothing.
        doc.resize(at);
        break;
      case 2:
        doc.insert(at, 1, kInserts[rng() % sizeof(kInserts)]);
        break;
      case 3:
        // Inserts 1 to 64 equal opening brackets to build up nesting.
        doc.insert(at, std::string(1 + rng() % 64, kInserts[rng() % 2]));
        break;
      default:
        // erase stops at the end of the string, so a count that reaches too far is fine.
        doc.erase(at, 1 + rng() % 8);
        break;
    }
  }
  return doc;
}

// Yields 0 to 255 bytes, so empty input is covered too.
std::string randomBytes(std::mt19937& rng) {
  std::string out(rng() % 256, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The fields hold recognisable values, so a failed decode that clears or overwrites one of them is
// noticed.
Config prefilled() {
  Config c;
  c.Token = "token-before";
  c.Interval = 3;
  c.MaxRetries = 3;
  c.DisableWebSsh = true;
  return c;
}

TEST(DecoderFuzzTest, MutatedAndRandomInputsNeverHalfApply) {
  // The fixed seed lets a failure be found again by its input number.
  std::mt19937 rng(20240611);
  int failures = 0;
  // Every fourth input is pure noise, 1000 of 4000; the others are mutated seeds, which get
  // further into the decoders.
  for (int i = 0; i < 4000; ++i) {
    const std::string input =
        i % 4 == 3 ? randomBytes(rng) : mutate(kSeeds[rng() % std::size(kSeeds)], rng);

    Config config = prefilled();
    Error err = decodeConfigJSON(input, config);
    if (!err.ok()) {
      ++failures;
      ASSERT_TRUE(config == prefilled()) << "input #" << i << " half-applied";
      ASSERT_FALSE(err.message().empty());
    }

    std::string endpoint = "e", token = "t";
    bool disable = true;
    double interval = 1.5;
    // The same input goes through the generic decoder with only four known fields. The entries
    // point at the locals above, which are therefore reset in each round.
    const JsonField payload[] = {{"endpoint", &endpoint},
                                 {"token", &token},
                                 {"disable_web_ssh", &disable},
                                 {"interval", &interval}};
    if (!decodeJSONFields(input, payload).ok()) {
      ASSERT_EQ(endpoint, "e");
      ASSERT_EQ(token, "t");
      ASSERT_TRUE(disable);
      ASSERT_EQ(interval, 1.5);
    }
  }
  // Both outcomes must occur, or the inputs prove nothing.
  EXPECT_GT(failures, 0);
  EXPECT_LT(failures, 4000);
}

}  // namespace
}  // namespace vorlix
