// The start payload a host process hands to the library.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "config/config.h"
#include "entry/payload.h"
#include "fuzz_support.h"

using namespace vorlix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  entry::vorlixPayload payload;
  payload.Endpoint = "unchanged";
  const entry::vorlixPayload before = payload;
  if (Error err = entry::decodePayload(text, payload); !err.ok()) {
    VORLIX_FUZZ_CHECK(payload.Endpoint == before.Endpoint && payload.Token == before.Token &&
                          payload.DisableWebSsh == before.DisableWebSsh &&
                          payload.Interval == before.Interval,
                      err.message());
    return 0;
  }
  // The interval travels as text through AGENT_INTERVAL and must read back
  // as the same number.
  if (payload.Interval > 0) {
    const std::string written = entry::formatInterval(payload.Interval);
    std::optional<double> read = parseFloat64(written);
    VORLIX_FUZZ_CHECK(read && *read == payload.Interval, written);
  }
  return 0;
}
