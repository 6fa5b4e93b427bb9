/*
 * Checks how DNS server settings are normalised, how addresses are ordered by family, and how
 * lookups succeed, time out, get cancelled or fall back to other servers. The pure functions run
 * over tables of inputs, with a hand-built interface list standing in for the host's. Lookups go
 * to the system resolver, to a dnsmasq child process, to a UDP socket that stays silent, or to
 * broadcast addresses that cannot be dialled. The custom server setting outlives a single test, so
 * the tests that change it leave it empty again. Tests built on dnsmasq are skipped when it cannot
 * be started.
 */
#include "net/dns/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/dns/local_dns_server.h"
#include "testing/log_capture.h"

namespace vorlix::dns {
namespace {

using namespace std::chrono_literals;

// Lookups take an absolute deadline, so the time runs from this call and not from the start of the
// lookup.
SteadyClock::time_point in(SteadyClock::duration d) { return SteadyClock::now() + d; }

TEST(NormalizeDNSServerTest, AddsThePortOnlyWhereNoneIsGiven) {
  // A bare 2001:db8::1 is full of colons yet has no port. It needs brackets before :53 is added,
  // or the port would read as one more address group.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.1.1.1", "1.1.1.1:53"},
      {"dns.example", "dns.example:53"},
      {"1.1.1.1:5353", "1.1.1.1:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"  8.8.8.8 \t", "8.8.8.8:53"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeDNSServer(c.in), c.want) << c.in;
}

TEST(NormalizeIPVersionPreferenceTest, OnlyExactFourOrSixCount) {
  EXPECT_EQ(normalizeIPVersionPreference("4"), "4");
  EXPECT_EQ(normalizeIPVersionPreference("6"), "6");
  // Nothing is trimmed or matched by prefix: " 4" and "46" both count as no preference.
  for (const char* other : {"", "ipv4", " 4", "46", "v6"}) {
    EXPECT_EQ(normalizeIPVersionPreference(other), "") << other;
  }
}

TEST(SortIPsByPreferenceTest, StablePartitionByFamily) {
  struct Case {
    const char* preference;
    std::vector<std::string> in, want;
  } cases[] = {
      {"6", {"192.0.2.1", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1"}},
      {"4",
       {"2001:db8::1", "::ffff:192.0.2.9", "not-an-ip", "192.0.2.1", "2001:db8::2"},
       {"::ffff:192.0.2.9", "192.0.2.1", "2001:db8::1", "not-an-ip", "2001:db8::2"}},
      {"6",
       {"192.0.2.1", "::ffff:192.0.2.9", "2001:db8::1", "[2001:db8::2]", "2001:db8::3"},
       {"2001:db8::1", "2001:db8::3", "192.0.2.1", "::ffff:192.0.2.9", "[2001:db8::2]"}},
  };
  for (Case& c : cases) {
    sortIPsByPreference(c.in, c.preference);
    EXPECT_EQ(c.in, c.want) << c.preference;
  }
}

TEST(SortIPsByPreferenceTest, UnknownPreferenceFollowsTheHostDefault) {
  std::vector<std::string> ips = {"2001:db8::1", "192.0.2.1"};
  sortIPsByPreference(ips, "ipv4");
  // The expected order depends on the machine's own addresses, so it is asked for here rather than
  // fixed.
  std::string first = preferIPv4First() ? "192.0.2.1" : "2001:db8::1";
  EXPECT_EQ(ips.front(), first);
}

// A fake getifaddrs list; each entry owns its address.
class FakeInterfaces {
 public:
  // A text that is neither IPv4 nor IPv6 fails the test and returns before the entry is linked, so
  // the list never holds a half-filled address.
  void Add(const char* ip, unsigned flags) {
    auto entry = std::make_unique<Entry>();
    entry->ifa.ifa_flags = flags;
    // Points into the same Entry, which therefore must stay where it is once filled.
    entry->ifa.ifa_addr = reinterpret_cast<sockaddr*>(&entry->addr);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&entry->addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&entry->addr);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, ip, &v6->sin6_addr), 1) << ip;
      v6->sin6_family = AF_INET6;
    }
    // Links the former tail to the new entry, so the list keeps the order of the Add calls.
    if (!entries_.empty()) entries_.back()->ifa.ifa_next = &entry->ifa;
    entries_.push_back(std::move(entry));
  }
  const ifaddrs* list() const { return entries_.empty() ? nullptr : &entries_.front()->ifa; }

