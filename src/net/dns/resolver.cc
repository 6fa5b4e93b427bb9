/*
 * Turns host names into IP texts in two ways: through glibc's asynchronous getaddrinfo_a, or
 * through c-ares against one chosen name server. Both ways start with answerWithoutAsking and then
 * wait in slices, so that the deadline or a closed cancel signal can end them. The custom way
 * first picks a server in chooseServer and dialUDP, asking the system resolver when that server is
 * given by name, and then runs the lookup in queryServer. The server setting is shared under
 * g_server_mu and read when GetCustomResolver builds a resolver, so a resolver made earlier keeps
 * its server. The remaining functions normalize settings and order addresses by family.
 */
#include "net/dns/resolver.h"

#include <ares.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "common/format.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "net/dns/dialer.h"
#include "net/dns/net_util.h"

namespace vorlix::dns {
namespace {

using namespace std::chrono_literals;

std::mutex g_server_mu;
// Holds the normalized text; empty means that GetCustomResolver hands out the system resolver.
std::string g_custom_server;  // guarded by g_server_mu

// The result is a view into the caller's text and must not outlive it. A text of blanks only
// shrinks to empty, which SetCustomDNSServer takes as a cleared setting.
std::string_view trimSpace(std::string_view text) {
  // isspace is undefined for negative values other than EOF, so a byte of 0x80 or more has to be
  // made unsigned first.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool isLoopbackV4(const in_addr& addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

// The first occurrence keeps its place, so the order the resolver gave survives. An empty text is
// dropped.
void appendUnique(std::vector<std::string>& out, std::string ip) {
  if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) {
    out.push_back(std::move(ip));
  }
}

// A NUL would cut the name short inside the C resolvers and resolve a
// different name than the caller asked for.
bool plausibleHost(std::string_view host) {
  return !host.empty() && host.find('\0') == host.npos && host.size() <= 1024;
}

// Why a wait must end now, or empty.
std::string_view stopReason(SteadyClock::time_point deadline, const Signal* cancel) {
  // Cancel is tested before the clock, so a lookup that is both canceled and late reports the
  // cancellation.
  if (cancel != nullptr && cancel->closed()) return kCanceledText;
  if (SteadyClock::now() >= deadline) return kTimeoutText;
  return {};
}

Error lookupError(std::string_view host, std::string_view reason) {
  return Error::New(Format("lookup %s: %s", host, reason));
}

// What every lookup answers before asking anyone: an IP literal resolves to
// itself; an impossible name, a passed deadline or a cancel ends it.
std::optional<Result<std::vector<std::string>>> answerWithoutAsking(
    std::string_view host, SteadyClock::time_point deadline, const Signal* cancel) {
  // This test comes first, so a literal is answered even after the deadline or with cancel closed.
  if (classifyIP(host) != IPFamily::kNone) return std::vector<std::string>{std::string(host)};
  if (!plausibleHost(host)) return lookupError(host, "no such host");
  if (auto reason = stopReason(deadline, cancel); !reason.empty()) {
    return lookupError(host, reason);
  }
  return std::nullopt;
}

// Fits a library's message into the middle of a longer one: "Name or service not known" becomes
// "name or service not known". Later capitals stay as they are.
std::string lowerFirst(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// --- system resolver -------------------------------------------------------

// One getaddrinfo_a request. Its memory must outlive glibc's worker, so a
// request abandoned at a deadline is parked until the worker is done with it.
struct GaiRequest {
  // The gaicb keeps raw pointers to `name` and `hints`, so the object must stay at one address
  // once the request is queued. Copying is deleted for that reason, and owners pass the unique_ptr
  // around instead.
  explicit GaiRequest(std::string_view host) : name(host) {
    hints.ai_family = AF_UNSPEC;
    // With one socket type fixed, getaddrinfo does not list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    cb.ar_name = name.c_str();
    cb.ar_request = &hints;
  }
  // Must not run while running() is true: the worker still reads the name and writes the result
  // into this object.
  ~GaiRequest() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
  GaiRequest(const GaiRequest&) = delete;
  GaiRequest& operator=(const GaiRequest&) = delete;

  // EAI_INPROGRESS is the one state in which glibc still uses the memory; success, failure and
  // cancellation all count as finished.
  bool running() { return gai_error(&cb) == EAI_INPROGRESS; }

  std::string name;
  addrinfo hints{};
  gaicb cb{};
};

// Owns requests whose caller gave up while a worker was busy with them. Nobody waits for these and
// no timer runs: finished ones are freed when a later lookup calls Reap or parks another.
class ParkedRequests {
 public:
  void Park(std::unique_ptr<GaiRequest> request) {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    parked_.push_back(std::move(request));
  }
  void Reap() {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
  }

 private:
  // The caller holds mu_. Erasing a finished request runs its destructor, which also frees a
  // result nobody will read.
  void reapLocked() {
    std::erase_if(parked_, [](const std::unique_ptr<GaiRequest>& r) { return !r->running(); });
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<GaiRequest>> parked_;  // guarded by mu_
};

// Never destroyed: a glibc worker may still write into a parked request at exit.
ParkedRequests& parked() {
  static auto* requests = new ParkedRequests();
  return *requests;
}

// A name that does not exist and one that has no addresses get the same text, matching what
// queryServer makes of the c-ares codes.
std::string gaiReason(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return Error::FromErrno(errno, "").message();
    default:
      return lowerFirst(gai_strerror(code));
  }
}

// getaddrinfo cannot be interrupted, so it runs as a getaddrinfo_a request
// that this thread waits on until the deadline or the cancel signal.
class SystemResolverImpl : public Resolver {
 public:
  // Queues one request, then alternates between stopReason and a short gai_suspend until the
  // request has ended. Lookups on several threads each have their own request and meet only in the
  // parked list.
  Result<std::vector<std::string>> LookupHost(std::string_view host,
                                              SteadyClock::time_point deadline,
                                              const Signal* cancel) override {
    if (auto answer = answerWithoutAsking(host, deadline, cancel)) return std::move(*answer);
    parked().Reap();

    // On the heap, so that the request can move to the parked list without its address changing
    // under the worker.
    auto request = std::make_unique<GaiRequest>(host);
    gaicb* list[] = {&request->cb};
    sigevent event{};
    // Completion raises no signal and starts no thread; the loop below learns of it through
    // gai_error.
    event.sigev_notify = SIGEV_NONE;
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &event); rc != 0) {
      return lookupError(host, gaiReason(rc));
    }
    while (request->running()) {
      if (auto reason = stopReason(deadline, cancel); !reason.empty()) {
        // EAI_NOTCANCELED means a worker already has the request, so ownership moves to the parked
        // list. A request canceled in the queue or just finished is freed by the unique_ptr on
        // return.
        if (gai_cancel(&request->cb) == EAI_NOTCANCELED) parked().Park(std::move(request));
        return lookupError(host, reason);
      }
      auto ms = pollSliceMillis(deadline);
      // tv_nsec has to stay below one second, so the slice is split: 1500 ms gives 1 s and
      // 500,000,000 ns.
      timespec slice{ms / 1000, (ms % 1000) * 1000000L};
      const gaicb* wait_list[] = {&request->cb};
      // The result is not needed: whether the request ended, the slice ran out or a signal broke
      // the wait, the loop condition decides what comes next.
      gai_suspend(wait_list, 1, &slice);
    }
    if (int rc = gai_error(&request->cb); rc != 0) return lookupError(host, gaiReason(rc));
    std::vector<std::string> out;
    for (addrinfo* ai = request->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_addr != nullptr) appendUnique(out, addressText(ai->ai_addr));
    }
    // A lookup can succeed without leaving a usable address; callers get an error then, so a
    // successful result is never an empty list.
    if (out.empty()) return lookupError(host, "no such host");
    return out;
  }
};

