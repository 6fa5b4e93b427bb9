/*
 * Finds the machine's IPv4 and IPv6 addresses. With GetIpAddrFromNic set, the listed interfaces
 * are searched first, and an address of either family found there ends the whole search. Otherwise
 * each family takes its configured custom value, or asks web endpoints in turn until a reply
 * contains text that fits the family's pattern. The default clients, patterns and endpoint lists
 * are built on first use and kept for the life of the process. An address that cannot be found is
 * left empty and is not reported as an error.
 */
#include "metrics/public_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "net/dns/resolver.h"
#include "metrics/network.h"

namespace vorlix::monitoring {
namespace {

using namespace std::chrono_literals;

// Used for both the dial and the request timeout. Endpoints are asked one after another, so
// several silent ones add up their waits.
constexpr auto kRequestTimeout = 15s;
// As many redirects as common HTTP clients follow, so an echo service that
// moved (to https, say) still answers.
constexpr int kMaxRedirects = 10;
// An address fits in a few bytes; a larger reply is not an echo service.
constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// Sent with every lookup; ifconfig.me, for one, answers curl with the bare address where a browser
// gets a page.
constexpr char kUserAgent[] = "curl/8.0.1";

constexpr char kIPv4Pattern[] = R"re(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})re";
// The first alternative needs all eight groups; the second takes a form shortened by "::" with one
// to six groups before it. A clock time such as 12:34:56 fits neither, so it is not mistaken for
// an address.
constexpr char kIPv6Pattern[] =
    R"re((([0-9A-Fa-f]{1,4}:){7})([0-9A-Fa-f]{1,4})|(([0-9A-Fa-f]{1,4}:){1,6}:)(([0-9A-Fa-f]{1,4}:){0,4})([0-9A-Fa-f]{0,4}))re";

// The clients live for the process, so they may well be made before the
// custom name server is set: look it up anew for every request.
class CurrentResolver final : public dns::Resolver {
 public:
  Result<std::vector<std::string>> LookupHost(std::string_view host,
                                              SteadyClock::time_point deadline,
                                              const Signal* cancel) override {
    return dns::GetCustomResolver()->LookupHost(host, deadline, cancel);
  }
};

// RE2 picks the leftmost match and, at one position, the first alternative
// (its default, Perl-like semantics), as the patterns are meant.
std::string firstMatch(const RE2& re, std::string_view body) {
  re2::StringPiece match;
  // A pattern that did not compile is treated like a body without a match. The size is passed
  // along because a string_view need not end in a null byte.
  if (!re.ok() || !re.Match(re2::StringPiece(body.data(), body.size()), 0, body.size(),
                            RE2::UNANCHORED, &match, 1)) {
    return "";
  }
  // match only points into body, so the text is copied before the response goes away.
  return std::string(match.data(), match.size());
}

// Asks the endpoints strictly in order and returns the first address found, so their order is
// their priority. An empty result means that none of them gave one.
std::string lookup(http::Client& client, const std::vector<std::string>& endpoints,
                   std::string (*find)(std::string_view), std::string_view success_format) {
  for (const std::string& endpoint : endpoints) {
    http::Request request;
    request.method = "GET";
    request.url = endpoint;
    request.headers = {{"User-Agent", kUserAgent}};
    request.max_body_bytes = kMaxBodyBytes;
    auto response = client.Do(request);
    if (!response.ok()) continue;
    // find returns an empty string for a reply without an address, such as an error page, and the
    // loop then moves on just as it does after a failed request.
    if (std::string ip = find(response->body); !ip.empty()) {
      log::Printf(success_format, ip);
      return ip;
    }
  }
  return "";
}

// 16 bytes, IPv4 in its mapped form.
using IPBytes = std::array<uint8_t, 16>;

// Ten zero bytes and two of 0xff mark an IPv4 address, which then fills bytes 12 to 15. This
// prefix is the one sign of the family, so an IPv6 text in mapped form is handled as IPv4 too.
bool isMappedV4(const IPBytes& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), ip.begin());
}

// "ip" or "ip/prefix"; anything else is not an address.
std::optional<IPBytes> parseInterfaceAddress(std::string_view text) {
  std::string_view ip = text;
  if (size_t slash = text.find('/'); slash != text.npos) {
    ip = text.substr(0, slash);
    std::string_view bits = text.substr(slash + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
    // The prefix length is checked and then dropped. The limit of 128 holds for both families, and
    // an empty, signed or partly numeric length rejects the whole text.
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || value > 128) {
      return std::nullopt;
    }
  }
  // inet_pton needs a null-terminated string, which a view cut off before the slash is not.
  std::string ip_text(ip);
  IPBytes bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, ip_text.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    // Both sides are in network byte order, so the first number of the dotted form lands in byte
    // 12, where isLoopback looks for it.
    std::memcpy(&bytes[12], &v4, 4);
    return bytes;
  }
  if (::inet_pton(AF_INET6, ip_text.c_str(), bytes.data()) == 1) return bytes;
  return std::nullopt;
}

