/*
 * Checks address splitting and both dialer factories against real loopback sockets. Listeners
 * mostly let the kernel choose a port, and the test builds the dial address from it. Name lookups
 * get a canned answer or go to the system resolver, and the dialer then connects to what came
 * back. Nothing accepts the connections: the kernel completes the handshake by itself, so polling
 * the listener shows which address was reached.
 */
#include "net/dns/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include "net/dns/helper_process.h"
#include "net/dns/net_util.h"

namespace vorlix::dns {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPortTest, PartsAndAddressErrors) {
  // A null `error` marks a row that must parse; the failing rows leave `host` and `port` null, so
  // the loop must not compare them.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"example.com:443", "example.com", "443", nullptr},
      {"[2001:db8::1]:80", "2001:db8::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"2001:db8::1", nullptr, nullptr, "address 2001:db8::1: too many colons in address"},
      {"[2001:db8::1]", nullptr, nullptr, "address [2001:db8::1]: missing port in address"},
      {"[2001:db8::1:80", nullptr, nullptr, "address [2001:db8::1:80: missing ']' in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"", nullptr, nullptr, "missing port in address"},
  };
  for (const Case& c : cases) {
    auto parts = SplitHostPort(c.in);
    if (c.error) {
      ASSERT_FALSE(parts.ok()) << c.in;
      EXPECT_EQ(parts.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parts.ok()) << c.in << ": " << parts.error().message();
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    // The round trip requires the join to put back the brackets that the split removed: host
    // "2001:db8::1" and port "80" must give "[2001:db8::1]:80" again.
    EXPECT_EQ(JoinHostPort(parts->host, parts->port), c.in);
  }
}

// Gives the same answer whatever host is asked for, and ignores the deadline and the cancel
// signal.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(Result<std::vector<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> LookupHost(std::string_view host, SteadyClock::time_point,
                                              const Signal*) override {
    asked_ = std::string(host);
    return answer_;
  }
  // Holds the host of the latest lookup, so a test can see that the dialer removed the port before
  // resolving.
  std::string asked_;

 private:
  Result<std::vector<std::string>> answer_;
};