// --- custom resolver -------------------------------------------------------

void initAresOnce() {
  // ares_library_init is not thread-safe, so the first lookups on different threads must be kept
  // from running it side by side. LookupHost calls this before any channel is made.
  static Once once;
  once.Do([] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// c-ares opens its sockets through these, close-on-exec from the start. It
// leaves sockets it did not make itself as they are, and reads them until
// they would block, so they must be non-blocking.
ares_socket_t aresSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int aresClose(ares_socket_t fd, void*) { return ::close(fd); }
int aresConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
  return ::connect(fd, addr, len);
}
ares_ssize_t aresRecvfrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                          ares_socklen_t* from_len, void*) {
  return ::recvfrom(fd, buf, len, flags, from, from_len);
}
// writev takes no destination, so a datagram socket must have been connected through aresConnect
// before this is called.
ares_ssize_t aresSendv(ares_socket_t fd, const iovec* iov, int count, void*) {
  return ::writev(fd, iov, count);
}
// The entries are positional: socket, close, connect, recvfrom, sendv. Static storage lets the
// table outlive the channels that use it.
const ares_socket_functions kAresSockets = {aresSocket, aresClose, aresConnect, aresRecvfrom,
                                            aresSendv};

struct ChosenServer {
  SockAddr addr;
  // Names the IP that was dialled even when the setting gave a host name, so errors show which
  // server was really asked.
  std::string text;  // "ip:port" for messages
};

