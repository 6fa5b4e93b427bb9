// What a server or a proxy sends before any protocol of ours starts: the
// reply to a CONNECT, an HTTP/1.1 reply read head then body in pieces of a
// size the input picks, and the proxy URL of the environment.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "net/connect.h"
#include "net/http1.h"

namespace {

using namespace vorlix;

// Hands out the input in pieces; counts what was taken.
class PieceStream : public net::ByteStream {
 public:
  PieceStream(std::string_view input, size_t piece) : input_(input), piece_(piece) {}
  Result<size_t> ReadSome(std::span<char> buffer) override {
    size_t n = std::min({buffer.size(), piece_, input_.size() - at_});
    if (n > 0) std::memcpy(buffer.data(), input_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error WriteAll(std::string_view) override { return Error(); }
  size_t taken() const { return at_; }

 private:
  std::string_view input_;
  size_t piece_;
  size_t at_ = 0;
};

void connectReply(std::string_view input) {
  PieceStream stream(input, 4096);
  Error err = net::HTTPConnect(stream, "example.com:443", "Basic dTpw");
  if (!err.ok()) return;
  // An open tunnel: nothing past the reply's blank line was read.
  std::string_view taken = input.substr(0, stream.taken());
  VORLIX_FUZZ_CHECK(taken.ends_with("\r\n\r\n") || taken.ends_with("\n\n"), taken);
  const size_t lf = taken.find("\n\n"), crlf = taken.find("\r\n\r\n");
  VORLIX_FUZZ_CHECK(lf == std::string_view::npos || lf == taken.size() - 2, taken);
  VORLIX_FUZZ_CHECK(crlf == std::string_view::npos || crlf == taken.size() - 4, taken);
}

void httpReply(std::string_view input, size_t piece, bool head_request) {
  PieceStream stream(input, piece);
  net::http1::ReplyReader reader(stream, head_request);
  for (int reply = 0; reply < 3; ++reply) {
    auto head = reader.ReadHead();
    if (!head.ok()) return;
    VORLIX_FUZZ_CHECK(head->status >= 100 && head->status <= 999, input);
    size_t body = 0;
    Error err = reader.ReadBody([&](std::string_view data) {
      body += data.size();
      return Error();
    });
    VORLIX_FUZZ_CHECK(body <= input.size(), input);
    if (!err.ok() || !reader.Reusable()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data + 1, size - 1), 3);
  httpReply(parts[0], piece, (data[0] & 0x80) != 0);
  connectReply(parts[1]);
  (void)net::ParseProxyURL(parts[2]);
  return 0;
}
