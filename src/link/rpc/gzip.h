// Gzip for RPC bodies: the agent compresses what it posts; the reader is for
// the dashboard and tests, and refuses to grow past a caller's limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vorlix::rpc {

// Carried by the errors of the compressor itself (not of a sink).
extern const ErrorTag kGzipFailed;

// One gzip member of `data` at the default compression level.
Result<std::string> GzipBytes(std::string_view data);

// The same gzip member made from data given in pieces, its output handed to
// `sink` piece by piece, so neither side is held whole. Write after Finish,
// or after a failure, fails.
class GzipStream {
 public:
  using Sink = std::function<Error(std::string_view compressed)>;
  // Fails when the compressor cannot be set up (out of memory).
  static Result<std::unique_ptr<GzipStream>> New(Sink sink);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  Error Write(std::string_view data);
  // Ends the member: its last bytes and trailer go to the sink.
  Error Finish();

 private:
  struct State;
  explicit GzipStream(std::unique_ptr<State> state);
  Error run(std::string_view data, bool finish);
  std::unique_ptr<State> state_;
};

// The data of one or more gzip members. Truncated or corrupt input fails, and
// so does output that would exceed `max_output` bytes.
Result<std::string> GunzipBytes(std::string_view data, size_t max_output);

}  // namespace vorlix::rpc
