// Carrying JSON-RPC messages to the server over HTTP POST.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::server {

// Posts an encoded notification (30 s client); an empty 200 reply is success.
// Closing `cancel` aborts it.
Error postV2RPC(std::string_view message, const Signal* cancel = nullptr);

// Posts an encoded request (35 s client) and returns the parsed reply. An
// empty 200 reply fails as invalid JSON. Closing `cancel` aborts the request.
Result<rpc::Response> postV2RequestContext(const Signal* cancel, std::string_view request);
inline Result<rpc::Response> postV2Request(std::string_view request) {
  return postV2RequestContext(nullptr, request);
}

// Posts the host description as "agent.basicInfo" (30 s client).
Error tryUploadDataWithProtocol(const nlohmann::json& info, const Signal* cancel = nullptr);

}  // namespace vorlix::server
