// Gzip for RPC bodies: the agent compresses what it posts; the reader is for
// the dashboard and tests, and refuses to grow past a caller's limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::rpc {

// One gzip member of `data` at the default compression level.
Result<std::string> GzipBytes(std::string_view data);

// The data of one or more gzip members. Truncated or corrupt input fails, and
// so does output that would exceed `max_output` bytes.
Result<std::string> GunzipBytes(std::string_view data, size_t max_output);

}  // namespace vorlix::rpc
