// Sizes the agent and the dashboard must agree on. Header only: the
// dashboard includes it without linking the agent's RPC library.
#pragma once

#include <cstddef>

namespace vorlix::rpc {

// The largest RPC POST body, counted after gunzip, that the dashboard takes.
// The agent keeps every message it posts within it, so raising the
// dashboard's limit is safe and lowering it below this breaks large results.
inline constexpr size_t kMaxRPCBodyBytes = size_t{64} << 20;

}  // namespace vorlix::rpc
