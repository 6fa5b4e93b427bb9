#include "common/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vorlix {
namespace {

struct TrimRow {
  std::string_view input;
  std::string_view ascii;    // TrimAsciiSpace
  std::string_view unicode;  // TrimUnicodeSpace
};

TEST(TextTest, TrimsAsciiAndUnicodeSpaceApart) {
  const TrimRow rows[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      // No-break space and ideographic space are trimmed by the Unicode trim only.
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      {"\xE2\x80\x8A \xC2\x85x\xE2\x80\xAF\t", "\xE2\x80\x8A \xC2\x85x\xE2\x80\xAF", "x"},
      // Inner white space stays.
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      // A lone continuation byte or a cut sequence is not white space.
      {"\xA0x\xE3\x80", "\xA0x\xE3\x80", "\xA0x\xE3\x80"},
      // An overlong form of ' ' is invalid UTF-8, not a space to drop.
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      // Bytes above 0x7F never count as ASCII space, signed char or not.
      {"\x85x\xA0", "\x85x\xA0", "\x85x\xA0"},
  };
  for (const TrimRow& row : rows) {
    EXPECT_EQ(TrimAsciiSpace(row.input), row.ascii) << "input: " << row.input;
    EXPECT_EQ(TrimUnicodeSpace(row.input), row.unicode) << "input: " << row.input;
  }
}

TEST(TextTest, LeadingUnicodeSpaceLengthTellsIncompleteFromNone) {
  EXPECT_EQ(LeadingUnicodeSpaceLength(" x"), 1u);
  EXPECT_EQ(LeadingUnicodeSpaceLength("\xE3\x80\x80x"), 3u);
  EXPECT_EQ(LeadingUnicodeSpaceLength("x"), 0u);
  EXPECT_EQ(LeadingUnicodeSpaceLength("\xE3\x80"), kIncompleteSpace);
  EXPECT_EQ(LeadingUnicodeSpaceLength("\xE3\x81\x81"), 0u);
}

TEST(TextTest, LowerAsciiLeavesOtherBytes) {
  EXPECT_EQ(LowerAscii("ABC-xyz@[`Z"), "abc-xyz@[`z");
  EXPECT_EQ(LowerAscii("\xC3\x84Ö"), "\xC3\x84Ö");
}

}  // namespace
}  // namespace vorlix
