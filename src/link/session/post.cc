#include "link/session/post.h"

#include <chrono>
#include <memory>

#include "config/config.h"
#include "net/dns/resolver.h"
#include "net/http/client.h"
#include "link/rpc/gzip.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;

bool blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The exchange every RPC POST shares, once the body is in `request`: the
// client for the timeout, the status rules. Returns the reply body of a 200.
Result<std::string> exchange(http::Request& request, std::chrono::seconds timeout,
                             const Signal* cancel) {
  const Config& config = GlobalConfig();
  request.method = "POST";
  request.url = rpc::rpcURL(config);
  request.headers.insert(request.headers.begin(), {"Content-Type", "application/json"});
  request.check_redirect = http::RefuseRedirects(request.url, config.Token, "the RPC endpoint");
  auto client = http::GetHTTPClientWithPreference(
      timeout, dns::normalizeIPVersionPreference(config.PreferIPVersion));
  Result<http::Response> reply = client->Do(request, cancel);
  if (!reply.ok()) return reply.error();
  if (reply->status_code != 200) {
    return rpc::httpStatusError{reply->status_code, reply->status, reply->body}.ToError();
  }
  return std::move(reply->body);
}

// Gzip unless switched off; a body that cannot be compressed goes plain.
Result<std::string> postBody(std::string_view body, std::chrono::seconds timeout,
                             const Signal* cancel) {
  http::Request request;
  Result<std::string> gz = GlobalConfig().DisableCompression
                               ? Result<std::string>(Error::New("compression off"))
                               : rpc::GzipBytes(body);
  if (gz.ok()) {
    request.body = std::move(*gz);
    request.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    request.body = std::string(body);
  }
  return exchange(request, timeout, cancel);
}

Error notificationReply(const Result<std::string>& body) {
  if (!body.ok()) return body.error();
  if (blank(*body)) return Error();
  Result<rpc::Response> response = rpc::parseV2Response(*body);
  return response.ok() ? Error() : response.error();
}

// The message gzipped into `spool`; false when the compressor failed, in
// which case the spool holds nothing. A large message within the server's
// limit stays within it: JSON never uses every byte value, so deflate
// always shrinks it by far more than its framing.
Result<bool> gzipInto(const MessageWriter& write, Spool& spool) {
  Error spool_error;
  Result<std::unique_ptr<rpc::GzipStream>> gz = rpc::GzipStream::New([&](std::string_view piece) {
    spool_error = spool.Append(piece);
    return spool_error;
  });
  if (!gz.ok()) return false;
  Error err = write([&](std::string_view piece) { return (*gz)->Write(piece); });
  if (err.ok()) err = (*gz)->Finish();
  if (err.ok()) return true;
  if (!spool_error.ok()) return spool_error;
  if (!err.Is(rpc::kGzipFailed)) return err;
  spool.Clear();
  return false;
}

}  // namespace

const ErrorTag kBodyNotBuilt = {"body not built"};

Error postV2RPC(std::string_view message, const Signal* cancel) {
  return notificationReply(postBody(message, 30s, cancel));
}

Error postV2RPCStreamed(const MessageWriter& write, MemoryBudget& budget, const Signal* cancel) {
  Spool body(budget);
  http::Request request;
  bool gzipped = false;
  if (!GlobalConfig().DisableCompression) {
    Result<bool> done = gzipInto(write, body);
    if (!done.ok()) return Error::Tagged(kBodyNotBuilt, done.error().message());
    gzipped = *done;
  }
  if (!gzipped) {
    Error err = write([&](std::string_view piece) { return body.Append(piece); });
    if (!err.ok()) return Error::Tagged(kBodyNotBuilt, err.message());
  } else {
    request.headers.emplace_back("Content-Encoding", "gzip");
  }
  request.body_length = static_cast<int64_t>(body.size());
  request.body_reader = [&body](int64_t at, char* buffer, size_t capacity) {
    return body.ReadAt(static_cast<uint64_t>(at), buffer, capacity);
  };
  return notificationReply(exchange(request, 30s, cancel));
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
