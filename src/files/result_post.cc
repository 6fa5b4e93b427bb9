#include "files/result_post.h"

#include <thread>

#include "common/json_writer.h"
#include "common/log.h"
#include "config/config.h"
#include "link/dns/resolver.h"
#include "link/http/client.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::files {

using namespace std::chrono_literals;

Result<std::string> fileResultPayload(const FileResult& result) {
  // The envelope of every notification. The result is JSON from our own
  // writer, so it is not parsed again to be checked: for a large listing
  // that check would cost half as much again as the listing itself.
  JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String(rpc::kMethodFileResult);
  w.Key("params").Raw(fileResultJSON(result));
  w.EndObject();
  return w.take();
}

void postFileResult(const FileResult& result) {
  postFileResultWith(result, [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  });
}

void postFileResultWith(const FileResult& result, const PauseFunc& pause) {
  const Config& config = GlobalConfig();
  Result<std::string> body = fileResultPayload(result);
  if (!body.ok()) {
    log::Printf("failed to create file result request: %v", body.error());
    return;
  }
  http::Request request;
  request.method = "POST";
  request.url = rpc::rpcURL(config);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(*body);
  auto client = http::GetHTTPClientWithPreference(
      60s, dns::normalizeIPVersionPreference(config.PreferIPVersion));

  for (int attempt = 1;; ++attempt) {
    Result<http::Response> reply = client->Do(request);
    if (reply.ok()) {
      if (reply->status_code >= 200 && reply->status_code <= 299) return;
      if (reply->status_code >= 400 && reply->status_code <= 499) {
        log::Printf("file result endpoint returned %s", reply->status);
        return;
      }
    }
    if (attempt == kFileResultAttempts) {
      if (!reply.ok()) {
        log::Printf("failed to return file result: %v", reply.error());
      } else {
        log::Printf("file result endpoint returned %s", reply->status);
      }
      return;
    }
    pause(std::chrono::milliseconds(500 * attempt));
  }
}

}  // namespace vorlix::files
