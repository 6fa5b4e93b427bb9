#include "link/http/client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "common/format.h"
#include "config/config.h"
#include "link/dns/dialer.h"
#include "link/dns/idna.h"
#include "link/dns/net_util.h"
#include "link/http/proxy.h"
#include "link/http/redact.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;

// libcurl documents its shared connection cache as unsafe across concurrent
// threads, so each pooled handle keeps its own (in its multi handle):
// 8 idle handles x 4 connections = 32 idle connections at most.
constexpr size_t kMaxIdleHandles = 8;
constexpr long kConnectionsPerHandle = 4;
constexpr int kMaxConnsPerHost = 8;
constexpr long kIdleConnectionSeconds = 90;
constexpr auto kTLSHandshakeTimeout = 10s;
constexpr long kExpectContinueMillis = 1000;
constexpr auto kDefaultTimeout = 30s;
constexpr int kKeepAliveSeconds = 30;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Operation names in transport errors: "Get", "Post", ...
std::string opName(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string maskConfiguredToken(std::string text) {
  const std::string& token = GlobalConfig().Token;
  // As in the logger: masking very short texts would garble ordinary words.
  if (token.size() < 4) return text;
  return maskSecret(std::move(text), token);
}

// curl_global_init is not safe to race with other libcurl calls, and the
// host process may use libcurl itself: run it once, on first use.
CURLcode ensureCurl() {
  static Once once;
  static CURLcode result = CURLE_OK;
  once.Do([] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// A multi handle opens a wake-up socket pair without close-on-exec; mark
// whatever appeared since `before` so no child process inherits it.
void closeOnExecSince(const std::vector<int>& before) {
  for (int fd : openDescriptors()) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// One pooled transfer slot: an easy handle and the multi handle that drives
// it and keeps its idle connections.
struct Handle {
  Handle() {
    std::vector<int> before = openDescriptors();
    multi = curl_multi_init();
    easy = curl_easy_init();
    closeOnExecSince(before);
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
  }
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return multi != nullptr && easy != nullptr; }

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // of the last request, to find a warm connection
};

// TLS sessions are shared between the pooled handles (safe with locks).
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    return std::min<size_t>(static_cast<size_t>(data), CURL_LOCK_DATA_LAST);
  }
  CURLSH* share_;
  std::mutex mutexes_[CURL_LOCK_DATA_LAST + 1];
};

struct Transfer {
  std::string body;
  size_t max_body = kDefaultMaxBodyBytes;
  bool body_too_large = false;
  Headers headers;
  int line_code = 0;
  std::string line_reason;
  bool headers_only = false;
  bool follows_redirects = false;
  bool stopped = false;  // ended on purpose after the headers
  bool decode_gzip = false;
  // Streaming callbacks of the request, and the first error one returned.
  const Request* request = nullptr;
  int64_t upload_at = 0;
  bool head_seen = false;
  Error callback_error;
};

// "204 No Content", from the status line when it has a reason phrase.
std::string statusLine(int code, const Transfer& transfer);

// curl has undone the gzip coding, so the headers describing it no longer hold.
void dropDecodedCoding(Headers& headers, bool decoded);

// The headers just ended a reply that no redirect or interim reply follows.
bool finalHeadersEnded(const Transfer& transfer) {
  int code = transfer.line_code;
  if (code < 200) return false;
  if (transfer.follows_redirects && code >= 300 && code < 400) {
    for (const auto& [name, value] : transfer.headers) {
      if (name.size() == 8 && lower(name) == "location") return false;
    }
  }
  return true;
}

size_t onBody(char* data, size_t size, size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  size_t len = size * count;
  if (transfer->headers_only) {
    transfer->stopped = true;
    return 0;  // aborts the transfer
  }
  if (transfer->request->on_body) {
    if (Error err = transfer->request->on_body(std::string_view(data, len)); !err.ok()) {
      transfer->callback_error = std::move(err);
      return 0;  // aborts the transfer
    }
    return len;
  }
  if (len > transfer->max_body - std::min(transfer->max_body, transfer->body.size())) {
    transfer->body_too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply (after a 1xx interim one) replaces what came before.
    transfer->headers.clear();
    transfer->line_code = 0;
    transfer->line_reason.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
    rest = trimSpace(rest);
    std::string_view code = rest.substr(0, rest.find(' '));
    if (code.size() == 3 &&
        std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      transfer->line_code = std::stoi(std::string(code));
      transfer->line_reason = std::string(trimSpace(rest.substr(3)));
    }
  }
  if (line.empty() && transfer->request->on_head && !transfer->head_seen &&
      finalHeadersEnded(*transfer)) {
    transfer->head_seen = true;
    Response head;
    head.status_code = transfer->line_code;
    head.status = statusLine(transfer->line_code, *transfer);
    head.headers = transfer->headers;
    dropDecodedCoding(head.headers, transfer->decode_gzip);
    if (Error err = transfer->request->on_head(head); !err.ok()) {
      transfer->callback_error = std::move(err);
      return 0;  // aborts the transfer
    }
  }
  if (line.empty() && transfer->headers_only && finalHeadersEnded(*transfer)) {
    transfer->stopped = true;
    return 0;  // aborts the transfer
  }
  if (line.empty() || line.starts_with("HTTP/")) return len;
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!transfer->headers.empty()) {
      transfer->headers.back().second.append(" ").append(trimSpace(line));
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == line.npos) return len;
  transfer->headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

size_t onUpload(char* buffer, size_t size, size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  const Request& request = *transfer->request;
  const int64_t left = request.body_length - transfer->upload_at;
  if (left <= 0) return 0;
  const size_t capacity = std::min<size_t>(size * count, static_cast<uint64_t>(left));
  Result<size_t> n = request.body_reader(transfer->upload_at, buffer, capacity);
  if (!n.ok() || *n == 0 || *n > capacity) {
    transfer->callback_error =
        !n.ok() ? n.error()
                : Error::New(Format("request body ended after %d of %d bytes", transfer->upload_at,
                                    request.body_length));
    return CURL_READFUNC_ABORT;
  }
  transfer->upload_at += static_cast<int64_t>(*n);
  return *n;
}

// Asked for when a request is sent again (a kept connection the server had
// closed meanwhile): start the body over.
int onUploadSeek(void* arg, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > transfer->request->body_length) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer->upload_at = offset;
  return CURL_SEEKFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFold(h.first, name); });
}

