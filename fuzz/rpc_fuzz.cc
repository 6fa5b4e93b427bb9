// A server message as the WebSocket read loop and the POST exchange see it:
// the request decode with the dispatch of its event (parameter binding of
// every method; no handler is installed, so nothing runs), and the reply
// parse with the events it carries.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "link/events/ack.h"
#include "link/events/dispatch.h"
#include "link/rpc/jsonrpc.h"

namespace {

using namespace vorlix;

void webSocketMessage(std::string_view text) {
  Result<rpc::Request> request = rpc::DecodeRequest(text);
  if (!request.ok()) return;
  // What we decoded must survive our own encoder unchanged.
  const std::string encoded = rpc::Encode(*request);
  fuzz::checkValidJSON(encoded, "re-encoded request");
  Result<rpc::Request> again = rpc::DecodeRequest(encoded);
  VORLIX_FUZZ_CHECK(again.ok(), encoded);
  VORLIX_FUZZ_CHECK(again->JSONRPC == request->JSONRPC && again->Method == request->Method,
                    encoded);
  VORLIX_FUZZ_CHECK(again->Params == request->Params && again->ID == request->ID, encoded);

  if (request->JSONRPC != "2.0") return;
  (void)server::processV2Event(nullptr, request->Method, request->Params.value_or(nullptr), "");
}

void postReply(std::string_view body) {
  Result<rpc::Response> response = rpc::parseV2Response(body);
  if (!response.ok()) return;
  server::processV2ResponseEvents(&*response);
  // The acks of the events just handled go into the next request.
  std::vector<std::string> acks = server::snapshotV2AckEventIDs();
  fuzz::checkValidJSON(rpc::BuildPullRequest("pull-1", acks), "pull request");
  server::clearV2AckEventIDs(acks);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  webSocketMessage(text);
  postReply(text);
  server::resetV2EventStateForTest();
  return 0;
}