// The dial step: a UDP "connection" shows whether the address is usable at
// all (family supported, a route exists) without sending anything.
Result<ChosenServer> dialUDP(std::string_view server, SteadyClock::time_point deadline,
                             const Signal* cancel) {
  auto parts = SplitHostPort(server);
  if (!parts.ok()) return Error::Wrap("dial udp", parts.error());
  auto port = parsePort(parts->port);
  if (!port) return Errorf("dial udp %s: unknown port", server);
  std::vector<std::string> ips;
  if (classifyIP(parts->host) != IPFamily::kNone) {
    ips.push_back(parts->host);
  } else {
    // A server given by name is looked up through the system resolver: the custom server cannot be
    // asked for its own address before it is known.
    auto found = SystemResolver()->LookupHost(parts->host, deadline, cancel);
    if (!found.ok()) return Error::Wrap("dial udp", found.error());
    ips = std::move(found.value());
  }
  // Stays the answer when no text could be turned into a socket address. A real socket error
  // replaces it, and a later one replaces an earlier one.
  Error last = Errorf("dial udp %s: no usable address", server);
  for (const std::string& ip : ips) {
    auto addr = makeSockAddr(ip, *port);
    if (!addr) continue;
    // Only a probe: the descriptor is closed at the end of the round, and c-ares opens its own
    // socket for the query.
    UniqueFd fd(::socket(addr->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->length) != 0) {
      last = Error::FromErrno(errno, Format("dial udp %s", JoinHostPort(ip, parts->port)));
      continue;
    }
    // The first address that connects wins, and the rest of the list is not tried.
    return ChosenServer{*addr, JoinHostPort(ip, parts->port)};
  }
  return last;
}

// Written by onAddrinfo through a raw pointer, so it must stay in place until the callback has
// run. `status` and `ips` mean something only once `done` is true.
struct AresQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> ips;
};

// Runs inside a c-ares call on the thread of queryServer, so the query needs no lock. That call
// may be ares_getaddrinfo itself, ares_process_fd, ares_cancel or ares_destroy.
void onAddrinfo(void* arg, int status, int, ares_addrinfo* result) {
  auto* query = static_cast<AresQuery*>(arg);
  query->done = true;
  query->status = status;
  if (result == nullptr) return;
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_addr != nullptr) appendUnique(query->ips, addressText(node->ai_addr));
  }
  // The callback owns the result and has to free it; by now the addresses have been copied out as
  // texts.
  ares_freeaddrinfo(result);
}

