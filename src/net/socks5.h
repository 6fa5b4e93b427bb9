// The client side of a SOCKS5 proxy handshake (RFC 1928, with RFC 1929
// username/password authentication), run over a connection to the proxy
// before anything is spoken to the target.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "net/byte_stream.h"

namespace vorlix::net {

// host: a name (socks5h: resolved by the proxy) or an IP literal (socks5);
// an IPv6 literal may be given with or without square brackets.
struct Socks5Target {
  std::string host;
  uint16_t port;
};

// Empty username: no authentication offered.
struct Socks5Credentials {
  std::string username, password;
};

// Asks the proxy on `stream` to connect to `target`. On success the stream
// carries the target's bytes; nothing past the proxy's reply is read. Errors
// start with "socks5: " and never show the password.
Error Socks5Connect(ByteStream& stream, const Socks5Target& target,
                    const Socks5Credentials& credentials);

// The text of a CONNECT reply code ("socks5: connection refused by
// destination host" for 5); codes outside RFC 1928 get a numbered text.
std::string Socks5ReplyText(uint8_t code);

}  // namespace vorlix::net
