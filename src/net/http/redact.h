// Access tokens travel in URL queries; any URL that may reach a log line or
// an error text goes through RedactURL first.
#pragma once

#include <string>
#include <string_view>

namespace vorlix::http {

// The URL with the value of every "token" and "transfer_token" query member
// replaced by "[REDACTED]"; everything else unchanged.
std::string RedactURL(std::string_view url);

// `text` with the values (of four bytes or more) of the token members of
// `url` masked wherever they appear: a transport's own message may quote them.
std::string redactTokensOf(std::string text, std::string_view url);

// `text` with every occurrence of `secret` replaced by "[REDACTED]"
// (nothing for an empty secret).
std::string maskSecret(std::string text, std::string_view secret);

}  // namespace vorlix::http
