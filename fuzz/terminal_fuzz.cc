// Terminal connection messages (parts separated by 0x1E; a part whose first
// byte is odd arrives as a binary message, the rest of it being the data)
// relayed into a shell stand-in; also the login-shell pick from a passwd
// text and the request id in the terminal URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/http/url_escape.h"
#include "remote/terminal/establish.h"
#include "remote/terminal/session.h"

namespace {

using namespace vorlix;
using terminal::MessageKind;

class RecordingTerminal final : public terminal::Terminal {
 public:
  Error Close() override { return Error(); }
  Result<size_t> Read(char*, size_t) override { return Error::New("no output"); }
  Error Resize(int64_t cols, int64_t rows) override {
    VORLIX_FUZZ_CHECK(cols >= 1 && rows >= 1, "resize");
    return Error();
  }
  Error Wait() override { return Error(); }
  Result<size_t> Write(std::string_view data) override {
    written += data.size();
    return data.size();
  }
  size_t written = 0;
};

// Hands out the messages, then the "close" record that ends the session.
class ScriptedConnection final : public terminal::Connection {
 public:
  explicit ScriptedConnection(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
  Result<std::string> Read(MessageKind* kind) override {
    if (next_ >= parts_.size()) {
      *kind = MessageKind::kText;
      return std::string(R"({"type":"close"})");
    }
    std::string_view part = parts_[next_++];
    *kind = MessageKind::kText;
    if (!part.empty() && (static_cast<unsigned char>(part[0]) & 1)) {
      *kind = MessageKind::kBinary;
      part.remove_prefix(1);
    }
    return std::string(part);
  }
  Error Write(MessageKind, std::string_view) override { return Error(); }
  void Close() override {}

 private:
  std::vector<std::string_view> parts_;
  size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  std::vector<std::string_view> parts = fuzz::splitAll(text);
  for (std::string_view part : parts) (void)terminal::decodeControlMessage(part);

  auto term = std::make_shared<RecordingTerminal>();
  auto session = std::make_shared<terminal::terminalSession>("fuzz-session", term);
  auto conn = std::make_shared<ScriptedConnection>(parts);
  session->handleInput(conn);

  (void)terminal::shellFromPasswd(text, "/home/fuzz");

  // The request id comes from the server and must come back out of the URL
  // unchanged.
  const std::string request_id(parts[0]);
  const std::string url =
      server::buildTerminalEndpoint("tok", request_id, "https://dash.example.test/");
  const size_t at = url.find("&id=");
  VORLIX_FUZZ_CHECK(at != std::string::npos, url);
  VORLIX_FUZZ_CHECK(url.find_first_of(" \r\n#", 0) == std::string::npos, url);
  std::optional<std::string> id = http::QueryUnescape(std::string_view(url).substr(at + 4));
  VORLIX_FUZZ_CHECK(id && *id == request_id, url);
  return 0;
}
