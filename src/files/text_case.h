// Case folding for name and content matching: Unicode simple lower-case
// mapping of UTF-8 text, and a fast search for an ASCII needle that ignores
// ASCII letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::files {

// `text` with every valid UTF-8 character mapped to its lower-case form;
// bytes that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view text);

// UTF-8 encodings of the characters beyond ASCII whose lower-case form is
// ASCII (the dotted capital I and the Kelvin sign), each with that form.
struct FoldsToAscii {
  std::string encoding;
  char lower;
};
const std::vector<FoldsToAscii>& charactersFoldingToAscii();

// Offset of the first place at or after `from` where `haystack` equals
// `needle` ignoring ASCII letter case, or npos. `needle` must be ASCII,
// lower-case and not empty.
size_t findAsciiFold(std::string_view haystack, std::string_view needle, size_t from = 0);

// Number of line feeds in `text`.
size_t countLineFeeds(std::string_view text);

// True when `needle` occurs in `haystack` (fast when needle's first byte is rare).
bool containsBytes(std::string_view haystack, std::string_view needle);

}  // namespace vorlix::files
