// What the self-update reads from the release service: version tags (parts
// 0 and 1), the release listing (the whole input), the SHA256SUMS asset and
// addresses to fetch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "update/releases.h"
#include "update/semver.h"
#include "update/updater.h"

namespace {

using namespace vorlix;
using namespace vorlix::update;

// Reduces a comparison to -1, 0 or 1, so that only its direction counts and not its magnitude.
int sign(int v) { return (v > 0) - (v < 0); }

std::optional<Semver> version(std::string_view text) {
  (void)parseStrictVersion(text);
  // The tag may be looser than strict semver; only the text written from it must pass the strict
  // parser.
  Result<Semver> parsed = parseVersion(text);
  if (!parsed.ok()) return std::nullopt;
  // Our own text of a version is exact semver and means the same version.
  const std::string written = parsed->String();
  Result<Semver> again = parseStrictVersion(written);
  VORLIX_FUZZ_CHECK(again.ok(), written);
  VORLIX_FUZZ_CHECK(CompareVersions(*again, *parsed) == 0, written);
  // Semver precedence ignores build metadata, so equal order alone would not notice if it were
  // lost; comparing the text does.
  VORLIX_FUZZ_CHECK(again->String() == written, written);
  return *parsed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::vector<std::string_view> parts = fuzz::splitParts(text, 2);
  std::optional<Semver> a = version(parts[0]);
  std::optional<Semver> b = version(parts[1]);
  if (a && b) {
    // Swapping the arguments must flip the order: if a comes before b, b comes after a, and equal
    // versions give 0 both ways.
    VORLIX_FUZZ_CHECK(sign(CompareVersions(*a, *b)) == -sign(CompareVersions(*b, *a)),
                      a->String() + " " + b->String());
  }

  if (auto releases = decodeGitHubReleases(text); releases.ok()) {
    for (const githubRelease& release : *releases) (void)version(release.TagName);
    auto snapshot = selectLatestSnapshotRelease(*releases, expectedAssetName());
    if (snapshot) VORLIX_FUZZ_CHECK(snapshot->TagName.starts_with("Snapshot-"), snapshot->TagName);
  }

  if (auto sum = checksumFor(text, expectedAssetName()); sum.ok()) {
    // A SHA-256 sum is 32 bytes, so 64 hex digits, and it must come out in lower case.
    VORLIX_FUZZ_CHECK(
        sum->size() == 64 && sum->find_first_not_of("0123456789abcdef") == std::string::npos, *sum);
  }
  (void)splitRepoSlug(text);
  if (checkTransportURL(text, false).ok()) {
    std::string scheme(text.substr(0, text.find(':')));
    // Schemes are case-insensitive, so "HTTPS" counts as https. The cast is needed because tolower
    // is undefined for negative char values.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    VORLIX_FUZZ_CHECK(scheme == "https", text);
  }
  (void)checkTransportURL(text, true);
  return 0;
}
