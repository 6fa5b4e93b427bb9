/*
 * Runs a single update check or a repeating series of them. CheckAndUpdate builds an Updater from
 * the settings and passes it to the snapshot or the stable routine, depending on the version text.
 * Both routines report an install as errRestartRequired and return an empty Error when there was
 * nothing to do. runScheduledUpdates ends on that restart error and goes on ticking after other
 * outcomes. The file to replace comes from the caller's executable_path or, by default, from
 * installTarget.
 */
#include "update/update.h"

#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "common/format.h"
#include "common/log.h"
#include "net/http/client.h"
#include "update/fs.h"

namespace vorlix::update {

// The extern declarations in the header give these constants external linkage; a const at
// namespace scope would otherwise be local to this file.
const char* const kReleaseAPIBase = VORLIX_RELEASE_API;
const char* const kContainerImage = VORLIX_CONTAINER_IMAGE;

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);

// The executable an install replaces. Inside a host program (the library
// build) that would be the host's own file, which is not ours to replace.
Result<std::string> installTarget() {
  Result<std::string> path = currentExecutablePath();
  if (!path.ok()) return path.error();
  // This function's own address stands for the agent's code. If it lies outside the main program,
  // the agent was loaded as a shared object and the path found above is the host's.
  if (!codeIsInMainProgram(reinterpret_cast<const void*>(&installTarget))) {
    return Errorf("refusing to replace %s: the agent runs inside that host program", *path);
  }
  return path;
}

}  // namespace

bool codeIsInMainProgram(const void* code) {
  struct Probe {
    uintptr_t address;
    bool inside = false;
  } probe{reinterpret_cast<uintptr_t>(code)};
  // The first object visited is the main program.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* p = static_cast<Probe*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          // Only PT_LOAD entries describe memory mapped from the program; the other header types
          // overlap these ranges or carry notes.
          if (ph.p_type != PT_LOAD) continue;
          // Header addresses are relative to the load base in dlpi_addr. With a base of 0x5000,
          // p_vaddr 0x1000 and p_memsz 0x200, the segment covers 0x6000 up to and including
          // 0x61ff.
          const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          if (p->address >= begin && p->address < begin + ph.p_memsz) p->inside = true;
        }
        // A non-zero return ends the walk, so the shared objects after the main program are not
        // visited and cannot set inside.
        return 1;
      },
      &probe);
  return probe.inside;
}

bool isContainerAgent(const std::string& marker) {
  struct stat st {};
  // Every stat failure counts as "not a container", not just a missing marker.
  return ::stat(marker.c_str(), &st) == 0;
}

Result<std::string> currentExecutablePath() {
  Result<std::string> path = OsExecutable();
  if (!path.ok()) return path.error();
  struct stat st {};
  // lstat reports on the link itself. With stat, which follows links, the S_ISLNK test below could
  // not be true and a link would be returned unresolved.
  if (::lstat(path->c_str(), &st) != 0) {
    return Errorf("failed to stat %q: %w", *path, Error::FromErrno(errno, "lstat " + *path));
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path->c_str(), resolved) == nullptr) {
    return Errorf("failed to resolve symlink %q for executable: %w", *path,
                  Error::FromErrno(errno, "lstat " + *path));
  }
  return std::string(resolved);
}

Error checkAndUpdateStable(const Semver& current, std::string_view current_text, std::string_view repo,
                           Updater& updater) {
  Result<Semver> latest = updater.UpdateSelf(current, repo);
  if (!latest.ok()) return Errorf("failed to check for updates: %v", latest.error());
  // UpdateSelf returns `current` when it installed nothing, so a difference here means a new file
  // is in place. Both places use CompareVersions, so versions that differ only in build metadata
  // count as equal in both.
  if (CompareVersions(*latest, current) != 0) {
    log::Printf("Successfully updated to version %s\n", latest->String());
    return errRestartRequired();
  }
  log::Println("Current version is the latest:", current_text);
  return Error();
}

