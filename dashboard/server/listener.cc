// The dashboard's listener and lifecycle: binds, accepts, and starts and
// stops the network threads.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>

#include "common/format.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "dashboard/server/http_session.h"
#include "dashboard/server/impl.h"

namespace vorlix::dashboard {
namespace {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Start checks the options, loads the certificate, starts the web workers when there is a web
// handler, opens the listening socket and then runs one io_context on a set of threads. Accepting
// alternates between AcceptLoop, which waits until the listening socket is readable, and
// AcceptReady, which takes connections until none is waiting and hands them to StartHttpSession.
// The acceptor works on accept_strand_, while an accepted socket gets a strand of its own. Start
// and Stop exclude each other through lifecycle_mu_, and teardown must keep its order because
// pending handlers still refer to the Impl and its io_context.
constexpr size_t kMaxPemSize = 1 << 20;

// Checks the total after each piece, so a path that never ends, such as a device, gives an error
// instead of filling memory. A file of exactly 1048576 bytes passes; one byte more fails.
Result<std::string> ReadPem(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxPemSize) return Errorf("read %s: larger than %d bytes", path, kMaxPemSize);
  }
  return out;
}

Error LoadTls(ssl::context& ctx, const ServerOptions& options) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  Result<std::string> cert = ReadPem(options.tls_cert_file);
  if (!cert.ok()) return Error::Wrap("tls certificate", cert.error());
  Result<std::string> key = ReadPem(options.tls_key_file);
  if (!key.ok()) return Error::Wrap("tls key", key.error());
  beast::error_code ec;
  // The chain goes in before the key: OpenSSL then compares the two and rejects a pair that does
  // not match here, at start, rather than at a handshake.
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Errorf("tls certificate %s: %s", options.tls_cert_file, ec.message());
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Errorf("tls key %s: %s", options.tls_key_file, ec.message());
  return Error();
}

void AcceptLoop(Server::Impl& impl);

// Accepts with accept4 so the new descriptor is close-on-exec from birth.
void AcceptReady(Server::Impl& impl) {
  tcp::acceptor& acceptor = *impl.acceptor_;
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // No connection is waiting any more, so go back to waiting for readability.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return AcceptLoop(impl);
      const Error err = Error::FromErrno(errno, "accept");
      log::Println("dashboard:", err);
      // Out of descriptors or memory: try again a little later instead of spinning.
      auto pause = std::make_shared<asio::steady_timer>(*impl.accept_strand_,
                                                        std::chrono::milliseconds(200));
      // The callback's copy of `pause` keeps the timer alive; without it the timer would be
      // destroyed on return and the wait cancelled.
      pause->async_wait([&impl, pause](beast::error_code ec) {
        if (!ec) AcceptLoop(impl);
      });
      return;
    }
    beast::error_code ec;
    tcp::socket socket(asio::make_strand(*impl.io_));
    // The socket owns fd only once assign has succeeded, so the error path has to close it by
    // hand.
    socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      log::Printf("dashboard: accept: %s", ec.message());
      continue;
    }
    StartHttpSession(impl, std::move(socket));
  }
}

void AcceptLoop(Server::Impl& impl) {
  impl.acceptor_->async_wait(
      tcp::acceptor::wait_read,
      asio::bind_executor(*impl.accept_strand_, [&impl](beast::error_code ec) {
        if (ec) {
          if (ec != asio::error::operation_aborted)
            log::Printf("dashboard: listen: %s", ec.message());
          return;
        }
        AcceptReady(impl);
      }));
}

Error Listen(Server::Impl& impl) {
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(impl.options.address, ec);
  if (ec) return Errorf("invalid listen address %q", impl.options.address);
  const tcp::endpoint endpoint(address, impl.options.port);
  // Created by hand so that close-on-exec is set from the start. Non-blocking mode matters too:
  // AcceptReady calls accept4 until it reports EAGAIN, and would otherwise block a network thread.
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::FromErrno(errno, "socket");
  impl.accept_strand_.emplace(asio::make_strand(*impl.io_));
  impl.acceptor_.emplace(*impl.accept_strand_);
  impl.acceptor_->assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("listen: %s", ec.message());
  }
  // Has to come before bind to take effect. A failure here is not fatal, as bind overwrites ec.
  impl.acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  impl.acceptor_->bind(endpoint, ec);
  if (ec) return Errorf("listen on %s: %s", impl.options.address, ec.message());
  impl.acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on %s: %s", impl.options.address, ec.message());
  // With a configured port of 0 the system picks one, so the real port is read back from the
  // socket.
  const tcp::endpoint local = impl.acceptor_->local_endpoint(ec);
  if (ec) return Errorf("listen: %s", ec.message());
  std::lock_guard<std::mutex> lock(impl.mu_);
  impl.port_ = local.port();
  return Error();
}

}  // namespace

Error Server::Impl::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  if (started_) return Error::New("dashboard: already started");
  // Set before anything can fail: Start runs once per Impl, and a second call is refused even if
  // the first returned an error.
  started_ = true;
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return Error::New("dashboard: a TLS certificate needs its key, and a key its certificate");
  }
  if (!options.tls_cert_file.empty()) {
    tls_.emplace(ssl::context::tls_server);
    if (Error err = LoadTls(*tls_, options)) {
      tls_.reset();
      return Error::Wrap("dashboard", err);
    }
  }
  // Before anything is accepted, so that no request finds the pool unready.
  if (options.web) {
    if (Error err = web_pool_.Start(std::max<size_t>(options.web_workers, 1),
                                    std::max<size_t>(options.web_queue_limit, 1))) {
      tls_.reset();
      return Error::Wrap("dashboard", err);
    }
  }
  io_.emplace(static_cast<int>(std::max<size_t>(options.threads, 1)));
  if (Error err = Listen(*this)) {
    web_pool_.Close();
    web_pool_.Join();
    acceptor_.reset();
    accept_strand_.reset();
    io_.reset();
    return Error::Wrap("dashboard", err);
  }
  // Keeps run() from returning while no handler is pending.
  work_.emplace(asio::make_work_guard(*io_));
  asio::post(*accept_strand_, [this] { AcceptLoop(*this); });
  try {
    for (size_t i = 0; i < std::max<size_t>(options.threads, 1); ++i) {
      threads_.emplace_back([this] {
        // An exception from a handler comes out of run(), so the thread logs it and enters run()
        // again.
        for (;;) {
          try {
            io_->run();
            return;
          } catch (const std::exception& e) {
            log::Printf("dashboard: handler failed: %s", e.what());
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Some threads may be running already, so this takes the full teardown; it calls StopLocked
    // because lifecycle_mu_ is already held.
    StopLocked();
    return Errorf("dashboard: start threads: %s", e.what());
  }
  return Error();
}

void Server::Impl::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mu_);
  StopLocked();
}

void Server::Impl::StopLocked() {
  if (!io_ || stopped_) return;
  stopped_ = true;
  web_pool_.Close();
  CloseAll();
  work_.reset();
  io_->stop();
  // Waits for the network threads, so Stop must not be called from a handler running on one of
  // them.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Handlers still running post their replies to the stopped context, which
  // must outlive them.
  web_pool_.Join();
  beast::error_code ignored;
  if (acceptor_) acceptor_->close(ignored);
  acceptor_.reset();
  accept_strand_.reset();
  io_.reset();  // destroys the handlers left, and with them the connections
  tls_.reset();
}

}  // namespace vorlix::dashboard
