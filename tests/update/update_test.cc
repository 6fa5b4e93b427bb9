#include "update/update.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "net/dns/helper_process.h"
#include "testing/log_capture.h"
#include "update/fake_release_api.h"
#include "update/fs.h"

namespace vorlix::update {
namespace {

using testing::FakeRelease;
using testing::FakeReleaseAPI;
using testing::LogCapture;
using testing::ReadFile;
using testing::Reply;
using testing::StableRelease;
using testing::TempDir;
using testing::WriteFile;

std::string versionText(std::string_view text) {
  Result<Semver> v = parseVersion(text);
  return v.ok() ? v->String() : "error: " + v.error().message();
}

TEST(ParseVersionTest, TolerantFormsAndRefusals) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"1.5.11", "1.5.11"},
      {"v1.5.11", "1.5.11"},
      {"V1.5.11", "1.5.11"},
      {"vV1.2.3", "1.2.3"},            // one "v", then one "V"
      {"vv1.2.3", "1.2.3"},            // the tolerant parse drops one more "v"
      {" 1.2.3 ", "1.2.3"},
      {"1", "1.0.0"},
      {"1.2", "1.2.0"},
      {"01.002.03", "1.2.3"},          // leading zeros dropped
      {"1.2.3-rc.1+build.5", "1.2.3-rc.1+build.5"},
      {"1.2-rc1", "error: Short version cannot contain PreRelease/Build meta data"},
      {"1+meta", "error: Short version cannot contain PreRelease/Build meta data"},
      {"Snapshot-2024", "error: Short version cannot contain PreRelease/Build meta data"},
      {"Snapshot.1.2", "error: invalid character(s) in major number \"0Snapshot\""},
      {"", "error: major number is empty"},
      {"1.2.3-", "error: prerelease is empty"},
      {"1.2.3-rc.01", "error: prerelease number must not have leading zeros \"01\""},
      {"1.2.x", "error: invalid character(s) in patch number \"x\""},
      {"1.2.3.4", "error: invalid character(s) in patch number \"3.4\""},
  };
  for (const Case& c : cases) EXPECT_EQ(versionText(c.input), c.want) << c.input;
}