// A TCP listener on a loopback address; port 0 picks one.
class Listener {
 public:
  // A constructor cannot return an error, so callers check ok() before using port(), which stays 0
  // after a failure.
  Listener(const char* ip, int port) {
    auto addr = makeSockAddr(ip, static_cast<uint16_t>(port));
    fd_ = UniqueFd(::socket(addr->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // A failed socket() needs no check of its own, because bind() on the invalid descriptor fails
    // and lands in the same branch.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr->storage), addr->length) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
      return;
    }
    // With port 0 the real number exists only after bind, so it is read back from the socket;
    // sockaddr_storage has room for either family.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  bool ok() const { return fd_.valid(); }
  int port() const { return port_; }
  // True when a connection is waiting to be accepted (waits up to a minute).
  bool HasPending() {
    // A listening socket turns readable once a finished connection is queued. The connection is
    // not accepted here, so later calls still see it.
    pollfd pfd{fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 60000) == 1;
  }
  // The zero timeout suits checks that nothing arrived, where HasPending() would sit out its full
  // minute.
  bool HasPendingNow() {
    pollfd pfd{fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

int intOption(int fd, int level, int name) {
  // If getsockopt fails, -1 stays in place and matches neither of the values expected below.
  int value = -1;
  socklen_t len = sizeof(value);
  ::getsockopt(fd, level, name, &value, &len);
  return value;
}

TEST(PreferenceDialerTest, ConnectedDescriptorHasTheAgreedProperties) {
  Listener listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  auto resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"127.0.0.1"});
  auto dial = newPreferenceDialer(resolver, 5s, "");
  auto fd = dial("tcp", "server.example:" + std::to_string(listener.port()), nullptr);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(resolver->asked_, "server.example");
  EXPECT_TRUE(listener.HasPending());
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // The caller gets a blocking descriptor, whatever mode was used while connecting.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(intOption(fd->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(intOption(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
}

TEST(PreferenceDialerTest, PreferredFamilyIsTriedFirst) {
  Listener v4("127.0.0.1", 0);
  ASSERT_TRUE(v4.ok());
  // Both listeners share one port number because the dialed address carries a single port for all
  // resolved IPs. The test is skipped when ::1 cannot be bound at that port.
  Listener v6("::1", v4.port());
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // The IPv4 address comes first in the answer, so preference "6" passes only if the dialer
  // departs from the resolver's order.
  auto resolver = std::make_shared<FakeResolver>(std::vector<std::string>{"127.0.0.1", "::1"});
  std::string address = "both.example:" + std::to_string(v4.port());

  auto six = newPreferenceDialer(resolver, 5s, "6")("tcp", address, nullptr);
  ASSERT_TRUE(six.ok()) << six.error().message();
  EXPECT_TRUE(v6.HasPending());
  // This has to run before the "4" dial below, which queues a connection on the same listener.
  EXPECT_FALSE(v4.HasPendingNow());
  auto four = newPreferenceDialer(resolver, 5s, "4")("tcp", address, nullptr);
  ASSERT_TRUE(four.ok()) << four.error().message();
  EXPECT_TRUE(v4.HasPending());

  Listener only_v6("::1", 0);
  ASSERT_TRUE(only_v6.ok());
  auto four_only = newPreferenceDialer(resolver, 5s, "6")(
      "tcp4", "both.example:" + std::to_string(only_v6.port()), nullptr);
  ASSERT_FALSE(four_only.ok());
  EXPECT_EQ(four_only.error().message(), "failed to dial to any of the resolved IPs");
}

TEST(PreferenceDialerTest, FailuresComeBackAsDocumented) {
  // Inside namespace vorlix, `testing` means vorlix::testing with the process helpers, not
  // GoogleTest's namespace. The helper closes its sockets before returning, so a connect to this
  // port is refused unless another process takes it first.
  int closed_port = testing::FreeLoopbackPort();
  std::string address = "127.0.0.1:" + std::to_string(closed_port);
  auto system = newPreferenceDialer(SystemResolver(), 5s, "");

  auto refused = system("tcp", address, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "failed to dial to any of the resolved IPs");

  auto no_port = system("tcp", "127.0.0.1", nullptr);
  ASSERT_FALSE(no_port.ok());
  EXPECT_EQ(no_port.error().message(), "address 127.0.0.1: missing port in address");

  auto udp = system("udp", address, nullptr);
  ASSERT_FALSE(udp.ok());
  EXPECT_EQ(udp.error().message(), "dial udp: unknown network udp");

  // A lookup error must come back unchanged instead of turning into the general "failed to dial"
  // message.
  auto lookup = newPreferenceDialer(
      std::make_shared<FakeResolver>(Error::New("lookup x.example: no such host")), 5s, "")(
      "tcp", "x.example:80", nullptr);
  ASSERT_FALSE(lookup.ok());
  EXPECT_EQ(lookup.error().message(), "lookup x.example: no such host");

  Listener listener("127.0.0.1", 0);
  Signal cancelled;
  // The signal is closed before dialing and the target is listening, so the failure comes from the
  // cancellation, and the empty queue shows that no connection was made.
  cancelled.Close();
  auto stopped = system("tcp", "127.0.0.1:" + std::to_string(listener.port()), &cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_FALSE(listener.HasPendingNow());
}

TEST(NetDialerTest, DialsAndReportsTheFirstConnectError) {
  Listener listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  auto dial = GetNetDialer(15s);
  auto fd = dial("tcp4", "127.0.0.1:" + std::to_string(listener.port()), nullptr);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_TRUE(listener.HasPending());

  std::string closed = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto refused = dial("tcp", closed, nullptr);
  ASSERT_FALSE(refused.ok());
  // Unlike the preference dialer, this one keeps the connect error, prefixed with the network as
  // the caller wrote it and the full address.
  EXPECT_EQ(refused.error().message(), "dial tcp " + closed + ": connect: connection refused");

  // No listener is needed on port 80: an IPv4 literal cannot serve "tcp6", and the expected error
  // is about choosing an address, not about connecting.
  auto wrong_family = dial("tcp6", "127.0.0.1:80", nullptr);
  ASSERT_FALSE(wrong_family.ok());
  EXPECT_EQ(wrong_family.error().message(),
            "dial tcp6: address 127.0.0.1:80: no suitable address found");
}

}  // namespace
}  // namespace vorlix::dns
