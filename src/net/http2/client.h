// A client HTTP/2 connection over an already connected (and, for "https",
// ALPN-negotiated) byte stream, one exchange at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/byte_stream.h"

namespace vorlix::net {

struct Http2SessionState;

// Carried by the error of a request the server provably did not process (a
// GOAWAY below its stream, REFUSED_STREAM, or a connection that could no
// longer carry it): safe to retry on another connection.
inline constexpr ErrorTag kHttp2Unprocessed{"http2: request not processed"};

struct Http2Request {
  std::string method, scheme, authority, path;
  // Any case; sent lower-case. A "host" header stands in for an empty
  // authority; headers HTTP/2 forbids (connection, transfer-encoding, ...)
  // are dropped, and "content-length" comes from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from here instead of `body`: up to `cap` bytes
  // at offset `at`, 0 for the end. With body_length >= 0 exactly that many
  // bytes are read and sent with "content-length".
  std::function<Result<size_t>(int64_t at, char* buf, size_t cap)> body_reader;
  int64_t body_length = -1;
};

struct Http2Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // no pseudo-headers
  std::string body;
};

// Owns the protocol state; `stream` must outlive it and is used only from
// the calling thread (not safe for concurrent calls).
class Http2Connection {
 public:
  explicit Http2Connection(ByteStream& stream);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Sends the client preface and SETTINGS; the server's are read with the
  // first exchange.
  Error Handshake();

  // One exchange at a time; the body is kept up to max_body_bytes (longer: an
  // error), or handed to on_body when set; on_head is called before any body
  // byte. An error returned by on_head, on_body or the body reader comes back
  // unchanged and cancels only this stream.
  Result<Http2Response> RoundTrip(const Http2Request& request, size_t max_body_bytes,
                                  const std::function<Error(const Http2Response&)>& on_head,
                                  const std::function<Error(std::string_view)>& on_body);

  // False before Handshake and after GOAWAY, a connection error, or the peer's close.
  bool Usable() const;

 private:
  std::unique_ptr<Http2SessionState> state_;
};

}  // namespace vorlix::net