// Closes the channel and its sockets on whichever return queryServer takes. Two owners would
// destroy one channel twice, so copying is deleted.
class ChannelOwner {
 public:
  explicit ChannelOwner(ares_channel channel) : channel_(channel) {}
  ~ChannelOwner() { ares_destroy(channel_); }
  ChannelOwner(const ChannelOwner&) = delete;
  ChannelOwner& operator=(const ChannelOwner&) = delete;
  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_;
};

// Gives each lookup a channel of its own and drives it on the calling thread: poll the sockets,
// feed ares_process_fd, repeat until onAddrinfo sets `done`. Concurrent lookups therefore share no
// c-ares state.
Result<std::vector<std::string>> queryServer(std::string_view host, const ChosenServer& server,
                                             SteadyClock::time_point deadline,
                                             const Signal* cancel) {
  auto failed = [&](std::string_view reason) {
    return Error::New(Format("lookup %s on %s: %s", host, server.text, reason));
  };
  ares_options options{};
  // Every query goes to the chosen server over UDP, so a truncated answer is used as it is.
  options.flags = ARES_FLAG_IGNTC;
  // Declared before the channel: destroying a channel runs pending callbacks.
  AresQuery query;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &options, ARES_OPT_FLAGS); rc != ARES_SUCCESS) {
    return failed(lowerFirst(ares_strerror(rc)));
  }
  ChannelOwner channel(raw);
  // Has to come before ares_getaddrinfo, which may open the first socket at once.
  ares_set_socket_functions(channel.get(), &kAresSockets, nullptr);

  // Zeroed, so `next` is null and the list has exactly one entry. It replaces the servers c-ares
  // took from the system's configuration.
  ares_addr_port_node node{};
  node.family = server.addr.family();
  int port;
  if (node.family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&server.addr.storage);
    node.addr.addr4 = sin->sin_addr;
    // c-ares wants this port in host order. Without ntohs, port 53 would be read as 13568 on a
    // little-endian machine.
    port = ntohs(sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&server.addr.storage);
    // c-ares has its own IPv6 address type, so the 16 bytes are copied instead of assigned.
    std::memcpy(&node.addr.addr6, &sin6->sin6_addr, sizeof(node.addr.addr6));
    port = ntohs(sin6->sin6_port);
  }
  node.udp_port = port;
  node.tcp_port = port;
  if (int rc = ares_set_servers_ports(channel.get(), &node); rc != ARES_SUCCESS) {
    return failed(lowerFirst(ares_strerror(rc)));
  }

  // `host` need not end in a NUL, which the C interface relies on.
  std::string name(host);
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  // May finish before it returns, for example with a name from the hosts file; the loop below is
  // then skipped and the status read directly.
  ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, onAddrinfo, &query);

  std::string_view abandoned;
  while (!query.done) {
    abandoned = stopReason(deadline, cancel);
    if (!abandoned.empty()) {
      ares_cancel(channel.get());  // runs the callback
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t count = 0;
    // Slots with nothing to wait for are left out and the others packed to the front, so the first
    // `count` entries are all valid for poll.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events == 0) continue;
      fds[count++] = pollfd{socks[i], events, 0};
    }
    int ms = pollSliceMillis(deadline);
    timeval max_wait{0, ms * 1000};
    timeval wait;
    // Gives the earlier of the slice and the next c-ares timer, so poll wakes in time both for
    // stopReason and for a retransmission.
    if (const timeval* next = ares_timeout(channel.get(), &max_wait, &wait)) {
      // Rounded up: 1500 us gives (1500 + 999) / 1000 = 2 ms. Rounding down would wake poll before
      // the timer is due and turn the last fraction of a millisecond into a busy loop.
      ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    }
    int ready = ::poll(fds, count, ms);
    // EINTR goes on with `ready` at -1: no socket is looked at, the timers run and the stop reason
    // is checked again.
    if (ready < 0 && errno != EINTR) return failed(Error::FromErrno(errno, "poll").message());
    bool processed = false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Errors and hang-ups count as readable, so c-ares reads the socket and gets the error from
      // recvfrom.
      bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
      processed = true;
    }
    // Retransmissions and the query's own timeouts run from here.
    if (!processed) ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // Goes before the status, where ares_cancel has left its own code; the caller should see the
  // deadline or the cancellation instead.
  if (!abandoned.empty()) return failed(abandoned);
  switch (query.status) {
    case ARES_SUCCESS:
      break;
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return failed("no such host");
    case ARES_ETIMEOUT:
      return failed(kTimeoutText);
    default:
      return failed(lowerFirst(ares_strerror(query.status)));
  }
  if (query.ips.empty()) return failed("no such host");
  return std::move(query.ips);
}

