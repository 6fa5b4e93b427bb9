/*
 * Feeds valid, malformed and truncated byte sequences to DecodeUtf8 and IsCutUtf8Sequence. The
 * first must reject a bad sequence one byte at a time, and the second must tell input that may
 * still be completed from input that is already wrong.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vorlix {
namespace {

// For a bad sequence size is 1, so a caller that advances by size looks at the following byte
// afresh. Only valid separates a real U+FFFD from the replacement.
struct DecodeRow {
  std::string_view bytes;
  char32_t cp;
  size_t size;
  bool valid;
};

TEST(Utf8Test, DecodesStrictlyOneInvalidByteAtATime) {
  const DecodeRow rows[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\x80", 0xFFFD, 1, false},         // stray continuation
      {"\xC0\xA0", 0xFFFD, 1, false},     // overlong ' '
      {"\xC1\xBF", 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // overlong four-byte
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x80", 0xFFFD, 1, false},  // cut short
      {"\xE2\x28\xA1", 0xFFFD, 1, false},
  };
  for (const DecodeRow& row : rows) {
    const Utf8Rune got = DecodeUtf8(row.bytes, 0);
    // The size and valid checks matter here because cp alone is the same for all invalid rows.
    EXPECT_EQ(got.cp, row.cp) << testing::PrintToString(row.bytes);
    EXPECT_EQ(got.size, row.size) << testing::PrintToString(row.bytes);
    EXPECT_EQ(got.valid, row.valid) << testing::PrintToString(row.bytes);
  }
  // Decoding from an offset reads no further than the end.
  EXPECT_FALSE(DecodeUtf8("ab\xF0\x9F\x98", 2).valid);
  EXPECT_EQ(DecodeUtf8("ab\xF0\x9F\x98\x80", 2).size, 4u);
}

TEST(Utf8Test, CutSequenceIsToldFromABrokenOne) {
  // Three bytes of a four-byte sequence are present, starting at offset 1.
  EXPECT_TRUE(IsCutUtf8Sequence("x\xF0\x9F\x98", 1));
  EXPECT_TRUE(IsCutUtf8Sequence("\xE2", 0));
  EXPECT_FALSE(IsCutUtf8Sequence("\xF0\x9F\x98\x80", 0));  // complete
  // After E0 the second byte must be at least A0, so no further input can repair this.
  EXPECT_FALSE(IsCutUtf8Sequence("\xE0\x80", 0));          // can never be valid
  EXPECT_FALSE(IsCutUtf8Sequence("\xED\xA0", 0));
  EXPECT_FALSE(IsCutUtf8Sequence("\x80", 0));
  EXPECT_FALSE(IsCutUtf8Sequence("a", 0));
}

}  // namespace
}  // namespace vorlix
