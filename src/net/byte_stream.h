// The seam between a connection and the protocols spoken over it (HTTP/2,
// proxy handshakes): a blocking, connected, ordered byte stream. The owner
// of the connection enforces deadlines and cancellation; a read or write that
// outlives them fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace vorlix::net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits for at least one byte and returns how many were read into `buffer`
  // (at most its size). 0 with no error: the peer closed its side.
  virtual Result<size_t> ReadSome(std::span<char> buffer) = 0;

  // Writes all of `data` or fails.
  virtual Error WriteAll(std::string_view data) = 0;
};

}  // namespace vorlix::net