Error checkAndUpdateSnapshot(Updater& updater, const ListReleasesFunc& list, const SnapshotCheck& check) {
  // Tested before the release listing, so a container agent makes no request. An empty isContainer
  // function counts as "no".
  if (check.isContainer && check.isContainer()) {
    log::Println("Snapshot agent is running in a container; skip binary self-update. Refresh the " +
                 check.container_image + " image tagged 'snapshot' instead.");
    return Error();
  }
  Result<RepoSlug> slug = splitRepoSlug(check.repo);
  if (!slug.ok()) return slug.error();
  Result<std::vector<githubRelease>> releases = list(slug->owner, slug->name);
  if (!releases.ok()) return releases.error();
  const std::string asset_name = expectedAssetName();
  std::optional<selectedSnapshot> selected = selectLatestSnapshotRelease(*releases, asset_name);
  if (!selected) {
    log::Printf(
        "No suitable snapshot release asset was found for %s. Current snapshot is considered "
        "up-to-date.",
        asset_name);
    return Error();
  }
  // Snapshot tags are tested for equality, not order: the selection has already picked the newest
  // release, and a tag other than the running one gets installed.
  if (selected->TagName == check.current_version) {
    log::Println("Current snapshot version is the latest:", check.current_version);
    return Error();
  }
  Result<std::string> path =
      check.executable_path ? check.executable_path() : currentExecutablePath();
  if (!path.ok()) return Errorf("failed to resolve current executable path: %w", path.error());
  log::Printf("Will update %s from snapshot %s to %s\n", *path, check.current_version,
              selected->TagName);
  // Updater::UpdateTo reads only TagName, AssetName, AssetURL and ChecksumsURL; the other fields
  // merely describe the release.
  ReleaseDescription release;
  release.AssetURL = selected->Asset.BrowserDownloadURL;
  release.AssetSize = selected->Asset.Size;
  release.AssetID = selected->Asset.ID;
  release.ValidationAssetID = -1;
  release.URL = selected->HTMLURL;
  release.ReleaseNotes = selected->Body;
  release.Name = selected->Name;
  release.PublishedAt = selected->PublishedAt;
  release.RepoOwner = slug->owner;
  release.RepoName = slug->name;
  release.TagName = selected->TagName;
  release.AssetName = asset_name;
  // Without a checksum list the address is left unset, and Updater::install refuses an empty one
  // before downloading.
  if (selected->Checksums) release.ChecksumsURL = selected->Checksums->BrowserDownloadURL;
  if (Error err = updater.UpdateTo(release, *path); !err.ok()) {
    return Errorf("failed to update to snapshot %s: %w", selected->TagName, err);
  }
  log::Printf("Successfully updated to snapshot version %s\n", selected->TagName);
  return errRestartRequired();
}

Error CheckAndUpdate(const UpdateSettings& settings) {
  log::Println("Checking update...");
  UpdaterOptions options;
  options.api.base = settings.api_base;
  options.api.client = http::GetHTTPClient(kClientTimeout);
  options.api.allow_loopback_http = settings.allow_loopback_http;
  options.executable_path = settings.executable_path ? settings.executable_path : installTarget;
  options.before_rename = settings.before_rename;
  // Creation fails early when the API address breaks the transport rules, before either track
  // sends a request.
  Result<Updater> updater = Updater::Create(std::move(options));
  if (!updater.ok()) return Errorf("failed to create updater: %v", updater.error());

  if (settings.current_version.starts_with("Snapshot-")) {
    SnapshotCheck check;
    check.current_version = settings.current_version;
    check.repo = settings.repo;
    check.container_image = settings.container_image;
    // The lambdas capture locals and settings by reference, which holds because
    // checkAndUpdateSnapshot uses them only before it returns.
    check.isContainer = [&] { return isContainerAgent(settings.container_marker); };
    // The snapshot track resolves the path itself and passes it to UpdateTo; the stable track uses
    // the copy in the updater's options. Both need the same fallback, or one track would skip the
    // host program test.
    check.executable_path = settings.executable_path ? settings.executable_path : installTarget;
    Updater& u = *updater;
    return checkAndUpdateSnapshot(
        u, [&u](const std::string& owner, const std::string& name) { return u.ListReleases(owner, name); },
        check);
  }
  Result<Semver> current = parseVersion(settings.current_version);
  if (!current.ok()) return Errorf("failed to parse current version: %v", current.error());
  return checkAndUpdateStable(*current, settings.current_version, settings.repo, *updater);
}

Error CheckAndUpdate() { return CheckAndUpdate(UpdateSettings{}); }

void runScheduledUpdates(const std::function<bool()>& next_tick, const std::function<Error()>& check,
                         const std::function<void()>& on_installed) {
  // Waits for a tick before the first check, so a check at start-up has to be made separately with
  // CheckAndUpdate.
  while (next_tick()) {
    // Other outcomes are for the next tick to retry; the start-up check logs.
    if (check().Is(kRestartRequired)) {
      // The callback may be empty; the loop ends after an install either way, since further checks
      // would still compare against the old running version.
      if (on_installed) on_installed();
      return;
    }
  }
}

void DoUpdateWorks(const Signal& stop, std::function<void()> on_installed) {
  Ticker ticker(kCheckPeriod);
  runScheduledUpdates(
      [&] {
        for (;;) {
          // Index 0 is the stop signal, which ends the loop. Other wake-ups count only if Fire
          // accepts them as a tick; if not, the wait starts again.
          if (WaitFirst({&stop}, ticker.next()) == 0) return false;
          if (ticker.Fire(SteadyClock::now())) return true;
        }
      },
      [] { return CheckAndUpdate(); }, on_installed);
}

}  // namespace vorlix::update