// For IPv4 the whole block that starts with 127 is loopback; for IPv6 it is the single address of
// fifteen zero bytes followed by 1.
bool isLoopback(const IPBytes& ip) {
  if (isMappedV4(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
}

// Tests the ten leading bits of fe80::/10. The mask keeps the top two bits of the second byte, so
// 0x80 to 0xbf pass and 0xc0 does not.
bool isLinkLocalV6(const IPBytes& ip) { return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80; }

std::string ipText(const IPBytes& ip) {
  // Zero-filled, so a failed conversion gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(ip)) {
    ::inet_ntop(AF_INET, &ip[12], buf, sizeof(buf));
  } else {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  }
  return buf;
}

// Returns -1 when there is no mask or it belongs to another family, because 0 is a valid length.
int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return -1;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  } else {
    return -1;
  }
  int bits = 0;
  // Counting the set bits gives the length of a contiguous mask: bytes 255, 255, 240, 0 give 8 + 8
  // + 4 + 0 = 20.
  for (size_t i = 0; i < size; ++i) bits += std::popcount(bytes[i]);
  return bits;
}

}  // namespace

std::string findIPv4(std::string_view body) {
  // Compiled once and never destroyed. RE2 allows concurrent matching on one const object, so
  // threads can share it without a lock.
  static const RE2* re = new RE2(kIPv4Pattern);
  return firstMatch(*re, body);
}

std::string findIPv6(std::string_view body) {
  static const RE2* re = new RE2(kIPv6Pattern);
  return firstMatch(*re, body);
}

std::unique_ptr<http::Client> newAddressClient(dns::IPFamily family) {
  http::ClientOptions options;
  options.timeout = kRequestTimeout;
  options.dial_timeout = kRequestTimeout;
  // The family is the one option in which the IPv4 and the IPv6 client differ.
  options.family = family;
  options.use_proxy = true;
  options.keep_alive = true;
  options.max_redirects = kMaxRedirects;
  options.resolver = std::make_shared<CurrentResolver>();
  return std::make_unique<http::Client>(std::move(options));
}

const std::vector<std::string>& ipv4Endpoints() {
  // lookup stops at the first success, so later entries are asked only when the earlier ones fail.
  // The replies may be JSON, key=value lines or plain text, because the pattern is searched for
  // anywhere in the body.
  static const auto* endpoints = new std::vector<std::string>{
      "https://www.cloudflare.com/cdn-cgi/trace",
      "https://1.0.0.1/cdn-cgi/trace",
      "https://news.tvbs.com.tw/stream/widget/local_weather/data/",
      "https://ping0.cc/geo",
      "https://ipinfo.io/geo",
      "http://ifconfig.me",
      "https://api.ipify.org?format=json",
  };
  return *endpoints;
}

const std::vector<std::string>& ipv6Endpoints() {
  static const auto* endpoints = new std::vector<std::string>{
      "https://v6.ip.zxinc.org/info.php?type=json",
      "https://api6.ipify.org?format=json",
      "https://ipv6.icanhazip.com",
      "http://api-ipv6.ip.sb/geoip",
  };
  return *endpoints;
}

std::string GetIPv4Address(http::Client& client, const std::vector<std::string>& endpoints) {
  return lookup(client, endpoints, &findIPv4, "Get IPV4 Success: %s");
}

std::string GetIPv6Address(http::Client& client, const std::vector<std::string>& endpoints) {
  return lookup(client, endpoints, &findIPv6, "Get IPV6 Success:  %s");
}

namespace {

// Never destroyed: the basic-information task may still be asking while
// static objects are torn down at exit.
http::Client& ipv4Client() {
  static http::Client* client = newAddressClient(dns::IPFamily::kV4).release();
  return *client;
}

http::Client& ipv6Client() {
  static http::Client* client = newAddressClient(dns::IPFamily::kV6).release();
  return *client;
}

}  // namespace

std::string GetIPv4Address() { return GetIPv4Address(ipv4Client(), ipv4Endpoints()); }

std::string GetIPv6Address() { return GetIPv6Address(ipv6Client(), ipv6Endpoints()); }