TEST(ParseVersionTest, PrecedenceFollowsSemver) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                           "1.0.1", "1.2.0", "1.10.0", "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    Result<Semver> a = parseVersion(ordered[i]), b = parseVersion(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ordered[i];
    EXPECT_LT(CompareVersions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(CompareVersions(*b, *a), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(CompareVersions(*parseVersion("1.2.3+a"), *parseVersion("v1.2.3+b")), 0);
}

TEST(ReleaseHelpersTest, SplitRepoSlug) {
  struct Case {
    const char* slug;
    const char* owner;  // null: refused
    const char* name;
  } cases[] = {
      {"vorlix/vorlix-agent", "vorlix", "vorlix-agent"},
      {"vorlix", nullptr, nullptr},
      {"/agent", nullptr, nullptr},
      {"vorlix/", nullptr, nullptr},
      {"a/b/c", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Result<RepoSlug> slug = splitRepoSlug(c.slug);
    if (c.owner == nullptr) {
      ASSERT_FALSE(slug.ok()) << c.slug;
      EXPECT_EQ(slug.error().message(),
                std::string("invalid repo slug \"") + c.slug + "\", expected owner/name");
    } else {
      ASSERT_TRUE(slug.ok()) << c.slug;
      EXPECT_EQ(slug->owner, c.owner);
      EXPECT_EQ(slug->name, c.name);
    }
  }
}

TEST(ReleaseHelpersTest, ChecksumLines) {
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'A');
  const std::string name = "vorlix-agent-linux-amd64";
  struct Case {
    std::string sums;
    std::string want;  // "error: ..." for a refusal
  } cases[] = {
      {a + "  " + name + "\n", a},
      {a + " *" + name + "\r\n", a},                           // binary mode, CRLF
      {b + "  other\n" + a + "  " + name, a},                  // no final newline
      {upper + "  " + name + "\n", a},                         // upper-case hex
      {a + "  " + name + ".sig\n", "error: SHA256SUMS lists no checksum for " + name},
      {"xyz  " + name + "\n", "error: SHA256SUMS lists no checksum for " + name},
      {a + "  " + name + "\n" + b + "  " + name + "\n",
       "error: SHA256SUMS lists two different checksums for " + name},
      {"", "error: SHA256SUMS lists no checksum for " + name},
  };
  for (const Case& c : cases) {
    Result<std::string> got = checksumFor(c.sums, name);
    EXPECT_EQ(got.ok() ? *got : "error: " + got.error().message(), c.want) << c.sums;
  }
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseHelpersTest, OnlyHttpsOrLoopbackHttpWhenAllowed) {
  struct Case {
    const char* url;
    bool allowed_strict;
    bool allowed_for_tests;
  } cases[] = {
      {"https://api.github.com", true, true},
      {"HTTPS://objects.example/x?sig=1", true, true},
      {"http://api.github.com", false, false},
      {"http://127.0.0.1:8080/x", false, true},
      {"http://127.9.9.9/x", false, true},
      {"http://[::1]:80/x", false, true},
      {"http://0.0.0.0:80/x", false, false},
      {"http://localhost/x", false, false},   // a name may resolve anywhere
      {"ftp://127.0.0.1/x", false, false},
      {"file:///etc/passwd", false, false},
      {"https://", false, false},
      {"not a url", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkTransportURL(c.url, false).ok(), c.allowed_strict) << c.url;
    EXPECT_EQ(checkTransportURL(c.url, true).ok(), c.allowed_for_tests) << c.url;
  }
  EXPECT_EQ(checkTransportURL("http://example.com/a?token=abcdef", false).message(),
            "refusing to fetch \"http://example.com/a?token=[REDACTED]\": only https is allowed");
}

// Snapshot selection over a listing in the order the API gives it.
TEST(ReleaseHelpersTest, SnapshotSelection) {
  const std::string asset = expectedAssetName();
  auto at = [](int seconds) { return TimePoint(std::chrono::seconds(1700000000 + seconds)); };
  auto release = [&](std::string tag, bool draft, bool pre, int time, std::string asset_name) {
    githubRelease r;
    r.TagName = std::move(tag);
    r.Draft = draft;
    r.Prerelease = pre;
    r.PublishedAt = at(time);
    r.Assets.push_back({1, std::move(asset_name), 10, "https://x/" + r.TagName});
    return r;
  };
  struct Case {
    const char* what;
    std::vector<githubRelease> releases;
    const char* want;  // "" for none
  } cases[] = {
      {"newest wins", {release("Snapshot-a", false, true, 1, asset), release("Snapshot-b", false, true, 5, asset)},
       "Snapshot-b"},
      {"tie on time: later tag", {release("Snapshot-b", false, true, 5, asset),
                                  release("Snapshot-c", false, true, 5, asset),
                                  release("Snapshot-a", false, true, 5, asset)},
       "Snapshot-c"},
      {"draft never", {release("Snapshot-z", true, true, 9, asset), release("Snapshot-a", false, true, 1, asset)},
       "Snapshot-a"},
      {"not a pre-release never", {release("Snapshot-z", false, false, 9, asset)}, ""},
      {"tag must begin with Snapshot-", {release("snapshot-z", false, true, 9, asset),
                                         release("v1.0.0", false, true, 9, asset)},
       ""},
      {"asset name case matters", {release("Snapshot-z", false, true, 9, "Vorlix-Agent-Linux-AMD64"),
                                   release("Snapshot-a", false, true, 1, asset)},
       "Snapshot-a"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<selectedSnapshot> got = selectLatestSnapshotRelease(c.releases, asset);
    EXPECT_EQ(got ? got->TagName : "", c.want) << c.what;
    if (got) {
      EXPECT_EQ(got->Asset.BrowserDownloadURL, "https://x/" + got->TagName) << c.what;
    }
  }
}

ReleaseAPI apiOf(const FakeReleaseAPI& fake) {
  return ReleaseAPI{fake.base(), http::GetHTTPClient(std::chrono::seconds(60)), true};
}

std::vector<FakeRelease> numberedReleases(size_t count) {
  std::vector<FakeRelease> out;
  for (size_t i = 0; i < count; ++i) out.push_back(StableRelease("v1.0." + std::to_string(i), "x"));
  return out;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ListGitHubReleasesTest, PagesUntilAShortPage) {
  ScopedEnv no_token("GITHUB_TOKEN", nullptr);
  for (size_t count : {99, 100, 101, 200}) {
    FakeReleaseAPI fake;
    fake.SetReleases(numberedReleases(count));
    Result<std::vector<githubRelease>> got = listGitHubReleases(apiOf(fake), "vorlix", "vorlix-agent");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), count);
    const size_t pages = count / 100 + 1;
    ASSERT_EQ(fake.requests().size(), pages) << count;
    for (size_t p = 1; p <= pages; ++p) {
      EXPECT_EQ(fake.requests()[p - 1].target,
                "/repos/vorlix/vorlix-agent/releases?per_page=100&page=" + std::to_string(p));
    }
  }
}

