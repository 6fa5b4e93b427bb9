// Seeded mutations of real messages and replies through every decoder: no
// crash, no sanitizer report, short error texts, and whatever decodes encodes
// back to JSON that decodes to the same thing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/format.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::rpc {
namespace {

// Both directions are covered: messages with and without an id, a reply with events, one with an
// error, and one whose member names differ in case and whose Events is null. Each seed goes to the
// request and the reply decoder alike, so input of the wrong direction is part of the test.
const char* const kSeeds[] = {
    R"({"jsonrpc":"2.0","method":"agent.exec","params":{"task_id":"t1","command":"ls -l"}})",
    R"({"jsonrpc":"2.0","method":"agent.ping","params":{"ping_task_id":42,"ping_type":"icmp","ping_target":"127.0.0.1"},"id":"x"})",
    R"({"jsonrpc":"2.0","id":"pull-1","result":{"status":"ok","events":[{"id":"e1","method":"agent.exec","params":{"task_id":"1","command":"id"},"created_at":"2024-03-05T14:07:09.5+05:30","expires_at":"2024-03-05T15:07:09Z"},{"id":"e2","method":"agent.file","params":{"uuid":"u","op":"list","args":{"path":"/tmp","n":[1,2.5,-3e7,true,null]}}}]}})",
    R"({"jsonrpc":"2.0","id":"report-1","error":{"code":-32000,"message":"denied \u00e9\ud83d\ude00","data":{"retry":false}}})",
    R"({"JsonRPC":"2.0","Result":{"Events":null,"Status":"\u2028"}})",
};

// Works on its own copy of the seed, while rng is shared by reference, so an added or removed draw
// changes the inputs of later iterations too.
std::string mutate(std::string text, std::mt19937& rng) {
  const auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const char* const kInserts[] = {
      "\xff",
      "\xc3",
      "\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "\\u",
      "\\ud800",
      "\"",
      "{",
      "[",
      "]",
      "}",
      ",",
      ":",
      "null",
      "-0",
      "1e400",
      "1.",
      "18446744073709551616",
      "\"created_at\":\"x\"",
      "\"events\":{}",
      "\"error\":[]",
  };
  const int rounds = 1 + static_cast<int>(pick(3));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(6)) {
      case 0:
        // An earlier round may have cut the text to nothing, and then there is no byte to
        // overwrite.
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(rng());
        break;
      case 1:
        // The new length is 0 to size(), so this cuts and never pads.
        text.resize(pick(text.size() + 1));
        break;
      case 2:
        text.insert(pick(text.size() + 1), kInserts[pick(std::size(kInserts))]);
        break;
      case 3: {
        // at may equal size(), where erase is still legal and removes nothing; otherwise up to 7
        // bytes go.
        const size_t at = pick(text.size() + 1);
        text.erase(at, pick(8));
        break;
      }
      case 4: {
        const size_t at = pick(text.size() + 1);
        // 1 to 3000 opening brackets, so the run can fall on either side of the decoder's nesting
        // limit of 1000.
        const size_t depth = 1 + pick(3000);
        text.insert(at, std::string(depth, pick(2) ? '[' : '{'));
        break;
      }
      default: {
        // Copying up to 39 bytes to a random place can repeat a member or split a token.
        const size_t from = pick(text.size() + 1);
        const std::string piece = text.substr(from, pick(40));
        text.insert(pick(text.size() + 1), piece);
      }
    }
  }
  return text;
}

// Bounded texts: the input may be megabytes, an error text is a line.
void expectShort(const Error& err, const std::string& input) {
  EXPECT_LT(err.message().size(), 400u) << Quote(input.substr(0, 200));
}

TEST(DecoderFuzzTest, SeededMutations) {
  // A fixed seed makes a failing input come back on the next run.
  std::mt19937 rng(20240305);
  int decoded = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string input = mutate(kSeeds[i % std::size(kSeeds)], rng);

    Result<Request> request = DecodeRequest(input);
    if (request.ok()) {
      ++decoded;
      // What we decoded, we can send again, and it reads back the same.
      const std::string encoded = Encode(request.value());
      // Compares encodings, not the input: key case and unknown members are lost in decoding, but
      // a second pass must change nothing.
      Result<Request> again = DecodeRequest(encoded);
      ASSERT_TRUE(again.ok()) << again.error().message() << " for " << Quote(encoded);
      EXPECT_EQ(Encode(again.value()), encoded);
      uint64_t task = 0;
      std::string text;
      TimePoint when{};
      if (request->Params) {
        // Mutated values may have the wrong type, so a failed bind is fine here as long as its
        // text is short.
        Error bound = BindParams(
            *request->Params, {{"ping_task_id", &task}, {"task_id", &text}, {"created_at", &when}});
        if (!bound.ok()) expectShort(bound, input);
      }
    } else {
      expectShort(request.error(), input);
    }

    Result<Response> response = DecodeResponse(input);
    if (response.ok()) {
      EventResult events;
      Error bound = BindResult(response.value(), events);
      if (!bound.ok()) expectShort(bound, input);
    } else {
      expectShort(response.error(), input);
    }
    (void)parseV2Response(input);
  }
  // The mutations must leave enough intact to reach the binding code.
  EXPECT_GT(decoded, 150);
}

TEST(DecoderFuzzTest, HostileShapes) {
  // The third input closes its brackets and is well-formed JSON, so nesting depth alone has to
  // refuse it.
  const std::string inputs[] = {
      std::string(1000000, '['),
      std::string(1000000, '{'),
      R"({"params":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += R"({"a":)";
        return s;
      }(),
      R"({"jsonrpc":"2.0","result":{"events":[)" + std::string(100000, '\xff') + "]}}",
      "\"" + std::string(1000000, 'x'),
      std::string(100000, ' ') + "nul",
  };
  for (const std::string& input : inputs) {
    Result<Request> request = DecodeRequest(input);
    ASSERT_FALSE(request.ok());
    expectShort(request.error(), input);
    Result<Response> response = parseV2Response(input);
    ASSERT_FALSE(response.ok());
    // The snippet is the first 120 bytes, quoted; the decoder's part stays short.
    EXPECT_LT(response.error().message().size(), 1000u);
  }
}

}  // namespace
}  // namespace vorlix::rpc
