// Semantic versions (semver 2.0.0) as release tags carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vorlix::update {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata: no part in comparisons

  // "1.2.3-rc.1+b5"
  std::string String() const;
};

// Precedence: negative, zero or positive like strcmp. Build metadata is
// ignored; a version with a pre-release sorts before the same one without.
int CompareVersions(const Semver& a, const Semver& b);

// One exact semver text, "1.2.3-rc.1+b5", nothing around it.
Result<Semver> parseStrictVersion(std::string_view text);

// A version as tags write it: one leading "v", then one leading "V" removed,
// white space around it ignored, one more "v" dropped, leading zeros of the
// numbers dropped, and "1" or "1.2" completed to "1.0.0" and "1.2.0". A short
// form with a pre-release or build part is refused with "Short version
// cannot contain PreRelease/Build meta data".
Result<Semver> parseVersion(std::string_view text);

}  // namespace vorlix::update
