// Pure pieces of the dashboard's wire handling: request targets, gzip bodies,
// secrets and their comparison, time stamps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vorlix::dashboard {

// Carried by Gunzip's error when the output would pass its limit.
extern const ErrorTag kTooLarge;

// Inflates one or more gzip members. Truncated or corrupt data fails, and so
// does output beyond `limit` bytes (tagged kTooLarge).
Result<std::string> Gunzip(std::string_view data, size_t limit);

// `%XX` escapes decoded; with `plus_is_space`, '+' becomes a blank (query form).
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space);

struct Target {
  std::string path;                                        // still percent-encoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  // The first value of `name`; empty when absent.
  std::string Param(std::string_view name) const;
};
Result<Target> ParseTarget(std::string_view target);

// The target with the values of "token" and "transfer_token" masked: the only
// form of a target that may reach a log line.
std::string RedactTarget(std::string_view target);

// Bytes from the kernel's random source.
Error FillRandom(void* data, size_t size);
// `bytes` random bytes in lower-case hex.
Result<std::string> RandomHex(size_t bytes);
// A random (version 4) UUID.
Result<std::string> RandomUuid();

using Digest = std::array<unsigned char, 32>;
// SHA-256 of a secret: tables hold digests and compare those in constant time,
// so neither the content nor the length of a secret leaks through timing.
Digest SecretDigest(std::string_view secret);
bool DigestEqual(const Digest& a, const Digest& b);
bool SecretEqual(std::string_view a, std::string_view b);

// False when arrays and objects nest deeper than `max_depth`: such a body is
// refused before it is parsed, as printing it back would recurse that deep.
bool JsonNestingWithin(std::string_view text, size_t max_depth);

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped.
std::string FormatTimeUTC(std::chrono::system_clock::time_point when);

// The peer a connection or login is counted against: an IPv4 address (also
// one mapped into IPv6) as it is, an IPv6 address as its /64 ("2001:db8::/64"),
// since one site holds a whole /64. Any other text is its own key.
std::string AddressKey(std::string_view address);

// At most `max` bytes of `text`, quoted, with "..." when cut: for log lines.
std::string Snippet(std::string_view text, size_t max);

}  // namespace vorlix::dashboard
