// The fake HTTP/2 server behind TLS on 127.0.0.1 with ALPN "h2", so an HTTP
// client reaches it as any https server. Every accepted connection gets a
// fake server of its own, scripted by the connection's number (0, 1, ...).
// The certificate is self-signed for 127.0.0.1: clients skip verification
// or trust it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "net/fake_http2_server.h"

namespace vorlix::testing {

// One acceptor thread hands each connection to a thread of its own, which finishes the TLS
// handshake and then relays bytes between the client and a FakeHttp2Server. Key, certificate,
// context and port are all set before the acceptor starts, so url() and certPEM() can be used once
// the constructor returns. The waits last at most 50 ms before stop_ is looked at again, which is
// how the destructor brings the threads to an end.
class TlsHttp2Server {
 public:
  using ScriptFor = std::function<FakeHttp2Server::Script(int connection)>;

  // `script_for` runs on the connection threads, so overlapping connections may call it at the
  // same time; whatever it captures must allow that and outlive the server.
  explicit TlsHttp2Server(ScriptFor script_for) : script_for_(std::move(script_for)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // The field counts from zero, so 2 means X.509 v3, the version that may carry the extensions
    // added below.
    X509_set_version(cert, 2);
    // Clients match an IP address against the alternative names, and CA:TRUE lets a client load
    // this same certificate as its trust anchor.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(pem, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    cert_pem_.assign(data, static_cast<size_t>(size));
    BIO_free(pem);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_alpn_select_cb(ctx_, &TlsHttp2Server::selectH2, nullptr);

    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 16);
    // The address was bound with port 0, so the kernel chose a free port; it has to be read back.
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TlsHttp2Server() {
    // The acceptor is joined first, so no thread can be added after the swap. The context goes
    // last, since the connection threads create their SSL objects from it.
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int accepted() const { return accepted_.load(); }
  const std::string& certPEM() const { return cert_pem_; }

 private:
  static int selectH2(SSL*, const unsigned char** out, unsigned char* outlen,
                      const unsigned char* in, unsigned int inlen, void*) {
    // Static because `*out` may point into this list after the callback has returned.
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kH2, sizeof kH2, in, inlen) !=
        OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }

  void acceptLoop() {
    while (!stop_) {
      pollfd pfd{listener_.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 50) <= 0) continue;
      // Non-blocking, so that an SSL call returns with a "want" error and the thread can wait in
      // steps that notice stop_.
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      // Counted before the handshake: a connection that fails it still uses up a number, though
      // its script is never asked for.
      const int number = accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mu_);
      threads_.emplace_back([this, fd, number] { serve(UniqueFd(fd), number); });
    }
  }

  // Waits until `fd` is ready for `events`; false once the server stops.
  bool wait(int fd, short events) {
    while (!stop_) {
      pollfd pfd{fd, events, 0};
      if (::poll(&pfd, 1, 50) > 0) return true;
    }
    return false;
  }

  // Whether SSL's last call may be retried after waiting.
  bool retry(SSL* ssl, int fd, int rc) {
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ) return wait(fd, POLLIN);
    if (err == SSL_ERROR_WANT_WRITE) return wait(fd, POLLOUT);
    return false;
  }

  // Moves bytes between the TLS connection and the fake server's socket.
  void serve(UniqueFd tcp, int number) {
    // Destroyed before `tcp`, which keeps ownership of the descriptor; SSL_set_fd only borrows it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_), &SSL_free);
    SSL_set_fd(ssl.get(), tcp.get());
    for (int rc; (rc = SSL_accept(ssl.get())) != 1;) {
      if (!retry(ssl.get(), tcp.get(), rc)) return;
    }
    FakeHttp2Server fake(script_for_(number));
    const int plain = fake.client().fd();
    char buf[1 << 14];
    while (!stop_) {
      // Bytes that SSL has already decrypted no longer make the socket readable, so polling for
      // them would only cost time.
      if (SSL_pending(ssl.get()) == 0) {
        pollfd fds[2] = {{tcp.get(), POLLIN, 0}, {plain, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0) continue;
      }
      for (;;) {
        int n = SSL_read(ssl.get(), buf, sizeof buf);
        if (n > 0) {
          if (::send(plain, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
          continue;
        }
        if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ) return;
        break;
      }
      // Either descriptor may have ended the poll, so this read must not block; with nothing to
      // read, `got` is negative and the write loop is skipped.
      ssize_t got = ::recv(plain, buf, sizeof buf, MSG_DONTWAIT);
      if (got == 0) {
        (void)SSL_shutdown(ssl.get());
        return;
      }
      for (ssize_t at = 0; got > 0 && at < got;) {
        // After a "want" error the call is repeated with the same pointer and length, as OpenSSL
        // requires, because `at` moves only on success.
        int n = SSL_write(ssl.get(), buf + at, static_cast<int>(got - at));
        if (n > 0) {
          at += n;
        } else if (!retry(ssl.get(), tcp.get(), n)) {
          return;
        }
      }
    }
  }

  ScriptFor script_for_;
  std::string cert_pem_;
  SSL_CTX* ctx_ = nullptr;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace vorlix::testing
