/*
 * Decodes one UTF-8 sequence at a time, and tells a sequence that is wrong from one that merely
 * ran out of input. Both functions get the length and the second byte's range from leadOf, and
 * widen the range to 80..BF after that byte.
 */
#include "common/utf8.h"

namespace vorlix {
namespace {

// Trail length and the bounds of the second byte for a lead byte; the bounds
// exclude overlong, surrogate and too-large forms. False for no lead byte.
bool leadOf(unsigned char b0, size_t& trail, unsigned char& lo, unsigned char& hi,
            char32_t& bits) {
  lo = 0x80;
  hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    trail = 1;
    bits = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    trail = 2;
    bits = b0 & 0x0F;
    // E0 followed by 80..9F would spell a code point below U+0800, which fits in two bytes; ED
    // followed by A0..BF would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    trail = 3;
    bits = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Utf8Rune DecodeUtf8(std::string_view s, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr Utf8Rune kInvalid = {0xFFFD, 1, false};
  size_t trail;
  unsigned char lo, hi;
  char32_t cp;
  if (!leadOf(b0, trail, lo, hi, cp)) return kInvalid;
  if (s.size() - i <= trail) return kInvalid;
  for (size_t k = 1; k <= trail; ++k) {
    const unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) return kInvalid;
    lo = 0x80;
    hi = 0xBF;
    // For E2 82 AC the lead gives 2, the next byte makes it 0x82 and the last 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, trail + 1, true};
}

bool IsCutUtf8Sequence(std::string_view s, size_t i) {
  size_t trail;
  unsigned char lo, hi;
  char32_t cp;
  if (!leadOf(static_cast<unsigned char>(s[i]), trail, lo, hi, cp)) return false;
  if (s.size() - i > trail) return false;
  // E2 82 at the end is cut; ED A0 isn't, as no third byte could make it valid. A lone lead byte
  // skips the loop and counts as cut.
  for (size_t k = i + 1; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c < lo || c > hi) return false;
    lo = 0x80;
    hi = 0xBF;
  }
  return true;
}

}  // namespace vorlix
