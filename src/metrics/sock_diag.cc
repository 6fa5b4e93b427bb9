/*
 * Counts TCP and UDP sockets by asking the kernel for netlink dumps and counting the reply
 * messages, without reading the details of any socket. One netlink socket serves all dumps of a
 * call, one after the other. Each dump takes a fresh sequence number from a shared counter, which
 * is how its replies are told from those of an earlier dump. A dump counts only once its end
 * message has arrived; a failure that no fallback covers makes both totals zero and sets the
 * error.
 */
#include "metrics/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vorlix::monitoring {
namespace {

// The first limit bounds one receive, the second a whole dump. The second is checked between
// receives, so a dump may overrun it by the length of one receive, to about 15 s.
constexpr auto kSockDiagRecvTimeout = std::chrono::seconds(5);
constexpr auto kSockDiagDeadline = std::chrono::seconds(10);
constexpr size_t kSockDiagBuffer = size_t{64} << 10;

Result<UniqueFd> openSockDiag() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return Errorf("netlink socket diagnostics unavailable: %w", Error::FromErrno(errno, "socket"));
  }
  // Owned from here on, so that a failing setsockopt does not leak the descriptor.
  UniqueFd sock(fd);
  timeval timeout{.tv_sec = kSockDiagRecvTimeout.count(), .tv_usec = 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return Error::FromErrno(errno, "setsockopt SO_RCVTIMEO");
  }
  return sock;
}

// Sends a dump request and counts the replies of `reply_type`.
template <typename Body>
Result<int64_t> dumpSockets(int fd, uint16_t type, const Body& body, uint16_t reply_type,
                            uint32_t seq) {
  struct {
    nlmsghdr header;
    Body body;
  } request = {};
  // The length covers header and body, which are sent as one message.
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body = body;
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
    // The receive timeout alone would not end a dump whose messages keep trickling in.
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
    // The cut-off part of a datagram is lost, so the count could come out too low; fail instead.
    if (msg.msg_flags & MSG_TRUNC) return Error::New("netlink message truncated");
    if (from.nl_pid != 0) continue;  // not from the kernel

    const size_t size = static_cast<size_t>(got);
    size_t offset = 0;
    // One datagram can carry many messages, each starting at an aligned offset.
    while (size - offset >= sizeof(nlmsghdr)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.get() + offset, sizeof(header));
      // A length below the header size could leave the loop stuck in place, and one beyond the
      // received bytes would read past them.
      if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - offset) {
        return Error::New("malformed netlink message");
      }
      const char* payload = buffer.get() + offset + NLMSG_HDRLEN;
      const size_t payload_size =
          header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
      // Messages are padded to 4 bytes, but the last one's padding may not have been received: a
      // final length of 70 aligns to 72, and the minimum keeps offset at size so that the
      // subtraction above cannot wrap.
      offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), size - offset);
      // Replies left over from a dump given up early, such as a one-walk request that timed out,
      // may still arrive on this socket.
      if (header.nlmsg_seq != seq) continue;
      if (header.nlmsg_type == NLMSG_DONE) {
        // The end message can carry a negative errno for a dump that failed midway; a payload too
        // short for one counts as success.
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
      // The kernel sends one message of this type per socket, so counting them is enough.
      if (header.nlmsg_type == reply_type) ++count;
    }
  }
}

// The sockets of one family and protocol, every state included (listening,
// time-wait and request sockets too, as the proc tables list them).
Result<int64_t> dumpFamily(int fd, uint8_t family, uint8_t protocol, uint32_t seq) {
  inet_diag_req_v2 body = {};
  body.sdiag_family = family;
  body.sdiag_protocol = protocol;
  // Each bit selects one TCP state; all set means no state is filtered out.
  body.idiag_states = ~0u;
  return dumpSockets(fd, SOCK_DIAG_BY_FAMILY, body, SOCK_DIAG_BY_FAMILY, seq);
}

// IPv4 and IPv6 sockets of one protocol. A kernel without IPv6 socket
// diagnostics has no IPv6 sockets to list, like a missing tcp6 table.
Result<int64_t> perFamilyCount(int fd, uint8_t protocol, std::string_view name, uint32_t& seq) {
  Result<int64_t> v4 = dumpFamily(fd, AF_INET, protocol, ++seq);
  if (!v4.ok()) return Error::Wrap(Format("sock_diag dump of %s", name), v4.error());
  Result<int64_t> v6 = dumpFamily(fd, AF_INET6, protocol, ++seq);
  if (!v6.ok()) {
    int errnum = v6.error().errnum();
    // The kernel's ways of saying it has no handler for this family; the IPv4 count then stands
    // alone.
    if (errnum == ENOENT || errnum == EAFNOSUPPORT) return *v4;
    return Error::Wrap(Format("sock_diag dump of %s6", name), v6.error());
  }
  return *v4 + *v6;
}

// The older TCP-only request asks for no family, so the kernel walks its
// connection hash once for both instead of once per family; the walk, not
// the sockets, is most of the cost on an idle host.
Result<int64_t> tcpCount(int fd, TcpDump how, uint32_t& seq) {
  if (how == TcpDump::kOneWalk) {
    inet_diag_req body = {};
    body.idiag_states = ~0u;
    Result<int64_t> both = dumpSockets(fd, TCPDIAG_GETSOCK, body, TCPDIAG_GETSOCK, ++seq);
    // Any failure, a timeout included, falls through to the per-family dumps, which start again
    // from zero with new sequence numbers and deadlines of their own.
    if (both.ok()) return both;
  }
  return perFamilyCount(fd, IPPROTO_TCP, "tcp", seq);
}

}  // namespace

ConnectionCounts sysStatsConnectionsCount() { return sockDiagConnectionsCount(TcpDump::kOneWalk); }

ConnectionCounts sockDiagConnectionsCount(TcpDump tcp_dump) {
  Result<UniqueFd> sock = openSockDiag();
  if (!sock.ok()) return {0, 0, Errorf("failed to get TCP connections: %w", sock.error())};
  // Passed by reference through every dump below so that no two share a number.
  uint32_t seq = 0;
  Result<int64_t> tcp = tcpCount(sock->get(), tcp_dump, seq);
  if (!tcp.ok()) return {0, 0, Errorf("failed to get TCP connections: %w", tcp.error())};
  Result<int64_t> udp = perFamilyCount(sock->get(), IPPROTO_UDP, "udp", seq);
  if (!udp.ok()) return {0, 0, Errorf("failed to get UDP connections: %w", udp.error())};
  return {*tcp, *udp, Error()};
}

}  // namespace vorlix::monitoring