TEST(ListGitHubReleasesTest, HeadersTokenAndEscaping) {
  FakeReleaseAPI fake;
  fake.SetReleases({StableRelease("v2.0.0", "bin")});
  {
    ScopedEnv token("GITHUB_TOKEN", "ghp_secret_token_123");
    Result<std::vector<githubRelease>> got = listGitHubReleases(apiOf(fake), "my org", "a/b?c");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    const githubRelease& r = (*got)[0];
    EXPECT_EQ(r.TagName, "v2.0.0");
    EXPECT_EQ(r.HTMLURL, "https://example.invalid/releases/v2.0.0");
    EXPECT_EQ(r.PublishedAt, TimePoint(std::chrono::seconds(1714557600)));
    ASSERT_EQ(r.Assets.size(), 2u);
    EXPECT_EQ(r.Assets[0].Name, expectedAssetName());
    EXPECT_EQ(r.Assets[0].Size, 3);
  }
  {
    ScopedEnv empty("GITHUB_TOKEN", "");
    ASSERT_TRUE(listGitHubReleases(apiOf(fake), "o", "n").ok());
  }
  std::vector<testing::ReceivedRequest> requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/repos/my%20org/a%2Fb%3Fc/releases?per_page=100&page=1");
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("User-Agent"), "vorlix-agent");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ghp_secret_token_123");
  EXPECT_EQ(requests[1].header("Authorization"), "");
}

TEST(ListGitHubReleasesTest, ErrorsCarryAtMost4096BytesAndNeverTheToken) {
  ScopedEnv token("GITHUB_TOKEN", "ghp_secret_token_123");
  FakeReleaseAPI fake;
  const std::string body = "  \n" + std::string(5000, 'x') + "\n";
  fake.SetListingReply(Reply::Text("403 Forbidden", body));
  Result<std::vector<githubRelease>> got = listGitHubReleases(apiOf(fake), "o", "n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "GitHub releases API returned status 403: " + std::string(4093, 'x'));

  // A server that quotes our credentials back.
  fake.SetListingReply(Reply::Text("401 Unauthorized", "bad credentials Bearer ghp_secret_token_123"));
  LogCapture log;
  got = listGitHubReleases(apiOf(fake), "o", "n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "GitHub releases API returned status 401: bad credentials Bearer [REDACTED]");
  log::Println("[ERROR]", "ghp_secret_token_123");
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("ghp_secret_token_123"), std::string::npos) << line;
  }

  fake.SetListingReply(Reply::Text("200 OK", R"({"message":"not a list"})"));
  got = listGitHubReleases(apiOf(fake), "o", "n");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to decode GitHub releases response: json: cannot unmarshal object into a list of "
            "releases");
}

// An "executable" in a temporary directory that an update replaces.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.file("vorlix-agent");
    WriteFile(exe_, "old executable");
    ASSERT_EQ(::chmod(exe_.c_str(), 0751), 0);
    settings_.api_base = fake_.base();
    settings_.repo = "vorlix/vorlix-agent";
    settings_.current_version = "1.5.11";
    settings_.allow_loopback_http = true;
    settings_.container_marker = dir_.file("container-marker");
    settings_.executable_path = [this]() -> Result<std::string> { return exe_; };
  }

  std::vector<std::string> dirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void expectUntouched() {
    EXPECT_EQ(ReadFile(exe_), "old executable");
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"vorlix-agent"});
  }

  TempDir dir_;
  std::string exe_;
  FakeReleaseAPI fake_;
  UpdateSettings settings_;
};

