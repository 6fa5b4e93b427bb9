// The updater: finds the newest stable release, downloads an asset, checks
// it against the release's SHA256SUMS and puts it in place of an executable
// file without ever leaving that file half-written.
//
// Nothing is installed without a matching checksum, and nothing is fetched
// over plain http (outside tests on the loopback address).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "update/releases.h"
#include "update/semver.h"

namespace vorlix::update {

inline constexpr size_t kMaxAssetBytes = size_t{256} << 20;
inline constexpr size_t kMaxChecksumsBytes = size_t{1} << 20;

struct UpdaterOptions {
  ReleaseAPI api;
  // The file update-self replaces.
  std::function<Result<std::string>()> executable_path;
  // Runs when the new file is complete beside the old one, before the rename.
  std::function<void(const std::string& temp_path)> before_rename;
};

// What update-to installs.
struct ReleaseDescription {
  std::string AssetURL;
  int64_t AssetSize = 0;
  int64_t AssetID = 0;
  int64_t ValidationAssetID = -1;
  std::string URL;  // release page
  std::string ReleaseNotes;
  std::string Name;
  TimePoint PublishedAt{};
  std::string RepoOwner;
  std::string RepoName;
  std::string TagName;
  std::string AssetName;
  // The release's SHA256SUMS; empty when it has none (then nothing is installed).
  std::string ChecksumsURL;
};

class Updater {
 public:
  // Fails when the API address is not one the transport rules allow.
  static Result<Updater> Create(UpdaterOptions options);

  // Finds the newest release of `repo` that is neither a draft nor a
  // pre-release, has a version tag and carries expectedAssetName(). When it
  // is newer than `current`, installs its asset over executable_path() and
  // returns its version; otherwise returns `current`.
  Result<Semver> UpdateSelf(const Semver& current, std::string_view repo);

  // Installs the described asset over `path`.
  Error UpdateTo(const ReleaseDescription& release, const std::string& path);

  Result<std::vector<githubRelease>> ListReleases(const std::string& owner,
                                                  const std::string& name) const {
    return listGitHubReleases(options_.api, owner, name);
  }

 private:
  explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}
  Error install(std::string_view tag, std::string_view asset_name, const std::string& asset_url,
                const std::string& checksums_url, const std::string& path);
  Result<std::string> download(const std::string& url, size_t limit);

  UpdaterOptions options_;
};

// The lower-case hex SHA-256 of `data`.
std::string SHA256Hex(std::string_view data);

// The checksum that a SHA256SUMS text gives for `asset_name` (lower-case
// hex); an error when it lists none or two different ones.
Result<std::string> checksumFor(std::string_view sums, std::string_view asset_name);

// Puts `content` in place of the executable `path` atomically, with its
// permission bits and owner.
Error replaceExecutable(const std::string& path, std::string_view content,
                        const std::function<void(const std::string&)>& before_rename = nullptr);

}  // namespace vorlix::update
