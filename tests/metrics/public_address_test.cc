#include "metrics/public_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "common/unique_fd.h"
#include "metrics/test_support.h"
#include "testing/log_capture.h"

namespace vorlix::monitoring {
namespace {

// A one-thread HTTP server on 127.0.0.1 or ::1 standing in for the echo
// services: each path has a canned reply, every connection is closed after
// one answer, and the requests are recorded.
class EchoServer {
 public:
  struct Seen {
    std::string target;
    std::string user_agent;
  };

  explicit EchoServer(int family, std::map<std::string, std::string> replies = {})
      : family_(family),
        replies_(std::move(replies)),
        listen_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)),
        wake_(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    ok_ = ::bind(listen_.get(), addr, len) == 0 && ::listen(listen_.get(), 16) == 0 &&
          ::getsockname(listen_.get(), addr, &len) == 0;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(addr)->sin6_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }

  ~EchoServer() {
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return ok_; }
  std::string url(const std::string& path) const {
    std::string host = family_ == AF_INET ? "127.0.0.1" : "[::1]";
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.target);
    return out;
  }

  static std::string Reply(const std::string& status, const std::string& body,
                           const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
  }

 private:
  // Waits for `fd` to become readable; false when the server stops.
  bool waitReadable(int fd) {
    pollfd fds[] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (fds[1].revents & POLLIN) == 0;
    }
  }

  void run() {
    while (waitReadable(listen_.get())) {
      UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.get() < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && waitReadable(conn.get())) {
        ssize_t n = ::recv(conn.get(), buf, sizeof(buf), 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (head.find("\r\n\r\n") == std::string::npos) continue;
      Seen seen;
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (size_t at = head.find("\r\nUser-Agent: "); at != std::string::npos) {
        at += 14;
        seen.user_agent = head.substr(at, head.find("\r\n", at) - at);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(seen);
      }
      auto it = replies_.find(seen.target);
      std::string reply =
          it != replies_.end() ? it->second : Reply("404 Not Found", "no such page");
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

  const int family_;
  const std::map<std::string, std::string> replies_;
  UniqueFd listen_;
  UniqueFd wake_;
  bool ok_ = false;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// The clients honour the proxy variables; these tests talk to loopback directly.
class PublicAddressTest : public ::testing::Test {
 protected:
  ScopedEnv http_proxy_{"http_proxy", nullptr};
  ScopedEnv http_proxy_upper_{"HTTP_PROXY", nullptr};
  ScopedEnv https_proxy_{"https_proxy", nullptr};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
  std::unique_ptr<http::Client> v4_ = newAddressClient(dns::IPFamily::kV4);
  std::unique_ptr<http::Client> v6_ = newAddressClient(dns::IPFamily::kV6);
};

TEST(FindAddressTest, PatternsTakeTheFirstLeftmostMatch) {
  struct Case {
    const char* body;
    std::string v4, v6;
  } cases[] = {
      {"fl=1\nip=203.0.113.7\nts=1", "203.0.113.7", ""},
      // No range check on the groups.
      {"ip=999.1.1.1", "999.1.1.1", ""},
      // Greedy groups of at most three digits, leftmost start.
      {"1234.5.6.7", "234.5.6.7", ""},
      {"1.2.3.4567", "1.2.3.456", ""},
      {"a 10.0.0.1 b 10.0.0.2", "10.0.0.1", ""},
      {"{\"ip\":\"2001:db8::42\"}", "", "2001:db8::42"},
      // The leftmost address wins over a later full form.
      {"x 2001:db8::2 y 1:2:3:4:5:6:7:8", "", "2001:db8::2"},
      // The full form stops after eight groups.
      {"1:2:3:4:5:6:7:8:9", "", "1:2:3:4:5:6:7:8"},
      // Text beginning with "::" does not match; a later group does not either.
      {"::1", "", ""},
      {"::ffff:192.0.2.1", "192.0.2.1", ""},
      // Compressed forms: up to six groups before "::", up to five after.
      {"fe80::1%eth0", "", "fe80::1"},
      {"a:b:c:d:e:f::1:2:3:4:5", "", "a:b:c:d:e:f::1:2:3:4:5"},
      // A clock time is no address.
      {"12:30:45", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(findIPv4(c.body), c.v4) << c.body;
    EXPECT_EQ(findIPv6(c.body), c.v6) << c.body;
  }
}

TEST_F(PublicAddressTest, EndpointsAreAskedInOrderUntilOneHasAnAddress) {
  EchoServer server(
      AF_INET, {{"/plain", EchoServer::Reply("200 OK", "203.0.113.9\n")},
                {"/error", EchoServer::Reply("500 Internal Server Error", "try later")},
                {"/missing", EchoServer::Reply("404 Not Found", "you are 198.51.100.4")},
                {"/odd", EchoServer::Reply("200 OK", "ip=999.1.1.1")},
                {"/moved", EchoServer::Reply("302 Found", "", "Location: /plain\r\n")},
                // Past the body limit the reply counts as unreadable.
                {"/huge", EchoServer::Reply("200 OK", std::string(2 << 20, ' ') + "192.0.2.1")},
                {"/empty", EchoServer::Reply("200 OK", "")}});
  ASSERT_TRUE(server.ok());
  ClosedPort closed;
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string want;
    std::vector<std::string> asked;
  } cases[] = {
      {"first answers", {server.url("/plain"), server.url("/error")}, "203.0.113.9", {"/plain"}},
      {"error page without address, then next",
       {server.url("/error"), server.url("/plain")},
       "203.0.113.9",
       {"/error", "/plain"}},
      {"status is not examined", {server.url("/missing")}, "198.51.100.4", {"/missing"}},
      {"no range check", {server.url("/odd")}, "999.1.1.1", {"/odd"}},
      {"unreachable endpoint skipped",
       {closed.url(), server.url("/plain")},
       "203.0.113.9",
       {"/plain"}},
      {"redirect followed", {server.url("/moved")}, "203.0.113.9", {"/moved", "/plain"}},
      {"oversized body skipped",
       {server.url("/huge"), server.url("/odd")},
       "999.1.1.1",
       {"/huge", "/odd"}},
      {"nothing found", {server.url("/empty"), closed.url()}, "", {"/empty"}},
      {"no endpoints", {}, "", {}},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(GetIPv4Address(*v4_, c.endpoints), c.want) << c.name;
    auto seen = server.seen();
    std::vector<std::string> asked;
    for (size_t i = before; i < seen.size(); ++i) {
      asked.push_back(seen[i].target);
      EXPECT_EQ(seen[i].user_agent, "curl/8.0.1") << c.name;
    }
    before = seen.size();
    EXPECT_EQ(asked, c.asked) << c.name;
    std::vector<std::string> want_log;
    if (!c.want.empty()) want_log.push_back("Get IPV4 Success: " + c.want);
    EXPECT_EQ(log.messages(), want_log) << c.name;
  }
}

TEST_F(PublicAddressTest, IPv6LookupUsesItsPatternAndLogLine) {
  EchoServer server(AF_INET6,
                    {{"/v4only", EchoServer::Reply("200 OK", "{\"ip\":\"192.0.2.1\"}")},
                     {"/geoip", EchoServer::Reply("200 OK", "{\"ip\":\"2001:db8:0:1::5\"}")}});
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  testing::LogCapture log;
  EXPECT_EQ(GetIPv6Address(*v6_, {server.url("/v4only"), server.url("/geoip")}), "2001:db8:0:1::5");
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/v4only", "/geoip"}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Get IPV6 Success:  2001:db8:0:1::5"});
}

TEST_F(PublicAddressTest, EachClientConnectsOnlyOverItsFamily) {
  EchoServer on_v4(AF_INET, {{"/", EchoServer::Reply("200 OK", "ok")}});
  EchoServer on_v6(AF_INET6, {{"/", EchoServer::Reply("200 OK", "ok")}});
  ASSERT_TRUE(on_v4.ok());
  if (!on_v6.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  http::Request request;
  request.url = on_v4.url("/");
  EXPECT_TRUE(v4_->Do(request).ok());
  EXPECT_FALSE(v6_->Do(request).ok());
  request.url = on_v6.url("/");
  EXPECT_TRUE(v6_->Do(request).ok());
  EXPECT_FALSE(v4_->Do(request).ok());
  EXPECT_EQ(on_v4.seen().size(), 1u);
  EXPECT_EQ(on_v6.seen().size(), 1u);
}

TEST(InterfaceAddressTest, FirstUsableAddressOfEachFamilyOnAllowedUpInterfaces) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::vector<SystemInterface> system;
    PublicAddresses want;
  } cases[] = {
      {"private IPv4 and link-local IPv6",
       {"eth0"},
       {{"eth0", true, std::vector<std::string>{"192.168.1.10/24", "fe80::1/64"}}},
       {"192.168.1.10", ""}},
      {"loopback skipped in both families",
       {"lo", "eth0"},
       {{"lo", true, std::vector<std::string>{"127.0.0.1/8", "::1/128", "::ffff:127.0.0.2"}},
        {"eth0", true, std::vector<std::string>{"10.1.2.3/8", "fd00::7/64"}}},
       {"10.1.2.3", "fd00::7"}},
      {"IPv4-mapped counts as IPv4; canonical IPv6 text",
       {"eth0"},
       {{"eth0", true,
         std::vector<std::string>{"::ffff:198.51.100.2/96",
                                  "2001:0DB8:0000:0000:0000:0000:0000:0001/64"}}},
       {"198.51.100.2", "2001:db8::1"}},
      {"first of each family in interface order",
       {"a", "b"},
       {{"a", true, std::vector<std::string>{"2001:db8::a"}},
        {"b", true, std::vector<std::string>{"192.0.2.2/24", "2001:db8::b/64"}},
        {"a2", true, std::vector<std::string>{"192.0.2.9/24"}}},
       {"192.0.2.2", "2001:db8::a"}},
      {"names must match exactly; down and unreadable interfaces skipped",
       {"eth0", "eth1", "eth2"},
       {{"eth", true, std::vector<std::string>{"192.0.2.1/24"}},
        {"eth0", false, std::vector<std::string>{"192.0.2.2/24"}},
        {"eth1", true, Error::New("address list unavailable")},
        {"eth2", true, std::vector<std::string>{"not an address", "192.0.2.3/33x", "192.0.2.4"}}},
       {"192.0.2.4", ""}},
      {"only loopback and link-local",
       {"lo", "eth0"},
       {{"lo", true, std::vector<std::string>{"127.0.0.1/8"}},
        {"eth0", true, std::vector<std::string>{"fe80::1/64", "fe80::2/64"}}},
       {"", ""}},
      {"no allowed names",
       {},
       {{"eth0", true, std::vector<std::string>{"192.0.2.1/24"}}},
       {"", ""}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    auto system = c.system;
    auto got = getIPFromInterfaces(c.allowed, [&] { return Result(system); });
    EXPECT_EQ(got.ipv4, c.want.ipv4) << c.name;
    EXPECT_EQ(got.ipv6, c.want.ipv6) << c.name;
    EXPECT_TRUE(log.messages().empty()) << c.name;
  }
}

TEST(InterfaceAddressTest, FailingInterfaceListIsLoggedAndGivesNothing) {
  testing::LogCapture log;
  auto got = getIPFromInterfaces(
      {"eth0"}, [] { return Result<std::vector<SystemInterface>>(Error::New("netlink refused")); });
  EXPECT_EQ(got, PublicAddresses{});
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to get network interfaces: netlink refused"});
}

TEST(InterfaceAddressTest, SystemListShowsLoopback) {
  auto list = listSystemInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  auto lo = std::find_if(list->begin(), list->end(), [](const auto& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->up);
  ASSERT_TRUE(lo->addresses.ok());
  EXPECT_NE(std::find(lo->addresses->begin(), lo->addresses->end(), "127.0.0.1/8"),
            lo->addresses->end());
}

TEST_F(PublicAddressTest, SourcesAreConsultedInOrderOfPrecedence) {
  EchoServer on_v4(AF_INET, {{"/", EchoServer::Reply("200 OK", "ip=203.0.113.1")}});
  EchoServer on_v6(AF_INET6, {{"/", EchoServer::Reply("200 OK", "ip=2001:db8::1")}});
  ASSERT_TRUE(on_v4.ok());
  if (!on_v6.ok()) GTEST_SKIP() << "no IPv6 loopback on this host";
  const std::vector<SystemInterface> nic = {
      {"lo", true, std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
      {"eth0", true, std::vector<std::string>{"192.168.1.10/24", "fe80::1/64"}}};
  const std::vector<SystemInterface> local_only = {
      {"lo", true, std::vector<std::string>{"127.0.0.1/8", "::1/128"}},
      {"eth0", true, std::vector<std::string>{"fe80::1/64"}}};
  struct Case {
    const char* name;
    bool from_nic;
    std::string custom4, custom6;
    Result<std::vector<std::string>> names;
    std::vector<SystemInterface> system;
    PublicAddresses want;
    size_t v4_requests, v6_requests;
    std::vector<std::string> log;
  } cases[] = {
      {"both custom: no request",
       false,
       "custom-4",
       "custom-6",
       std::vector<std::string>{},
       {},
       {"custom-4", "custom-6"},
       0,
       0,
       {}},
      {"only custom IPv6: IPv4 asked",
       false,
       "",
       "2001:db8::99",
       std::vector<std::string>{},
       {},
       {"203.0.113.1", "2001:db8::99"},
       1,
       0,
       {"Get IPV4 Success: 203.0.113.1"}},
      {"only custom IPv4: IPv6 asked",
       false,
       "198.51.100.1",
       "",
       std::vector<std::string>{},
       {},
       {"198.51.100.1", "2001:db8::1"},
       0,
       1,
       {"Get IPV6 Success:  2001:db8::1"}},
      {"nothing custom: both asked",
       false,
       "",
       "",
       std::vector<std::string>{},
       {},
       {"203.0.113.1", "2001:db8::1"},
       1,
       1,
       {"Get IPV4 Success: 203.0.113.1", "Get IPV6 Success:  2001:db8::1"}},
      {"interfaces ignored without the setting",
       false,
       "",
       "c6",
       std::vector<std::string>{"eth0"},
       nic,
       {"203.0.113.1", "c6"},
       1,
       0,
       {"Get IPV4 Success: 203.0.113.1"}},
      {"NIC address wins over custom and web, empty IPv6 kept",
       true,
       "custom-4",
       "",
       std::vector<std::string>{"lo", "eth0"},
       nic,
       {"192.168.1.10", ""},
       0,
       0,
       {"Get IP from NIC - IPv4: 192.168.1.10, IPv6: "}},
      {"NIC with only loopback and link-local: normal path",
       true,
       "custom-4",
       "",
       std::vector<std::string>{"lo", "eth0"},
       local_only,
       {"custom-4", "2001:db8::1"},
       0,
       1,
       {"Get IPV6 Success:  2001:db8::1"}},
      {"interface list fails: logged, normal path",
       true,
       "c4",
       "c6",
       Error::New("bad include list"),
       nic,
       {"c4", "c6"},
       0,
       0,
       {"Get Interface List Error: bad include list"}},
  };
  for (const Case& c : cases) {
    Config config;
    config.GetIpAddrFromNic = c.from_nic;
    config.CustomIpv4 = c.custom4;
    config.CustomIpv6 = c.custom6;
    AddressDiscovery discovery;
    discovery.interface_names = [&](const Config& seen) {
      EXPECT_TRUE(seen.GetIpAddrFromNic) << c.name;
      return c.names;
    };
    discovery.system_interfaces = [&] { return Result(c.system); };
    discovery.ipv4_client = v4_.get();
    discovery.ipv6_client = v6_.get();
    discovery.ipv4_endpoints = {on_v4.url("/")};
    discovery.ipv6_endpoints = {on_v6.url("/")};
    size_t v4_before = on_v4.seen().size(), v6_before = on_v6.seen().size();
    testing::LogCapture log;
    PublicAddresses got = GetIPAddress(config, discovery);
    EXPECT_EQ(got.ipv4, c.want.ipv4) << c.name;
    EXPECT_EQ(got.ipv6, c.want.ipv6) << c.name;
    EXPECT_EQ(on_v4.seen().size() - v4_before, c.v4_requests) << c.name;
    EXPECT_EQ(on_v6.seen().size() - v6_before, c.v6_requests) << c.name;
    EXPECT_EQ(log.messages(), c.log) << c.name;
  }
}

TEST(PublicAddressEndpointsTest, ListsMatchTheSchemesAndPaths) {
  // Only the texts are checked; nothing here is contacted.
  const std::vector<std::pair<std::string, std::string>> v4 = {
      {"https://", "/cdn-cgi/trace"},
      {"https://", "/cdn-cgi/trace"},
      {"https://", "/stream/widget/local_weather/data/"},
      {"https://", "/geo"},
      {"https://", "/geo"},
      {"http://", ""},
      {"https://", "?format=json"}};
  const std::vector<std::pair<std::string, std::string>> v6 = {{"https://", "/info.php?type=json"},
                                                               {"https://", "?format=json"},
                                                               {"https://", ""},
                                                               {"http://", "/geoip"}};
  auto check = [](const std::vector<std::string>& urls,
                  const std::vector<std::pair<std::string, std::string>>& want) {
    ASSERT_EQ(urls.size(), want.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      const std::string& url = urls[i];
      ASSERT_TRUE(url.starts_with(want[i].first)) << url;
      std::string host_and_rest = url.substr(want[i].first.size());
      size_t cut = host_and_rest.find_first_of("/?");
      std::string rest = cut == std::string::npos ? "" : host_and_rest.substr(cut);
      EXPECT_EQ(rest, want[i].second) << url;
      EXPECT_NE(cut, 0u) << url;
    }
  };
  check(ipv4Endpoints(), v4);
  check(ipv6Endpoints(), v6);
}

}  // namespace
}  // namespace vorlix::monitoring
