#include "update/releases.h"

#include <cctype>
#include <cstdlib>

#include "common/format.h"
#include "common/log.h"
#include "common/text.h"
#include "net/dns/idna.h"
#include "net/dns/net_util.h"
#include "net/http/redact.h"
#include "net/http/url_escape.h"

namespace vorlix::update {
namespace {

using nlohmann::json;

constexpr int kMaxRedirects = 10;
constexpr size_t kPageSize = 100;
constexpr size_t kErrorBodyLimit = 4096;

bool isLoopbackHost(std::string_view host) {
  if (host == "::1") return true;
  return dns::classifyIP(host) == dns::IPFamily::kV4 && host.starts_with("127.");
}

// "scheme://host:port" in lower case, for telling origins apart.
std::string originOf(std::string_view url) {
  Result<utils::URLHost> parts = utils::parseURLHost(url);
  if (!parts.ok() || !parts->has_authority) return {};
  return LowerAscii(parts->scheme) + "://" + LowerAscii(parts->host) + ":" + parts->port;
}

// Where a Location header points, taken against the address that sent it.
Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  if (location.empty()) return Error::New("redirect without a location");
  Result<utils::URLHost> parts = utils::parseURLHost(base);
  if (!parts.ok()) return parts.error();
  const size_t authority_end = base.find_first_of("/?#", parts->host_end);
  const std::string origin(base.substr(0, authority_end));
  if (location.find("://") != std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return parts->scheme + ":" + std::string(location);
  if (location.starts_with('/')) return origin + std::string(location);
  // Relative to the directory of the current path.
  std::string_view path = authority_end == std::string_view::npos
                              ? std::string_view("/")
                              : base.substr(authority_end, base.find_first_of("?#", authority_end) -
                                                               authority_end);
  if (path.empty() || path.front() != '/') path = "/";
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

// GitHub's JSON for one release, onto the record.
Error bindRelease(const json& value, githubRelease& release, size_t index) {
  json assets;
  const std::string path = "[" + std::to_string(index) + "].";
  VORLIX_RETURN_IF_ERROR(BindParams(value,
                                    {{"tag_name", &release.TagName},
                                     {"name", &release.Name},
                                     {"body", &release.Body},
                                     {"draft", &release.Draft},
                                     {"prerelease", &release.Prerelease},
                                     {"html_url", &release.HTMLURL},
                                     {"published_at", &release.PublishedAt},
                                     {"assets", &assets}},
                                    path));
  if (assets.is_null()) return Error();
  if (!assets.is_array()) {
    return Errorf("json: cannot unmarshal %s into field \"%sassets\" of type list", JSONKindName(assets),
                  path);
  }
  for (size_t i = 0; i < assets.size(); ++i) {
    githubReleaseAsset asset;
    VORLIX_RETURN_IF_ERROR(BindParams(assets[i],
                                      {{"id", &asset.ID},
                                       {"name", &asset.Name},
                                       {"size", &asset.Size},
                                       {"browser_download_url", &asset.BrowserDownloadURL}},
                                      path + "assets[" + std::to_string(i) + "]."));
    release.Assets.push_back(std::move(asset));
  }
  return Error();
}

}  // namespace

Error checkTransportURL(std::string_view url, bool allow_loopback_http) {
  Result<utils::URLHost> parts = utils::parseURLHost(url);
  if (parts.ok() && parts->has_authority && !parts->host.empty()) {
    const std::string scheme = LowerAscii(parts->scheme);
    if (scheme == "https") return Error();
    if (scheme == "http" && allow_loopback_http && isLoopbackHost(parts->host)) return Error();
  }
  return Errorf("refusing to fetch %q: only https is allowed", http::RedactURL(url));
}

Result<http::Response> fetchFollowingRedirects(const ReleaseAPI& api, http::Request request) {
  if (!api.client) return Error::New("no HTTP client");
  const std::string first_origin = originOf(request.url);
  const bool allow_loopback_http = api.allow_loopback_http;
  auto vet = [first_origin, allow_loopback_http](const std::string& url,
                                                 http::Headers& headers) -> Error {
    VORLIX_RETURN_IF_ERROR(checkTransportURL(url, allow_loopback_http));
    if (originOf(url) != first_origin) {
      // Credentials are for the API's own host only.
      std::erase_if(headers, [](const auto& h) { return LowerAscii(h.first) == "authorization"; });
    }
    return Error();
  };
  // The client follows redirects itself; each of its hops is vetted alike.
  request.check_redirect = vet;
  for (int hop = 0;; ++hop) {
    VORLIX_RETURN_IF_ERROR(vet(request.url, request.headers));
    Result<http::Response> response = api.client->Do(request);
    if (!response.ok()) return response.error();
    const int code = response->status_code;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string location = response->header("Location");
    if (!redirect || location.empty()) return response;
    if (hop == kMaxRedirects) {
      return Errorf("GET %q: stopped after %d redirects", http::RedactURL(request.url), kMaxRedirects);
    }
    Result<std::string> next = resolveLocation(request.url, location);
    if (!next.ok()) return next.error();
    request.url = std::move(*next);
    request.method = "GET";
    request.body.clear();
  }
}

Result<std::vector<githubRelease>> decodeGitHubReleases(std::string_view body) {
  Result<json> parsed = ParseJSON(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_array()) {
    return Errorf("json: cannot unmarshal %s into a list of releases", JSONKindName(*parsed));
  }
  std::vector<githubRelease> releases;
  releases.reserve(parsed->size());
  for (size_t i = 0; i < parsed->size(); ++i) {
    githubRelease release;
    VORLIX_RETURN_IF_ERROR(bindRelease((*parsed)[i], release, i));
    releases.push_back(std::move(release));
  }
  return releases;
}

Result<std::vector<githubRelease>> listGitHubReleases(const ReleaseAPI& api, const std::string& owner,
                                                      const std::string& name) {
  const char* token = std::getenv("GITHUB_TOKEN");
  const std::string github_token = token ? token : "";
  log::AddSecret(github_token);
  std::vector<githubRelease> all;
  for (int64_t page = 1;; ++page) {
    http::Request request;
    request.url = Format("%s/repos/%s/%s/releases?per_page=100&page=%d", api.base, http::PathEscape(owner),
                         http::PathEscape(name), page);
    if (Result<utils::URLHost> parts = utils::parseURLHost(request.url);
        !parts.ok() || !parts->has_authority) {
      return Errorf("failed to create GitHub releases request: %w",
                    parts.ok() ? Error::New("no host in request URL") : parts.error());
    }
    request.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "vorlix-agent"}};
    if (!github_token.empty()) request.headers.emplace_back("Authorization", "Bearer " + github_token);
    Result<http::Response> response = fetchFollowingRedirects(api, request);
    if (!response.ok()) return Errorf("failed to list GitHub releases: %w", response.error());
    if (response->status_code < 200 || response->status_code > 299) {
      std::string_view body = response->body;
      body = TrimAsciiSpace(body.substr(0, kErrorBodyLimit));
      return Errorf("GitHub releases API returned status %d: %s", response->status_code,
                    http::maskSecret(std::string(body), github_token));
    }
    Result<std::vector<githubRelease>> releases = decodeGitHubReleases(response->body);
    if (!releases.ok()) return Errorf("failed to decode GitHub releases response: %w", releases.error());
    const size_t count = releases->size();
    for (githubRelease& r : *releases) all.push_back(std::move(r));
    if (count < kPageSize) return all;
  }
}

