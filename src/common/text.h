// Small text helpers shared across the agent. Two trims exist on purpose:
// settings, /proc tables and dashboard arguments may carry Unicode white
// space, while version strings, tool output and headers trim ASCII only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix {

inline bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Trims " \t\n\v\f\r" from both ends.
std::string_view TrimAsciiSpace(std::string_view text);

// Lower-cases 'A'..'Z' only; other bytes, UTF-8 included, pass unchanged.
std::string LowerAscii(std::string_view text);

// What LeadingUnicodeSpaceLength gives for text that ends inside what may
// still become a white-space character.
inline constexpr size_t kIncompleteSpace = SIZE_MAX;

// Byte length of the white-space character `text` starts with; 0 when it
// starts with something else, kIncompleteSpace when it ends inside what may
// still become one. `text` is not empty.
size_t LeadingUnicodeSpaceLength(std::string_view text);

// Trims white space as Unicode defines it (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both
// ends. Bytes that are not valid UTF-8 are kept.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace vorlix
