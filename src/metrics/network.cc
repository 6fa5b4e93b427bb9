#include "metrics/network.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "common/unique_fd.h"
#include "metrics/proc_parse.h"

namespace vorlix::monitoring {
namespace {

// --- White space --------------------------------------------------------------

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The UTF-8 forms of the characters beyond ASCII that Unicode calls white
// space: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

constexpr size_t kIncomplete = SIZE_MAX;

// Byte length of the white-space character `text` starts with; 0 when it
// starts with something else, kIncomplete when it ends inside what may still
// become one. `text` is not empty.
size_t leadingSpaceLength(std::string_view text) {
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
    if (text.size() < space.size() && space.starts_with(text)) return kIncomplete;
  }
  return 0;
}

size_t trailingSpaceLength(std::string_view text) {
  if (isAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// Trims white space as Unicode defines it, not just ASCII.
std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    size_t n = leadingSpaceLength(text);
    if (n == 0 || n == kIncomplete) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    size_t n = trailingSpaceLength(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

// --- Wildcards ------------------------------------------------------------------

// One character of a name or pattern: a Unicode code point, or for a byte
// that is not valid UTF-8 a value above the code point range, so that such
// bytes still compare by identity.
char32_t nextChar(std::string_view text, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t len = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
  if (len == 1) return text[i++] & 0x7F;
  if (len == 0 || i + len > text.size()) return 0x110000 + byte(i++);
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cont = byte(i + k);
    if ((cont & 0xC0) != 0x80) return 0x110000 + byte(i++);
    cp = (cp << 6) | (cont & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0x110000 + byte(i++);
  i += len;
  return cp;
}

struct CharRange {
  char32_t lo;
  char32_t hi;
};

struct PatternToken {
  enum Kind { kLiteral, kAnyOne, kStar, kClass } kind;
  char32_t literal = 0;
  bool negated = false;
  std::vector<CharRange> ranges;

  bool Matches(char32_t c) const {
    switch (kind) {
      case kLiteral:
        return c == literal;
      case kAnyOne:
        return c != '/';
      case kClass: {
        bool in = false;
        for (const CharRange& r : ranges) in = in || (r.lo <= c && c <= r.hi);
        return in != negated;
      }
      case kStar:
        break;
    }
    return false;
  }
};

// A bound of a class range: a plain character or an escaped one; a bare "-"
// or "]" is malformed here.
std::optional<char32_t> classBound(std::string_view pattern, size_t& i) {
  if (i >= pattern.size() || pattern[i] == '-' || pattern[i] == ']') return std::nullopt;
  if (pattern[i] == '\\' && ++i >= pattern.size()) return std::nullopt;
  return nextChar(pattern, i);
}

// The whole pattern is checked before anything is matched, so that a
// malformed pattern matches nothing rather than whatever its valid head
// happens to match.
std::optional<std::vector<PatternToken>> compilePattern(std::string_view pattern) {
  std::vector<PatternToken> tokens;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      ++i;
      if (tokens.empty() || tokens.back().kind != PatternToken::kStar) {
        tokens.push_back({PatternToken::kStar});
      }
    } else if (c == '?') {
      ++i;
      tokens.push_back({PatternToken::kAnyOne});
    } else if (c == '[') {
      PatternToken cls{PatternToken::kClass};
      ++i;
      if (i < pattern.size() && pattern[i] == '^') {
        cls.negated = true;
        ++i;
      }
      for (;;) {
        if (i < pattern.size() && pattern[i] == ']' && !cls.ranges.empty()) {
          ++i;
          break;
        }
        std::optional<char32_t> lo = classBound(pattern, i);
        if (!lo) return std::nullopt;
        std::optional<char32_t> hi = lo;
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          hi = classBound(pattern, i);
          if (!hi) return std::nullopt;
        }
        cls.ranges.push_back({*lo, *hi});
      }
      tokens.push_back(std::move(cls));
    } else {
      if (c == '\\' && ++i >= pattern.size()) return std::nullopt;
      tokens.push_back({PatternToken::kLiteral, nextChar(pattern, i)});
    }
  }
  return tokens;
}

// --- Filter -------------------------------------------------------------------

// Bridges, loopback, container and VM links: never the host's own traffic.
constexpr std::array<std::string_view, 12> kExcludedPrefixes = {
    "br",   "cni",   "docker", "podman", "flannel", "lo",
    "veth", "virbr", "vmbr",   "tap",    "fwbr",    "fwpr"};

bool anyMatches(const InterfaceSet& patterns, std::string_view name) {
  if (!patterns) return false;
  for (const std::string& pattern : *patterns) {
    if (wildcardMatch(pattern, name)) return true;
  }
  return false;
}

// --- Rates ----------------------------------------------------------------------

// Whole seconds plus nanoseconds / 1e9, which keeps whole seconds exact.
double elapsedSeconds(std::chrono::steady_clock::duration elapsed) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Truncated; a rate beyond 64 bits (a counter jump over a nanosecond)
// saturates instead of converting out of range.
uint64_t perSecond(uint64_t bytes, double seconds) {
  double rate = static_cast<double>(bytes) / seconds;
  return rate >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(rate);
}

uint64_t unixSeconds(utils::TimePoint t) {
  return static_cast<uint64_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// --- Connection files ---------------------------------------------------------

// Enough for a busy host's table in a few reads.
constexpr size_t kReadChunk = size_t{256} << 10;

std::string netDirectory(const std::string& root) {
  std::string dir = root;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir != "/") dir += '/';
  return dir + "net";
}

// --- Socket diagnostics -------------------------------------------------------

constexpr auto kSockDiagRecvTimeout = std::chrono::seconds(5);
constexpr auto kSockDiagDeadline = std::chrono::seconds(10);
constexpr size_t kSockDiagBuffer = size_t{64} << 10;

Result<UniqueFd> openSockDiag() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return Errorf("netlink socket diagnostics unavailable: %w", Error::FromErrno(errno, "socket"));
  }
  UniqueFd sock(fd);
  timeval timeout{.tv_sec = kSockDiagRecvTimeout.count(), .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return Error::FromErrno(errno, "setsockopt SO_RCVTIMEO");
  }
  return sock;
}