Result<RepoSlug> splitRepoSlug(std::string_view slug) {
  const size_t slash = slug.find('/');
  if (slash == std::string_view::npos || slug.find('/', slash + 1) != std::string_view::npos ||
      slash == 0 || slash + 1 == slug.size()) {
    return Errorf("invalid repo slug %q, expected owner/name", slug);
  }
  return RepoSlug{std::string(slug.substr(0, slash)), std::string(slug.substr(slash + 1))};
}

std::string expectedAssetName() { return Format("vorlix-agent-%s-%s", "linux", "amd64"); }

const githubReleaseAsset* findReleaseAsset(const githubRelease& release, std::string_view name) {
  for (const githubReleaseAsset& asset : release.Assets) {
    if (asset.Name == name) return &asset;
  }
  return nullptr;
}

std::optional<selectedSnapshot> selectLatestSnapshotRelease(const std::vector<githubRelease>& releases,
                                                            std::string_view asset_name) {
  const githubRelease* best = nullptr;
  const githubReleaseAsset* best_asset = nullptr;
  for (const githubRelease& release : releases) {
    if (release.Draft || !release.Prerelease || !release.TagName.starts_with("Snapshot-")) continue;
    const githubReleaseAsset* asset = findReleaseAsset(release, asset_name);
    if (asset == nullptr) continue;
    if (best == nullptr || release.PublishedAt > best->PublishedAt ||
        (release.PublishedAt == best->PublishedAt && release.TagName > best->TagName)) {
      best = &release;
      best_asset = asset;
    }
  }
  if (best == nullptr) return std::nullopt;
  selectedSnapshot out{best->TagName, best->Name,    best->Body, best->HTMLURL,
                       best->PublishedAt, *best_asset, std::nullopt};
  if (const githubReleaseAsset* sums = findReleaseAsset(*best, kChecksumsAssetName)) out.Checksums = *sums;
  return out;
}

}  // namespace vorlix::update
