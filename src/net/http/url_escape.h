// Percent-encoding for the pieces of URLs the agent builds from outside
// text: host names, ids, repository names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::http {

// One path segment: ASCII letters, digits and "-._~$&+:=@" stay, every
// other byte becomes %XX.
std::string PathEscape(std::string_view segment);

// One query component: ASCII letters, digits and "-._~" stay, a blank
// becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view text);

// A query component decoded ("+" is a blank); nothing for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace vorlix::http
