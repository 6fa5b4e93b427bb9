/*
 * Provides a byte stream over a socket, with a deadline and cancellation, and a TLS client stream
 * over any lower ByteStream. OpenSSL reaches the lower stream through a custom BIO, so encrypted
 * bytes pass through that stream's ReadSome and WriteAll, and its time limits apply to TLS too. An
 * error from below is parked in the TLSStream while OpenSSL unwinds, and failure() then hands it
 * back in place of OpenSSL's own. The SSL_CTX and the trust store are built once and shared by the
 * sessions of the process.
 */
#include "net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "net/dns/net_util.h"

namespace vorlix::net {

// The socket is made non-blocking so that recv and send return EAGAIN instead of hanging, which
// lets wait() apply the deadline and the cancel signal.
SocketStream::SocketStream(UniqueFd fd) : fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
}

// Both settings hold for all later waits until replaced. The signal is only pointed to, so it must
// stay alive while it is set; null turns cancellation off.
void SocketStream::SetDeadline(SteadyClock::time_point deadline, const Signal* cancel) {
  deadline_ = deadline;
  cancel_ = cancel;
}

Error SocketStream::wait(short events, std::string_view op) {
  for (;;) {
    if (cancel_ != nullptr && cancel_->closed()) return Error::New(std::string(kCanceledText));
    if (SteadyClock::now() >= deadline_) return Errorf("%s: %s", op, kTimeoutText);
    pollfd pfd{fd_.get(), events, 0};
    // poll sleeps for a limited slice. When it ends with nothing ready, or a signal interrupts it,
    // the loop checks cancellation and deadline again.
    int ready = ::poll(&pfd, 1, dns::pollSliceMillis(deadline_));
    if (ready < 0 && errno != EINTR) return Error::FromErrno(errno, Format("%s: poll", op));
    if (ready > 0) return Error();
  }
}

Result<size_t> SocketStream::ReadSome(std::span<char> buffer) {
  if (buffer.empty()) return size_t{0};
  // Bytes given back by Unread come first and are returned without touching the socket, even if
  // more would fit in the buffer.
  if (!unread_.empty()) {
    size_t n = std::min(buffer.size(), unread_.size());
    std::memcpy(buffer.data(), unread_.data(), n);
    unread_.erase(0, n);
    return n;
  }
  for (;;) {
    if (!fd_.valid()) return Error::New("read: use of closed network connection");
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    // Zero is the end of the stream. The deadline is looked at only in wait(), so data that has
    // already arrived is still delivered after it has passed.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "read");
    VORLIX_RETURN_IF_ERROR(wait(POLLIN, "read"));
  }
}

Error SocketStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (!fd_.valid()) return Error::New("write: use of closed network connection");
    // With MSG_NOSIGNAL a closed peer gives an EPIPE error rather than a SIGPIPE, which would end
    // the process by default.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno(errno, "write");
    VORLIX_RETURN_IF_ERROR(wait(POLLOUT, "write"));
  }
  return Error();
}

// New data goes in front of what is already there: Unread("b") and then Unread("a") reads back as
// "ab".
void SocketStream::Unread(std::string_view data) { unread_.insert(0, data); }

bool SocketStream::PeerSpoke() const {
  if (!fd_.valid() || !unread_.empty()) return true;
  pollfd pfd{fd_.get(), POLLIN, 0};
  // The zero timeout makes this a check without waiting. Any result but 0 counts, so a closed
  // connection or a failed poll also gives true.
  return ::poll(&pfd, 1, 0) != 0;
}

void SocketStream::Abort() {
  // Shutting down without closing keeps the descriptor number owned by fd_, and a poll waiting on
  // it wakes up.
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<UniqueFd> SocketStream::Release() {
  // The new owner gets only the descriptor, so bytes held in unread_ would be lost to it.
  if (!unread_.empty()) return Error::New("connection has unread data");
  int flags = ::fcntl(fd_.get(), F_GETFL);
  // Undoes what the constructor set, as the new owner gets a blocking socket. If this fails, fd_
  // keeps the descriptor.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Error::FromErrno(errno, "fcntl");
  }
  return UniqueFd(fd_.release());
}

// --- TLS ---

