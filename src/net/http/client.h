// HTTP clients for every request the agent makes, cached by their settings
// so connections are kept alive across requests. They speak HTTP/1.1 (and
// HTTP/2 where allowed and available) over the connection layer in net/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "net/dns/net_util.h"
#include "net/dns/resolver.h"

namespace vorlix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

struct Response;

// Streams a request body: fills `buffer` with up to `capacity` bytes taken
// `at` bytes into the body and returns how many (0 only past its end). The
// same offset may be asked for again when the request is repeated on a
// fresh connection.
using BodyReader = std::function<Result<size_t>(int64_t at, char* buffer, size_t capacity)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  // A longer reply body fails the request instead of filling memory.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Return as soon as the final reply's status and headers are in (after
  // any redirects followed); its body is not read and the connection is
  // not kept.
  bool headers_only = false;
  // A body streamed while it is sent, in place of `body`: exactly
  // `body_length` bytes (the declared Content-Length), read through
  // `body_reader`.
  BodyReader body_reader;
  int64_t body_length = 0;
  // The final reply's status and headers, before any byte of its body.
  std::function<Error(const Response& head)> on_head;
  // When set, the final reply's body is handed over piece by piece as it
  // arrives instead of being kept in Response::body (max_body_bytes does
  // not apply).
  std::function<Error(std::string_view data)> on_body;
  // The request also ends at this point, whatever the client's timeout.
  std::optional<SteadyClock::time_point> deadline;
  // Asked before each redirect is followed, with the next URL and the
  // headers that hop will carry (which it may trim); an error ends the
  // request and comes back unchanged.
  std::function<Error(const std::string& next_url, Headers& headers)> check_redirect;
};

struct Response {
  int status_code = 0;
  std::string status;  // "204 No Content"
  Headers headers;     // as received; names as the server wrote them
  std::string body;

  // The first value of a header, any letter case of the name; empty if absent.
  std::string header(std::string_view name) const;
};

// The standard reason phrase of a status code, e.g. "No Content"; empty if unknown.
std::string_view StatusText(int code);

struct ClientOptions {
  // The whole exchange (connection, request, reply, body); zero: no limit.
  std::chrono::nanoseconds timeout{0};
  // Limit of the TCP connect to one address (30 s when <= 0).
  std::chrono::nanoseconds dial_timeout{0};
  bool ignore_unsafe_cert = false;
  // Passed to sortIPsByPreference as it is.
  std::string prefer_ip_version;
  // Offer HTTP/2 during the TLS handshake; otherwise HTTP/1.1 only.
  bool force_http2 = false;
  // Resolves the host the client connects to; GetCustomResolver when null.
  std::shared_ptr<dns::Resolver> resolver;
  // Connect only over this family (kNone: either).
  dns::IPFamily family = dns::IPFamily::kNone;
  // Take the proxy from the environment; otherwise always connect directly.
  bool use_proxy = true;
  // Reuse connections across requests; otherwise one fresh connection each.
  bool keep_alive = true;
  // Redirects followed before the reply is returned as it is (0: none);
  // over HTTP/1.1 and HTTP/2 alike.
  int max_redirects = 0;
};

// Safe for concurrent requests.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole reply. A transport failure is an
  // error "<Method> \"<url with tokens redacted>\": <reason>"; any status
  // code is a success here. Closing `cancel` aborts the request. An error
  // returned by one of the request's callbacks (body_reader, on_head,
  // on_body, check_redirect) ends the request and comes back unchanged.
  // on_head and on_body see the final reply only, never a redirect followed.
  Result<Response> Do(const Request& request, const Signal* cancel = nullptr);

  const ClientOptions& options() const;

  struct Impl;  // the pool and the settings; client.cc only

 private:
  friend void SetDefaultTransportInsecure();
  std::unique_ptr<Impl> impl_;
};

// The cache key: one client per distinct value for the life of the process.
struct httpClientKey {
  std::chrono::nanoseconds timeout;
  bool ignoreUnsafeCert;
  std::string preferIPVersion;
  bool forceHTTP2;
  auto operator<=>(const httpClientKey&) const = default;
};

// A timeout <= 0 becomes 30 s; IgnoreUnsafeCert is read at the time of asking.
// They follow up to 10 redirects; Request::check_redirect vets each one.
std::shared_ptr<Client> getHTTPClient(std::chrono::nanoseconds timeout, std::string_view preference,
                                      bool forceHTTP2);
std::shared_ptr<Client> GetHTTPClient(std::chrono::nanoseconds timeout);
std::shared_ptr<Client> GetHTTPClientWithPreference(std::chrono::nanoseconds timeout,
                                                    std::string_view preference);
std::shared_ptr<Client> GetHTTPClientWithoutHTTP2(std::chrono::nanoseconds timeout,
                                                  std::string_view preference);

// The shared client for requests made outside the factory: no overall time
// limit, the system resolver, up to 10 redirects, certificates verified until
// SetDefaultTransportInsecure is called.
// A check_redirect for a POST whose answer must come from the endpoint it
// was sent to: followed, a redirect would drop the body, and the reply to
// what is left would pass for the endpoint's answer. The error names both
// URLs redacted, with `secret` masked: "Post "URL": refusing the redirect
// to "NEXT": WHO must answer itself".
std::function<Error(const std::string& next_url, Headers& headers)> RefuseRedirects(
    std::string url, std::string secret, std::string who);

Client& DefaultClient();
void SetDefaultTransportInsecure();

}  // namespace vorlix::http
