/*
 * Checks helpers that lower, search, count and match raw UTF-8 bytes. The tests share no state,
 * and fixed tables plus a fixed generator seed give each run the same inputs.
 */
#include "files/text_case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace vorlix::files {
namespace {

TEST(LowerTextTest, UnicodeLettersLowerAndInvalidBytesStay) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},                   // Ä
      {"\xce\xa3\xce\x9f\xce\xa6", "\xcf\x83\xce\xbf\xcf\x86"},  // Greek
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},           // Deseret, beyond U+FFFF
      {"\xe2\x84\xaa", "k"},                              // KELVIN SIGN
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},                 // invalid and cut-off bytes
  };
  for (const Case& c : cases) EXPECT_EQ(lowerText(c.in), c.want) << c.in;
}

// The order is checked too: U+0130 comes first and U+212A second.
TEST(LowerTextTest, OnlyTwoCharactersLowerIntoASCII) {
  const auto& folds = charactersFoldingToAscii();
  ASSERT_EQ(folds.size(), 2u);
  EXPECT_EQ(folds[0].encoding, "\xc4\xb0");
  EXPECT_EQ(folds[0].lower, 'i');
  EXPECT_EQ(folds[1].encoding, "\xe2\x84\xaa");
  EXPECT_EQ(folds[1].lower, 'k');
}

// The vector search against a plain one, at every alignment and length
// around its 16-byte steps.
TEST(FindAsciiFoldTest, AgreesWithAPlainSearch) {
  std::mt19937 rng(7);
  const std::string alphabet = "abAB\n\xc3-";
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 70, ' ');
    for (char& c : hay) c = alphabet[rng() % alphabet.size()];
    std::string needle(1 + rng() % 5, ' ');
    // The needle has no upper case letters, because the plain search below lowers the haystack
    // alone.
    for (char& c : needle) c = "ab-"[rng() % 3];
    // May equal the haystack's size; a needle of at least one character then has no match and find
    // gives npos.
    const size_t from = hay.empty() ? 0 : rng() % (hay.size() + 1);
    std::string lowered = hay;
    // Changes only A to Z, so the byte 0xc3 stays as it is.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
    EXPECT_EQ(findAsciiFold(hay, needle, from), lowered.find(needle, from))
        << "hay=" << hay << " needle=" << needle << " from=" << from;
  }
  // 70000 feeds plus the one after "x"; the total is beyond what 16 bits can hold.
  EXPECT_EQ(countLineFeeds(std::string(70000, '\n') + "x\n"), 70001u);
  EXPECT_TRUE(containsBytes("ab\xe2\x84\xaa", "\xe2\x84\xaa"));
  // Two of the three bytes are no match.
  EXPECT_FALSE(containsBytes("ab\xe2\x84", "\xe2\x84\xaa"));
}

}  // namespace
}  // namespace vorlix::files