// Its fields never change after construction, so lookups can run side by side without a lock. The
// server is chosen again for each lookup, so one that could not be dialled gets another chance
// next time.
class CustomResolverImpl : public Resolver {
 public:
  CustomResolverImpl(std::string server, std::vector<std::string> fallbacks)
      : server_(std::move(server)), fallbacks_(std::move(fallbacks)) {}

  Result<std::vector<std::string>> LookupHost(std::string_view host,
                                              SteadyClock::time_point deadline,
                                              const Signal* cancel) override {
    if (auto answer = answerWithoutAsking(host, deadline, cancel)) return std::move(*answer);
    initAresOnce();
    auto server = chooseServer(deadline, cancel);
    if (!server.ok()) return Errorf("lookup %s: %w", host, server.error());
    // From here on a failure is final. The fallbacks stand in for a server that cannot be dialled,
    // not for one that stays silent or answers with an error.
    return queryServer(host, *server, deadline, cancel);
  }

 private:
  static constexpr auto kDialTimeout = 10s;

  Result<ChosenServer> chooseServer(SteadyClock::time_point deadline, const Signal* cancel) {
    auto dial = [&](std::string_view server) {
      // Each server gets its own 10 s, cut to the lookup's deadline: with 4 s left, looking up the
      // server's name may take 4 s.
      return dialUDP(server, std::min(deadline, SteadyClock::now() + kDialTimeout), cancel);
    };
    if (auto chosen = dial(server_); chosen.ok()) return chosen;
    log::Printf("Custom DNS server %s is unreachable, trying fallback servers", server_);
    for (const std::string& fallback : fallbacks_) {
      // The configured server has just failed, so the same text in the list is not dialled twice.
      if (fallback == server_) continue;
      if (auto chosen = dial(fallback); chosen.ok()) return chosen;
    }
    return Error::New("no available DNS server");
  }

  const std::string server_;
  const std::vector<std::string> fallbacks_;
};

}  // namespace

// The number of colons tells the forms apart. "ns1" has none and becomes "ns1:53"; "ns1:5353" has
// one and stays; "::1" has two and no bracket, so it becomes "[::1]:53"; "[::1]:5353" is complete
// and returns first.
std::string normalizeDNSServer(std::string_view server) {
  std::string text(trimSpace(server));
  bool has_bracket = text.find(']') != text.npos;
  auto colons = std::count(text.begin(), text.end(), ':');
  if (text.starts_with('[') && text.find("]:") != text.npos) return text;
  if (colons == 1 && !has_bracket) return text;
  if (colons > 1 && !has_bracket) return "[" + text + "]:53";
  if (colons == 0) return text + ":53";
  return text;
}

void SetCustomDNSServer(std::string_view server) {
  // A blank setting would otherwise become ":53", the local host's port 53.
  std::string normalized = trimSpace(server).empty() ? "" : normalizeDNSServer(server);
  std::lock_guard<std::mutex> lock(g_server_mu);
  g_custom_server = std::move(normalized);
}

