// Every setting of the agent, in one record, and the sources that fill it:
// flag defaults, then the command line, then the environment, then a JSON
// configuration file (each later source wins where it says something).
//
// GlobalConfig() is written only on the thread that runs the command tree,
// before any background task starts; afterwards it is only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"

namespace vorlix {

struct Config {
  std::string AutoDiscoveryKey;
  bool DisableAutoUpdate = false;
  bool DisableWebSsh = false;
  bool MemoryModeAvailable = false;  // deprecated; stored, read by nothing
  std::string Token;
  std::string TokenFile;  // when set, its content replaces Token (loadTokenFile)
  std::string Endpoint;
  double Interval = 0;
  bool IgnoreUnsafeCert = false;
  int64_t MaxRetries = 0;
  int64_t ReconnectInterval = 0;
  int64_t InfoReportInterval = 0;
  std::string IncludeNics;
  std::string ExcludeNics;
  std::string IncludeMountpoints;
  int64_t MonthRotate = 0;
  bool MemoryIncludeCache = false;
  bool MemoryReportRawUsed = false;
  std::string CustomDNS;
  bool EnableGPU = false;
  bool ShowWarning = false;
  std::string CustomIpv4;
  std::string CustomIpv6;
  bool GetIpAddrFromNic = false;
  std::string HostProc;
  std::string ConfigFile;
  bool DisableCompression = false;
  std::string PreferIPVersion;

  bool operator==(const Config&) const = default;
};

// The one instance. Zero-valued until the command tree registers its flags
// (cli/command_tree.h), which stores each flag default into its field.
Config& GlobalConfig();

// Where a source of settings writes one field.
using ConfigTarget = std::variant<std::string*, bool*, int64_t*, double*>;

// A field with the names the configuration file and the environment use.
struct ConfigField {
  std::string_view json_key;
  const char* env;
  ConfigTarget target;  // into the Config given to configFields
};

// Every field of `c` in record order.
std::array<ConfigField, 28> configFields(Config& c);

// Copies set, non-empty environment variables into `config`, in field order.
// Booleans only switch on ("true" in any letter case, or exactly "1");
// integers and floats that do not parse leave the field unchanged, silently;
// strings are taken as they are. `getenv` is injectable for tests.
using GetenvFunc = const char* (*)(const char* name);
void loadFromEnv(Config& config, GetenvFunc getenv_func = nullptr);

// Reads config.ConfigFile (when non-empty) and applies its JSON object over
// `config`. Nothing is applied unless the whole file decodes.
// Errors: "failed to read config file: <os error>",
//         "failed to parse config file: <decoder error>".
Error loadConfigFile(Config& config);

// Applies one JSON object text over `config` (the decoding of loadConfigFile,
// without the file): keys matched exactly first, then without regard to
// ASCII letter case; unknown keys ignored; null leaves a field; strict types.
// Nothing is applied on error.
Error decodeConfigJSON(std::string_view text, Config& config);

// Number syntax shared by the environment and the command line: integers
// are base 10 with an optional sign and must fit 64 bits; floats take
// decimal, exponent or hex-float notation, or inf, infinity and nan in any
// letter case; too large fails, too small rounds toward zero. Empty on
// failure.
std::optional<int64_t> parseInt64(std::string_view text);
std::optional<double> parseFloat64(std::string_view text);

// When config.TokenFile is set, reads the token from it (once, with any
// trailing newline dropped) into config.Token. The file must not be
// readable by its group or others, since the token is the host's password.
// Errors: "failed to read token file: <os error>", and with that prefix
// "<path> is readable by group or others (mode 0644); chmod 600 it" and
// "<path> is empty".
Error loadTokenFile(Config& config);

// PreferIPVersion must be empty, "4" or "6".
// Error: "invalid --prefer-ip-version value %q: expected 4 or 6".
Error checkPreferIPVersion(const Config& config);

}  // namespace vorlix
