// The release listing of the project's repository (the GitHub REST API) and
// the fetching of what releases carry, over https only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_bind.h"
#include "net/http/client.h"

namespace vorlix::update {

// The asset of a release that lists the SHA-256 of every other asset, one
// "<hex>  <asset name>" line each (the output of sha256sum).
inline constexpr char kChecksumsAssetName[] = "SHA256SUMS";

struct githubReleaseAsset {
  int64_t ID = 0;
  std::string Name;
  int64_t Size = 0;
  std::string BrowserDownloadURL;
};

struct githubRelease {
  std::string TagName;
  std::string Name;
  std::string Body;
  bool Draft = false;
  bool Prerelease = false;
  std::string HTMLURL;
  TimePoint PublishedAt{};
  std::vector<githubReleaseAsset> Assets;
};

// Where releases are listed and how they are fetched.
struct ReleaseAPI {
  std::string base;  // "https://api.github.com", no final "/"
  std::shared_ptr<http::Client> client;
  // Plain http to 127.0.0.0/8 or ::1 (tests); everything else needs https.
  bool allow_loopback_http = false;
};

// Success when `url` may be fetched under `api`'s rules; otherwise
// "refusing to fetch <url>: only https is allowed".
Error checkTransportURL(std::string_view url, bool allow_loopback_http);

// GET of `request.url`, following up to 10 redirects (the client's own or,
// for a client that follows none, here), each of which must pass
// checkTransportURL before it is requested. Headers named "Authorization" go only to the origin of
// the first address. The reply of the last hop comes back whatever its status.
Result<http::Response> fetchFollowingRedirects(const ReleaseAPI& api, http::Request request);

// Every release of owner/name, 100 per page until a page holds fewer. Sends
// "Accept: application/vnd.github+json", "User-Agent: vorlix-agent" and,
// when GITHUB_TOKEN is set, "Authorization: Bearer <token>". Errors:
// "failed to create GitHub releases request: ...", "failed to list GitHub
// releases: ...", "GitHub releases API returned status %d: <first 4096 bytes
// of the body, trimmed>", "failed to decode GitHub releases response: ...".
Result<std::vector<githubRelease>> listGitHubReleases(const ReleaseAPI& api, const std::string& owner,
                                                      const std::string& name);

// One page of the listing: a JSON array of releases.
Result<std::vector<githubRelease>> decodeGitHubReleases(std::string_view body);

// "owner/name" split in two; "invalid repo slug %q, expected owner/name".
struct RepoSlug {
  std::string owner;
  std::string name;
};
Result<RepoSlug> splitRepoSlug(std::string_view slug);

// "vorlix-agent-linux-amd64": the executable a release carries for us.
std::string expectedAssetName();

// The first asset named exactly `name`.
const githubReleaseAsset* findReleaseAsset(const githubRelease& release, std::string_view name);

struct selectedSnapshot {
  std::string TagName;
  std::string Name;
  std::string Body;
  std::string HTMLURL;
  TimePoint PublishedAt{};
  githubReleaseAsset Asset;
  // The release's checksum list, when it has one.
  std::optional<githubReleaseAsset> Checksums;
};

// The newest non-draft pre-release whose tag begins with "Snapshot-" and
// which carries `asset_name`; a later publication time wins, then the tag
// that sorts later in byte order.
std::optional<selectedSnapshot> selectLatestSnapshotRelease(const std::vector<githubRelease>& releases,
                                                            std::string_view asset_name);


}  // namespace vorlix::update
