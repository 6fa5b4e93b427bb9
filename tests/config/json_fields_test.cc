/*
 * Checks decodeJSONFields, which writes the members of a JSON object through a caller's list of
 * names and typed pointers. Members are matched by name, checked against the type of their target
 * and applied only if the whole document is acceptable. The tests prefill the targets, so that a
 * skipped member, a null or a failed decode shows as an unchanged value. Further cases cover
 * number limits, nesting depth and the form of error messages.
 */
#include "config/json_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace vorlix {
namespace {

// One target of each type, prefilled so that "left unchanged" is visible.
struct Targets {
  std::string text = "before";
  bool flag = false;
  int64_t count = -7;
  double ratio = 0.25;

  // The entries point into this object, so they must not be used after it is gone, and a copy of
  // Targets needs its own list.
  std::array<JsonField, 4> fields() {
    return {{{"text", &text}, {"flag", &flag}, {"count", &count}, {"ratio", &ratio}}};
  }
  // Comparing with a fresh Targets checks all four fields at once.
  bool operator==(const Targets&) const = default;
};

TEST(DecodeJSONFieldsTest, MembersApplyInDocumentOrderExactKeyFirst) {
  std::string lower = "-", upper = "-";
  // The two names differ only in case, so both could match the same key and the choice between
  // them becomes visible.
  const JsonField fields[] = {{"name", &lower}, {"NAME", &upper}};
  // When several members reach the same target the later one wins: "Name" sets lower to "a", then
  // "name" sets it to "b". A later null does not undo an earlier value.
  const struct {
    const char* json;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"name": "a"})", "a", "-"},
      {R"({"NAME": "a"})", "-", "a"},
      // No exact match: the first field that matches without case wins.
      {R"({"Name": "a"})", "a", "-"},
      {R"({"Name": "a", "name": "b"})", "b", "-"},
      {R"({"name": "b", "nAmE": "a"})", "a", "-"},
      {R"({"name": "a", "name": null})", "a", "-"},
      // Only ASCII letters fold; "\u212a" (Kelvin sign) is not a "k".
      {R"({"n\u212ame": "a"})", "-", "-"},
  };
  for (const auto& tc : cases) {
    lower = upper = "-";
    ASSERT_TRUE(decodeJSONFields(tc.json, fields).ok()) << tc.json;
    EXPECT_EQ(lower, tc.lower) << tc.json;
    EXPECT_EQ(upper, tc.upper) << tc.json;
  }
}

TEST(DecodeJSONFieldsTest, AcceptsValuesThatFitTheirType) {
  Targets t;
  ASSERT_TRUE(decodeJSONFields(
                  R"({"text": "\u00e9\n", "flag": true, "count": -9223372036854775808,
                      "ratio": 18446744073709551615})",
                  t.fields())
                  .ok());
  EXPECT_EQ(t.text, "\xc3\xa9\n");
  EXPECT_TRUE(t.flag);
  EXPECT_EQ(t.count, INT64_MIN);
  // This number is too large for int64 but fine for a double, which rounds it to 2^64.
  EXPECT_EQ(t.ratio, 18446744073709551615.0);

  // This decodes into the same object again; a negative integer is also accepted for the
  // floating-point field.
  ASSERT_TRUE(decodeJSONFields(R"({"count": 9223372036854775807, "ratio": -1})", t.fields()).ok());
  EXPECT_EQ(t.count, INT64_MAX);
  EXPECT_EQ(t.ratio, -1.0);

  // Just above the midpoint of 2^53 and 2^53 + 2: a detour through a wider
  // float loses the tail and rounds down.
  ASSERT_TRUE(decodeJSONFields(R"({"ratio": 9007199254740993.0000000001})", t.fields()).ok());
  // Doubles are 2 apart here, so 9007199254740993 is a tie that would round to the even neighbour,
  // ...992. The small tail lifts the value above the tie, and the correct result is ...994.
  EXPECT_EQ(t.ratio, 9007199254740994.0);
}