namespace {

bool isIPLiteral(const std::string& host) {
  return dns::classifyIP(host) != dns::IPFamily::kNone;
}

std::string errorQueueText() {
  // Takes the oldest queued error; the rest are dropped below, so they cannot show up in the
  // report of a later call.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed" -> the reason.
    std::string_view full(buf);
    size_t colon = full.rfind(':');
    text = std::string(colon == full.npos ? full : full.substr(colon + 1));
  }
  ERR_clear_error();
  return text;
}

}  // namespace

Error TLSError(SSL* ssl, std::string_view what) {
  if (ssl != nullptr) {
    // Checked first because the stored result says why the certificate failed, while the queue
    // only has the general "certificate verify failed".
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
    }
  }
  std::string reason = errorQueueText();
  if (reason.empty()) return Errorf("tls: %s failed", what);
  return Errorf("tls: %s", reason);
}

namespace {

// The roots, given only to sessions that verify and built on the first of
// them: a process that verifies nothing (IgnoreUnsafeCert) never reads a
// bundle that SSL_CERT_FILE names, some 0.7 MB for the system one. Built in
// full before it is shared, then only read.
X509_STORE* trustStore() {
  static X509_STORE* const store = [] {
    X509_STORE* roots = X509_STORE_new();
    if (roots == nullptr) return roots;
    // The hashed directory is read one certificate at a time as needed; the
    // bundle file would put every root into memory. A bundle named in
    // SSL_CERT_FILE is still honoured.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    X509_STORE_load_path(roots, dir != nullptr ? dir : X509_get_default_cert_dir());
    if (const char* file = std::getenv(X509_get_default_cert_file_env())) {
      X509_STORE_load_file(roots, file);
    }
    // Failed loads are not reported here, since one source may be absent. Their queued errors are
    // cleared so that they do not surface in a later TLS error.
    ERR_clear_error();
    return roots;
  }();
  return store;
}

}  // namespace

Result<SSL_CTX*> ClientTLSContext() {
  static std::once_flag once;
  static SSL_CTX* context = nullptr;
  static std::string failure;
  // Runs once per process. A failure is kept as well: later calls return the same error and do not
  // try again.
  std::call_once(once, [] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
      failure = errorQueueText();
      return;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Servers that close without close_notify end a reply like a TCP close.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // An idle connection (a pooled one, a WebSocket between reports) gives its
    // record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    context = ctx;
  });
  if (context == nullptr) return Errorf("tls: cannot create a context: %s", failure);
  return context;
}

Error ConfigureTLSSession(SSL* ssl, const TLSOptions& options) {
  const std::string& name = options.server_name;
  // Server name indication carries host names only, so an IP literal is left out here and, when
  // verifying, is matched as an address further down.
  if (!name.empty() && !isIPLiteral(name) &&
      SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Error::New("tls: cannot set server name");
  }
  if (options.verify) {
    X509_STORE* roots = trustStore();
    // The set1 call takes its own reference, so freeing a session leaves the shared store alive.
    if (roots == nullptr || SSL_set1_verify_cert_store(ssl, roots) != 1) {
      return Error::New("tls: cannot load the trust store");
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = isIPLiteral(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (ok != 1) return Error::New("tls: cannot set the name to verify");
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!options.alpn.empty()) {
    std::string wire;
    for (const std::string& proto : options.alpn) {
      // ALPN wants each name behind its length in one byte: "h2" and "http/1.1" become 02 "h2" 08
      // "http/1.1", 12 bytes in all. A name must therefore be 1 to 255 bytes long.
      wire.push_back(static_cast<char>(proto.size()));
      wire += proto;
    }
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return Error::New("tls: cannot set ALPN");
    }
  }
  return Error();
}

// A BIO whose reads and writes go to the lower ByteStream.
struct TLSStream::BioGlue {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlix-stream");
      BIO_meth_set_write(meth, &BioGlue::write);
      BIO_meth_set_read(meth, &BioGlue::read);
      BIO_meth_set_ctrl(meth, &BioGlue::ctrl);
      BIO_meth_set_create(meth, [](BIO* bio) {
        // OpenSSL refuses reads and writes on a BIO that is not marked as initialised.
        BIO_set_init(bio, 1);
        return 1;
      });
      return meth;
    }();
    return m;
  }
  static int write(BIO* bio, const char* data, int len) {
    auto* self = static_cast<TLSStream*>(BIO_get_data(bio));
    if (Error err = self->lower_.WriteAll(std::string_view(data, static_cast<size_t>(len)));
        !err.ok()) {
      // The real error is kept for failure(), as a BIO can only return a number. No retry flag is
      // set, so OpenSSL treats -1 as final.
      self->lower_error_ = std::move(err);
      return -1;
    }
    return len;
  }
  static int read(BIO* bio, char* data, int len) {
    auto* self = static_cast<TLSStream*>(BIO_get_data(bio));
    Result<size_t> n = self->lower_.ReadSome(std::span<char>(data, static_cast<size_t>(len)));
    if (!n.ok()) {
      self->lower_error_ = n.error();
      return -1;
    }
    // Remembered so that TLSStream::ReadSome can tell a plain close from a failed read.
    if (*n == 0) self->lower_eof_ = true;
    return static_cast<int>(*n);
  }
  // OpenSSL flushes during the handshake and needs a success. Nothing is buffered here, so there
  // is nothing to do.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TLSStream::TLSStream(ByteStream& lower) : lower_(lower) {}

