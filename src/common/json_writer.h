// The one encoder for JSON that leaves the agent. The dashboard parses what
// we send, so member order, escapes and number forms are part of the
// protocol:
// - members are written in the order the caller writes them (records), or
//   sorted by byte order (free-form tables, see Value);
// - texts are UTF-8; invalid bytes become U+FFFD; '<' '>' '&' are written as
//   \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, '"' '\\' \n \r \t
//   \b \f with a backslash, other control characters as \u00XX;
// - floats in the shortest form that reads back exactly, exponent form only
//   below 1e-6 or from 1e21 on (1e-7, 1e+21); integers plainly;
// - compact: no white space between tokens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorlix {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name inside an object; the next value call gives its value.
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Float(double value);  // NaN and infinities are written as null
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Text that is already JSON, inserted unchanged (e.g. an embedded report).
  JsonWriter& Raw(std::string_view json);
  // A decoded value; objects are written with their members sorted by name.
  JsonWriter& Value(const nlohmann::json& value);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

// One JSON string literal with the escapes above (quotes included).
void AppendJsonString(std::string& out, std::string_view text);

struct JsonStringPart {
  size_t consumed = 0;  // bytes of the text taken
  bool full = false;    // stopped at a character whose escaped form did not fit
};
// The inside of a string literal (no quotes) written in pieces, so that a
// long text never has to be held whole: appends the escaped form of the
// longest run of whole characters of `text` that fits in `room` bytes and
// takes what it appended off `room`. With `more` set, a UTF-8 sequence cut
// short by the end of `text` is left untaken, to be put before the next
// piece; without it those bytes are invalid and become U+FFFD.
JsonStringPart AppendJsonStringPart(std::string& out, std::string_view text, size_t& room,
                                    bool more);
// The number form above.
void AppendJsonFloat(std::string& out, double value);

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped (no point
// when it is zero); offset "Z" when it is zero, otherwise +hh:mm / -hh:mm.
// In the process's local zone, or in UTC when `utc` is set.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point when, bool utc = false);

}  // namespace vorlix
