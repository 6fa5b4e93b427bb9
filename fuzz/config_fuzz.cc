// The settings from outside: the configuration file (part 0) and the
// environment (the following parts are the values of the variables, in the
// order of the Config fields).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

using namespace vorlix;

constexpr const char* kVariables[] = {
    "HOST_PROC",
    "AGENT_CONFIG_FILE",
    "AGENT_AUTO_DISCOVERY_KEY",
    "AGENT_DISABLE_AUTO_UPDATE",
    "AGENT_DISABLE_WEB_SSH",
    "AGENT_MEMORY_MODE_AVAILABLE",
    "AGENT_TOKEN",
    "AGENT_ENDPOINT",
    "AGENT_INTERVAL",
    "AGENT_IGNORE_UNSAFE_CERT",
    "AGENT_MAX_RETRIES",
    "AGENT_RECONNECT_INTERVAL",
    "AGENT_INFO_REPORT_INTERVAL",
    "AGENT_INCLUDE_NICS",
    "AGENT_EXCLUDE_NICS",
    "AGENT_INCLUDE_MOUNTPOINTS",
    "AGENT_MONTH_ROTATE",
    "AGENT_MEMORY_INCLUDE_CACHE",
    "AGENT_MEMORY_REPORT_RAW_USED",
    "AGENT_CUSTOM_DNS",
    "AGENT_ENABLE_GPU",
    "AGENT_SHOW_WARNING",
    "AGENT_CUSTOM_IPV4",
    "AGENT_CUSTOM_IPV6",
    "AGENT_GET_IP_ADDR_FROM_NIC",
    "AGENT_DISABLE_COMPRESSION",
    "AGENT_PREFER_IP_VERSION",
};
constexpr size_t kVariableCount = sizeof(kVariables) / sizeof(kVariables[0]);

// The values of one input, as C strings (an environment holds no NUL).
std::string g_values[kVariableCount];

const char* fakeGetenv(const char* name) {
  for (size_t i = 0; i < kVariableCount; ++i) {
    if (std::string_view(name) == kVariables[i]) {
      return g_values[i].empty() ? nullptr : g_values[i].c_str();
    }
  }
  return nullptr;
}

std::string g_file;  // the configuration file of every input

// Equal settings; a NaN interval (the environment may say "nan") equals itself.
bool same(Config a, Config b) {
  if (std::isnan(a.Interval) && std::isnan(b.Interval)) a.Interval = b.Interval = 0;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  g_file = fuzz::makeScratchBase("config") + "/config.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> parts =
      fuzz::splitParts(fuzz::asText(data, size), 1 + kVariableCount);
  for (size_t i = 0; i < kVariableCount; ++i) {
    std::string_view value = parts[1 + i];
    g_values[i] = std::string(value.substr(0, value.find('\0')));
    (void)parseInt64(value);
    (void)parseFloat64(value);
  }

  Config config;
  loadFromEnv(config, fakeGetenv);
  (void)checkPreferIPVersion(config);

  // The file as the root run reads it: nothing applied unless all of it
  // decodes.
  fuzz::writeFile(g_file, parts[0]);
  config.ConfigFile = g_file;
  const Config before = config;
  const Error err = loadConfigFile(config);
  if (!err.ok()) {
    VORLIX_FUZZ_CHECK(same(config, before), err.message());
    return 0;
  }
  (void)checkPreferIPVersion(config);

  // The same text decoded without the file gives the same settings, and
  // decoding it once more changes nothing.
  Config direct = before;
  VORLIX_FUZZ_CHECK(decodeConfigJSON(parts[0], direct).ok(), parts[0]);
  VORLIX_FUZZ_CHECK(same(direct, config), parts[0]);
  VORLIX_FUZZ_CHECK(decodeConfigJSON(parts[0], direct).ok() && same(direct, config), parts[0]);
  return 0;
}
