// Name resolution for every connection the agent makes: the custom name
// server setting (with built-in fallbacks when it cannot be dialled), the
// preferred IP version and the resolvers that honour them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sync.h"

struct ifaddrs;

namespace vorlix::dns {

// The name server as "host:port", "[v6]:port"; ":53" is added where no port is given.
std::string normalizeDNSServer(std::string_view server);

// Set once at start, before any connection is made. A blank text clears it.
void SetCustomDNSServer(std::string_view server);
// The custom name server, or empty.
std::string getCurrentDNSServer();

// "4" or "6" when the text is exactly that, otherwise empty.
std::string normalizeIPVersionPreference(std::string_view preference);

// True when an interface that is up and not loopback has a non-loopback IPv4
// address. Computed once per process.
bool preferIPv4First();
// The rule of preferIPv4First over an interface list from getifaddrs.
bool preferIPv4FromInterfaces(const ::ifaddrs* list);

// Stable partition: the preferred family first. A preference other than "4"
// or "6" means the family preferIPv4First picks.
void sortIPsByPreference(std::vector<std::string>& ips, std::string_view preference);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` as texts; an IP literal resolves to itself.
  // Returns at `deadline` or when `cancel` closes, whichever comes first.
  virtual Result<std::vector<std::string>> LookupHost(std::string_view host,
                                                      SteadyClock::time_point deadline,
                                                      const Signal* cancel = nullptr) = 0;
};

// The system resolver (getaddrinfo), shared and safe for concurrent use.
std::shared_ptr<Resolver> SystemResolver();

// The system resolver when no custom server is set, otherwise a custom
// resolver on that server with the built-in fallbacks.
std::shared_ptr<Resolver> GetCustomResolver();

// A resolver that queries `server` ("host:port") itself, or the first of
// `fallbacks` that can be dialled when `server` cannot.
std::shared_ptr<Resolver> newCustomResolver(std::string server, std::vector<std::string> fallbacks);

// The built-in fallback name servers, in the order they are tried.
const std::vector<std::string>& fallbackDNSServers();

}  // namespace vorlix::dns