// Groups the flat getifaddrs list, which has one entry per address, into one SystemInterface per
// name. Everything returned is copied out of the list before it is freed.
Result<std::vector<SystemInterface>> listSystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::FromErrno(errno, "getifaddrs");
  std::vector<SystemInterface> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    std::string_view name = entry->ifa_name;
    // Every interface comes first with its link entry, in index order; its
    // addresses follow later in the list.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.name == name; });
    if (it == out.end()) {
      // The up flag comes from the first entry seen for the name; later entries only add
      // addresses.
      out.push_back(SystemInterface{std::string(name), (entry->ifa_flags & IFF_UP) != 0});
      // push_back may move the elements, so the iterator is taken again.
      it = std::prev(out.end());
    }
    const sockaddr* addr = entry->ifa_addr;
    // Link entries and entries without an address end here, after the interface was recorded, so
    // an interface without any IP address is still listed.
    if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const void* raw =
        addr->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    if (::inet_ntop(addr->sa_family, raw, buf, sizeof(buf)) == nullptr) continue;
    std::string text = buf;
    // Written as "ip/prefix", the form parseInterfaceAddress takes apart again; without a usable
    // mask the bare address stays.
    if (int bits = prefixLength(entry->ifa_netmask); bits >= 0) text += "/" + std::to_string(bits);
    it->addresses->push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

PublicAddresses getIPFromInterfaces(const std::vector<std::string>& allowed) {
  return getIPFromInterfaces(allowed, &listSystemInterfaces);
}

PublicAddresses getIPFromInterfaces(const std::vector<std::string>& allowed,
                                    const SystemInterfaceSource& source) {
  // Keeps the first usable address of each family. The order of the source's interfaces decides
  // which one that is, not the order of the allowed names.
  PublicAddresses found;
  auto interfaces = source();
  if (!interfaces.ok()) {
    log::Printf("Failed to get network interfaces: %v", interfaces.error());
    return found;
  }
  for (const SystemInterface& iface : *interfaces) {
    // An interface must be both listed and up, so an empty allowed list finds nothing.
    if (std::find(allowed.begin(), allowed.end(), iface.name) == allowed.end() || !iface.up) {
      continue;
    }
    // An interface whose addresses could not be read is passed over, and the others are still
    // searched.
    if (!iface.addresses.ok()) continue;
    for (const std::string& text : *iface.addresses) {
      auto ip = parseInterfaceAddress(text);
      // Text that does not parse and loopback addresses are skipped without ending the search.
      if (!ip || isLoopback(*ip)) continue;
      if (isMappedV4(*ip)) {
        if (found.ipv4.empty()) found.ipv4 = ipText(*ip);
      } else if (found.ipv6.empty() && !isLinkLocalV6(*ip)) {
        // A link-local address is valid only on its own link, so the search goes on for a wider
        // one.
        found.ipv6 = ipText(*ip);
      }
      if (!found.ipv4.empty() && !found.ipv6.empty()) return found;
    }
  }
  return found;
}

AddressDiscovery AddressDiscovery::System() {
  AddressDiscovery discovery;
  discovery.interface_names = [](const Config& config) { return InterfaceList(config); };
  discovery.system_interfaces = &listSystemInterfaces;
  // Plain pointers to clients that are never destroyed, so the discovery object owns neither and
  // may be dropped at will. The first call creates both clients.
  discovery.ipv4_client = &ipv4Client();
  discovery.ipv6_client = &ipv6Client();
  discovery.ipv4_endpoints = ipv4Endpoints();
  discovery.ipv6_endpoints = ipv6Endpoints();
  return discovery;
}

PublicAddresses GetIPAddress() { return GetIPAddress(GlobalConfig(), AddressDiscovery::System()); }

PublicAddresses GetIPAddress(const Config& config, const AddressDiscovery& discovery) {
  if (config.GetIpAddrFromNic) {
    auto names = discovery.interface_names(config);
    // A failed interface list is logged, and the search continues below as if the option were off.
    if (!names.ok()) {
      log::Printf("Get Interface List Error: %v", names.error());
    } else {
      PublicAddresses nic = getIPFromInterfaces(*names, discovery.system_interfaces);
      // One family is enough to return. The other then stays empty, and neither its custom value
      // nor its endpoints are consulted.
      if (!nic.ipv4.empty() || !nic.ipv6.empty()) {
        log::Printf("Get IP from NIC - IPv4: %s, IPv6: %s", nic.ipv4, nic.ipv6);
        return nic;
      }
    }
  }
  PublicAddresses result;
  // A custom value is returned as it stands and saves the request. The families are decided
  // separately, so a custom IPv4 address can go with a looked-up IPv6 one.
  result.ipv4 = !config.CustomIpv4.empty()
                    ? config.CustomIpv4
                    : GetIPv4Address(*discovery.ipv4_client, discovery.ipv4_endpoints);
  result.ipv6 = !config.CustomIpv6.empty()
                    ? config.CustomIpv6
                    : GetIPv6Address(*discovery.ipv6_client, discovery.ipv6_endpoints);
  return result;
}

}  // namespace vorlix::monitoring
