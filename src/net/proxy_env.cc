/*
 * Decides whether a URL is reached through a proxy and, if so, through which one. proxyForURLWith
 * picks a setting by the URL's scheme, brings the host to ASCII form, checks it against the
 * no_proxy list and then completes the chosen proxy URL. The list is parsed again for each URL, so
 * nothing is cached between calls. Addresses are compared as 16 bytes and names by suffix, with
 * rule and host both lower-cased first.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/dns/dialer.h"
#include "net/dns/idna.h"
#include "net/dns/net_util.h"

namespace vorlix::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 0x7f.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string firstSet(std::initializer_list<std::string> values) {
  for (const std::string& value : values) {
    if (!value.empty()) return value;
  }
  return "";
}

// An address as 16 bytes, IPv4 in its mapped form, so both spellings compare equal.
std::optional<std::array<uint8_t, 16>> ipBytes(std::string_view text) {
  auto addr = dns::makeSockAddr(text, 0);
  if (!addr) return std::nullopt;
  std::array<uint8_t, 16> out{};
  if (addr->family() == AF_INET) {
    out[10] = out[11] = 0xFF;
    std::memcpy(&out[12], &reinterpret_cast<const sockaddr_in*>(&addr->storage)->sin_addr, 4);
  } else {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&addr->storage)->sin6_addr, 16);
  }
  return out;
}

// The parsed no_proxy list. An empty port in a rule matches every port; once `all` is set the
// other rules no longer matter.
struct NoProxyRules {
  bool all = false;
  struct Cidr {
    std::array<uint8_t, 16> net;
    int bits;  // over the 16-byte form
  };
  struct IPRule {
    std::array<uint8_t, 16> ip;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // starts with "."
    std::string port;
    bool match_host;  // the bare name matches too
  };
  std::vector<Cidr> cidrs;
  std::vector<IPRule> ips;
  std::vector<DomainRule> domains;
};

// Returns nothing for text that is not a valid range. That is no error: parseNoProxy then tries
// the entry as an address or a name.
std::optional<NoProxyRules::Cidr> parseCidr(std::string_view entry) {
  size_t slash = entry.find('/');
  if (slash == entry.npos) return std::nullopt;
  std::string_view ip = entry.substr(0, slash), bits_text = entry.substr(slash + 1);
  auto bytes = ipBytes(ip);
  int bits = -1;
  auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!bytes || ec != std::errc() || end != bits_text.data() + bits_text.size()) {
    return std::nullopt;
  }
  bool v4 = dns::classifyIP(ip) == dns::IPFamily::kV4 && ip.find(':') == ip.npos;
  int max_bits = v4 ? 32 : 128;
  if (bits < 0 || bits > max_bits) return std::nullopt;
  return NoProxyRules::Cidr{*bytes, v4 ? bits + 96 : bits};
}

bool cidrContains(const NoProxyRules::Cidr& cidr, const std::array<uint8_t, 16>& ip) {
  for (int bit = 0; bit < cidr.bits; ++bit) {
    // Bits count from the top of each byte: bit 9 is byte 1, mask 0x40.
    int mask = 0x80 >> (bit % 8);
    if ((cidr.net[bit / 8] & mask) != (ip[bit / 8] & mask)) return false;
  }
  return true;
}

NoProxyRules parseNoProxy(std::string_view text) {
  NoProxyRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string entry =
        lower(trim(text.substr(start, comma == text.npos ? text.npos : comma - start)));
    // The last entry moves start past text.size(), which ends the loop.
    start = comma == text.npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      return rules;
    }
    if (auto cidr = parseCidr(entry)) {
      rules.cidrs.push_back(*cidr);
      continue;
    }
    std::string host = entry, port;
    // When no port can be split off, the whole entry stays the host.
    if (auto parts = dns::SplitHostPort(entry); parts.ok()) {
      if (parts->host.empty()) continue;  // ":80" names no host
      host = parts->host;
      port = parts->port;
    }
    if (auto ip = ipBytes(host)) {
      rules.ips.push_back({*ip, port});
      continue;
    }
    // "*.example.com" and ".example.com" both end as the suffix ".example.com" for subdomains
    // only; "example.com" gets the same suffix with match_host set, so the bare name matches as
    // well.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = !host.starts_with('.');
    if (match_host) host.insert(0, ".");
    if (auto ascii = utils::hostToASCII(host); ascii.ok()) host = *ascii;
    rules.domains.push_back({host, port, match_host});
  }
  return rules;
}

bool useProxy(const NoProxyRules& rules, std::string_view raw_host, std::string_view port) {
  if (rules.all) return false;
  std::string host = lower(trim(raw_host));
  if (auto ip = ipBytes(host)) {
    for (const auto& cidr : rules.cidrs) {
      if (cidrContains(cidr, *ip)) return false;
    }
    for (const auto& rule : rules.ips) {
      if (rule.ip == *ip && (rule.port.empty() || rule.port == port)) return false;
    }
  }
  for (const auto& rule : rules.domains) {
    bool matches = host.ends_with(rule.suffix) ||
                   (rule.match_host && std::string_view(host) == rule.suffix.substr(1));
    if (matches && (rule.port.empty() || rule.port == port)) return false;
  }
  return true;
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme.starts_with("socks")) return "1080";
  return "80";
}

// "proxy:3128" and "http://proxy" both become "http://proxy:3128"-style URLs.
std::string normalizeProxy(std::string_view proxy) {
  std::string text(trim(proxy));
  auto parts = utils::parseURLHost(text);
  if (!parts.ok() || parts->scheme.empty() || !parts->has_authority || parts->host.empty()) {
    text = "http://" + text;
    parts = utils::parseURLHost(text);
    if (!parts.ok()) return text;  // the client reports it when it connects
  }
  if (parts->port.empty() && parts->has_authority) {
    text.insert(parts->host_end, ":" + defaultPort(lower(parts->scheme)));
  }
  return text;
}

}  // namespace

ProxyEnv proxyEnvFromProcess() {
  ProxyEnv out;
  bool cgi = !env("REQUEST_METHOD").empty();
  out.http_proxy = firstSet({env("http_proxy"), cgi ? "" : env("HTTP_PROXY")});
  out.https_proxy = firstSet({env("https_proxy"), env("HTTPS_PROXY")});
  out.no_proxy = firstSet({env("no_proxy"), env("NO_PROXY")});
  return out;
}

std::optional<std::string> ProxyForURL(std::string_view url) {
  return proxyForURLWith(url, proxyEnvFromProcess());
}

std::optional<std::string> proxyForURLWith(std::string_view url, const ProxyEnv& env) {
  auto parts = utils::parseURLHost(url);
  if (!parts.ok() || !parts->has_authority) return std::nullopt;
  std::string scheme = lower(parts->scheme);
  const std::string* proxy = nullptr;
  if (scheme == "http" || scheme == "ws") {
    proxy = &env.http_proxy;
  } else if (scheme == "https" || scheme == "wss") {
    proxy = &env.https_proxy;
  }
  // A scheme other than the four above leaves proxy null, so such a URL is reached directly.
  if (proxy == nullptr || trim(*proxy).empty()) return std::nullopt;
  std::string host = parts->host;
  if (auto ascii = utils::hostToASCII(host); ascii.ok()) host = *ascii;
  std::string port = parts->port.empty() ? defaultPort(scheme) : parts->port;
  if (!useProxy(parseNoProxy(env.no_proxy), host, port)) return std::nullopt;
  return normalizeProxy(*proxy);
}

}  // namespace vorlix::net
