// Registration by discovery key from the outside: the credentials file
// beside the executable (part 0) and the server's reply to a registration
// (part 1), served by a loopback responder, whose credentials are then saved.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "discovery/auto_discovery.h"
#include "fuzz_support.h"

namespace {

using namespace vorlix;

// Answers every request on 127.0.0.1 with "200 OK" and the body set last.
class LoopbackResponder {
 public:
  // The address leaves sin_port at zero, so the kernel picks a free port and getsockname reads it
  // back for port(). The socket is already listening when the constructor returns, so a client may
  // connect before the thread reaches accept4.
  LoopbackResponder() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      std::perror("loopback responder");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag is set before shutdown wakes the blocked accept4, so the loop sees
  // it and ends. The descriptor is closed only after the join, while no other thread can still be
  // using its number.
  ~LoopbackResponder() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  void setBody(std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
  }

 private:
  void serve() {
    while (!stopping_) {
      const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      close(conn);
    }
  }
  // Handles one request per connection. A peer that closes early, or a read error, gets no reply.
  void answer(int conn) {
    // The request: headers, then as many body bytes as they announce.
    std::string request;
    char buffer[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      // With the blank line found at offset 100 and a Content-Length of 20, the request is
      // complete at 100 + 4 + 20 = 124 bytes. Testing before the read avoids blocking when one
      // read brought everything.
      if (header_end != std::string::npos && request.size() >= header_end + 4 + want) break;
      const ssize_t n = read(conn, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      // The whole text is searched after each read because the four bytes may be split between two
      // reads. Once they are found, the length is not parsed again.
      if (header_end == std::string::npos &&
          (header_end = request.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
        // digits. A match beyond the headers is ignored.
        if (at != std::string::npos && at < header_end) want = std::stoul(request.substr(at + 16));
      }
    }
    std::string body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied so that the lock is not held while writing to the socket.
      body = body_;
    }
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: "
        "application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // A write may take only part of the reply, so the rest is sent from where it stopped.
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = write(conn, reply.data() + done, reply.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string body_;  // guarded by mu_
  std::thread thread_;
};

std::string g_dir;
// Points at a function-local static, so it stays valid for every input.
LoopbackResponder* g_responder = nullptr;

void checkReadsBack(const discovery::AutoDiscoveryConfig& saved, const std::string& path) {
  auto again = discovery::loadAutoDiscoveryConfig(path);
  VORLIX_FUZZ_CHECK(again.ok() && again->has_value(), path);
  VORLIX_FUZZ_CHECK((*again)->UUID == saved.UUID && (*again)->Token == saved.Token,
                    discovery::encodeAutoDiscoveryConfig(saved));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // A proxy from the environment could divert the request away from the loopback responder.
    unsetenv(name);
  }
  g_dir = fuzz::makeScratchBase("discovery");
  static LoopbackResponder responder;
  g_responder = &responder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 2);

  const std::string path = g_dir + "/auto-discovery.json";
  fuzz::writeFile(path, parts[0]);
  auto loaded = discovery::loadAutoDiscoveryConfig(path);
  if (loaded.ok() && loaded->has_value()) {
    // Saved again, the file reads back as the same credentials.
    fuzz::checkValidJSON(discovery::encodeAutoDiscoveryConfig(**loaded), "encoded credentials");
    const std::string copy = g_dir + "/copy.json";
    VORLIX_FUZZ_CHECK(discovery::saveAutoDiscoveryConfig(copy, **loaded).ok(), copy);
    checkReadsBack(**loaded, copy);
  }

  // An input without a separator has an empty second part and tests only the file.
  if (parts[1].empty()) return 0;
  g_responder->setBody(std::string(parts[1]));
  Config config;
  config.Endpoint = "http://127.0.0.1:" + std::to_string(g_responder->port()) + "/";
  config.AutoDiscoveryKey = "fuzz-discovery-key";
  discovery::Registration where;
  where.file_path = g_dir + "/registered.json";
  where.hostName = [] { return std::string("fuzz host"); };
  // A file left by an earlier input must not satisfy the check below.
  unlink(where.file_path.c_str());
  // A refused reply is an acceptable outcome; only a reported success must leave a file holding
  // the token now in config.
  if (discovery::registerWithAutoDiscovery(config, where).ok()) {
    auto stored = discovery::loadAutoDiscoveryConfig(where.file_path);
    VORLIX_FUZZ_CHECK(stored.ok() && stored->has_value(), where.file_path);
    VORLIX_FUZZ_CHECK((*stored)->Token == config.Token, config.Token);
  }
  return 0;
}