 private:
  struct Entry {
    ifaddrs ifa{};
    // Large enough and aligned for both address families.
    sockaddr_storage addr{};
  };
  // Held by pointer: growing the vector moves the pointers but not the entries, so ifa_next and
  // ifa_addr stay valid.
  std::vector<std::unique_ptr<Entry>> entries_;
};

TEST(PreferIPv4FirstTest, NeedsAnUsableNonLoopbackIPv4Address) {
  const unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  // In the mapped case inet_pton refuses the text as IPv4, so Add stores it as AF_INET6. The
  // function under test has to look inside the IPv6 address to find the IPv4 one.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, unsigned>> addrs;
    bool want;
  } cases[] = {
      {"only IPv6 beside loopback", {{"127.0.0.1", lo}, {"::1", lo}, {"2001:db8::2", up}}, false},
      {"IPv4 on a down interface", {{"192.0.2.2", 0}, {"2001:db8::2", up}}, false},
      {"loopback-range IPv4 on a plain interface", {{"127.0.0.2", up}}, false},
      {"plain IPv4", {{"2001:db8::2", up}, {"192.0.2.2", up}}, true},
      {"IPv4-mapped IPv6", {{"::ffff:192.0.2.2", up}}, true},
      {"no interfaces", {}, false},
  };
  for (const Case& c : cases) {
    FakeInterfaces interfaces;
    for (auto [ip, flags] : c.addrs) interfaces.Add(ip, flags);
    EXPECT_EQ(preferIPv4FromInterfaces(interfaces.list()), c.want) << c.name;
  }
}

TEST(CustomDNSServerTest, SettingIsNormalisedAndSelectsTheResolver) {
  SetCustomDNSServer("");
  // With no server set, the very same resolver object is expected, not just one that behaves
  // alike.
  EXPECT_EQ(GetCustomResolver(), SystemResolver());
  SetCustomDNSServer(" 2001:db8::53 ");
  EXPECT_EQ(getCurrentDNSServer(), "[2001:db8::53]:53");
  EXPECT_NE(GetCustomResolver(), SystemResolver());
  // Blanks alone are trimmed to nothing and clear the setting, which also leaves it empty for
  // later tests.
  SetCustomDNSServer(" \t");
  EXPECT_EQ(getCurrentDNSServer(), "");
  EXPECT_EQ(GetCustomResolver(), SystemResolver());
}

TEST(SystemResolverTest, LiteralsLocalNamesAndRefusals) {
  auto resolver = SystemResolver();
  auto literal = resolver->LookupHost("2001:db8::1", in(5s));
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"2001:db8::1"});

  auto local = resolver->LookupHost("localhost", in(30s));
  ASSERT_TRUE(local.ok()) << local.error().message();
  // Whether localhost gives IPv4, IPv6 or both depends on the host, so either address will do.
  EXPECT_TRUE(std::find(local->begin(), local->end(), "127.0.0.1") != local->end() ||
              std::find(local->begin(), local->end(), "::1") != local->end());

  // Closed before the lookup starts: even a name that would resolve must then report the
  // cancellation.
  Signal cancelled;
  cancelled.Close();
  auto stopped = resolver->LookupHost("localhost", in(30s), &cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "lookup localhost: operation was canceled");

  // The deadline has already passed, so the lookup must fail without returning an answer it could
  // have found.
  auto late = resolver->LookupHost("localhost", SteadyClock::now() - 1s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "lookup localhost: i/o timeout");

  // The length of 18 is 9 for localhost, 1 for the NUL and 8 for .example. Without it the literal
  // would end at the NUL, and a resolver that cut the name there would wrongly succeed with
  // localhost.
  auto cut = resolver->LookupHost(std::string_view("localhost\0.example", 18), in(5s));
  ASSERT_FALSE(cut.ok());
}

// A UDP socket that takes queries and never answers.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    // The port stays 0, so bind lets the kernel choose a free one and getsockname then reads it
    // back for address_.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  const std::string& address() const { return address_; }
  // True once a query has arrived (it is left unread).
  bool WaitForQuery() {
    // The limit of 60 seconds lets a waiting thread finish even when no query ever comes.
    pollfd pfd{fd_.get(), POLLIN, 0};
    return ::poll(&pfd, 1, 60000) == 1;
  }

 private:
  UniqueFd fd_;
  std::string address_;
};

