// Bytes from a WebSocket peer through the rewrite that inflates compressed
// messages. The first two bytes choose how the input is fed and how the
// output is taken (small pieces, as a reader with small buffers); the rest
// is the peer's stream: HTTP heads, frames, compressed payloads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "link/deflate/frame_inflater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vorlix::ws::FrameInflater;
  if (size < 2) return 0;
  const size_t feed = data[0] == 0 ? size : data[0];
  const size_t take = data[1] == 0 ? size_t(-1) : data[1];
  std::string_view wire = vorlix::fuzz::asText(data + 2, size - 2);

  FrameInflater inflater;
  for (size_t at = 0; at <= wire.size(); at += feed) {
    inflater.Feed(wire.substr(std::min(at, wire.size()), feed));
    // Output is bounded by one rewritten frame plus what passes through.
    for (std::string_view ready = inflater.Output(); !ready.empty(); ready = inflater.Output()) {
      VORLIX_FUZZ_CHECK(ready.size() <= 2 * FrameInflater::kChunk + 14 + wire.size(),
                        "output bound");
      inflater.Consume(std::min(take, ready.size()));
    }
    if (inflater.fault() != FrameInflater::Fault::kNone) {
      VORLIX_FUZZ_CHECK(!inflater.fault_text().empty(), "fault without a text");
      break;
    }
  }
  return 0;
}