TEST_F(InstallTest, NewerStableReleaseIsInstalledWithItsModeAndAsksForARestart) {
  fake_.SetReleases({StableRelease("v1.5.10", "older"), StableRelease("v1.6.0", "new executable"),
                     StableRelease("v1.5.12", "between")});
  LogCapture log;
  Error err = CheckAndUpdate(settings_);
  EXPECT_TRUE(err.Is(kRestartRequired)) << err.message();
  EXPECT_EQ(err.message(), "update installed; restart required");
  EXPECT_EQ(ReadFile(exe_), "new executable");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(dirEntries(), std::vector<std::string>{"vorlix-agent"});  // no temporary file left
  EXPECT_TRUE(log.contains("Checking update..."));
  EXPECT_TRUE(log.contains("Successfully updated to version 1.6.0"));
  EXPECT_EQ(fake_.targets().back(), "/download/v1.6.0/" + expectedAssetName());
}

TEST_F(InstallTest, DraftsPreReleasesOlderAndEqualVersionsAreNotInstalled) {
  FakeRelease draft = StableRelease("v9.0.0", "draft");
  draft.draft = true;
  FakeRelease pre = StableRelease("v9.0.1", "pre");
  pre.prerelease = true;
  FakeRelease no_asset = StableRelease("v9.0.2", "x");
  no_asset.assets[0].name = "vorlix-agent-linux-arm64";
  struct Case {
    const char* what;
    std::vector<FakeRelease> releases;
  } cases[] = {
      {"same version", {StableRelease("v1.5.11", "same")}},
      {"only older", {StableRelease("v1.5.10", "older"), StableRelease("1.4", "older")}},
      {"draft, pre-release, other platform", {draft, pre, no_asset}},
      {"no release at all", {}},
      {"tags that are no versions", {StableRelease("nightly", "x"), StableRelease("Snapshot-1", "x")}},
  };
  for (const Case& c : cases) {
    fake_.SetReleases(c.releases);
    LogCapture log;
    Error err = CheckAndUpdate(settings_);
    EXPECT_TRUE(err.ok()) << c.what << ": " << err.message();
    EXPECT_TRUE(log.contains("Current version is the latest: 1.5.11")) << c.what;
    expectUntouched();
  }
  EXPECT_EQ(fake_.downloads(), 0);
}

TEST_F(InstallTest, MissingOrWrongChecksumsAreRefusedAndLeaveTheExecutable) {
  const std::string name = expectedAssetName();
  FakeRelease no_sums = StableRelease("v2.0.0", "evil");
  no_sums.assets.pop_back();
  struct Case {
    const char* what;
    FakeRelease release;
    std::string error;
  } cases[] = {
      {"mismatch", StableRelease("v2.0.0", "evil", SHA256Hex("good") + "  " + name + "\n"),
       "refusing to install " + name + " of v2.0.0: SHA-256 " + SHA256Hex("evil") +
           " does not match " + SHA256Hex("good")},
      {"no SHA256SUMS asset", no_sums,
       "refusing to install " + name + " of v2.0.0: the release has no SHA256SUMS"},
      {"asset not listed", StableRelease("v2.0.0", "evil", SHA256Hex("evil") + "  other-file\n"),
       "refusing to install " + name + " of v2.0.0: SHA256SUMS lists no checksum for " + name},
  };
  for (const Case& c : cases) {
    fake_.SetReleases({c.release});
    Error err = CheckAndUpdate(settings_);
    EXPECT_EQ(err.message(), "failed to check for updates: " + c.error) << c.what;
    EXPECT_FALSE(err.Is(kRestartRequired));
    expectUntouched();
  }
}