long millisCeil(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme.starts_with("socks")) return "1080";
  return "80";
}

std::string statusLine(int code, const Transfer& transfer) {
  std::string reason = transfer.line_code == code ? transfer.line_reason : "";
  if (reason.empty()) reason = std::string(StatusText(code));
  std::string out = std::to_string(code);
  if (!reason.empty()) out += " " + reason;
  return out;
}

void dropDecodedCoding(Headers& headers, bool decoded) {
  if (!decoded) return;
  bool gzip = false;
  for (const auto& [name, value] : headers) {
    if (equalFold(name, "Content-Encoding")) {
      gzip = equalFold(value, "gzip");
      break;
    }
  }
  if (!gzip) return;
  std::erase_if(headers, [](const auto& h) {
    return equalFold(h.first, "Content-Encoding") || equalFold(h.first, "Content-Length");
  });
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

struct Client::Impl {
  explicit Impl(ClientOptions opts)
      : options(std::move(opts)), insecure(options.ignore_unsafe_cert) {
    if (options.dial_timeout <= std::chrono::nanoseconds::zero()) options.dial_timeout = 30s;
    if (options.resolver == nullptr) options.resolver = dns::GetCustomResolver();
  }

  std::unique_ptr<Handle> take(const std::string& origin) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto warm = std::find_if(idle.rbegin(), idle.rend(),
                                 [&](const auto& h) { return h->origin == origin; });
        auto chosen = warm != idle.rend() ? std::prev(warm.base()) : std::prev(idle.end());
        std::unique_ptr<Handle> handle = std::move(*chosen);
        idle.erase(chosen);
        return handle;
      }
    }
    return std::make_unique<Handle>();
  }

  void give(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

  // At most kMaxConnsPerHost requests to one origin at a time.
  Error acquireHost(const std::string& origin, SteadyClock::time_point deadline,
                    const Signal* cancel) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      int& busy = busy_per_host[origin];
      if (busy < kMaxConnsPerHost) {
        ++busy;
        return Error();
      }
      if (cancel != nullptr && cancel->closed()) return Error::New("context canceled");
      auto now = SteadyClock::now();
      if (now >= deadline) {
        return Error::New("Client.Timeout exceeded while waiting for a connection");
      }
      // A Signal cannot wake a condition variable, so cancel is checked per slice.
      host_freed.wait_until(lock, std::min(deadline, now + dns::kCancelSlice));
    }
  }

  void releaseHost(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mu);
    if (--busy_per_host[origin] <= 0) busy_per_host.erase(origin);
    host_freed.notify_all();
  }

  ClientOptions options;
  std::atomic<bool> insecure;
  Share share;
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mu; most recent last
  std::map<std::string, int> busy_per_host;   // guarded by mu
  std::condition_variable host_freed;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Result<Response> Client::Do(const Request& request, const Signal* cancel) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  auto fail = [&](std::string_view reason) -> Error {
    std::string safe_url = RedactURL(maskConfiguredToken(request.url));
    std::string safe_reason = maskConfiguredToken(redactTokensOf(std::string(reason), request.url));
    return Error::New(Format("%s %q: %s", opName(method), safe_url, safe_reason));
  };
  if (CURLcode rc = ensureCurl(); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  if (!isToken(method)) return fail(Format("invalid method %q", method));
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(Format("invalid header field name %q", name));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(Format("invalid header field value for %q", name));
    }
  }

  std::string url = request.url;
  auto parts = utils::parseURLHost(url);
  if (!parts.ok()) return fail(parts.error().message());
  if (std::any_of(parts->host.begin(), parts->host.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    if (auto ascii = utils::ConvertIDNToASCII(url); ascii.ok()) {
      url = *ascii;
      parts = utils::parseURLHost(url);
      if (!parts.ok()) return fail(parts.error().message());
    }
  }
  const std::string scheme = lower(parts->scheme);
  if (scheme != "http" && scheme != "https") {
    return fail(Format("unsupported protocol scheme %q", parts->scheme));
  }
  if (!parts->has_authority || parts->host.empty()) return fail("no Host in request URL");
  const std::string port = parts->port.empty() ? defaultPort(scheme) : parts->port;
  const std::string origin = scheme + "://" + dns::JoinHostPort(lower(parts->host), port);

  const ClientOptions& opts = impl_->options;
  const bool limited = opts.timeout > std::chrono::nanoseconds::zero();
  SteadyClock::time_point deadline =
      limited ? SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(opts.timeout)
              : SteadyClock::time_point::max();
  if (request.deadline && *request.deadline < deadline) deadline = *request.deadline;
  const bool bounded = deadline != SteadyClock::time_point::max();

  // Name resolution stays with our resolver (custom server, preferred
  // family); curl gets the answer pinned and never runs its own lookup.
  std::optional<std::string> proxy = opts.use_proxy ? ProxyForURL(url) : std::nullopt;
  std::vector<dns::HostPort> to_resolve;
  if (proxy) {
    auto proxy_parts = utils::parseURLHost(*proxy);
    if (!proxy_parts.ok()) return fail("proxyconnect: " + proxy_parts.error().message());
    std::string proxy_scheme = lower(proxy_parts->scheme);
    to_resolve.push_back({proxy_parts->host, proxy_parts->port.empty() ? defaultPort(proxy_scheme)
                                                                       : proxy_parts->port});
    // These SOCKS flavours resolve the target on this side.
    if (proxy_scheme == "socks4" || proxy_scheme == "socks5") {
      to_resolve.push_back({parts->host, port});
    }
  } else {
    to_resolve.push_back({parts->host, port});
  }
  Slist resolve;
  const char* network = opts.family == dns::IPFamily::kV4   ? "tcp4"
                        : opts.family == dns::IPFamily::kV6 ? "tcp6"
                                                            : "tcp";
  for (const dns::HostPort& target : to_resolve) {
    if (dns::IPFamily literal = dns::classifyIP(target.host); literal != dns::IPFamily::kNone) {
      if (opts.family != dns::IPFamily::kNone && literal != opts.family) {
        return fail(Format("dial %s: address %s: no suitable address", network, target.host));
      }
      continue;
    }
    auto ips = opts.resolver->LookupHost(target.host, deadline, cancel);
    if (!ips.ok()) return fail(Error::Wrap(Format("dial %s", network), ips.error()).message());
    if (opts.family != dns::IPFamily::kNone) {
      std::erase_if(*ips, [&](const std::string& ip) { return dns::classifyIP(ip) != opts.family; });
      if (ips->empty()) {
        return fail(Format("dial %s: lookup %s: no suitable address", network, target.host));
      }
    }
    dns::sortIPsByPreference(*ips, opts.prefer_ip_version);
    std::string entry = target.host + ":" + target.port + ":";
    for (size_t i = 0; i < ips->size(); ++i) {
      if (i > 0) entry.push_back(',');
      const std::string& ip = (*ips)[i];
      entry.append(ip.find(':') != ip.npos ? "[" + ip + "]" : ip);
    }
    if (!append(resolve, entry)) return fail("out of memory");
  }

  if (Error err = impl_->acquireHost(origin, deadline, cancel); !err.ok()) {
    return fail(err.message());
  }
  struct HostSlot {
    Impl* impl;
    const std::string& origin;
    ~HostSlot() { impl->releaseHost(origin); }
  } slot{impl_.get(), origin};

  std::unique_ptr<Handle> handle = impl_->take(origin);
  if (!handle->ok()) return fail("cannot create a transfer handle");
  CURL* easy = handle->easy;
  curl_easy_reset(easy);

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // curl sends "Name;" as a header with an empty value; "Name:" would drop it.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }
  // No headers of curl's own beyond what an HTTP client must send.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(request.headers, name) && !append(headers, std::string(name) + ":")) {
      return fail("out of memory");
    }
  }
  const bool decode_gzip = !hasHeader(request.headers, "Accept-Encoding");

  Transfer transfer;
  transfer.request = &request;
  transfer.decode_gzip = decode_gzip;
  transfer.max_body = request.max_body_bytes;
  transfer.headers_only = request.headers_only;
  transfer.follows_redirects = opts.max_redirects > 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  const bool insecure = impl_->insecure.load();

  // CURLOPT_CONNECTTIMEOUT covers TCP connect and TLS handshake together:
  // the dial limit plus the handshake limit, never beyond the whole timeout.
  auto connect_limit = opts.dial_timeout + std::chrono::nanoseconds(kTLSHandshakeTimeout);
  if (limited) connect_limit = std::min(connect_limit, opts.timeout);
  if (bounded) {
    connect_limit = std::min<std::chrono::nanoseconds>(connect_limit, deadline - SteadyClock::now());
  }

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The agent's own endpoints do not redirect; a redirect reply is returned as it is.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, opts.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, opts.family == dns::IPFamily::kV4   ? CURL_IPRESOLVE_V4
                                            : opts.family == dns::IPFamily::kV6 ? CURL_IPRESOLVE_V6
                                                                                : CURL_IPRESOLVE_WHATEVER);
  if (!opts.keep_alive) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveSeconds));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveSeconds));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millisCeil(connect_limit));
  if (bounded) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millisCeil(deadline - SteadyClock::now()));
  }
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMillis);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   opts.force_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                    : static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, insecure ? 0L : 2L);
  // Always explicit, so curl never applies its own reading of the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (decode_gzip) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.body_reader) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(std::max<int64_t>(request.body_length, 0)));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onUploadSeek);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLM* multi = handle->multi;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return fail(curl_multi_strerror(mc));
  }
  bool cancelled = false;
  CURLMcode mc = CURLM_OK;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    if (cancel != nullptr && cancel->closed()) {
      cancelled = true;
      break;
    }
    // Sliced so a closed cancel signal is seen within one slice.
    mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(dns::kCancelSlice.count()), nullptr);
    if (mc != CURLM_OK) break;
  }
  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
      finished = true;
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi, easy);
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  // The lists and the error buffer die with this call; the handle must not point at them.
  curl_easy_reset(easy);
  handle->origin = origin;
  impl_->give(std::move(handle));

  if (cancelled) return fail("context canceled");
  if (!transfer.callback_error.ok()) return transfer.callback_error;
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  if (transfer.body_too_large) {
    return fail(Format("response body larger than %d bytes", request.max_body_bytes));
  }
  if (!finished) return fail("transfer did not finish");
  if (transfer.stopped && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (result != CURLE_OK) return fail(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result));

  Response response;
  response.status_code = static_cast<int>(code);
  response.status = statusLine(response.status_code, transfer);
  response.headers = std::move(transfer.headers);
  dropDecodedCoding(response.headers, decode_gzip);
  response.body = std::move(transfer.body);
  return response;
}

