/*
 * Checks that JSON text is built byte for byte as expected: strings, floats, whole documents and
 * timestamps. Strings are tested both in one call and in pieces, where the caller keeps unconsumed
 * bytes for the next call and a shared room counter limits the output. JsonWriter is driven by
 * chained calls and by decoded values, and must place commas and escapes itself. The timestamp
 * tests change the process's TZ variable through a scoped object, so they must not run beside
 * threads that read the environment or local time.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono;

// The output starts empty, so the result is exactly what one call appends, surrounding quotes
// included.
std::string jsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string jsonFloat(double value) {
  std::string out;
  AppendJsonFloat(out, value);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Row {
    // An owning string, so that the row built with an explicit length keeps its leading zero byte.
    std::string input;
    std::string_view expected;
  };
  // The angle brackets and the ampersand are escaped although JSON allows them plain, while 0x7f
  // passes unchanged. One literal is split after \xa8 because the following b is a hex digit and
  // would otherwise be read as part of the escape.
  const Row rows[] = {
      {"plain text", R"("plain text")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // The real U+FFFD is text like any other.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Every byte that starts no valid sequence becomes one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
  };
  // PrintToString shows raw bytes as escapes, which keeps a failure readable for the broken
  // inputs.
  for (const Row& row : rows) {
    EXPECT_EQ(jsonString(row.input), row.expected) << testing::PrintToString(row.input);
  }
}

// A text given in pieces, each carrying over what the last one left.
std::string inPieces(std::string_view text, size_t split, size_t room = SIZE_MAX) {
  // pending holds the bytes not yet consumed, such as the first half of a character whose rest is
  // in the next piece.
  std::string out, pending;
  // The bound includes the end, so an empty text still makes one call. When the size is a multiple
  // of split there is one extra call with an empty piece, which adds nothing.
  for (size_t at = 0; at <= text.size(); at += split) {
    pending.append(text.substr(at, split));
    // This tells the callee whether an unfinished sequence at the end may still be completed. On
    // the last piece it cannot be, so its bytes must be written as replacements.
    const bool more = at + split < text.size();
    // room is reduced by the call, and as a by-value parameter here it carries the remaining space
    // from piece to piece without changing the caller's value.
    JsonStringPart part = AppendJsonStringPart(out, pending, room, more);
    pending.erase(0, part.consumed);
    // Going on after a full part could let a later, shorter character slip in behind the one that
    // did not fit.
    if (part.full) break;
  }
  return out;
}

TEST(JsonWriterTest, StringsInPiecesMatchTheWholeAndCutOnCharacters) {
  // Sequences of every length, invalid bytes, escapes and the JavaScript line ends.
  using namespace std::string_literals;
  // 23 bytes; the s suffix keeps the zero byte in the middle, where a plain pointer would end the
  // text. It ends in an unfinished four-byte sequence, so the last piece must produce three
  // replacements.
  const std::string text =
      "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xe2\x82\x00<\"\xe2\x80\xa8z\xf0\x9f\x98"s;
  const std::string whole = jsonString(text);
  // Parts are written without the surrounding quotes, so these are taken off before comparing.
  const std::string inside = whole.substr(1, whole.size() - 2);
  for (size_t split = 1; split <= text.size(); ++split) {
    EXPECT_EQ(inPieces(text, split), inside) << "pieces of " << split;
  }
  // With too little room the output stops before the first character that
  // does not fit: always a prefix made of whole escaped characters.
  const std::vector<std::string_view> forms = {
      "a",       "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\\ufffd",
      "\\ufffd", "\\ufffd",  "\\u0000",      "\\u003c",          "\\\"",
      "\\u2028", "z",        "\\ufffd",      "\\ufffd",          "\\ufffd"};
  // room stays below the full length, so every round is cut somewhere. With room 8, the forms of
  // 1, 2 and 3 bytes fit and the four-byte one does not, which leaves 6 bytes of output.
  for (size_t room = 0; room < inside.size(); ++room) {
    std::string expected;
    for (std::string_view form : forms) {
      // Stops at the first form that does not fit, even if a later one would. With room 30, 28
      // bytes are taken and the six-byte zero escape ends the text, though the two-byte quote
      // escape further on would fit.
      if (expected.size() + form.size() > room) break;
      expected.append(form);
    }
    for (size_t split : {size_t{1}, size_t{3}, text.size()}) {
      size_t left = room;
      std::string got = inPieces(text, split, left);
      EXPECT_EQ(got, expected) << "room " << room << ", pieces of " << split;
    }
  }
  size_t room = 3;
  std::string out;
  JsonStringPart part = AppendJsonStringPart(out, "ab\x01", room, false);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(part.consumed, 2u);
  EXPECT_TRUE(part.full);
  EXPECT_EQ(room, 1u);
}

TEST(JsonWriterTest, FloatForms) {
  struct Row {
    double value;
    std::string_view expected;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Fixed form runs from 1e-6 up to just below 1e21, and exponents have no leading zero: 1e-7,
  // where Format's %v would give 1e-07. The literal -9007199254740993.0 has no exact double and is
  // already rounded to ...992 before the call. JSON has no form for NaN or infinity, hence null.
  const Row rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {20.0, "20"},
      {-3.5, "-3.5"},
      {0.001, "0.001"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {0.000001234, "0.000001234"},
      // Fixed form pads the shortest digits with zeros instead of printing exact ones.
      {18446744073709551616.0, "18446744073709552000"},
      {-9007199254740993.0, "-9007199254740992"},
      {9.87654321e20, "987654321000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const Row& row : rows) EXPECT_EQ(jsonFloat(row.value), row.expected) << row.value;
}

TEST(JsonWriterTest, StructureAndScalars) {
  JsonWriter w;
  // The chain covers empty containers, a comma after each kind of value, and a key that needs
  // escaping. Raw text goes in untouched, so the space inside it survives.
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Null()
      .Bool(false)
      .EndArray()
      .Key("k<")
      .Bool(true)
      .Key("raw")
      .Raw(R"({"x": 1})")
      .Key("f")
      .Float(2.5)
      .Key("s")
      .String("v")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":[-9223372036854775808,9223372036854775807,18446744073709551615,{},[],null,)"
            R"(false],"k\u003c":true,"raw":{"x": 1},"f":2.5,"s":"v"})");
}

TEST(JsonWriterTest, DecodedValuesAreSortedByteOrder) {
  // Keys must come out by byte value, whatever order they are set in: B is 0x42, _ is 0x5f, a is
  // 0x61, b is 0x62 and é starts with 0xc3.
  nlohmann::json value = nlohmann::json::object();
  value["b"] = 1.0;
  // The library reads a list of pairs that each begin with a string as an object, so this is {"z":
  // null, "y": [...]} and not an array of arrays.
  value["a"] = {{"z", nullptr}, {"y", {1, -2, 18446744073709551615ull}}};
  // The library's own dump() throws on this invalid byte by default; the writer must replace it
  // instead.
  value["B"] = "<\xff>";
  value["\xc3\xa9"] = true;
  value["_"] = 0.000000125;
  JsonWriter w;
  w.Value(value);
  EXPECT_EQ(w.str(),
            R"({"B":"\u003c\ufffd\u003e","_":1.25e-7,"a":{"y":[1,-2,18446744073709551615],)"
            R"("z":null},"b":1,"é":true})");
}

// Sets TZ for one test and puts the previous value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its parsed zone apart from the variable, so it has to be told to read TZ
    // again.
    tzset();
  }
  ~ScopedTZ() {
    // An unset TZ and an empty one mean different zones, so an unset one is removed again rather
    // than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> old_;
};

TEST(FormatRFC3339NanoTest, ZonesAndFractions) {
  const auto base = sys_days(year{2024} / 3 / 5) + hours(14) + minutes(7) + seconds(9);
  struct Row {
    const char* tz;
    // Set for names that the C library looks up in the zone files.
    bool needs_zoneinfo;
    system_clock::time_point when;
    bool utc;
    std::string_view expected;
  };
  // Local time is the UTC time plus the offset: 14:07:09 and 05:30 make 19:37:09. Rules written
  // out in TZ count the other way, so IST-5:30 lies east of UTC. For 1500 ms before the epoch the
  // seconds must round down to 23:59:58 with .5 left over; cutting toward zero would give :59 and
  // a negative fraction.
  const Row rows[] = {
      {"UTC", true, base + nanoseconds(123456789), false, "2024-03-05T14:07:09.123456789Z"},
      {"UTC", true, base, false, "2024-03-05T14:07:09Z"},
      {"UTC", true, base + milliseconds(120), false, "2024-03-05T14:07:09.12Z"},
      {"UTC", true, base + nanoseconds(1), false, "2024-03-05T14:07:09.000000001Z"},
      {"Asia/Kolkata", true, base + milliseconds(500), false, "2024-03-05T19:37:09.5+05:30"},
      {"Asia/Kolkata", true, base, true, "2024-03-05T14:07:09Z"},
      {"America/St_Johns", true, base, false, "2024-03-05T10:37:09-03:30"},
      // The offset decides, not the zone's name: London in winter is at zero.
      {"Europe/London", true, sys_days(year{2024} / 1 / 2) + hours(3), false,
       "2024-01-02T03:00:00Z"},
      {"Europe/London", true, sys_days(year{2024} / 7 / 2) + hours(3), false,
       "2024-07-02T04:00:00+01:00"},
      // Zone rules written out need no zone files.
      {"IST-5:30", false, base, false, "2024-03-05T19:37:09+05:30"},
      {"<-0130>1:30", false, base, false, "2024-03-05T12:37:09-01:30"},
      {"UTC0", false, system_clock::time_point() - milliseconds(1500), false,
       "1969-12-31T23:59:58.5Z"},
      {"UTC0", false, system_clock::time_point::max(), false, "2262-04-11T23:47:16.854775807Z"},
      {"UTC0", false, system_clock::time_point::min(), false, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Row& row : rows) {
    // Without its file a named zone would silently act as UTC and fail the row for no fault of the
    // formatter.
    if (row.needs_zoneinfo &&
        access((std::string("/usr/share/zoneinfo/") + row.tz).c_str(), R_OK) != 0) {
      continue;  // no zone files on this machine; the written-out rules still run
    }
    // Lives for one round, so TZ is put back before the next row sets its own.
    ScopedTZ tz(row.tz);
    EXPECT_EQ(FormatRFC3339Nano(row.when, row.utc), row.expected) << row.tz;
  }
}

}  // namespace
}  // namespace vorlix
