// Strict UTF-8 decoding shared by the encoders, the pattern matchers and the
// text filters: overlong forms, surrogates, code points above U+10FFFF and
// sequences cut short all count as invalid, one byte at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorlix {

struct Utf8Rune {
  char32_t cp;  // U+FFFD when not valid
  size_t size;  // bytes taken: 1 when not valid
  bool valid;
};

// The sequence starting at s[i]; `i` is inside `s`.
Utf8Rune DecodeUtf8(std::string_view s, size_t i);

// True when s[i..] is the start of a valid sequence that the end of `s` cut
// short, so that more input may still complete it.
bool IsCutUtf8Sequence(std::string_view s, size_t i);

}  // namespace vorlix