std::shared_ptr<Client> getHTTPClient(std::chrono::nanoseconds timeout, std::string_view preference,
                                      bool forceHTTP2) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultTimeout;
  httpClientKey key{timeout, GlobalConfig().IgnoreUnsafeCert, std::string(preference), forceHTTP2};
  // Never destroyed: clients live for the process, and requests may still
  // run on other threads while static objects are torn down.
  static auto* mu = new std::mutex();
  static auto* cache = new std::map<httpClientKey, std::shared_ptr<Client>>();
  std::lock_guard<std::mutex> lock(*mu);
  auto it = cache->find(key);
  if (it != cache->end()) return it->second;
  ClientOptions options;
  options.timeout = timeout;
  options.dial_timeout = timeout;
  options.ignore_unsafe_cert = key.ignoreUnsafeCert;
  options.prefer_ip_version = key.preferIPVersion;
  options.force_http2 = forceHTTP2;
  options.resolver = dns::GetCustomResolver();
  auto client = std::make_shared<Client>(std::move(options));
  cache->emplace(std::move(key), client);
  return client;
}

std::shared_ptr<Client> GetHTTPClient(std::chrono::nanoseconds timeout) {
  return getHTTPClient(timeout, "", true);
}

std::shared_ptr<Client> GetHTTPClientWithPreference(std::chrono::nanoseconds timeout,
                                                    std::string_view preference) {
  return getHTTPClient(timeout, preference, true);
}

std::shared_ptr<Client> GetHTTPClientWithoutHTTP2(std::chrono::nanoseconds timeout,
                                                  std::string_view preference) {
  return getHTTPClient(timeout, preference, false);
}

Client& DefaultClient() {
  static Client* client = [] {
    ClientOptions options;
    options.dial_timeout = 30s;
    options.force_http2 = true;
    options.resolver = dns::SystemResolver();
    return new Client(std::move(options));
  }();
  return *client;
}

void SetDefaultTransportInsecure() { DefaultClient().impl_->insecure.store(true); }

}  // namespace vorlix::http