TEST(CustomResolverTest, AnUnansweredQueryEndsAtTheDeadlineOrOnCancel) {
  SilentServer server;
  auto resolver = newCustomResolver(server.address(), {});

  auto timed_out = resolver->LookupHost("vorlix-test.example", in(300ms));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(),
            "lookup vorlix-test.example on " + server.address() + ": i/o timeout");

  // The first server still holds its unread query, so WaitForQuery on it would return at once. A
  // new socket makes the wait mean that this lookup has sent something.
  SilentServer fresh;
  Signal cancel;
  // Cancels only after the query has arrived, so the lookup is interrupted while it waits for the
  // reply and not before it starts.
  std::thread canceller([&] {
    fresh.WaitForQuery();
    cancel.Close();
  });
  // The deadline of 120 seconds lies well beyond the canceller's 60, so the cancellation is what
  // ends the lookup.
  auto cancelled =
      newCustomResolver(fresh.address(), {})->LookupHost("vorlix-test.example", in(120s), &cancel);
  // Joined before the assertions, because a failed ASSERT returns and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(),
            "lookup vorlix-test.example on " + fresh.address() + ": operation was canceled");
}

class CustomResolverWithServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = dns_.Start();
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (!why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override { SetCustomDNSServer(""); }

  testing::LocalDNSServer dns_;
};

TEST_F(CustomResolverWithServerTest, ResolvesThroughTheConfiguredServer) {
  SetCustomDNSServer(dns_.address());
  auto answer = GetCustomResolver()->LookupHost(testing::kTestDomain, in(30s));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, std::vector<std::string>{"127.0.0.1"});

  // A server given by name is found with the system resolver first.
  auto local = SystemResolver()->LookupHost("localhost", in(30s));
  if (local.ok() && local->front() == "127.0.0.1") {
    auto by_name = newCustomResolver("localhost:" + std::to_string(dns_.port()), {})
                       ->LookupHost(testing::kTestDomain, in(30s));
    ASSERT_TRUE(by_name.ok()) << by_name.error().message();
    EXPECT_EQ(*by_name, std::vector<std::string>{"127.0.0.1"});
  }

  auto unknown = GetCustomResolver()->LookupHost("other.invalid", in(30s));
  ASSERT_FALSE(unknown.ok());
  // Only the start of the message is compared, since the rest depends on how the failure is
  // reported.
  EXPECT_TRUE(unknown.error().message().starts_with("lookup other.invalid on " + dns_.address()))
      << unknown.error().message();
}

TEST_F(CustomResolverWithServerTest, UnusableServerLogsAndFallsBackInOrder) {
  // UDP connect() to the broadcast address fails at once (no SO_BROADCAST):
  // an address that cannot be dialled, without any packet leaving the host.
  const std::string unusable = "255.255.255.255:53";
  testing::LogCapture log;
  // The fallback list begins with the unusable server itself and a second one like it. The answer
  // can come only from the third entry, so the lookup has to walk past both.
  auto resolver = newCustomResolver(unusable, {unusable, "255.255.255.255:54", dns_.address()});
  auto answer = resolver->LookupHost(testing::kTestDomain, in(30s));
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(
      log.contains("Custom DNS server 255.255.255.255:53 is unreachable, trying fallback servers"));
}

TEST(CustomResolverFallbackTest, NoDialableServerFailsTheLookup) {
  testing::LogCapture log;
  auto resolver = newCustomResolver("255.255.255.255:53", {"255.255.255.255:54"});
  auto answer = resolver->LookupHost("vorlix-test.example", in(5s));
  ASSERT_FALSE(answer.ok());
  // No server was reached, so the message names none, unlike the timeout and cancel errors with
  // their "on" part.
  EXPECT_EQ(answer.error().message(), "lookup vorlix-test.example: no available DNS server");
  // The whole log is compared: the warning comes once, and the failed fallback adds no line of its
  // own.
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Custom DNS server 255.255.255.255:53 is "
                                                     "unreachable, trying fallback servers"});
}

}  // namespace
}  // namespace vorlix::dns
