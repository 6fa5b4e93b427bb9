#include "link/session/post.h"

#include <chrono>

#include "config/config.h"
#include "link/dns/resolver.h"
#include "link/http/client.h"
#include "link/rpc/gzip.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The exchange every RPC POST shares: gzip unless switched off, the client
// for the timeout, the status rules. Returns the reply body of a 200.
Result<std::string> postBody(std::string_view body, std::chrono::seconds timeout,
                             const Signal* cancel) {
  const Config& config = GlobalConfig();
  http::Request request;
  request.method = "POST";
  request.url = rpc::rpcURL(config);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::string(body);
  if (!config.DisableCompression) {
    if (Result<std::string> gz = rpc::GzipBytes(body); gz.ok()) {
      request.body = std::move(*gz);
      request.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  auto client = http::GetHTTPClientWithPreference(
      timeout, dns::normalizeIPVersionPreference(config.PreferIPVersion));
  Result<http::Response> reply = client->Do(request, cancel);
  if (!reply.ok()) return reply.error();
  if (reply->status_code != 200) {
    return rpc::httpStatusError{reply->status_code, reply->status, reply->body}.ToError();
  }
  return std::move(reply->body);
}

}  // namespace

Error postV2RPC(std::string_view message, const Signal* cancel) {
  Result<std::string> body = postBody(message, 30s, cancel);
  if (!body.ok()) return body.error();
  if (blank(*body)) return Error();
  Result<rpc::Response> response = rpc::parseV2Response(*body);
  return response.ok() ? Error() : response.error();
}

Result<rpc::Response> postV2RequestContext(const Signal* cancel, std::string_view request) {
  Result<std::string> body = postBody(request, 35s, cancel);
  if (!body.ok()) return body.error();
  return rpc::parseV2Response(*body);
}

// The same exchange as any notification.
Error tryUploadDataWithProtocol(const nlohmann::json& info, const Signal* cancel) {
  return postV2RPC(rpc::BuildBasicInfoPayload(info), cancel);
}

}  // namespace vorlix::server
