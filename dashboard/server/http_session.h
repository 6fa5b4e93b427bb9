// The dashboard's HTTP connections, plain or TLS. Only the core's .cc files
// include this.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "dashboard/server/impl.h"

namespace vorlix::dashboard {

// Runs one accepted connection (TLS when the server has a certificate) until
// it ends; the connection keeps itself alive.
void StartHttpSession(Server::Impl& impl, boost::asio::ip::tcp::socket socket);

}  // namespace vorlix::dashboard
