/*
 * Downloads a release asset, checks it against the release's checksum list and puts it in place of
 * an executable. UpdateSelf chooses the newest stable release itself, while UpdateTo takes one the
 * caller has chosen; both go through install. There the order matters: checksum list first, then
 * the asset, then the digest comparison, and only after a match does replaceExecutable touch the
 * file. A failure at an earlier step leaves the installed executable as it was.
 */
#include "update/updater.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/format.h"
#include "common/text.h"
#include "net/http/redact.h"
#include "update/fs.h"

namespace vorlix::update {
namespace {

bool isHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Gives lowercase hex, or an empty string when the digest fails. An empty result cannot equal the
// 64 digits that checksumFor returns, so install then refuses the asset.
std::string SHA256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first: byte 0xaf gives 10 and 15, hence "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Reads the whole list instead of stopping at the first match, so that a contradicting later entry
// is noticed. Lines that don't have the expected form are skipped.
Result<std::string> checksumFor(std::string_view sums, std::string_view asset_name) {
  std::optional<std::string> found;
  while (!sums.empty()) {
    const size_t eol = sums.find('\n');
    std::string_view line = sums.substr(0, eol);
    // A last line without a newline is still handled; sums then becomes empty and ends the loop.
    sums = eol == std::string_view::npos ? std::string_view() : sums.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "<hex>  <name>" in text mode, "<hex> *<name>" in binary mode.
    if (line.size() < 66 || !isHex64(line.substr(0, 64)) || line[64] != ' ') continue;
    std::string_view name = line.substr(65);
    // Removes one marker character only, so the rest must equal the asset name exactly. The 66
    // characters required above are 64 digits, a space and at least one more.
    if (name.starts_with(' ') || name.starts_with('*')) name.remove_prefix(1);
    if (name != asset_name) continue;
    // Lowercase matches the output of SHA256Hex, and lets repeated entries that differ only in
    // letter case agree.
    std::string sum = LowerAscii(line.substr(0, 64));
    if (found && *found != sum) {
      return Errorf("%s lists two different checksums for %s", kChecksumsAssetName, asset_name);
    }
    found = std::move(sum);
  }
  if (!found) return Errorf("%s lists no checksum for %s", kChecksumsAssetName, asset_name);
  return *found;
}

Error replaceExecutable(const std::string& path, std::string_view content,
                        const std::function<void(const std::string&)>& before_rename) {
  struct stat st {};
  // stat follows links, so the type, mode and owner are those of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Errorf("refusing to replace %s: not a regular file", path);
  AtomicWrite how;
  how.temp_prefix = ".vorlix-agent-update-";
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100755 becomes
  // 0755.
  how.mode = st.st_mode & 07777;
  // The owner is requested only when it differs from the process's effective user or group, since
  // changing ownership generally needs privileges.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    how.owner = std::pair<uid_t, gid_t>(st.st_uid, st.st_gid);
  }
  how.before_rename = before_rename;
  return WriteFileAtomically(path, content, how);
}

Result<Updater> Updater::Create(UpdaterOptions options) {
  // The API address is checked once here, before an Updater exists; downloads go through
  // fetchFollowingRedirects, which checks each redirect.
  VORLIX_RETURN_IF_ERROR(checkTransportURL(options.api.base, options.api.allow_loopback_http));
  if (!options.api.client) return Error::New("no HTTP client");
  return Updater(std::move(options));
}

Result<std::string> Updater::download(const std::string& url, size_t limit) {
  http::Request request;
  request.url = url;
  request.headers = {{"Accept", "application/octet-stream"}, {"User-Agent", "vorlix-agent"}};
  request.max_body_bytes = limit;
  Result<http::Response> response = fetchFollowingRedirects(options_.api, request);
  if (!response.ok()) return response.error();
  // fetchFollowingRedirects returns the last reply whatever its status, so without this test an
  // error page would be taken for the file's content.
  if (response->status_code != 200) {
    return Errorf("download %q: status %s", http::RedactURL(url), response->status);
  }
  return std::move(response->body);
}

Error Updater::install(std::string_view tag, std::string_view asset_name, const std::string& asset_url,
                       const std::string& checksums_url, const std::string& path) {
  // Refused before any request: with no list there is nothing to compare the asset with.
  if (checksums_url.empty()) {
    return Errorf("refusing to install %s of %s: the release has no %s", asset_name, tag,
                  kChecksumsAssetName);
  }
  Result<std::string> sums = download(checksums_url, kMaxChecksumsBytes);
  if (!sums.ok()) return Errorf("failed to download %s of %s: %w", kChecksumsAssetName, tag, sums.error());
  // Looked up before the asset is fetched, so an asset the list does not name costs no large
  // download.
  Result<std::string> want = checksumFor(*sums, asset_name);
  if (!want.ok()) return Errorf("refusing to install %s of %s: %w", asset_name, tag, want.error());
  Result<std::string> data = download(asset_url, kMaxAssetBytes);
  if (!data.ok()) return Errorf("failed to download %s of %s: %w", asset_name, tag, data.error());
  const std::string got = SHA256Hex(*data);
  // Both sides are lowercase hex, so plain string comparison is enough.
  if (got != *want) {
    return Errorf("refusing to install %s of %s: SHA-256 %s does not match %s", asset_name, tag, got,
                  *want);
  }
  return replaceExecutable(path, *data, options_.before_rename);
}

Result<Semver> Updater::UpdateSelf(const Semver& current, std::string_view repo) {
  Result<RepoSlug> slug = splitRepoSlug(repo);
  if (!slug.ok()) return slug.error();
  Result<std::vector<githubRelease>> releases = ListReleases(slug->owner, slug->name);
  if (!releases.ok()) return releases.error();
  const std::string asset_name = expectedAssetName();
  const githubRelease* newest = nullptr;
  std::optional<Semver> newest_version;
  for (const githubRelease& release : *releases) {
    if (release.Draft || release.Prerelease) continue;
    if (findReleaseAsset(release, asset_name) == nullptr) continue;
    Result<Semver> version = parseVersion(release.TagName);
    // A tag that is no version disqualifies only its own release; the search goes on.
    if (!version.ok()) continue;
    // Strictly greater, so of two releases with equal precedence the one listed first stays. The
    // pointer kept in newest refers into `releases`, which must stay unchanged until the install
    // is done.
    if (!newest_version || CompareVersions(*version, *newest_version) > 0) {
      newest = &release;
      newest_version = *version;
    }
  }
  // Only a newer release is installed: an older one would be a downgrade,
  // and claiming it as an update would ask for a restart that changes nothing.
  if (newest == nullptr || CompareVersions(*newest_version, current) <= 0) return current;

  // Needed only once there is something to install, so an up-to-date agent gets no error for a
  // missing path function.
  if (!options_.executable_path) return Error::New("no executable to replace");
  Result<std::string> path = options_.executable_path();
  if (!path.ok()) return path.error();
  // Cannot be null, because the loop passed over releases without this asset. The checksum list
  // was not required there, so `sums` may be null and then becomes an empty address that install
  // refuses.
  const githubReleaseAsset* asset = findReleaseAsset(*newest, asset_name);
  const githubReleaseAsset* sums = findReleaseAsset(*newest, kChecksumsAssetName);
  VORLIX_RETURN_IF_ERROR(install(newest->TagName, asset_name, asset->BrowserDownloadURL,
                                 sums ? sums->BrowserDownloadURL : "", *path));
  // Greater than `current` at this point, which is how checkAndUpdateStable recognises an install.
  return *newest_version;
}

Error Updater::UpdateTo(const ReleaseDescription& release, const std::string& path) {
  // Makes no version comparison: the caller has already decided that this release should replace
  // the file at `path`.
  return install(release.TagName, release.AssetName, release.AssetURL, release.ChecksumsURL, path);
}

}  // namespace vorlix::update
