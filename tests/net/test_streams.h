// ByteStreams for the protocol tests: scripted bytes in memory, a socket,
// and an OpenSSL client connection that asks for "h2" by ALPN.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/unique_fd.h"
#include "net/byte_stream.h"

namespace vorlix::testing {

// Replays `incoming` at most `chunk` bytes per read, then reports the
// peer's close; records what was written.
class ScriptedStream : public net::ByteStream {
 public:
  explicit ScriptedStream(std::string incoming, size_t chunk = 1)
      : incoming_(std::move(incoming)), chunk_(chunk) {}

  Result<size_t> ReadSome(std::span<char> buffer) override {
    size_t n = std::min({buffer.size(), chunk_, incoming_.size() - at_});
    std::memcpy(buffer.data(), incoming_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error WriteAll(std::string_view data) override {
    written_.append(data);
    return Error();
  }

  const std::string& written() const { return written_; }
  std::string unread() const { return incoming_.substr(at_); }

 private:
  std::string incoming_;
  size_t chunk_;
  size_t at_ = 0;
  std::string written_;
};

// Blocks on a connected socket; a read or write that waits longer than the
// socket's timeout fails, so a broken test ends instead of hanging.
class FdStream : public net::ByteStream {
 public:
  explicit FdStream(UniqueFd fd, int timeout_seconds = 30) : fd_(std::move(fd)) {
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }

  Result<size_t> ReadSome(std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Error::FromErrno(errno, "recv");
    }
  }
  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno(errno, "send");
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// A TCP connection to 127.0.0.1 or ::1; invalid on failure.
inline UniqueFd ConnectLoopback(int port, bool ipv6 = false) {
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  return rc == 0 ? std::move(fd) : UniqueFd();
}

// TLS over a socket, the server's certificate checked against `ca_file`;
// Open fails unless the server picks "h2".
class TlsStream : public net::ByteStream {
 public:
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  Error Open(int port, const std::string& ca_file) {
    socket_ = std::make_unique<FdStream>(ConnectLoopback(port));
    if (socket_->fd() < 0) return Error::New("connect failed");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
      return Error::New("cannot load " + ca_file);
    }
    static const unsigned char kAlpn[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof(kAlpn));
    // Fewer, larger reads, as a buffered TLS stream does.
    SSL_CTX_set_read_ahead(ctx_, 1);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, socket_->fd());
    if (SSL_connect(ssl_) != 1) return Error::New("TLS handshake failed: " + lastError());
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (std::string(reinterpret_cast<const char*>(proto), len) != "h2") {
      return Error::New("server did not pick h2");
    }
    return Error();
  }

  Result<size_t> ReadSome(std::span<char> buffer) override {
    int n =
        SSL_read(ssl_, buffer.data(), static_cast<int>(std::min<size_t>(buffer.size(), 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return Error::New("TLS read failed: " + lastError());
  }
  Error WriteAll(std::string_view data) override {
    while (!data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) return Error::New("TLS write failed: " + lastError());
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

 private:
  static std::string lastError() {
    char text[256] = "unknown";
    if (unsigned long code = ERR_get_error(); code != 0) {
      ERR_error_string_n(code, text, sizeof(text));
    }
    return text;
  }

  std::unique_ptr<FdStream> socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace vorlix::testing
