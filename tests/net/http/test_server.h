// A small HTTP/1.1 server on 127.0.0.1 for the client tests: one thread
// accepts, one thread per connection answers; all are joined when the
// server goes away.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "common/unique_fd.h"
#include "net/http/client.h"

namespace vorlix::testing {

struct ReceivedRequest {
  std::string method, target;
  http::Headers headers;  // in arrival order
  std::string body;
  // Names are compared without regard to case and the first match wins. A missing header and an
  // empty one both give "".
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return "";
  }
};

// raw goes out byte for byte, which lets a test send malformed replies. mode decides what follows:
// the next request, silence, or filler without end.
struct Reply {
  std::string raw;  // status line, headers, blank line, body
  enum class Mode { kNormal, kStall, kEndlessBody, kEndlessHeaders } mode = Mode::kNormal;

  // extra must consist of whole header lines, each with its own line end, because the blank line
  // follows directly. The computed Content-Length lets the client find the end of the body and
  // keep the connection.
  static Reply Text(std::string status_line, std::string body, std::string extra = "") {
    return {"HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n" + extra + "\r\n" + body};
  }
};

class TestServer {
 public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket already listens when the constructor returns, so a client can connect at once. The
  // acceptor starts last, after everything it uses is set up.
  explicit TestServer(Handler handler)
      : handler_(std::move(handler)),
        listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        wake_(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_.get(), 64);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Once the acceptor has ended, no connection or worker can be added. Shutting
  // the sockets down then wakes workers blocked in recv or send. They are joined without mu_ held,
  // because finish() needs it.
  ~TestServer() {
    stopping_ = true;
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof(one));
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Shut down but not closed: each worker closes its own descriptor in finish().
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  // Returns a copy, because workers may append while the caller is reading.
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Closed when the first request has arrived.
  const Signal& first_request() const { return first_request_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // An interrupted poll is not an error: revents are still zero, so the loop simply goes round
      // again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (stopping_ || (fds[1].revents & POLLIN)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      // Held across both steps, so the descriptor is in open_ before its worker can reach finish()
      // and remove it.
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // send may take only part of the data, so it repeats with the rest. MSG_NOSIGNAL makes a closed
  // peer show up as a failed call instead of a SIGPIPE that would end the test process.
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Serves one connection until the client closes it or a reply mode ends it. buffer outlives each
  // round because a read may already contain the start of the next request.
  void serve(int fd) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      ReceivedRequest request;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      request.method = line.substr(0, line.find(' '));
      // The target lies between the first and last space. In "GET /end HTTP/1.1" these are at 3
      // and 8, so 4 characters from position 4 give "/end".
      request.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      // at points to the line end before a field, hence the + 2. The head was cut before its final
      // line end, so the last field finds no next one and ends the loop.
      for (size_t at = line_end; at != std::string::npos && at < head.size();) {
        size_t next = head.find("\r\n", at + 2);
        std::string field = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
        size_t colon = field.find(':');
        if (colon != std::string::npos) {
          // A value that is empty or all spaces has no such position and is stored as "".
          size_t value = field.find_first_not_of(' ', colon + 1);
          request.headers.emplace_back(field.substr(0, colon),
                                       value == std::string::npos ? "" : field.substr(value));
        }
        at = next;
      }
      size_t length = 0;
      // Only Content-Length marks a body here; without it the body is taken as empty.
      if (std::string cl = request.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      // Runs on the connection's own thread without mu_, so handlers of several connections may
      // overlap and block. State they share needs its own lock.
      Reply reply = handler_(request);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before any reply byte is sent, so a client that has its answer finds the
        // request in requests().
        requests_.push_back(request);
      }
      first_request_.Close();
      switch (reply.mode) {
        case Reply::Mode::kNormal:
          if (!sendAll(fd, reply.raw)) return finish(fd);
          break;
        case Reply::Mode::kStall:
          // Until the client gives up or the server stops.
          while (::recv(fd, chunk, sizeof(chunk), 0) > 0) {
          }
          return finish(fd);
        case Reply::Mode::kEndlessBody:
        case Reply::Mode::kEndlessHeaders: {
          bool headers = reply.mode == Reply::Mode::kEndlessHeaders;
          std::string filler =
              headers ? "X-Filler: " + std::string(1000, 'f') + "\r\n" : std::string(65536, 'b');
          if (!sendAll(fd, reply.raw)) return finish(fd);
          // Ends when the client hangs up and send fails, or when the server is stopping.
          while (!stopping_ && sendAll(fd, filler)) {
          }
          return finish(fd);
        }
      }
    }
  }

  // Removing and closing happen under one lock. Otherwise the destructor could shut down a number
  // that the system had already given to another descriptor.
  void finish(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  UniqueFd listen_;
  UniqueFd wake_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> open_;                  // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;       // guarded by mu_ until the acceptor ends
  Signal first_request_;
  std::thread acceptor_;
};

}  // namespace vorlix::testing