TEST_F(InstallTest, DownloadsFollowRedirectsButNeverToPlainHttp) {
  FakeRelease release = StableRelease("v2.0.0", "new executable");
  release.assets[0].url = fake_.url("/redirect/agent");
  fake_.SetReleases({release});
  fake_.SetReply("/redirect/agent",
                 Reply::Text("302 Found", "", "Location: /download/v2.0.0/" + expectedAssetName() + "\r\n"));
  EXPECT_TRUE(CheckAndUpdate(settings_).Is(kRestartRequired));
  EXPECT_EQ(ReadFile(exe_), "new executable");

  // A hop to an address that is neither https nor loopback is refused
  // before it is requested (0.0.0.0 would reach this machine if it were not).
  WriteFile(exe_, "old executable");
  const std::string elsewhere = "http://0.0.0.0:" + std::to_string(fake_.port());
  fake_.SetReply("/redirect/agent",
                 Reply::Text("302 Found", "", "Location: " + elsewhere + "/download/v2.0.0/x\r\n"));
  const size_t before = fake_.requests().size();
  Error err = CheckAndUpdate(settings_);
  EXPECT_NE(err.message().find("refusing to fetch \"" + elsewhere + "/download/v2.0.0/x\": only https is allowed"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(fake_.requests().size(), before + 3);  // listing, SHA256SUMS, redirect; not the hop
  expectUntouched();
}

TEST_F(InstallTest, ProductionRulesRefusePlainHttpEvenOnLoopback) {
  fake_.SetReleases({StableRelease("v2.0.0", "new")});
  settings_.allow_loopback_http = false;
  Error err = CheckAndUpdate(settings_);
  EXPECT_EQ(err.message(), "failed to create updater: refusing to fetch \"" + fake_.base() +
                               "\": only https is allowed");
  EXPECT_TRUE(fake_.requests().empty());
  expectUntouched();

  // Loopback http allowed for the API, but assets on plain http elsewhere.
  settings_.allow_loopback_http = true;
  FakeRelease release = StableRelease("v2.0.0", "new");
  release.assets[1].url = "http://0.0.0.0:1/SHA256SUMS";
  fake_.SetReleases({release});
  err = CheckAndUpdate(settings_);
  EXPECT_NE(err.message().find("refusing to fetch \"http://0.0.0.0:1/SHA256SUMS\""), std::string::npos)
      << err.message();
  expectUntouched();
}

TEST_F(InstallTest, SnapshotTrack) {
  const std::string name = expectedAssetName();
  auto snapshot = [&](std::string tag, std::string published, std::string content) {
    FakeRelease r = StableRelease(std::move(tag), std::move(content));
    r.prerelease = true;
    r.published_at = std::move(published);
    return r;
  };
  settings_.current_version = "Snapshot-20240501";
  fake_.SetReleases({snapshot("Snapshot-20240501", "2024-05-01T00:00:00Z", "same"),
                     StableRelease("v9.9.9", "stable, ignored here")});
  {
    LogCapture log;
    EXPECT_TRUE(CheckAndUpdate(settings_).ok());
    EXPECT_TRUE(log.contains("Current snapshot version is the latest: Snapshot-20240501"));
    expectUntouched();
  }
  fake_.SetReleases({snapshot("Snapshot-20240601", "2024-06-01T00:00:00Z", "snapshot build"),
                     snapshot("Snapshot-20240501", "2024-05-01T00:00:00Z", "same")});
  {
    WriteFile(settings_.container_marker, "");
    LogCapture log;
    const size_t before = fake_.requests().size();
    EXPECT_TRUE(CheckAndUpdate(settings_).ok());
    EXPECT_TRUE(log.contains(
        "Snapshot agent is running in a container; skip binary self-update. Refresh the " +
        settings_.container_image + " image tagged 'snapshot' instead."));
    EXPECT_EQ(fake_.requests().size(), before);
    ::unlink(settings_.container_marker.c_str());
  }
  {
    LogCapture log;
    Error err = CheckAndUpdate(settings_);
    EXPECT_TRUE(err.Is(kRestartRequired)) << err.message();
    EXPECT_TRUE(log.contains("Will update " + exe_ + " from snapshot Snapshot-20240501 to Snapshot-20240601"));
    EXPECT_TRUE(log.contains("Successfully updated to snapshot version Snapshot-20240601"));
    EXPECT_EQ(ReadFile(exe_), "snapshot build");
  }
  WriteFile(exe_, "old executable");
  fake_.SetReleases({snapshot("Snapshot-20240701", "2024-07-01T00:00:00Z", "bad")});
  fake_.SetReply("/download/Snapshot-20240701/SHA256SUMS",
                 Reply::Text("200 OK", SHA256Hex("good") + "  " + name + "\n"));
  Error err = CheckAndUpdate(settings_);
  EXPECT_EQ(err.message().rfind("failed to update to snapshot Snapshot-20240701: refusing to install", 0), 0u)
      << err.message();
  expectUntouched();

  fake_.SetReleases({});
  LogCapture log;
  EXPECT_TRUE(CheckAndUpdate(settings_).ok());
  EXPECT_TRUE(log.contains("No suitable snapshot release asset was found for " + name +
                           ". Current snapshot is considered up-to-date."));

  settings_.repo = "no-slash";
  EXPECT_EQ(CheckAndUpdate(settings_).message(), "invalid repo slug \"no-slash\", expected owner/name");
}

TEST(CheckAndUpdateTest, UnparsableVersionAndMarker) {
  UpdateSettings settings;
  settings.current_version = "1.2-beta";
  EXPECT_EQ(CheckAndUpdate(settings).message(),
            "failed to parse current version: Short version cannot contain PreRelease/Build meta data");
  TempDir dir;
  EXPECT_FALSE(isContainerAgent(dir.file("marker")));
  WriteFile(dir.file("marker"), "");
  EXPECT_TRUE(isContainerAgent(dir.file("marker")));
  // The build's own settings point at the project's release API over https.
  EXPECT_EQ(std::string_view(kReleaseAPIBase).substr(0, 8), "https://");
  EXPECT_EQ(settings.repo, kReleaseRepo);
}

TEST(ScheduledUpdatesTest, ChecksOnEveryTickUntilAnInstall) {
  std::vector<Error> outcomes = {Error(), Error::New("network down"), errRestartRequired(), Error()};
  size_t checks = 0, ticks = 0, installed = 0;
  runScheduledUpdates([&] { return ++ticks <= 10; },
                      [&] { return outcomes[checks++]; }, [&] { ++installed; });
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(installed, 1u);

  // The end of the ticks ends the loop without a callback; none given is fine.
  checks = 0;
  ticks = 0;
  installed = 0;
  outcomes = {Error(), Error()};
  runScheduledUpdates([&] { return ++ticks <= 2; }, [&] { return outcomes[checks++]; }, [&] { ++installed; });
  EXPECT_EQ(checks, 2u);
  EXPECT_EQ(installed, 0u);
  outcomes = {Error::Wrap("wrapped", errRestartRequired())};
  checks = 0;
  runScheduledUpdates([] { return true; }, [&] { return outcomes[checks++]; }, nullptr);
  EXPECT_EQ(checks, 1u);
}

TEST(ScheduledUpdatesTest, StopEndsTheWaitForTheFirstTick) {
  Signal stop;
  bool called = false;
  std::thread task([&] { DoUpdateWorks(stop, [&] { called = true; }); });
  stop.Close();
  task.join();  // the first tick is six hours away
  EXPECT_FALSE(called);
}

TEST(ExecutableTest, PathAndWhereTheCodeLives) {
  Result<std::string> path = currentExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), *path);
  EXPECT_TRUE(codeIsInMainProgram(reinterpret_cast<const void*>(&currentExecutablePath)));
  void* in_libc = ::dlsym(RTLD_DEFAULT, "getpid");
  ASSERT_NE(in_libc, nullptr);
  EXPECT_FALSE(codeIsInMainProgram(in_libc));
}

TEST(ReplaceExecutableTest, KeepsOwnerAndModeAndRemovesTheTemporaryFileOnFailure) {
  TempDir dir;
  const std::string exe = dir.file("agent");
  WriteFile(exe, "old");
  ASSERT_EQ(::chmod(exe.c_str(), 0750), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(exe.c_str(), 4321, 4322), 0);
  }
  ASSERT_TRUE(replaceExecutable(exe, "new").ok());
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(ReadFile(exe), "new");

  // The rename fails (the target became a directory): no temporary file stays.
  const std::string sub = dir.file("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  WriteFile(sub + "/agent", "old");
  Error err = replaceExecutable(sub + "/agent", "new", [&](const std::string&) {
    ::unlink((sub + "/agent").c_str());
    ::mkdir((sub + "/agent").c_str(), 0755);
    WriteFile(sub + "/agent/keep", "x");
  });
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("rename " + sub + "/.vorlix-agent-update-", 0), 0u) << err.message();
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(sub)) entries += e.path().filename() != "agent";
  EXPECT_EQ(entries, 0u);

  EXPECT_EQ(replaceExecutable(dir.file("missing"), "x").message(),
            "stat " + dir.file("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace vorlix::update
