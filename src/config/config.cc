/*
 * Fills a Config from the environment, a JSON settings file and a token file. configFields ties
 * each setting's JSON key and variable name to a pointer into the Config, and both loadFromEnv and
 * decodeConfigJSON work from that table. The loaders write into the same object, so the caller's
 * order of calls matters. loadConfigFile and loadTokenFile do nothing without a path, so
 * ConfigFile and TokenFile must be set before them. Numbers in the environment go through
 * parseInt64 and parseFloat64, which take the whole text or nothing.
 */
#include "config/config.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "common/format.h"
#include "common/whole_file.h"
#include "config/json_fields.h"

namespace vorlix {
namespace {

// Far above any real settings file; bounds memory on a wrong path such as
// a device that never ends.
constexpr size_t kMaxConfigFileSize = size_t{16} << 20;
constexpr size_t kMaxTokenFileSize = 64 << 10;

}  // namespace

// The pointers lead into `c`, which must outlive the table. The length 28 is repeated in
// decodeConfigJSON, so a new setting changes both numbers. An entry's pointer type picks how
// loadFromEnv parses the variable.
std::array<ConfigField, 28> configFields(Config& c) {
  return {{
      {"auto_discovery_key", "AGENT_AUTO_DISCOVERY_KEY", &c.AutoDiscoveryKey},
      {"disable_auto_update", "AGENT_DISABLE_AUTO_UPDATE", &c.DisableAutoUpdate},
      {"disable_web_ssh", "AGENT_DISABLE_WEB_SSH", &c.DisableWebSsh},
      {"memory_mode_available", "AGENT_MEMORY_MODE_AVAILABLE", &c.MemoryModeAvailable},
      {"token", "AGENT_TOKEN", &c.Token},
      {"token_file", "AGENT_TOKEN_FILE", &c.TokenFile},
      {"endpoint", "AGENT_ENDPOINT", &c.Endpoint},
      {"interval", "AGENT_INTERVAL", &c.Interval},
      {"ignore_unsafe_cert", "AGENT_IGNORE_UNSAFE_CERT", &c.IgnoreUnsafeCert},
      {"max_retries", "AGENT_MAX_RETRIES", &c.MaxRetries},
      {"reconnect_interval", "AGENT_RECONNECT_INTERVAL", &c.ReconnectInterval},
      {"info_report_interval", "AGENT_INFO_REPORT_INTERVAL", &c.InfoReportInterval},
      {"include_nics", "AGENT_INCLUDE_NICS", &c.IncludeNics},
      {"exclude_nics", "AGENT_EXCLUDE_NICS", &c.ExcludeNics},
      {"include_mountpoints", "AGENT_INCLUDE_MOUNTPOINTS", &c.IncludeMountpoints},
      {"month_rotate", "AGENT_MONTH_ROTATE", &c.MonthRotate},
      {"memory_include_cache", "AGENT_MEMORY_INCLUDE_CACHE", &c.MemoryIncludeCache},
      {"memory_report_raw_used", "AGENT_MEMORY_REPORT_RAW_USED", &c.MemoryReportRawUsed},
      {"custom_dns", "AGENT_CUSTOM_DNS", &c.CustomDNS},
      {"enable_gpu", "AGENT_ENABLE_GPU", &c.EnableGPU},
      {"show_warning", "AGENT_SHOW_WARNING", &c.ShowWarning},
      {"custom_ipv4", "AGENT_CUSTOM_IPV4", &c.CustomIpv4},
      {"custom_ipv6", "AGENT_CUSTOM_IPV6", &c.CustomIpv6},
      {"get_ip_addr_from_nic", "AGENT_GET_IP_ADDR_FROM_NIC", &c.GetIpAddrFromNic},
      {"host_proc", "HOST_PROC", &c.HostProc},
      {"config_file", "AGENT_CONFIG_FILE", &c.ConfigFile},
      {"disable_compression", "AGENT_DISABLE_COMPRESSION", &c.DisableCompression},
      {"prefer_ip_version", "AGENT_PREFER_IP_VERSION", &c.PreferIPVersion},
  }};
}

namespace {

// Merges several lambdas into one overloaded call operator, so std::visit picks the lambda by the
// pointer type held; a type without a match fails to compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (lowerAscii(text[i]) != lower[i]) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f'); }

// The digits of a hex float after its "0x", with underscores removed; they
// may only separate digits (or follow the prefix). A binary exponent is
// required, as a bare hex mantissa would be ambiguous with an integer.
std::optional<std::string> hexFloatBody(std::string_view body) {
  std::string out;
  // Kind of the last character: '0' a digit, '_' an underscore, '!' anything else. "1_0p-2" comes
  // out as "10p-2", worth 16 / 4 = 4, while "1__0p0" and "1_p0" are refused.
  char saw = '0';  // the prefix counts as a digit
  bool exponent = false;
  for (char c : body) {
    if (isHexDigit(c)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return std::nullopt;
      saw = '_';
      continue;
    } else {
      if (saw == '_') return std::nullopt;
      saw = '!';
      if (c == 'p' || c == 'P') exponent = true;
    }
    out.push_back(c);
  }
  // A leading '-' is refused here because from_chars would accept it, and "0x-1p0" would become a
  // number.
  if (saw == '_' || !exponent || out.empty() || out[0] == '-' || out[0] == '+') {
    return std::nullopt;
  }
  return out;
}

// Keeps '.' as the decimal point in strtod_l whatever locale the process has set. Created on the
// first call and kept until exit.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

Config& GlobalConfig() {
  static Config config;
  return config;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checked on the digits alone, so "+-5" fails: the '-' left after the '+' is no digit.
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  // from_chars reads a '-' itself but not a '+'.
  std::string_view number = text[0] == '-' ? text : digits;
  int64_t value = 0;
  // The '-' is converted along with the digits, so -9223372036854775808 fits; 9223372036854775808
  // is out of range and gives nothing.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Takes the sign off, converts the rest with from_chars and puts the sign back last. The whole
// text must be used up, so "1.5s" or "1.5 " gives nothing.
std::optional<double> parseFloat64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The special words parse as values, not failures; only inf takes a sign.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (equalsLower(s, "inf") || equalsLower(s, "infinity")) return negative ? -kInf : kInf;
  if (equalsLower(s, "nan")) {
    if (s.size() != text.size()) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }

  std::string number;  // what gets converted, without the sign
  std::chars_format format = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::optional<std::string> body = hexFloatBody(s.substr(2));
    if (!body) return std::nullopt;
    number = *std::move(body);
    format = std::chars_format::hex;
  } else {
    // from_chars would also take inf and nan spellings that are not ours.
    if (s.empty() || !(isDigit(s[0]) || s[0] == '.')) return std::nullopt;
    number = s;
  }

