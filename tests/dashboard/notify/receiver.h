// A webhook receiver on 127.0.0.1 for the notification tests: records every
// request and answers with the status the test chooses; or, made silent,
// accepts connections and never answers.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlix::dashboard::alerts::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Plays the far end of a webhook inside the test process: an io thread accepts connections and,
// unless silent, reads one request from a connection, records it and answers, while test threads
// look at the record. Control runs from Accept to Read to the write handler, and Accept queues
// itself again once a connection is taken. The two sides meet in requests_, which mu_ guards and
// changed_ announces, and in an atomic connection count.
struct Received {
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class Receiver {
 public:
  // `status(n)` answers the n-th request (0-based); 200 by default.
  explicit Receiver(std::function<int(size_t)> status = {}, bool silent = false)
      : status_(std::move(status)), silent_(silent), acceptor_(io_) {
    // Port 0 lets the system pick a free port; the real number is read back after the bind.
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the io context has no
    // work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    // Accept keeps an operation pending in io_, so without stop() run() would not return and
    // join() would hang.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<Received> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t connections() const { return connections_.load(); }
  // Waits until `n` requests came (true) or `timeout` passed.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    // The count is tested before sleeping, so requests that came before the call are seen too.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

 private:
  struct Session {
    explicit Session(asio::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
  };

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++connections_;
      auto s = std::make_shared<Session>(io_);
      s->stream.socket() = std::move(socket);
      if (silent_) {
        held_.push_back(s);  // open, unanswered, until the receiver goes
      } else {
        Read(s);
      }
      Accept();
    });
  }

  void Read(const std::shared_ptr<Session>& s) {
    s->request = {};
    http::async_read(s->stream, s->buffer, s->request, [this, s](beast::error_code ec, size_t) {
      if (ec) return;
      Received r;
      r.target = std::string(s->request.target());
      // A header sent twice keeps the later value, since both write to the same lower-cased key.
      for (const auto& field : s->request) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(field.value());
      }
      r.body = s->request.body();
      r.at = std::chrono::steady_clock::now();
      size_t index = 0;
      {
        // Index and insertion share one lock, so index n is the request's place in requests_. The
        // lock is released before status_ runs, so that callback may call requests() itself.
        std::lock_guard lock(mu_);
        index = requests_.size();
        requests_.push_back(std::move(r));
      }
      changed_.notify_all();
      const int status = status_ ? status_(index) : 200;
      // 11 is Beast's way of writing HTTP/1.1. With keep_alive(false) and the shutdown after the
      // write, a connection serves one request.
      s->response = {static_cast<http::status>(status), 11};
      s->response.body() = status == 200 ? "ok" : "try later";
      s->response.keep_alive(false);
      s->response.prepare_payload();
      http::async_write(s->stream, s->response, [s](beast::error_code, size_t) {
        beast::error_code ignored;
        s->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      });
    });
  }

  std::function<int(size_t)> status_;
  const bool silent_;
  // Declared before the acceptor and the held sessions, so that it outlives their sockets on
  // destruction.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::shared_ptr<Session>> held_;  // only touched on the io thread
  std::atomic<size_t> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Received> requests_;  // guarded by mu_
};

}  // namespace vorlix::dashboard::alerts::testing
