// Decoding JSON objects onto typed fields, with one rule set for settings,
// the start payload and the server's messages: member names match the exact
// field name first, otherwise without regard to ASCII letter case; members
// that match no field are ignored; null or a missing member leaves a field as
// it was; a value of the wrong JSON type (a text for a number, a negative
// number for an unsigned field, a number with a fraction or exponent or
// beyond 64 bits for an integer, a number beyond a double for anything)
// fails the whole decode and leaves every target untouched. Input that is
// not valid UTF-8, or nested deeper than kMaxJSONDepth, fails as well.
//
// Errors read like `json: cannot unmarshal number 1.5 into field "code" of
// type int64`, `json: unexpected end of JSON input` or `json: syntax error
// while parsing value - invalid literal at offset 4`.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace vorlix {

using TimePoint = std::chrono::system_clock::time_point;

// An RFC 3339 text ("2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)",
// calendar ranges checked) as a point in time; fraction digits beyond
// nanoseconds are dropped and times beyond a TimePoint are clamped to its
// limits. Nothing for any other text.
std::optional<TimePoint> parseRFC3339(std::string_view text);

// Deepest nesting of arrays and objects accepted. Far beyond any real
// document; it keeps the recursive walks over a decoded value (copy, encode)
// well inside a thread's stack.
inline constexpr int kMaxJSONDepth = 1000;

// One JSON value.
Result<nlohmann::json> ParseJSON(std::string_view text);

// One field of a record being decoded. The json targets take any value; the
// optional one is emptied by null. A TimePoint takes an RFC 3339 text; times
// beyond what a TimePoint holds (before 1678 or after 2262) are clamped to
// its limits rather than failing a message over a field nobody reads.
struct BindField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, uint64_t*, double*, nlohmann::json*,
               std::optional<nlohmann::json>*, TimePoint*>
      target;
};

// Decodes the object `source` onto `fields`. Null decodes to nothing; any
// other non-object fails. `path` goes before field names in error texts
// ("error." gives "error.code").
Error BindParams(const nlohmann::json& source, std::span<const BindField> fields,
                 std::string_view path = "");
inline Error BindParams(const nlohmann::json& source, std::initializer_list<BindField> fields,
                        std::string_view path = "") {
  return BindParams(source, std::span<const BindField>(fields.begin(), fields.size()), path);
}

// Parses `text` and decodes its top-level object onto `fields` as
// BindParams does. Members apply in document order, so the last of several
// spellings of a field wins; numbers in error texts appear as written.
Error BindJSON(std::string_view text, std::span<const BindField> fields);

// The kind of a value as error texts name it: "string", "number", "bool",
// "array", "object" or "null".
const char* JSONKindName(const nlohmann::json& value);

}  // namespace vorlix
