// Registration by discovery key: an agent deployed with a shared key instead
// of its own token registers under its host name once, keeps the identity
// and token the server hands out in "auto-discovery.json" beside its
// executable, and uses that token from then on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

namespace vorlix::discovery {

inline constexpr char kAutoDiscoveryFileName[] = "auto-discovery.json";

struct AutoDiscoveryConfig {
  std::string UUID;
  std::string Token;
};

// Where the credentials live and what the host is called; tests replace both.
struct Registration {
  std::string file_path;                  // getAutoDiscoveryFilePath() when empty
  std::function<std::string()> hostName;  // the system's host name when null
};

// The executable's directory joined with "auto-discovery.json"; the bare
// name (after logging "Failed to get executable path: ...") when the
// executable cannot be found.
std::string getAutoDiscoveryFilePath();

// The file's bytes: {"uuid", "token"} indented by two spaces, no final newline.
std::string encodeAutoDiscoveryConfig(const AutoDiscoveryConfig& config);

// Empty without an error when the file does not exist. Errors:
// "failed to read auto-discovery config: ...", "failed to parse
// auto-discovery config: ...".
Result<std::optional<AutoDiscoveryConfig>> loadAutoDiscoveryConfig(const std::string& path);

// Replaces the file whole (mode 0600) and logs "Auto-discovery config saved
// to: <path>". Error: "failed to write auto-discovery config: ...".
Error saveAutoDiscoveryConfig(const std::string& path, const AutoDiscoveryConfig& config);

// One registration request; on success stores the credentials and sets
// config.Token.
Error registerWithAutoDiscovery(Config& config, const Registration& where = {});

// Stored credentials if there are any, otherwise a registration; either way
// config.Token is set on success.
Error handleAutoDiscovery(Config& config, const Registration& where = {});


}  // namespace vorlix::discovery