TLSStream::~TLSStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Result<std::unique_ptr<TLSStream>> TLSStream::Handshake(ByteStream& lower,
                                                        const TLSOptions& options) {
  Result<SSL_CTX*> ctx = ClientTLSContext();
  if (!ctx.ok()) return ctx.error();
  std::unique_ptr<TLSStream> stream(new TLSStream(lower));
  stream->ssl_ = SSL_new(*ctx);
  if (stream->ssl_ == nullptr) return TLSError(nullptr, "session");
  VORLIX_RETURN_IF_ERROR(ConfigureTLSSession(stream->ssl_, options));
  BIO* bio = BIO_new(BioGlue::method());
  if (bio == nullptr) return TLSError(nullptr, "bio");
  // The BIO holds the stream's address, so the object must stay where it is; the unique_ptr gives
  // it a fixed place on the heap.
  BIO_set_data(bio, stream.get());
  // With one BIO for both directions SSL_set_bio takes over its single reference, and SSL_free
  // releases it.
  SSL_set_bio(stream->ssl_, bio, bio);
  ERR_clear_error();
  int rc = SSL_connect(stream->ssl_);
  if (rc != 1) return stream->failure(rc, "handshake");
  return stream;
}

Error TLSStream::failure(int rc, std::string_view what) {
  // The lower stream's error, such as a timeout or a cancellation, wins and is returned unchanged.
  // The exchange also resets the field, so a later failure does not report it again.
  if (!lower_error_.ok()) {
    ERR_clear_error();
    return std::exchange(lower_error_, Error());
  }
  int kind = SSL_get_error(ssl_, rc);
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Errorf("tls: %s: connection closed by peer", what);
  }
  return TLSError(ssl_, what);
}

Result<size_t> TLSStream::ReadSome(std::span<char> buffer) {
  if (buffer.empty()) return size_t{0};
  size_t got = 0;
  // SSL_get_error also looks at this thread's error queue, so an old entry there could turn a
  // harmless result into a failure.
  ERR_clear_error();
  int rc = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
  if (rc == 1) return got;
  int kind = SSL_get_error(ssl_, rc);
  // The peer's close_notify ends the stream, as does a bare close of the lower stream in the next
  // check; both read as 0 bytes.
  if (kind == SSL_ERROR_ZERO_RETURN) return size_t{0};
  if (kind == SSL_ERROR_SYSCALL && lower_error_.ok() && lower_eof_) return size_t{0};
  return failure(rc, "read");
}

Error TLSStream::WriteAll(std::string_view data) {
  while (!data.empty()) {
    size_t done = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_, data.data(), data.size(), &done);
    if (rc != 1) return failure(rc, "write");
    data.remove_prefix(done);
  }
  return Error();
}

std::string TLSStream::alpn() const {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &proto, &len);
  return proto == nullptr ? "" : std::string(reinterpret_cast<const char*>(proto), len);
}

// Counts bytes already decrypted inside OpenSSL. Polling the socket would not show them, so a
// caller that waits for input has to ask here too.
bool TLSStream::Pending() const { return SSL_pending(ssl_) > 0; }

// The caller must free the session, and the destructor then finds null. Its BIO still points to
// this object, which must outlive any I/O on the session.
SSL* TLSStream::Release() { return std::exchange(ssl_, nullptr); }

}  // namespace vorlix::net
