// Carrying JSON-RPC messages to the server over HTTP POST.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/spool.h"
#include "common/sync.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::server {

// Posts an encoded notification (30 s client); an empty 200 reply is success.
// Closing `cancel` aborts it.
Error postV2RPC(std::string_view message, const Signal* cancel = nullptr);

// Takes the pieces of a message in order.
using PieceSink = std::function<Error(std::string_view piece)>;
// Produces a message's JSON through the sink; may be asked a second time,
// from the start.
using MessageWriter = std::function<Error(const PieceSink& sink)>;

// Carried by the error of postV2RPCStreamed when the body could not be
// made (no room for its temporary file): nothing was sent.
extern const ErrorTag kBodyNotBuilt;

// postV2RPC for a message too large to hold twice: the body (gzipped unless
// DisableCompression) is built piece by piece into a Spool on `budget` and
// streamed from there, so the message itself is never held whole.
Error postV2RPCStreamed(const MessageWriter& write, MemoryBudget& budget,
                        const Signal* cancel = nullptr);

// Posts an encoded request (35 s client) and returns the parsed reply. An
// empty 200 reply fails as invalid JSON. Closing `cancel` aborts the request.
Result<rpc::Response> postV2RequestContext(const Signal* cancel, std::string_view request);
inline Result<rpc::Response> postV2Request(std::string_view request) {
  return postV2RequestContext(nullptr, request);
}

// Posts the host description as "agent.basicInfo" (30 s client).
Error tryUploadDataWithProtocol(const nlohmann::json& info, const Signal* cancel = nullptr);

}  // namespace vorlix::server
