// The proxy for a URL from the environment, shared by the HTTP clients and
// the WebSocket dial so both take the same route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlix::net {

// The proxy settings of the process environment: lower-case names first,
// then upper case; an empty value counts as unset. When REQUEST_METHOD is
// set (a CGI program), HTTP_PROXY in upper case is ignored: a request's
// "Proxy:" header reaches CGI programs as that variable.
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
};
ProxyEnv proxyEnvFromProcess();

// The proxy URL for `url` (http/ws use http_proxy, https/wss use
// https_proxy), or empty when none applies or no_proxy exempts the host.
// The result always has a scheme ("http://" when the setting had none) and
// a port (the scheme's default when the setting had none).
std::optional<std::string> ProxyForURL(std::string_view url);
std::optional<std::string> proxyForURLWith(std::string_view url, const ProxyEnv& env);

}  // namespace vorlix::net
