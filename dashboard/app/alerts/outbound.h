// Outgoing connections of the channels: one attempt's I/O on a context of
// its own under per-step deadlines, cancellable from another thread; the
// address policy that keeps a channel away from the dashboard's own machine;
// and the webhook POST.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vorlix::dashboard::alerts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Carried by errors of an attempt that was cancelled (the dashboard stops).
extern const ErrorTag kCancelled;

class Attempt {
 public:
  Attempt() = default;
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  asio::io_context& io() { return io_; }
  // Starts an operation with `start(done)` and runs the context until done
  // is called, `timeout` passes (timed_out) or Cancel (operation_aborted).
  // After a timeout the caller closes what the operation used.
  ErrorCode Run(const std::function<void(std::function<void(ErrorCode)>)>& start,
                std::chrono::milliseconds timeout);
  // From any thread: the running and every later Run end at once.
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Runs what is ready (a closed socket's aborted handlers), so that nothing
  // outlives the streams the caller is about to destroy.
  void Drain();

 private:
  asio::io_context io_;
  std::atomic<bool> cancelled_{false};
};

// Where channels may connect. Loopback and link-local addresses (and the
// unspecified ones) are refused unless allowed; the dashboard's own port on
// this machine is refused always.
struct AddressPolicy {
  bool allow_loopback = false;
  uint16_t own_port = 0;  // 0: not known
};
// Why `endpoint` is refused; empty when it is allowed. `own_addresses` are
// this machine's interface addresses.
std::string RefusalReason(const tcp::endpoint& endpoint, const AddressPolicy& policy,
                          const std::vector<asio::ip::address>& own_addresses);
std::vector<asio::ip::address> LocalAddresses();

// Resolves `host` and keeps the addresses the policy allows; fails naming
// the first refused address when none is left. Connect to what this returns,
// never to the name again.
Result<std::vector<tcp::endpoint>> ResolveAllowed(Attempt& attempt, const std::string& host,
                                                  uint16_t port, const AddressPolicy& policy,
                                                  std::chrono::milliseconds timeout);

// Connects `socket` to the first of `endpoints` that answers, each socket
// opened close-on-exec; `timeout` is per address.
ErrorCode ConnectFirst(Attempt& attempt, tcp::socket& socket,
                       const std::vector<tcp::endpoint>& endpoints,
                       std::chrono::milliseconds timeout);

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  // "https://host:port", without path or query: what errors and logs show,
  // since tokens travel in paths and queries.
  std::string Origin() const;
};
// http and https URLs without user information.
Result<Url> ParseUrl(std::string_view text);

struct HttpPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "application/json";
  std::string body;
  bool skip_verify = false;  // TLS certificates are verified unless set
};

struct HttpOptions {
  AddressPolicy policy;
  std::chrono::milliseconds step_timeout{10000};
  std::string ca_file;  // extra trust anchors (tests); empty: the system's
};

// Posts and reads the answer; any status outside 2xx is an error
// ("POST https://host: answered 500 ..."). Redirects are not followed.
Error PostHttp(Attempt& attempt, const HttpPost& post, const HttpOptions& options);

}  // namespace vorlix::dashboard::alerts
