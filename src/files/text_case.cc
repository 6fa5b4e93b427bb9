/*
 * Lower-cases UTF-8 text and scans raw bytes, sixteen at a time where speed matters, for name and
 * content matching. A caller lowers its query with lowerText, then either lowers each text the
 * same way or, for an ASCII query, runs findAsciiFold over the raw bytes. That shortcut is exact
 * only where no character from charactersFoldingToAscii occurs, which containsBytes can tell. The
 * locale and that list are built once, on first use, and shared by later calls.
 */
#include "files/text_case.h"

#include <emmintrin.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include "common/utf8.h"

namespace vorlix::files {
namespace {

// The lower-case mapping comes from the C library's Unicode tables, through
// a locale object of our own so that the host process's locale plays no part.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    // With none of the names installed the result is null, and lowerText then changes ASCII
    // letters only.
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; nothing is checked here. U+212A
// takes the three-byte branch and becomes E2 84 AA.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only `h` is lowered, so an upper-case letter in `needle` can never match. `h` must have `n`
// readable bytes.
inline bool equalFold(const char* h, const char* needle, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (lowerAscii(h[k]) != needle[k]) return false;
  }
  return true;
}

}  // namespace

std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = unicodeLocale();
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += lowerAscii(static_cast<char>(c));
      ++i;
      continue;
    }
    const Utf8Rune decoded = DecodeUtf8(text, i);
    const uint32_t rune = decoded.cp;
    const size_t n = decoded.size;
    if (!decoded.valid) {
      // Stepping one byte, not the decoded size, lets a valid character right after a stray byte
      // still be found.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (loc == nullptr) {
      out.append(text.substr(i, n));
    } else {
      const wint_t lower = towlower_l(static_cast<wint_t>(rune), loc);
      // The result may differ in length from the input, as when the three-byte Kelvin sign becomes
      // "k", so offsets in the output do not fit `text`. A value beyond Unicode's range keeps the
      // original character.
      appendRune(out, lower <= 0x10FFFF ? static_cast<uint32_t>(lower) : rune);
    }
    i += n;
  }
  return out;
}

const std::vector<FoldsToAscii>& charactersFoldingToAscii() {
  static const std::vector<FoldsToAscii>* const folds = [] {
    auto* out = new std::vector<FoldsToAscii>();
    const locale_t loc = unicodeLocale();
    // An empty list agrees with lowerText, which maps nothing beyond ASCII without a locale.
    if (loc == nullptr) return out;
    for (uint32_t r = 0x80; r <= 0x10FFFF; ++r) {
      if (r >= 0xD800 && r <= 0xDFFF) continue;
      const wint_t lower = towlower_l(static_cast<wint_t>(r), loc);
      if (lower < 0x80) {
        std::string encoding;
        appendRune(encoding, r);
        out->push_back({std::move(encoding), static_cast<char>(lower)});
      }
    }
    return out;
  }();
  return *folds;
}

size_t findAsciiFold(std::string_view haystack, std::string_view needle, size_t from) {
  const size_t n = needle.size();
  const size_t len = haystack.size();
  // `from > len` is tested first because `len - from` is unsigned and would wrap.
  if (n == 0 || from > len || len - from < n) return std::string_view::npos;
  const char* h = haystack.data();
  const char first = needle[0];
  const char last = needle[n - 1];
  // A lower-case letter matches both cases when 0x20 is or-ed in first.
  const auto foldBit = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0); };
  const __m128i v_first = _mm_set1_epi8(first);
  const __m128i v_last = _mm_set1_epi8(last);
  const __m128i fold_first = _mm_set1_epi8(foldBit(first));
  const __m128i fold_last = _mm_set1_epi8(foldBit(last));
  size_t i = from;
  // Candidates are the places where the first and the last byte both fit.
  for (; i + n - 1 + 16 <= len; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    // Lane k pairs h[i + k] with h[i + k + n - 1], the two ends of a match starting there. With n
    // = 3 and i = 0 the loads cover bytes 0-15 and 2-17, hence the loop's need for 18 bytes.
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold_first), v_first),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, fold_last), v_last));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      // Lowest bit first, so the earliest offset is returned.
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (equalFold(h + i + bit, needle.data(), n)) return i + bit;
      mask &= mask - 1;
    }
  }
  for (; i + n <= len; ++i) {
    if (lowerAscii(h[i]) == first && equalFold(h + i, needle.data(), n)) return i;
  }
  return std::string_view::npos;
}

size_t countLineFeeds(std::string_view text) {
  const char* p = text.data();
  const size_t len = text.size();
  size_t count = 0, i = 0;
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  // Per-byte counters (a match subtracts -1), summed before any can overflow.
  while (i + 16 <= len) {
    __m128i counters = zero;
    // A byte lane gains at most 1 per block, so 255 blocks are the most it can count.
    const size_t blocks = std::min<size_t>((len - i) / 16, 255);
    for (size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, lf));
    }
    // Adds up the lanes of each 8-byte half into a 64-bit sum; the two halves are then added
    // together.
    const __m128i sums = _mm_sad_epu8(counters, zero);
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
  for (; i < len; ++i) count += p[i] == '\n';
  return count;
}

bool containsBytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  const char* h = haystack.data();
  const size_t len = haystack.size();
  // The needles here start with a byte that is rare in most text, so
  // memchr on it beats a general substring search.
  for (size_t i = 0; i + needle.size() <= len;) {
    // Searches only starts where the whole needle fits, which keeps memcmp in bounds: for 10 bytes
    // and a needle of 3, offsets 0 to 7.
    const void* at = std::memchr(h + i, needle[0], len - needle.size() + 1 - i);
    if (at == nullptr) return false;
    i = static_cast<size_t>(static_cast<const char*>(at) - h);
    if (std::memcmp(h + i + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    ++i;
  }
  return false;
}

}  // namespace vorlix::files