// The number of sockets of one family and protocol, every state included
// (listening, time-wait and pending connections too, as the proc tables
// list them).
Result<int64_t> dumpSockets(int fd, uint8_t family, uint8_t protocol, uint32_t seq) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request = {};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = protocol;
  request.body.idiag_states = ~0u;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error::FromErrno(errno, "sendto");

  std::unique_ptr<char[]> buffer(new char[kSockDiagBuffer]);
  const auto deadline = std::chrono::steady_clock::now() + kSockDiagDeadline;
  int64_t count = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) return Error::New("timed out");
    sockaddr_nl from = {};
    iovec iov{buffer.get(), kSockDiagBuffer};
    msghdr msg = {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Error::New("timed out");
    }
    if (got < 0) return Error::FromErrno(errno, "recvmsg");
    if (got == 0) return Error::New("netlink socket closed");
    if (msg.msg_flags & MSG_TRUNC) return Error::New("netlink message truncated");
    if (from.nl_pid != 0) continue;  // not from the kernel

    const size_t size = static_cast<size_t>(got);
    size_t offset = 0;
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.get() + offset, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
        return Error::New("malformed netlink message");
      }
      const char* payload = buffer.get() + offset + NLMSG_HDRLEN;
      const size_t payload_size =
          header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
      offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), size - offset);
      if (header.nlmsg_seq != seq) continue;
      if (header.nlmsg_type == NLMSG_DONE) {
        int status = 0;
        if (payload_size >= sizeof(status)) std::memcpy(&status, payload, sizeof(status));
        if (status < 0) return Error::FromErrno(-status, "SOCK_DIAG_BY_FAMILY");
        return count;
      }
      if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr failure;
        if (payload_size < sizeof(failure)) return Error::New("malformed netlink error");
        std::memcpy(&failure, payload, sizeof(failure));
        if (failure.error == 0) continue;  // an acknowledgement
        return Error::FromErrno(-failure.error, "SOCK_DIAG_BY_FAMILY");
      }
      if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) ++count;
    }
  }
}

