// Self-update: one check at start and one every six hours, on two tracks
// chosen by the agent's version text. Stable versions ("1.5.11") install the
// newest stable release; "Snapshot-..." versions install the newest snapshot
// pre-release. An install ends the check with errRestartRequired().
//
// Production uses the build-time release API and repository; tests pass
// UpdateSettings of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "common/version.h"
#include "update/restart_required.h"
#include "update/updater.h"

namespace vorlix::update {

inline constexpr char kContainerMarker[] = "/.vorlix-agent-container";
inline constexpr std::chrono::seconds kCheckPeriod{21600};

// The release API address, the repository and the container image, fixed
// when the agent is built.
extern const char* const kReleaseAPIBase;
extern const char* const kContainerImage;

struct UpdateSettings {
  std::string api_base = kReleaseAPIBase;
  std::string repo = kReleaseRepo;
  std::string current_version = kCurrentVersion;
  std::string container_marker = kContainerMarker;
  std::string container_image = kContainerImage;
  bool allow_loopback_http = false;
  // The file to replace; the running agent's own executable when empty.
  std::function<Result<std::string>()> executable_path;
  std::function<void(const std::string& temp_path)> before_rename;
};

// One check with the build's settings: absent error (nothing to do),
// errRestartRequired() after an install, or another error.
Error CheckAndUpdate();
Error CheckAndUpdate(const UpdateSettings& settings);

// Logs "Successfully updated to version %s" and returns errRestartRequired()
// when update-self installed a newer release, otherwise logs "Current version
// is the latest: <current_text>".
Error checkAndUpdateStable(const Semver& current, std::string_view current_text, std::string_view repo,
                           Updater& updater);

using ListReleasesFunc =
    std::function<Result<std::vector<githubRelease>>(const std::string& owner, const std::string& name)>;

struct SnapshotCheck {
  std::string current_version;
  std::string repo;
  std::string container_image;
  std::function<bool()> isContainer;
  std::function<Result<std::string>()> executable_path;
};
Error checkAndUpdateSnapshot(Updater& updater, const ListReleasesFunc& list, const SnapshotCheck& check);

// Runs scheduled checks, one per period, until one installs an update (then
// calls `on_installed`, when given, and returns) or `stop` closes.
void DoUpdateWorks(const Signal& stop, std::function<void()> on_installed);

// The loop of DoUpdateWorks: `next_tick` blocks until the next tick and says
// false when the loop must end.
void runScheduledUpdates(const std::function<bool()>& next_tick, const std::function<Error()>& check,
                         const std::function<void()>& on_installed);

// Whether the container marker exists.
bool isContainerAgent(const std::string& marker = kContainerMarker);

// The running executable, symbolic links resolved. Errors: as the system
// gives them, "failed to stat %q: ...", "failed to resolve symlink %q for
// executable: ...".
Result<std::string> currentExecutablePath();

// True when `code` lies in the main program rather than in a shared object
// loaded into it.
bool codeIsInMainProgram(const void* code);

}  // namespace vorlix::update
