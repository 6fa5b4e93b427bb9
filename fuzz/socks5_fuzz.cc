// The proxy's side of a SOCKS5 handshake. Parts: the proxy's bytes (0), the
// read sizes (1), the target host (2); a first byte of part 2 that is odd
// offers credentials. Whatever the proxy says, the handshake ends with an
// error or a success, and a success reads the same bytes whatever follows
// the reply (the target's bytes are never eaten).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "net/socks5.h"
#include "net_fuzz_stream.h"

using namespace vorlix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 3);
  std::string_view host = parts[2];
  net::Socks5Credentials credentials;
  if (!host.empty() && (host.front() & 1) != 0) credentials = {"user", "secret-password"};
  if (!host.empty()) host.remove_prefix(1);
  if (host.empty()) host = "dash.example";

  const net::Socks5Target target{std::string(host), 443};
  fuzz::PeerBytes alone(parts[0], parts[1]);
  Error err = net::Socks5Connect(alone, target, credentials);
  if (!err.ok()) {
    VORLIX_FUZZ_CHECK(err.message().starts_with("socks5: "), err.message());
    VORLIX_FUZZ_CHECK(err.message().find("secret-password") == std::string::npos, err.message());
    return 0;
  }
  const std::string followed = std::string(parts[0]) + "bytes of the target";
  fuzz::PeerBytes with_more(followed, parts[1]);
  VORLIX_FUZZ_CHECK(net::Socks5Connect(with_more, target, credentials).ok(), parts[0]);
  VORLIX_FUZZ_CHECK(with_more.consumed() == alone.consumed(), parts[0]);
  return 0;
}
