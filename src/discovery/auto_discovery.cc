#include "discovery/auto_discovery.h"

#include <unistd.h>

#include <cctype>
#include <climits>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/whole_file.h"
#include "net/dns/idna.h"
#include "net/http/client.h"
#include "net/http/url_escape.h"
#include "net/http/redact.h"
#include "update/fs.h"

namespace vorlix::discovery {
namespace {

using nlohmann::json;

constexpr auto kRegisterTimeout = std::chrono::seconds(30);
// Far beyond an identity and a token; keeps a stray big file out of memory.
constexpr size_t kMaxFileBytes = size_t{1} << 20;

std::string systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string getAutoDiscoveryFilePath() {
  Result<std::string> exe = update::OsExecutable();
  if (!exe.ok()) {
    log::Println("Failed to get executable path:", exe.error());
    return kAutoDiscoveryFileName;
  }
  return ParentDir(*exe) + "/" + kAutoDiscoveryFileName;
}

std::string encodeAutoDiscoveryConfig(const AutoDiscoveryConfig& config) {
  std::string out = "{\n  \"uuid\": ";
  AppendJsonString(out, config.UUID);
  out += ",\n  \"token\": ";
  AppendJsonString(out, config.Token);
  out += "\n}";
  return out;
}

Result<std::optional<AutoDiscoveryConfig>> loadAutoDiscoveryConfig(const std::string& path) {
  Result<std::optional<std::string>> text = ReadRegularFile(path, kMaxFileBytes);
  if (!text.ok()) return Errorf("failed to read auto-discovery config: %v", text.error());
  if (!text->has_value()) return std::optional<AutoDiscoveryConfig>();
  AutoDiscoveryConfig config;
  const BindField fields[] = {{"uuid", &config.UUID}, {"token", &config.Token}};
  if (Error err = BindJSON(**text, fields); !err.ok()) {
    return Errorf("failed to parse auto-discovery config: %v", err);
  }
  return std::optional<AutoDiscoveryConfig>(std::move(config));
}

Error saveAutoDiscoveryConfig(const std::string& path, const AutoDiscoveryConfig& config) {
  AtomicWrite how;
  how.temp_prefix = ".auto-discovery.json-";
  how.mode = 0600;
  if (Error err = WriteFileAtomically(path, encodeAutoDiscoveryConfig(config), how);
      !err.ok()) {
    return Errorf("failed to write auto-discovery config: %v", err);
  }
  log::Printf("Auto-discovery config saved to: %s", path);
  return Error();
}

Error registerWithAutoDiscovery(Config& config, const Registration& where) {
  const std::string& key = config.AutoDiscoveryKey;
  log::AddSecret(key);
  const std::string host_name = where.hostName ? where.hostName() : systemHostName();

  JsonWriter body;
  body.BeginObject().Key("key").String(key).EndObject();

  std::string endpoint = config.Endpoint;
  if (endpoint.ends_with('/')) endpoint.pop_back();
  if (Result<std::string> ascii = utils::ConvertIDNToASCII(endpoint); ascii.ok()) {
    endpoint = *ascii;
  } else {
    log::Printf("Warning: Failed to convert IDN to ASCII: %v", ascii.error());
  }

  http::Request request;
  request.method = "POST";
  request.url = Format("%s/api/clients/register?name=%s", endpoint, http::QueryEscape(host_name));
  request.body = body.take();
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}};
  request.check_redirect = http::RefuseRedirects(request.url, key, "the registration endpoint");
  if (Result<utils::URLHost> parts = utils::parseURLHost(request.url); !parts.ok()) {
    return Errorf("failed to create register request: %v", parts.error());
  }

  const std::string& pref = config.PreferIPVersion;
  std::shared_ptr<http::Client> client = http::GetHTTPClientWithPreference(
      kRegisterTimeout, pref == "4" || pref == "6" ? pref : std::string());
  Result<http::Response> response = client->Do(request);
  if (!response.ok()) {
    return Errorf("failed to send register request: %v",
                  Error::New(http::maskSecret(response.error().message(), key)));
  }
  if (response->status_code != 200) {
    return Errorf("register request failed with status %d: %s", response->status_code,
                  http::maskSecret(response->body, key));
  }

  std::string status, message;
  json data;
  const BindField reply_fields[] = {{"status", &status}, {"message", &message}, {"data", &data}};
  AutoDiscoveryConfig issued;
  Error err = BindJSON(response->body, reply_fields);
  if (err.ok()) err = BindParams(data, {{"uuid", &issued.UUID}, {"token", &issued.Token}}, "data.");
  if (!err.ok()) return Errorf("failed to parse register response: %v", err);
  if (status != "success") {
    return Errorf("register request failed: %s", http::maskSecret(message, key));
  }

  const std::string path = where.file_path.empty() ? getAutoDiscoveryFilePath() : where.file_path;
  if (Error saved = saveAutoDiscoveryConfig(path, issued); !saved.ok()) {
    return Errorf("failed to save auto-discovery config: %v", saved);
  }
  config.Token = issued.Token;
  log::Printf("Successfully registered with auto-discovery. UUID: %s", issued.UUID);
  return Error();
}

Error handleAutoDiscovery(Config& config, const Registration& where) {
  log::AddSecret(config.AutoDiscoveryKey);
  const std::string path = where.file_path.empty() ? getAutoDiscoveryFilePath() : where.file_path;
  Result<std::optional<AutoDiscoveryConfig>> stored = loadAutoDiscoveryConfig(path);
  if (!stored.ok()) {
    log::Printf("Failed to load auto-discovery config: %v", stored.error());
  } else if (stored->has_value()) {
    config.Token = (*stored)->Token;
    log::Printf("Using existing auto-discovery token for UUID: %s", (*stored)->UUID);
    return Error();
  }
  log::Println("Auto-discovery config not found, registering with server...");
  Registration resolved = where;
  resolved.file_path = path;
  return registerWithAutoDiscovery(config, resolved);
}

}  // namespace vorlix::discovery