// IPv4 and IPv6 sockets of one protocol. A kernel without IPv6 socket
// diagnostics has no IPv6 sockets to list, like a missing tcp6 table.
Result<int64_t> sockDiagCount(int fd, uint8_t protocol, std::string_view name, uint32_t& seq) {
  Result<int64_t> v4 = dumpSockets(fd, AF_INET, protocol, ++seq);
  if (!v4.ok()) return Error::Wrap(Format("sock_diag dump of %s", name), v4.error());
  Result<int64_t> v6 = dumpSockets(fd, AF_INET6, protocol, ++seq);
  if (!v6.ok()) {
    int errnum = v6.error().errnum();
    if (errnum == ENOENT || errnum == EAFNOSUPPORT) return *v4;
    return Error::Wrap(Format("sock_diag dump of %s6", name), v6.error());
  }
  return *v4 + *v6;
}

}  // namespace

// --- Filter ---------------------------------------------------------------------

InterfaceSet parseNics(std::string_view setting) {
  if (setting.empty()) return std::nullopt;
  std::unordered_set<std::string> set;
  for (;;) {
    size_t comma = setting.find(',');
    set.emplace(trimWhiteSpace(setting.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return set;
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  std::optional<std::vector<PatternToken>> tokens = compilePattern(pattern);
  if (!tokens) return false;
  std::vector<char32_t> chars;
  for (size_t i = 0; i < name.size();) chars.push_back(nextChar(name, i));

  // matched[j]: the tokens so far match the first j characters.
  std::vector<bool> matched(chars.size() + 1, false);
  std::vector<bool> next(chars.size() + 1);
  matched[0] = true;
  for (const PatternToken& token : *tokens) {
    if (token.kind == PatternToken::kStar) {
      next[0] = matched[0];
      for (size_t j = 1; j <= chars.size(); ++j) {
        next[j] = matched[j] || (next[j - 1] && chars[j - 1] != '/');
      }
    } else {
      next[0] = false;
      for (size_t j = 1; j <= chars.size(); ++j) {
        next[j] = matched[j - 1] && token.Matches(chars[j - 1]);
      }
    }
    matched.swap(next);
  }
  return matched[chars.size()];
}

bool shouldInclude(std::string_view name, const InterfaceSet& include,
                   const InterfaceSet& exclude) {
  for (std::string_view prefix : kExcludedPrefixes) {
    if (name.starts_with(prefix)) return false;
  }
  if (anyMatches(include, name)) return true;
  if (anyMatches(exclude, name)) return false;
  return !include || include->empty();
}

Result<std::vector<std::string>> InterfaceList(const Config& config) {
  return InterfaceList(config, [] { return IOCounters(); });
}

Result<std::vector<std::string>> InterfaceList(const Config& config, const CountersFunc& counters) {
  InterfaceSet include = parseNics(config.IncludeNics);
  InterfaceSet exclude = parseNics(config.ExcludeNics);
  Result<std::vector<InterfaceCounters>> list = counters();
  if (!list.ok()) return list.error();
  std::vector<std::string> names;
  for (const InterfaceCounters& nic : *list) {
    if (shouldInclude(nic.name, include, exclude)) names.push_back(nic.name);
  }
  return names;
}

// --- Rates and totals -------------------------------------------------------------

Result<NetworkTotals> collectNetworkTotals(const InterfaceSet& include, const InterfaceSet& exclude,
                                           const CountersFunc& counters) {
  Result<std::vector<InterfaceCounters>> list = counters();
  if (!list.ok()) return Errorf("failed to get network IO counters: %w", list.error());
  if (list->empty()) return Error::New("no network interfaces found");
  NetworkTotals totals;
  for (const InterfaceCounters& nic : *list) {
    if (!shouldInclude(nic.name, include, exclude)) continue;
    totals.sent = saturatingAdd(totals.sent, nic.bytesSent);
    totals.recv = saturatingAdd(totals.recv, nic.bytesRecv);
  }
  return totals;
}

RateSample& networkRateSample() {
  static RateSample* const sample = new RateSample();
  return *sample;
}

NetworkRates updateNetworkSpeedSample(RateSample& sample, uint64_t sent, uint64_t recv,
                                      std::chrono::steady_clock::time_point now) {
  uint64_t previous_sent;
  uint64_t previous_recv;
  double elapsed;
  {
    std::lock_guard<std::mutex> lock(sample.mu_);
    if (!sample.has_sample_) {
      sample.has_sample_ = true;
      sample.sent_ = sent;
      sample.recv_ = recv;
      sample.time_ = now;
      return {};
    }
    elapsed = elapsedSeconds(now - sample.time_);
    if (elapsed <= 0) return {};
    previous_sent = sample.sent_;
    previous_recv = sample.recv_;
    sample.sent_ = sent;
    sample.recv_ = recv;
    sample.time_ = now;
  }
  return {perSecond(safeCounterDelta(sent, previous_sent), elapsed),
          perSecond(safeCounterDelta(recv, previous_recv), elapsed)};
}

NetworkSpeedFigures getNetworkSpeedFallback(const InterfaceSet& include,
                                            const InterfaceSet& exclude,
                                            const NetworkSpeedSource& source) {
  Result<NetworkTotals> totals = collectNetworkTotals(include, exclude, source.counters);
  if (!totals.ok()) return {.err = totals.error()};
  RateSample& sample = source.sample != nullptr ? *source.sample : networkRateSample();
  NetworkRates rates =
      updateNetworkSpeedSample(sample, totals->sent, totals->recv, source.monotonicNow());
  return {totals->sent, totals->recv, rates.up, rates.down, Error()};
}

NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history) {
  return NetworkSpeed(config, history, NetworkSpeedSource());
}

NetworkSpeedFigures NetworkSpeed(const Config& config, const TrafficHistory& history,
                                 const NetworkSpeedSource& source) {
  InterfaceSet include = parseNics(config.IncludeNics);
  InterfaceSet exclude = parseNics(config.ExcludeNics);
  if (config.MonthRotate == 0) return getNetworkSpeedFallback(include, exclude, source);

  // A history that fails to start still answers with what it holds.
  if (history.StartOrContinue) (void)history.StartOrContinue();
  utils::TimePoint now = source.wallNow();
  utils::TimePoint reset = utils::GetLastResetDate(config.MonthRotate, now, source.zone);
  NetworkSpeedFigures figures;
  if (history.GetTotalTrafficBetween) {
    for (const auto& [name, total] :
         history.GetTotalTrafficBetween(unixSeconds(reset), unixSeconds(now))) {
      if (!shouldInclude(name, include, exclude)) continue;
      figures.totalUp = saturatingAdd(figures.totalUp, total.tx);
      figures.totalDown = saturatingAdd(figures.totalDown, total.rx);
    }
  }
  NetworkSpeedFigures live = getNetworkSpeedFallback(include, exclude, source);
  if (live.err) {
    figures.err = live.err;
    return figures;
  }
  figures.up = live.up;
  figures.down = live.down;
  return figures;
}

// --- Connections ----------------------------------------------------------------

std::string procRoot(const Config& config) {
  return config.HostProc.empty() ? std::string("/proc") : config.HostProc;
}

ConnectionCounts ConnectionsCount(const Config& config) {
  return connectionsCountWithProcFallback(procRoot(config), sysStatsConnectionsCount);
}

ConnectionCounts connectionsCountWithProcFallback(const std::string& root,
                                                  const ConnectionsFunc& fallback) {
  ConnectionCounts fast = procNetConnectionsCount(root);
  if (!fast.err) return fast;
  ConnectionCounts slow = fallback();
  if (!slow.err) return {slow.tcp, slow.udp, Error()};
  return {0, 0,
          Errorf("proc net fast path failed: %w; %s fallback failed: %v", fast.err,
                 kSockDiagSourceName, slow.err)};
}

ConnectionCounts procNetConnectionsCount(const std::string& root) {
  Result<int64_t> tcp = countProcNetFiles(root, {"tcp", "tcp6"});
  if (!tcp.ok()) return {0, 0, tcp.error()};
  Result<int64_t> udp = countProcNetFiles(root, {"udp", "udp6"});
  if (!udp.ok()) return {0, 0, udp.error()};
  return {*tcp, *udp, Error()};
}

Result<int64_t> countProcNetFiles(const std::string& root, const std::vector<std::string>& names) {
  const std::string dir = netDirectory(root);
  int64_t total = 0;
  bool found = false;
  for (const std::string& name : names) {
    LineCount count = countProcNetFile(dir + "/" + name);
    if (count.err) {
      if (count.err.errnum() == ENOENT) continue;
      return count.err;
    }
    found = true;
    total += count.lines;
  }
  if (!found) return Errorf("no proc net files found under %s", dir);
  return total;
}

LineCount countProcNetFile(const std::string& path) {
  LineCount result;
  // Non-blocking so that a FIFO in place of a table cannot stall a report.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    result.err = Error::FromErrno(errno, "open " + path);
    return result;
  }
  // Room behind the chunk for the start of a multi-byte character carried
  // over from the previous read.
  std::unique_ptr<char[]> buffer(new char[kReadChunk + 4]);
  char* const data = buffer.get();
  // Where the scan is: inside the header, in a line with nothing but white
  // space so far (or at a line start), or in a line already counted.
  enum { kHeader, kBlank, kCounted } state = kHeader;
  size_t carried = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), data + carried, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.err = Error::FromErrno(errno, "read " + path);
      return result;
    }
    if (n == 0) {
      // A cut-off multi-byte sequence is not white space.
      if (carried > 0) ++result.lines;
      return result;
    }
    const size_t end = carried + static_cast<size_t>(n);
    carried = 0;
    size_t pos = 0;
    while (pos < end) {
      if (state != kBlank) {
        const void* eol = std::memchr(data + pos, '\n', end - pos);
        if (eol == nullptr) break;
        pos = static_cast<size_t>(static_cast<const char*>(eol) - data) + 1;
        state = kBlank;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(data[pos]);
      if (isAsciiSpace(c)) {  // '\n' included: the next line starts blank too
        ++pos;
        continue;
      }
      size_t space = c < 0x80 ? 0 : leadingSpaceLength(std::string_view(data + pos, end - pos));
      if (space == kIncomplete) {
        carried = end - pos;
        std::memmove(data, data + pos, carried);
        break;
      }
      if (space == 0) {
        ++result.lines;
        state = kCounted;
        continue;
      }
      pos += space;
    }
  }
}

ConnectionCounts sysStatsConnectionsCount() {
  Result<UniqueFd> sock = openSockDiag();
  if (!sock.ok()) return {0, 0, Errorf("failed to get TCP connections: %w", sock.error())};
  uint32_t seq = 0;
  Result<int64_t> tcp = sockDiagCount(sock->get(), IPPROTO_TCP, "tcp", seq);
  if (!tcp.ok()) return {0, 0, Errorf("failed to get TCP connections: %w", tcp.error())};
  Result<int64_t> udp = sockDiagCount(sock->get(), IPPROTO_UDP, "udp", seq);
  if (!udp.ok()) return {0, 0, Errorf("failed to get UDP connections: %w", udp.error())};
  return {*tcp, *udp, Error()};
}

}  // namespace vorlix::monitoring