TEST(DecodeJSONFieldsTest, RejectsMismatchesAndWritesNothing) {
  // 1.0 and -1e0 are whole numbers but are refused for their notation. The two long integers lie
  // one beyond either end of int64.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"count": 1.0})",
       R"(json: cannot unmarshal number 1.0 into field "count" of type int64)"},
      {R"({"count": -1e0})",
       R"(json: cannot unmarshal number -1e0 into field "count" of type int64)"},
      {R"({"count": 9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {R"({"count": -9223372036854775809})",
       R"(json: cannot unmarshal number -9223372036854775809 into field "count" of type int64)"},
      {R"({"count": true})", R"(json: cannot unmarshal bool into field "count" of type int64)"},
      {R"({"ratio": -1e309})",
       R"(json: cannot unmarshal number -1e309 into field "ratio" of type float64)"},
      {R"({"flag": 0})", R"(json: cannot unmarshal number 0 into field "flag" of type bool)"},
      {R"({"text": false})", R"(json: cannot unmarshal bool into field "text" of type string)"},
      // Every member before and after the mismatch is discarded too; the
      // first mismatch is the one reported.
      {R"({"text": "new", "flag": {}, "count": "x"})",
       R"(json: cannot unmarshal object into field "flag" of type bool)"},
      {"42", "json: cannot unmarshal number into object"},
  };
  for (const auto& tc : cases) {
    Targets t;
    EXPECT_EQ(decodeJSONFields(tc.json, t.fields()).message(), tc.error) << tc.json;
    EXPECT_TRUE(t == Targets()) << tc.json;
  }
}

TEST(DecodeJSONFieldsTest, SyntaxErrorsWinOverTypeErrors) {
  Targets t;
  // The wrong type for count comes first in the text, but the document is cut off later. The
  // syntax error is reported, so a type error counts only once the whole text has parsed.
  Error err = decodeJSONFields(R"({"count": "x", "text": )", t.fields());
  EXPECT_EQ(err.message(), "json: unexpected end of JSON input");
  EXPECT_TRUE(t == Targets());
}

TEST(DecodeJSONFieldsTest, IgnoredMembersMayHoldAnything) {
  Targets t;
  // The skipped values include 1e999, beyond a double, and 2^64, beyond any 64-bit integer. They
  // still have to be valid JSON.
  EXPECT_TRUE(decodeJSONFields(R"({"other": {"count": "x", "a": [1e999, -1.5, null, [[]]]},
                                   "more": 18446744073709551616, "text": "ok"})",
                               t.fields())
                  .ok());
  EXPECT_EQ(t.text, "ok");
  EXPECT_TRUE(decodeJSONFields("null", t.fields()).ok());
  // White space around the document is allowed, and an object without members is a success.
  EXPECT_TRUE(decodeJSONFields(" {} ", t.fields()).ok());
}

TEST(DecodeJSONFieldsTest, DeepNestingFailsWithoutExhaustingTheStack) {
  // A parser that used a stack frame for each level would likely crash at this depth.
  const size_t kDepth = 1'000'000;
  // Two of the inputs are never closed, yet the depth error is expected for them too, so the limit
  // must act on the way in and not after the end is reached.
  const std::string cases[] = {
      std::string(kDepth, '['),
      std::string(kDepth, '[') + std::string(kDepth, ']'),
      R"({"other": )" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}",
      R"({"text": )" + std::string(kDepth / 2, '[') + std::string(kDepth / 2, '{'),
  };
  for (const std::string& json : cases) {
    Targets t;
    EXPECT_EQ(decodeJSONFields(json, t.fields()).message(), "json: nesting deeper than 1000");
    EXPECT_TRUE(t == Targets());
  }
  // Nesting up to the limit (the object and 999 arrays) is fine.
  Targets t;
  EXPECT_TRUE(decodeJSONFields(R"({"other": )" + std::string(999, '[') + std::string(999, ']') +
                                   R"(, "count": 1})",
                               t.fields())
                  .ok());
  // The member after the nested value is still applied, so reaching the limit and coming back out
  // does not disturb the rest of the object.
  EXPECT_EQ(t.count, 1);
}

TEST(DecodeJSONFieldsTest, ErrorTextsStayShortAndPrintable) {
  // The megabyte inputs would swell a message that quoted them in full. The last row passes its
  // length, 11, because the string would otherwise end at the embedded zero byte.
  const std::string cases[] = {
      "{\"text\": \"" + std::string(1 << 20, 'a') + "\xff\"}",
      "{\"text\": \"" + std::string(1 << 20, 'a'),
      "{\"text\": \"a\x01\"}",
      "{\"te\xc3\x28xt\": 1}",
      "\xef\xbb\xbf{\"text\": \"\xed\xa0\x80\"}",  // encoded surrogate
      "{\"count\": " + std::string(1 << 20, '1') + ".5}",
      std::string("{\"text\": \0}", 11),
  };
  for (const std::string& json : cases) {
    Targets t;
    Error err = decodeJSONFields(json, t.fields());
    ASSERT_FALSE(err.ok());
    EXPECT_LT(err.message().size(), 400u) << err.message();
    for (unsigned char c : err.message()) {
      // Only printable ASCII passes, so control characters and raw bytes from the input must not
      // reach the message unescaped.
      ASSERT_TRUE(c >= 0x20 && c < 0x7f) << err.message();
    }
    EXPECT_TRUE(t == Targets());
  }
}

}  // namespace
}  // namespace vorlix
