// The remote-control warning: while remote control is enabled, a block in
// the message of the day tells whoever logs in which server controls the
// host and as which account; the run's end puts the file back as it was.
//
// Everything here is best effort: failures are logged with "[warn]" and
// never stop the agent. Content changes go through a temporary
// ".vorlix-motd-*" file beside the target and a rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/sync.h"
#include "config/config.h"

namespace vorlix::motd {

inline constexpr char kMOTDPath[] = "/etc/motd";
inline constexpr char kLegacyHookPath[] = "/etc/update-motd.d/99-vorlix-agent-warning";
inline constexpr char kLegacyHookFirstLine[] = "# Vorlix Agent managed MOTD warning\n";
inline constexpr char kStartMarker[] = "[Vorlix] Remote control is enabled on this device";
inline constexpr char kHostFallback[] = "the configured Vorlix server";

// The page that explains how to remove the agent (build-time constant).
extern const char* const kUninstallURL;

// The end line of the block, newline included: the end marker.
std::string endMarker();

// A snapshot of one MOTD file.
struct motdFile {
  std::string target;  // the path, or the final target of a symbolic link
  mode_t mode = 0644;
  int64_t uid = 0;
  int64_t gid = 0;
  bool exists = false;
  std::string original;
};

// Errors: "refusing to modify non-regular MOTD <path>", or the system's.
Result<motdFile> readMOTD(const std::string& path);
Error writeMOTD(const motdFile& file, std::string_view content);

struct Cleaned {
  std::string text;
  bool removed = false;
};
// The text without its warning block. Errors: "refusing to modify MOTD with
// multiple Vorlix warnings", "refusing to modify incomplete Vorlix warning
// in MOTD".
Result<Cleaned> removeMOTDWarning(std::string_view text);

// The six-line block, colour escapes included.
std::string renderMOTDWarning(std::string_view host, std::string_view account);

// Callable any number of times from any thread; the body runs once.
using RestoreFunc = std::function<void()>;

Result<RestoreFunc> installMOTDWarning(const std::string& path, std::string_view host,
                                       std::string_view account);
Error removeInstalledMOTDWarning(const std::string& path);
void removeLegacyUpdateMOTDWarning(const std::string& path);

std::pair<std::string, std::string> newSecurityWarning(std::string_view endpoint,
                                                       std::string_view account);
std::string warningHost(std::string_view endpoint);
std::string warningSingleLine(std::string_view text);
std::string warningCurrentUser();

struct WarningPaths {
  std::string motd = kMOTDPath;
  std::string legacy_hook = kLegacyHookPath;
};

// Installs the warning (or, with DisableWebSsh, removes a leftover one);
// returns the restore function. Never fails.
RestoreFunc startSecurityWarning(const Signal& watch_done, const Config& config,
                                 const WarningPaths& paths = {});

}  // namespace vorlix::motd
