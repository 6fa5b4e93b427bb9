// An HTTP/2 server's bytes. Parts: the server's bytes (0), the read sizes
// (1). The client runs up to three exchanges (a buffered body with a small
// limit, a streamed one, a streamed upload) while the connection stays
// usable; each ends with a response or an error, never a hang or a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/http2/client.h"
#include "net_fuzz_stream.h"

using namespace vorlix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 2);
  fuzz::PeerBytes stream(parts[0], parts[1]);
  net::Http2Connection conn(stream);
  if (!conn.Handshake().ok()) return 0;

  net::Http2Request request;
  request.method = "GET";
  request.scheme = "https";
  request.authority = "dash.example";
  request.path = "/api/clients/v2/rpc";
  request.headers = {{"User-Agent", "fuzz"}};
  constexpr size_t kLimit = 4096;

  for (int exchange = 0; exchange < 3 && conn.Usable(); ++exchange) {
    bool head_seen = false;
    size_t streamed = 0;
    std::function<Error(std::string_view)> on_body;
    if (exchange > 0) {
      on_body = [&](std::string_view chunk) {
        VORLIX_FUZZ_CHECK(head_seen, "a body byte before the head");
        streamed += chunk.size();
        return Error();
      };
    }
    if (exchange == 2) {
      request.method = "POST";
      request.body_length = 100000;
      request.body_reader = [](int64_t, char* buf, size_t cap) -> Result<size_t> {
        std::memset(buf, 'u', cap);
        return cap;
      };
    }
    Result<net::Http2Response> got = conn.RoundTrip(
        request, kLimit,
        [&](const net::Http2Response& head) {
          VORLIX_FUZZ_CHECK(!head_seen, "two heads");
          head_seen = true;
          VORLIX_FUZZ_CHECK(head.status >= 200 && head.status <= 999, std::to_string(head.status));
          return Error();
        },
        on_body);
    if (got.ok()) {
      VORLIX_FUZZ_CHECK(got->body.size() <= kLimit, "body over the limit");
      VORLIX_FUZZ_CHECK(!on_body || got->body.empty(), "streamed body kept");
    } else {
      VORLIX_FUZZ_CHECK(got.error().message().starts_with("http2: "), got.error().message());
    }
  }
  return 0;
}
