// The host's public IPv4 and IPv6 addresses for the basic information: the
// configured ones, the interfaces' own (with GetIpAddrFromNic), or what
// address-echo web services see over a connection forced onto each family.
// Nothing here fails: a family that cannot be found is the empty text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "net/dns/net_util.h"
#include "net/http/client.h"

namespace vorlix::monitoring {

struct PublicAddresses {
  std::string ipv4;
  std::string ipv6;
  bool operator==(const PublicAddresses&) const = default;
};

// One network interface as the operating system lists it.
struct SystemInterface {
  std::string name;
  bool up = false;
  // "ip/prefix" or a plain "ip" each; an error when they could not be read.
  Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};

// The interfaces in the system's order (getifaddrs).
Result<std::vector<SystemInterface>> listSystemInterfaces();

using SystemInterfaceSource = std::function<Result<std::vector<SystemInterface>>()>;

// The first usable IPv4 and IPv6 address on the allowed, up interfaces:
// loopback is skipped, IPv6 link-local too; IPv4-mapped IPv6 counts as IPv4.
PublicAddresses getIPFromInterfaces(const std::vector<std::string>& allowed);
PublicAddresses getIPFromInterfaces(const std::vector<std::string>& allowed,
                                    const SystemInterfaceSource& source);

// The first, leftmost match of the family's address pattern in an echo
// service's reply, as it stands (no range check); empty when there is none.
std::string findIPv4(std::string_view body);
std::string findIPv6(std::string_view body);

// A client for the echo services that connects only over `family`
// (kV4 or kV6): 15 s per request, proxies from the environment, the custom
// name server looked up at every request.
std::unique_ptr<http::Client> newAddressClient(dns::IPFamily family);

// The production echo services, in the order they are asked.
const std::vector<std::string>& ipv4Endpoints();
const std::vector<std::string>& ipv6Endpoints();

// Asks each endpoint in turn and returns the first address found in a reply
// body, whatever its status; endpoints that fail are skipped. Logs the hit.
std::string GetIPv4Address();
std::string GetIPv6Address();
std::string GetIPv4Address(http::Client& client, const std::vector<std::string>& endpoints);
std::string GetIPv6Address(http::Client& client, const std::vector<std::string>& endpoints);

// Everything GetIPAddress consults besides the configuration.
struct AddressDiscovery {
  // The allowed interface names (InterfaceList).
  std::function<Result<std::vector<std::string>>(const Config&)> interface_names;
  SystemInterfaceSource system_interfaces;
  http::Client* ipv4_client = nullptr;
  http::Client* ipv6_client = nullptr;
  std::vector<std::string> ipv4_endpoints;
  std::vector<std::string> ipv6_endpoints;

  // The host's interfaces, the process-wide clients and the real services.
  static AddressDiscovery System();
};

// The addresses to report: with GetIpAddrFromNic the interfaces' own when
// any is found (both taken as they are), otherwise CustomIpv4/CustomIpv6 or,
// for a family without one, the echo services. May take minutes when the
// services cannot be reached (15 s per endpoint).
PublicAddresses GetIPAddress();
PublicAddresses GetIPAddress(const Config& config, const AddressDiscovery& discovery);

}  // namespace vorlix::monitoring
