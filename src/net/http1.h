// Reading HTTP/1.1 replies from a ByteStream with Beast's parser: a head with
// its size limit, then the body (content-length, chunked or up to the close)
// piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/byte_stream.h"

namespace vorlix::net::http1 {

inline constexpr size_t kMaxHeaderBytes = 64 << 10;

struct ReplyHead {
  int status = 0;
  std::string reason;  // as the server wrote it; may be empty
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;
};

class ReplyReader {
 public:
  // `no_body`: the reply to a HEAD request, whatever its headers say.
  ReplyReader(ByteStream& stream, bool no_body);
  ~ReplyReader();

  // The next final reply's head; interim 1xx replies (other than 101) are
  // skipped, except a 100 Continue when `return_continue` is set. Malformed
  // input fails with "malformed HTTP response: ...".
  Result<ReplyHead> ReadHead(bool return_continue = false);
  // Hands the body to `sink` as it arrives, until its end.
  Error ReadBody(const std::function<Error(std::string_view)>& sink);
  // True when no byte of a reply has arrived yet (a kept connection the
  // server closed meanwhile fails this way).
  bool NothingReceived() const { return received_ == 0; }
  // The whole reply was read and the server keeps the connection.
  bool Reusable() const;

 private:
  Error readMore(bool* eof);
  struct State;
  ByteStream& stream_;
  bool no_body_;
  size_t received_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace vorlix::net::http1
