/*
 * Trims white space and lower-cases ASCII without consulting the locale. The trims return views
 * into the caller's buffer and copy nothing, so a result is good only as long as that buffer.
 * TrimUnicodeSpace peels one character at a time off the front, then the back, with a length
 * helper for each end.
 */
#include "common/text.h"

#include <array>

namespace vorlix {
namespace {

// The UTF-8 forms of the white-space characters beyond ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Needs non-empty text. Each table entry begins with a lead byte, so a suffix match can't start in
// the middle of a valid character.
size_t trailingUnicodeSpaceLength(std::string_view text) {
  if (IsAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimAsciiSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsAsciiSpace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t LeadingUnicodeSpaceLength(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return IsAsciiSpace(c) ? 1 : 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
    // The two bytes E2 80 could still become U+2000, so the answer for them is "incomplete" and
    // not 0.
    if (text.size() < space.size() && space.starts_with(text)) return kIncompleteSpace;
  }
  return 0;
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = LeadingUnicodeSpaceLength(text);
    // kIncompleteSpace is SIZE_MAX and must not reach remove_prefix; the cut bytes are kept as
    // content.
    if (n == 0 || n == kIncompleteSpace) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = trailingUnicodeSpaceLength(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace vorlix
