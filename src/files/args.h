// Reading the arguments of a file operation ("args": a JSON object, or null
// when absent) with one tolerance for every handler, and writing the small
// key/value results handlers return.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorlix::files {

// The value when it is a JSON string, otherwise "" (absent, other types).
std::string argString(const nlohmann::json& args, std::string_view key);
// The value when it is a JSON boolean, otherwise false.
bool argBool(const nlohmann::json& args, std::string_view key);
// The value when it is a JSON number, truncated toward zero and held to the
// 64-bit range; otherwise 0 (so digits sent inside quotes read as 0).
int64_t argInt64(const nlohmann::json& args, std::string_view key);
// True when `key` holds a JSON number.
bool argIsNumber(const nlohmann::json& args, std::string_view key);

// A result object built from key/value pairs, compact, members in byte
// order of their names: resultJSON({{"created", true}, {"size", 0}}).
std::string resultJSON(const nlohmann::json& object);

}  // namespace vorlix::files
