/*
 * Reads typed values out of a JSON argument object. The readers share one lookup, which gives null
 * for a missing key or for something that is not an object, and they turn that or a wrong type
 * into a neutral default instead of an error. A default looks like a real value, so a caller that
 * must tell 0 from absent asks argIsNumber first, as chownPath does.
 */
#include "files/args.h"

#include <cmath>
#include <limits>

#include "common/json_writer.h"

namespace vorlix::files {
namespace {

// The pointer refers into `args`, so it holds only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string argString(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool argBool(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  return value && value->is_boolean() && value->get<bool>();
}

int64_t argInt64(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  if (value == nullptr) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
      return value->get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      const uint64_t u = value->get<uint64_t>();
      // Compared as unsigned, since a value from 2^63 up does not fit the signed type:
      // 9223372036854775808 gives kMax.
      return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      const double d = std::trunc(value->get<double>());
      if (std::isnan(d)) return 0;
      // 2^63 is the first double beyond the range.
      if (d >= 9223372036854775808.0) return kMax;
      if (d <= -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);
    }
    default:
      return 0;
  }
}

bool argIsNumber(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* value = member(args, key);
  return value && value->is_number();
}

std::string resultJSON(const nlohmann::json& object) {
  JsonWriter w;
  w.Value(object);
  return w.take();
}

}  // namespace vorlix::files