// Returns a copy made under the lock, so a later change of the setting cannot alter the text the
// caller holds.
std::string getCurrentDNSServer() {
  std::lock_guard<std::mutex> lock(g_server_mu);
  return g_custom_server;
}

std::string normalizeIPVersionPreference(std::string_view preference) {
  if (preference == "4" || preference == "6") return std::string(preference);
  return "";
}

bool preferIPv4FromInterfaces(const ifaddrs* list) {
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // ifa_addr is null for an interface without an address, so this must be tested before
    // sa_family is read.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 ||
        (ifa->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    if (ifa->ifa_addr->sa_family == AF_INET) {
      if (!isLoopbackV4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr)) return true;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      // An IPv4-mapped address counts as the IPv4 address it carries; other IPv6 addresses say
      // nothing about IPv4 and are passed over.
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      in_addr v4;
      // Bytes 12 to 15 hold the IPv4 part, already in the network order that isLoopbackV4 expects.
      std::memcpy(&v4, &v6.s6_addr[12], sizeof(v4));
      if (!isLoopbackV4(v4)) return true;
    }
  }
  return false;
}

bool preferIPv4First() {
  static Once once;
  static bool prefer_v4 = false;
  once.Do([] {
    ifaddrs* list = nullptr;
    // On failure the answer stays false for the rest of the process, which puts IPv6 first.
    if (getifaddrs(&list) != 0) return;
    prefer_v4 = preferIPv4FromInterfaces(list);
    freeifaddrs(list);
  });
  return prefer_v4;
}

void sortIPsByPreference(std::vector<std::string>& ips, std::string_view preference) {
  const std::string pref = normalizeIPVersionPreference(preference);
  const bool v4 = pref.empty() ? preferIPv4First() : pref == "4";
  const IPFamily wanted = v4 ? IPFamily::kV4 : IPFamily::kV6;
  // With "4", the list v6a, v4a, v6b, v4b becomes v4a, v4b, v6a, v6b: the order within each family
  // is the resolver's.
  std::stable_partition(ips.begin(), ips.end(),
                        [&](const std::string& ip) { return classifyIP(ip) == wanted; });
}

// The entries go to dialUDP as they are, so each needs its port and, for IPv6, its brackets. On a
// host without an IPv6 route the first four fail in connect and the IPv4 ones follow.
const std::vector<std::string>& fallbackDNSServers() {
  static const std::vector<std::string> servers = {
      "[2606:4700:4700::1111]:53",
      "[2606:4700:4700::1001]:53",
      "[2001:4860:4860::8888]:53",
      "[2001:4860:4860::8844]:53",
      "114.114.114.114:53",
      "1.1.1.1:53",
      "8.8.8.8:53",
      "8.8.4.4:53",
      "223.5.5.5:53",
      "119.29.29.29:53",
  };
  return servers;
}

// One instance is enough, since it has no fields of its own. Holders share ownership, so a
// resolver in use stays valid while static objects are torn down.
std::shared_ptr<Resolver> SystemResolver() {
  static const auto resolver = std::make_shared<SystemResolverImpl>();
  return resolver;
}

// `server` is not normalized here, so it must already have its port.
std::shared_ptr<Resolver> newCustomResolver(std::string server,
                                            std::vector<std::string> fallbacks) {
  return std::make_shared<CustomResolverImpl>(std::move(server), std::move(fallbacks));
}

std::shared_ptr<Resolver> GetCustomResolver() {
  // One read serves both the test and the construction, so a change of the setting in between
  // cannot lead to a resolver without a server.
  std::string server = getCurrentDNSServer();
  if (server.empty()) return SystemResolver();
  return newCustomResolver(std::move(server), fallbackDNSServers());
}

}  // namespace vorlix::dns
