// A WebSocket peer of the tests' own that compresses with zlib directly, so
// that our readers meet deflate streams that Beast did not make: blocking
// loopback sockets, the opening handshake from either side, and messages
// written as permessage-deflate frames (fragmented, with pings between).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace vorlix::ws::testing {

constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kPing = 0x9;

// One frame as it goes on the wire; a client masks with `key`.
inline std::string EncodeFrame(uint8_t opcode, bool fin, bool rsv1, std::string_view payload,
                               bool masked = false, uint32_t key = 0x5a3c9e17) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode));
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> shift));
    }
  }
  if (!masked) return frame.append(payload);
  uint8_t k[4] = {static_cast<uint8_t>(key >> 24), static_cast<uint8_t>(key >> 16),
                  static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)};
  frame.append(reinterpret_cast<const char*>(k), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    frame.push_back(static_cast<char>(payload[i] ^ k[i % 4]));
  return frame;
}

// Raw deflate as a permessage-deflate sender does it: a sync flush per
// message, its 00 00 ff ff taken off. Without context takeover every
// message starts from an empty window.
class MessageDeflater {
 public:
  explicit MessageDeflater(bool context_takeover, int level = Z_DEFAULT_COMPRESSION)
      : takeover_(context_takeover) {
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~MessageDeflater() { deflateEnd(&z_); }
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // An empty message goes out as an empty payload, as sloppy senders do.
  bool bare_empty = false;

  // `flush` Z_FINISH ends the data with a final block, as some senders do.
  std::string Compress(std::string_view message, int flush = Z_SYNC_FLUSH) {
    if (!takeover_ || finished_ || flush == Z_FINISH) deflateReset(&z_);
    finished_ = flush == Z_FINISH;
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z_.avail_in = static_cast<uInt>(message.size());
    int rc;
    do {
      char buffer[64 * 1024];
      z_.next_out = reinterpret_cast<Bytef*>(buffer);
      z_.avail_out = sizeof buffer;
      rc = deflate(&z_, flush);
      out.append(buffer, sizeof buffer - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_SYNC_FLUSH && out.size() >= 4 &&
        out.ends_with(std::string_view("\0\0\xff\xff", 4))) {
      out.resize(out.size() - 4);
    }
    // zlib writes nothing for a flush right after a flush; the header
    // bits of an empty stored block stand for it.
    if (out.empty() && flush == Z_SYNC_FLUSH && !bare_empty) out.push_back('\0');
    return out;
  }

 private:
  bool takeover_;
  bool finished_ = false;
  z_stream z_{};
};

// A compressed message cut into frames of random sizes, sometimes with an
// empty last frame or a ping between two frames.
inline std::string EncodeCompressedMessage(uint8_t opcode, std::string_view payload, bool masked,
                                           std::mt19937_64& rng) {
  std::string wire;
  size_t max_fragment = rng() % 4 == 0 ? 1 + rng() % 4096 : payload.size() + 1;
  size_t at = 0;
  for (bool first = true;; first = false) {
    size_t n = std::min(payload.size() - at, 1 + static_cast<size_t>(rng() % max_fragment));
    at += n;
    bool empty_last_follows = at == payload.size() && n > 0 && rng() % 8 == 0;
    bool fin = at == payload.size() && !empty_last_follows;
    wire += EncodeFrame(first ? opcode : 0, fin, first, payload.substr(at - n, n), masked,
                        static_cast<uint32_t>(rng()));
    if (fin) break;
    if (rng() % 16 == 0) wire += EncodeFrame(kPing, true, false, "p", masked, 7);
  }
  return wire;
}

inline std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n);
  return out;
}

inline std::string AcceptKey(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

// Blocking socket I/O that gives up after `timeout` without progress.
class Conn {
 public:
  explicit Conn(UniqueFd fd, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : fd_(std::move(fd)), timeout_(timeout) {}

  int fd() const { return fd_.get(); }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (!wait(POLLOUT)) return false;
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads up to the end of an HTTP head; the bytes after it stay unread.
  bool ReadHead(std::string* head) {
    head->clear();
    char c;
    while (!head->ends_with("\r\n\r\n")) {
      if (head->size() > 16 * 1024 || !wait(POLLIN)) return false;
      ssize_t n = ::recv(fd_.get(), &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      head->push_back(c);
    }
    return true;
  }

  void Close() { fd_.reset(); }

 private:
  bool wait(short events) {
    pollfd p{fd_.get(), events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

inline std::string HeaderValue(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return {};
  at += 3 + name.size();
  size_t end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

// The server's side of the opening handshake, accepting permessage-deflate.
inline bool AcceptUpgrade(Conn& conn, bool context_takeover) {
  std::string head;
  if (!conn.ReadHead(&head)) return false;
  std::string key = HeaderValue(head, "sec-websocket-key");
  if (key.empty() || HeaderValue(head, "sec-websocket-extensions").find("permessage-deflate") ==
                         std::string::npos) {
    return false;
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\nSec-WebSocket-Extensions: permessage-deflate";
  if (!context_takeover) reply += "; server_no_context_takeover";
  reply += "\r\n\r\n";
  return conn.WriteAll(reply);
}

// The client's side; true when the server agreed to permessage-deflate.
inline bool Upgrade(Conn& conn, std::string_view target, bool context_takeover) {
  std::string request =
      "GET " + std::string(target) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate";
  if (!context_takeover) request += "; client_no_context_takeover";
  request += "\r\n\r\n";
  std::string head;
  if (!conn.WriteAll(request) || !conn.ReadHead(&head)) return false;
  return head.starts_with("HTTP/1.1 101") &&
         HeaderValue(head, "sec-websocket-accept") == AcceptKey("dGhlIHNhbXBsZSBub25jZQ==") &&
         HeaderValue(head, "sec-websocket-extensions").find("permessage-deflate") !=
             std::string::npos;
}

// A listening socket on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_.valid() ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  uint16_t port() const { return port_; }

  // The next connection, or an empty descriptor after `timeout`.
  UniqueFd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return UniqueFd();
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:port, or an empty descriptor.
inline UniqueFd ConnectLoopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace vorlix::ws::testing
