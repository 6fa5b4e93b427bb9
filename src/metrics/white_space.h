// White space as Unicode defines it, for settings and socket tables that may
// carry more than ASCII blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlix::monitoring {

inline bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What leadingSpaceLength gives for text that ends inside what may still
// become a white-space character.
inline constexpr size_t kIncomplete = SIZE_MAX;

// Byte length of the white-space character `text` starts with; 0 when it
// starts with something else, kIncomplete when it ends inside what may still
// become one. `text` is not empty.
size_t leadingSpaceLength(std::string_view text);

// Trims white space as Unicode defines it, not just ASCII.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace vorlix::monitoring
