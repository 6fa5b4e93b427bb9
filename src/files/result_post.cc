#include "files/result_post.h"

#include "common/json_writer.h"
#include "common/log.h"
#include "link/rpc/jsonrpc.h"

namespace vorlix::files {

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

namespace {

void send(const FileResult& result, const server::ReplyChannel& reply, const PauseFunc& pause) {
  Result<std::string> body = fileResultPayload(result);
  if (!body.ok()) {
    log::Printf("failed to create file result request: %v", body.error());
    return;
  }
  reply.SendFileResult(std::move(*body), pause);
}

}  // namespace

void postFileResult(const FileResult& result, const server::ReplyChannel& reply) {
  send(result, reply, server::sleepFor);
}

void postFileResultWith(const FileResult& result, const PauseFunc& pause) {
  send(result, server::ReplyChannel(), pause);
}

}  // namespace vorlix::files
