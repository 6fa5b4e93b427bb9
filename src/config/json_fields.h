// Decoding of one JSON object onto a list of typed fields, with the key
// matching that settings use everywhere (configuration file, start payload):
// the exact key first, otherwise the key without regard to ASCII letter
// case; members that match no field are ignored; null leaves a field
// unchanged; types are strict (booleans are true/false, integers are numbers
// without fraction or exponent that fit 64 bits, floats any finite number,
// strings JSON strings). A top-level null decodes to nothing. This is
// BindJSON (common/json_bind.h) over the setting types.
//
// Values are staged and written only after the whole object decoded, so a
// failure leaves every target untouched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace vorlix {

struct JsonField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, double*> target;
};

// Errors carry the decoder's text, e.g. `json: cannot unmarshal string into
// field "max_retries" of type int64` or the parser's syntax error.
Error decodeJSONFields(std::string_view text, std::span<const JsonField> fields);

}  // namespace vorlix
