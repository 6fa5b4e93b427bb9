/*
 * Trimming peels one character at a time off the front of the view and then off the back, going by
 * the byte length each helper reports, and copies no text.
 */
#include "metrics/white_space.h"

#include <array>

namespace vorlix::monitoring {
namespace {

// The UTF-8 forms of the characters beyond ASCII that Unicode calls white
// space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

size_t trailingSpaceLength(std::string_view text) {
  // back() needs a non-empty text, which the loop in trimWhiteSpace checks before each call.
  if (isAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

size_t leadingSpaceLength(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
    // "\xE2\x80" alone could still grow into "\xE2\x80\x80", so the answer has to wait for more
    // bytes.
    if (text.size() < space.size() && space.starts_with(text)) return kIncomplete;
  }
  return 0;
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = leadingSpaceLength(text);
    // No more bytes will follow here, so an unfinished character counts as ordinary text and
    // stays.
    if (n == 0 || n == kIncomplete) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = trailingSpaceLength(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace vorlix::monitoring
