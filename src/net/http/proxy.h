// The proxy rules live with the connection layer; older callers name them here.
#pragma once

#include "net/proxy_env.h"

namespace vorlix::http {
using net::ProxyEnv;
using net::ProxyForURL;
using net::proxyEnvFromProcess;
using net::proxyForURLWith;
}  // namespace vorlix::http
