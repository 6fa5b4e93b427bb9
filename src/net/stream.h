// The byte streams a connection is built from: a TCP socket with the
// deadline and cancel signal of the operation in progress, and TLS over any
// other ByteStream (so TLS to a target can run inside TLS to a proxy).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "common/unique_fd.h"
#include "net/byte_stream.h"

namespace vorlix::net {

// The reasons callers recognise in stream errors.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kCanceledText = "context canceled";

// A connected TCP socket (non-blocking underneath; the calls block until the
// deadline or the cancel signal). Not safe for concurrent use, except
// Abort, which any thread may call.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(UniqueFd fd);

  // Applies to every later read and write until changed. `cancel` may be null.
  void SetDeadline(SteadyClock::time_point deadline, const Signal* cancel);
  SteadyClock::time_point deadline() const { return deadline_; }
  const Signal* cancel() const { return cancel_; }

  Result<size_t> ReadSome(std::span<char> buffer) override;
  Error WriteAll(std::string_view data) override;

  // Bytes a handshake read past its end; they come first on the next read.
  void Unread(std::string_view data);

  // True when the peer closed or sent something unasked: not to be reused.
  bool PeerSpoke() const;
  // Wakes a blocked read or write (they fail) and ends the connection.
  void Abort();

  int fd() const { return fd_.get(); }
  // The descriptor in blocking mode, for a caller that takes the connection over.
  Result<UniqueFd> Release();

 private:
  Error wait(short events, std::string_view op);
  UniqueFd fd_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  const Signal* cancel_ = nullptr;
  std::string unread_;
};

struct TLSOptions {
  std::string server_name;  // SNI and the name checked; an IP literal is checked as one
  bool verify = true;
  std::vector<std::string> alpn;  // offered in this order; none when empty
};

// Applies the verification, SNI and ALPN of `options` to an OpenSSL session
// (also used by the WebSocket's own TLS stream).
Error ConfigureTLSSession(SSL* ssl, const TLSOptions& options);
// The process's client TLS context: TLS 1.2 at least. ConfigureTLSSession
// gives the sessions that verify the system trust store.
Result<SSL_CTX*> ClientTLSContext();
// "tls: ..." from the OpenSSL error queue and the session's verify result.
Error TLSError(SSL* ssl, std::string_view what);

// TLS over `lower`, which must outlive it.
class TLSStream : public ByteStream {
 public:
  ~TLSStream() override;
  // Runs the handshake over `lower`.
  static Result<std::unique_ptr<TLSStream>> Handshake(ByteStream& lower, const TLSOptions& options);

  Result<size_t> ReadSome(std::span<char> buffer) override;
  Error WriteAll(std::string_view data) override;
  // The protocol the server picked by ALPN; empty when none.
  std::string alpn() const;
  // Data already decrypted and not read yet.
  bool Pending() const;
  // Gives the session up (its BIO still points here: replace it at once).
  SSL* Release();

 private:
  explicit TLSStream(ByteStream& lower);
  Error failure(int rc, std::string_view what);
  struct BioGlue;
  ByteStream& lower_;
  SSL* ssl_ = nullptr;
  Error lower_error_;  // what the lower stream said, when it caused the failure
  bool lower_eof_ = false;
};

}  // namespace vorlix::net