  double value = 0;
  const char* last = number.data() + number.size();
  auto [end, ec] = std::from_chars(number.data(), last, value, format);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large fails; too small rounds to zero or a subnormal, as the
    // nearest double is well defined there.
    std::string spelled = format == std::chars_format::hex ? "0x" + number : number;
    // from_chars leaves `value` alone when out of range, so strtod_l tells the two cases apart:
    // 1e400 gives infinity and fails, 1e-400 gives 0 and is kept.
    value = strtod_l(spelled.c_str(), nullptr, cLocale());
    if (std::isinf(value)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// A null `getenv_func` means the process environment. Unset and empty variables are both skipped,
// so a variable can't blank out a string set earlier.
void loadFromEnv(Config& config, GetenvFunc getenv_func) {
  if (getenv_func == nullptr) {
    getenv_func = [](const char* name) -> const char* { return ::getenv(name); };
  }
  for (const ConfigField& field : configFields(config)) {
    const char* raw = getenv_func(field.env);
    if (raw == nullptr || *raw == '\0') continue;
    const std::string_view value(raw);
    std::visit(Overloaded{
                   [&](std::string* target) { *target = value; },
                   [&](bool* target) {
                     // Only ever switches on.
                     if (equalsLower(value, "true") || value == "1") *target = true;
                   },
                   [&](int64_t* target) {
                     // A number that doesn't parse, such as "5s", leaves the earlier value in
                     // place without an error.
                     if (auto v = parseInt64(value)) *target = *v;
                   },
                   [&](double* target) {
                     if (auto v = parseFloat64(value)) *target = *v;
                   },
               },
               field.target);
  }
}

namespace {

Result<std::string> readWholeFile(const std::string& path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return Error::FromErrno(EINVAL, "open " + path);
  // Non-blocking, so a FIFO or terminal given as the path cannot stall the
  // start; regular files are unaffected.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  std::string content;
  char buffer[64 * 1024];
  Error error;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Error::FromErrno(errno, "read " + path);
      break;
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      error = Error::FromErrno(EFBIG, "read " + path);
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!error.ok()) return error;
  return content;
}

}  // namespace

// Once a path is set, a file that can't be read or parsed is an error, a missing one included. One
// file is read per call: a "config_file" key inside it is not followed.
Error loadConfigFile(Config& config) {
  if (config.ConfigFile.empty()) return Error();
  Result<std::string> content = readWholeFile(config.ConfigFile);
  if (!content.ok()) return Error::Wrap("failed to read config file", content.error());
  return Error::Wrap("failed to parse config file", decodeConfigJSON(*content, config));
}

// Token changes only on success. The permission bits come from the file that ReadRegularFile
// opened, not from a second look at the path.
Error loadTokenFile(Config& config) {
  if (config.TokenFile.empty()) return Error();
  const std::string& path = config.TokenFile;
  mode_t mode = 0;
  Result<std::optional<std::string>> content = ReadRegularFile(path, kMaxTokenFileSize, &mode);
  Error err;
  if (!content.ok()) {
    err = content.error();
  } else if (!content->has_value()) {
    err = Error::FromErrno(ENOENT, "open " + path);
  } else if ((mode & (S_IRGRP | S_IROTH)) != 0) {
    // Mode 0640 has the group read bit 0040 and ends up here; 0600 has neither bit and goes on.
    err = Errorf("%s is readable by group or others (mode %04o); chmod 600 it", path,
                 static_cast<unsigned>(mode & 0777));
  } else {
    std::string token = std::move(**content);
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // "abc\r\n" has become "abc" by now; spaces are kept. A file of line ends alone counts as
    // empty.
    if (token.empty()) {
      err = Errorf("%s is empty", path);
    } else {
      config.Token = std::move(token);
      return Error();
    }
  }
  return Error::Wrap("failed to read token file", err);
}

Error decodeConfigJSON(std::string_view text, Config& config) {
  std::array<JsonField, 28> fields;
  auto all = configFields(config);
  // `fields` has to be as long as `all`: a shorter one would be written past its end, a longer one
  // would leave entries without a setting.
  for (size_t i = 0; i < all.size(); ++i) fields[i] = {all[i].json_key, all[i].target};
  return decodeJSONFields(text, fields);
}

// Compares exactly, so " 4" is refused; an empty value is accepted as not set.
Error checkPreferIPVersion(const Config& config) {
  const std::string& value = config.PreferIPVersion;
  if (value.empty() || value == "4" || value == "6") return Error();
  return Errorf("invalid --prefer-ip-version value %q: expected 4 or 6", value);
}

}  // namespace vorlix
