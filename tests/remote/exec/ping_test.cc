/*
 * Checks the latency probes and the task that reports them, first with scripted answers and then
 * over real sockets. The scripted probe makes the re-probe rules and the upload repeatable, and
 * the task tests read back what a local dashboard server received. The tcp, http and icmp probes
 * then run against loopback, where the icmp outcome depends on the privilege of the calling
 * thread. Success is told by the error and not by the time, because an HTTP answer with a bad
 * status keeps its measured time.
 */
#include "remote/exec/ping.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/unique_fd.h"
#include "config/config.h"
#include "dashboard/server/testing/test_server.h"
#include "net/http/test_server.h"
#include "remote/exec/scoped_env.h"
#include "testing/log_capture.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A probe that answers from a script and counts its calls.
class ScriptedProbe {
 public:
  // One answer: a null error means success. A step may carry both a time and an error.
  struct Step {
    int64_t millis;
    const char* error = nullptr;
  };
  explicit ScriptedProbe(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // The same function serves as all three probes, so steps are used up in call order whatever the
  // ping type. It captures this, so the ScriptedProbe must outlive the probes it hands out.
  PingProbes probes() {
    PingProbe probe = [this](std::string_view, std::chrono::milliseconds timeout) {
      EXPECT_EQ(timeout, 3000ms);
      std::lock_guard<std::mutex> lock(mu_);
      // Running past the script fails the test and still returns an error, so the code under test
      // can finish and steps_ is not read beyond its end.
      if (calls_ >= steps_.size()) {
        ADD_FAILURE() << "probed more often than scripted";
        return ProbeResult{-1, Error::New("unscripted")};
      }
      const Step& step = steps_[calls_++];
      return ProbeResult{step.millis, step.error ? Error::New(step.error) : Error()};
    };
    return {probe, probe, probe};
  }
  size_t calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  size_t calls_ = 0;
};

TEST(MeasurePingTest, ReprobesHighLatencyByTheRules) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<ScriptedProbe::Step> steps;
    int64_t value;
    size_t calls;
    std::string failure;  // the reason logged, or empty
  };
  // A reading above 1000 is probed again, at most three more times, and the first one at or below
  // 1000 is the value. For tcp the drop from the first reading must not exceed 800: 1500 to 600 is
  // 900 and gives -1, while 1500 to 800 is 700 and 1500 to 700 is exactly 800, so both are
  // believed. The http row with 1200, 1100, 1050 and 1020 uses up its retries and gives -1. An
  // unknown type is refused before any probe, hence 0 calls.
  const Case cases[] = {
      {"tcp: a much faster re-probe means a retransmitted SYN",
       "tcp",
       {{1500}, {600}},
       -1,
       2,
       "suspicious retransmission detected in tcp handshake"},
      {"tcp: a gap of 700 is believed", "tcp", {{1500}, {800}}, 800, 2, ""},
      {"tcp: a gap of exactly 800 is believed", "tcp", {{1500}, {1200}, {700}}, 700, 3, ""},
      {"http: no retransmission rule", "http", {{1500}, {600}}, 600, 2, ""},
      {"http: high three more times",
       "http",
       {{1200}, {1100}, {1050}, {1020}},
       -1,
       4,
       "latency remains high after retries"},
      {"icmp: exactly 1000 is not high", "icmp", {{1000}}, 1000, 1, ""},
      {"a failed re-probe ends the task", "tcp", {{1200}, {-1, "refused"}}, -1, 2, "refused"},
      {"a failed first probe is not re-probed",
       "http",
       {{1500, "http status not ok"}},
       -1,
       1,
       "http status not ok"},
      {"unknown type", "udp", {}, -1, 0, "unsupported ping type"},
      {"types are compared exactly", "ICMP", {}, -1, 0, "unsupported ping type"},
  };
  for (const Case& c : cases) {
    ScriptedProbe probe(c.steps);
    testing::LogCapture log;
    EXPECT_EQ(measurePing(probe.probes(), 7, c.type, "target"), c.value) << c.name;
    EXPECT_EQ(probe.calls(), c.calls) << c.name;
    // The whole log is compared, so a success must log nothing and a failure exactly one line.
    std::vector<std::string> want;
    if (!c.failure.empty()) want.push_back("Ping task 7 failed: " + c.failure);
    EXPECT_EQ(log.messages(), want) << c.name;
  }
}

// Points the process-wide configuration at a local dashboard server for one test and puts it back
// afterwards.
class PingTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the ASSERT below, because TearDown runs even when SetUp fails and would
    // otherwise restore an empty configuration.
    saved_ = GlobalConfig();
    ASSERT_TRUE(server_.Start().ok());
    GlobalConfig().Endpoint = server_.endpoint();
    GlobalConfig().Token = server_.AddHost("ping");
  }
  void TearDown() override { GlobalConfig() = saved_; }

  std::vector<std::string> results() const {
    std::vector<std::string> out;
    for (const dashboard::Message& m : server_.Received()) {
      if (m.method == "agent.pingResult") out.push_back(m.body);
    }
    return out;
  }

  Config saved_;
  dashboard::TestServer server_;
};

TEST_F(PingTaskTest, ResultsGoOverPostWithoutAConnection) {
  // Two steps for four tasks: the one with ID 0 and the one with an unknown type must not use any.
  ScriptedProbe probe({{42}, {-1, "no route"}});
  testing::LogCapture log;
  runPingTask(probe.probes(), ReplyChannel(), 0, "tcp", "target");
  EXPECT_TRUE(log.contains("Invalid task ID: 0"));
  EXPECT_EQ(probe.calls(), 0u);
  // The largest 64-bit unsigned value, which would be damaged by a trip through a signed integer
  // or a double.
  runPingTask(probe.probes(), ReplyChannel(), 18446744073709551615u, "tcp", "target");
  runPingTask(probe.probes(), ReplyChannel(), 9, "icmp", "target");

  std::vector<std::string> got = results();
  ASSERT_EQ(got.size(), 2u);
  json first = json::parse(got[0]);
  // In JSON-RPC a message without an id is a notification, which expects no reply.
  EXPECT_FALSE(first.contains("id"));
  EXPECT_EQ(first["params"]["task_id"], 18446744073709551615u);
  EXPECT_EQ(first["params"]["ping_type"], "tcp");
  EXPECT_EQ(first["params"]["value"], 42);
  // Members in name order.
  EXPECT_LT(got[0].find("\"finished_at\""), got[0].find("\"ping_type\""));
  // Order is checked on the raw text because json sorts its members by itself, so the parsed
  // object would look ordered whatever was sent.
  EXPECT_LT(got[0].find("\"ping_type\""), got[0].find("\"task_id\""));
  EXPECT_LT(got[0].find("\"task_id\""), got[0].find("\"value\""));
  json second = json::parse(got[1]);
  EXPECT_EQ(second["params"]["task_id"], 9);
  // A failed probe is still reported, with -1 as its value.
  EXPECT_EQ(second["params"]["value"], -1);
  EXPECT_TRUE(log.contains("Ping task 9 failed: no route"));

  // The unknown type below gives a failed result that is uploaded all the same, and that upload
  // meets this 502.
  server_.ScriptPost({.status = 502, .body = ""});
  runPingTask(probe.probes(), ReplyChannel(), 10, "bogus", "target");
  EXPECT_TRUE(log.contains("Failed to upload ping result over POST: 502 Bad Gateway"));
}

TEST(PingTargetTest, HostsPortsAndURLs) {
  struct HostCase {
    const char* target;
    const char* host;
    const char* port;
  };
  // Brackets are removed from the host. A bare ::1 is taken as a whole address and not split at
  // its last colon, so it gets the default port.
  const HostCase hosts[] = {
      {"192.0.2.1", "192.0.2.1", "80"},
      {"192.0.2.1:443", "192.0.2.1", "443"},
      {"[::1]:22", "::1", "22"},
      {"[::1]", "::1", "80"},
      {"::1", "::1", "80"},
      {"name.test:8080", "name.test", "8080"},
  };
  for (const HostCase& c : hosts) {
    std::string port;
    EXPECT_EQ(pingHost(c.target, "80", &port), c.host) << c.target;
    EXPECT_EQ(port, c.port) << c.target;
  }

  const std::pair<const char*, const char*> urls[] = {
      {"name.test", "http://name.test"},
      {"name.test:8080/x", "http://name.test:8080/x"},
      {"::1", "http://[::1]"},
      {"2001:db8::1", "http://[2001:db8::1]"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"192.0.2.1", "http://192.0.2.1"},
      // IPv4-mapped counts as IPv4 and is left as it is.
      {"::ffff:192.0.2.1", "http://::ffff:192.0.2.1"},
      {"https://name.test/", "https://name.test/"},
      {"HTTP://name.test", "http://HTTP://name.test"},
  };
  for (const auto& [target, url] : urls) EXPECT_EQ(httpPingURL(target), url) << target;
}

TEST(ResolveIPTest, LiteralsStayAndNamesUseTheSystemResolver) {
  for (const char* literal : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "2001:db8::5"}) {
    Result<std::string> ip = resolveIP(literal);
    ASSERT_TRUE(ip.ok()) << literal;
    // The text comes back unchanged, with no rewriting of the IPv4-mapped form.
    EXPECT_EQ(*ip, literal);
  }
  Result<std::string> local = resolveIP("localhost");
  ASSERT_TRUE(local.ok()) << local.error().message();
  // Which family localhost gives depends on the machine.
  EXPECT_TRUE(*local == "127.0.0.1" || *local == "::1") << *local;
  Result<std::string> none = resolveIP("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "failed to resolve target");
}

// A listening TCP socket on a loopback address, port chosen by the system.
struct Listener {
  // The address is zeroed, so the port asked for is 0 and the system picks a free one.
  explicit Listener(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    // A failure in any of the three calls leaves port at 0, which tests can check for. Nothing
    // accepts connections: the kernel completes the handshake for those in the backlog, and that
    // is enough for a connect probe.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
  }
  UniqueFd fd;
  int port = 0;
};

TEST(TcpPingTest, ConnectsToListeningPortsAndFailsOnClosedOnes) {
  Listener v4(AF_INET), v6(AF_INET6);
  ASSERT_NE(v4.port, 0);
  ASSERT_NE(v6.port, 0);
  for (std::string target :
       {"127.0.0.1:" + std::to_string(v4.port), "localhost:" + std::to_string(v4.port),
        "[::1]:" + std::to_string(v6.port)}) {
    // If localhost resolves to ::1, nothing is known to listen there on the IPv4 listener's port.
    if (target.starts_with("localhost") && *resolveIP("localhost") != "127.0.0.1") continue;
    ProbeResult got = tcpPing(target, 3000ms);
    EXPECT_TRUE(got.error.ok()) << target << ": " << got.error.message();
    // A loopback connect can take less than a millisecond, so 0 is a valid time.
    EXPECT_GE(got.millis, 0) << target;
  }

  int closed_port = 0;
  {
    // Closing this listener at the end of the block leaves a port number that was just free, so a
    // connect to it is refused.
    Listener gone(AF_INET);
    closed_port = gone.port;
  }
  ProbeResult refused = tcpPing("127.0.0.1:" + std::to_string(closed_port), 3000ms);
  EXPECT_EQ(refused.millis, -1);
  EXPECT_NE(refused.error.message().find("connection refused"), std::string::npos)
      << refused.error.message();

  // Without a port the probe goes to port 80.
  ProbeResult default_port = tcpPing("[::1]", 3000ms);
  // The machine may have its own server on port 80, so success is accepted and only an error is
  // checked for the port.
  if (!default_port.error.ok()) {
    EXPECT_NE(default_port.error.message().find("[::1]:80"), std::string::npos)
        << default_port.error.message();
  }
  ProbeResult unresolved = tcpPing(":80", 3000ms);
  EXPECT_EQ(unresolved.error.message(), "failed to resolve target");
}

TEST(HttpPingTest, StatusesRedirectsAndUnreadBodies) {
  using testing::Reply;
  testing::TestServer server([](const testing::ReceivedRequest& r) {
    if (r.target == "/ok") return Reply::Text("200 OK", "fine");
    if (r.target == "/r1") return Reply::Text("301 Moved Permanently", "", "Location: /r2\r\n");
    if (r.target == "/r2") return Reply::Text("302 Found", "moved", "Location: /ok\r\n");
    if (r.target == "/loop") return Reply::Text("302 Found", "", "Location: /loop\r\n");
    if (r.target == "/not-modified") return Reply::Text("304 Not Modified", "");
    // This body does not end, so the probe succeeds only if it stops at the headers and does not
    // wait for the content.
    if (r.target == "/endless") {
      return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 999999999999\r\n\r\n",
                   Reply::Mode::kEndlessBody};
    }
    return Reply::Text("404 Not Found", "no");
  });
  // A proxy in the environment is not used.
  testing::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());

  for (const char* path : {"/ok", "/not-modified", "/endless"}) {
    ProbeResult got = httpPing(host + path, 3000ms);
    EXPECT_TRUE(got.error.ok()) << path << ": " << got.error.message();
    EXPECT_GE(got.millis, 0) << path;
  }

  // The server keeps earlier requests too, so the chain is counted from here: /r1, /r2 and /ok
  // make three more.
  size_t before = server.requests().size();
  ProbeResult chain = httpPing("http://" + host + "/r1", 3000ms);
  EXPECT_TRUE(chain.error.ok()) << chain.error.message();
  std::vector<testing::ReceivedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before + 2].target, "/ok");
  EXPECT_EQ(seen[before].method, "GET");

  ProbeResult missing = httpPing(host + "/missing", 3000ms);
  // The server answered, so the time stands beside the error, unlike the redirect loop below,
  // which gives -1.
  EXPECT_GE(missing.millis, 0);
  EXPECT_EQ(missing.error.message(), "http status not ok");

  ProbeResult loop = httpPing(host + "/loop", 3000ms);
  EXPECT_EQ(loop.millis, -1);
  EXPECT_FALSE(loop.error.ok());
}

// Finds out by opening such a socket, which is closed again on return.
bool rawSocketsAllowed() {
  UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  return fd.valid();
}

// Drops CAP_NET_RAW from the calling thread only (capabilities are per thread).
bool dropNetRawOnThisThread() {
  // Pid 0 means the calling thread. Version 3 splits the capability sets over two 32-bit words,
  // hence the array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  // The current sets are read first so that the other capabilities are written back unchanged.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // CAP_NET_RAW is 13, so this clears bit 13 of word 0. The effective set is what the kernel
  // checks when a raw socket is opened.
  data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST(IcmpPingTest, EchoesOnLoopbackForBothFamilies) {
  if (!rawSocketsAllowed()) GTEST_SKIP() << "raw ICMP sockets need root (CAP_NET_RAW)";
  // Several at once: each must find its own reply among all of them.
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::pair<std::string, ProbeResult>> results;
  for (int i = 0; i < 8; ++i) {
    // Eight rounds of four targets give 32 threads. The port in "[::1]:7" has no meaning for ICMP
    // and must not disturb the probe.
    for (const char* target : {"127.0.0.1", "::1", "[::1]:7", "localhost"}) {
      // The target is captured by value because the loop variable changes; the rest is captured by
      // reference and outlives the join below.
      threads.emplace_back([&, target] {
        // Probed before the lock is taken, so that the pings really overlap.
        ProbeResult got = icmpPing(target, 3000ms);
        std::lock_guard<std::mutex> lock(mu);
        results.emplace_back(target, std::move(got));
      });
    }
  }
  // After the joins no thread writes results, so they are read without the lock.
  for (std::thread& t : threads) t.join();
  for (const auto& [target, got] : results) {
    EXPECT_TRUE(got.error.ok()) << target << ": " << got.error.message();
    EXPECT_GE(got.millis, 0) << target;
  }

  // With no time to wait, even a loopback ping must report that nothing arrived.
  ProbeResult no_time = icmpPing("127.0.0.1", 0ms);
  EXPECT_EQ(no_time.millis, -1);
  EXPECT_EQ(no_time.error.message(), "no packets received");
}

TEST(IcmpPingTest, WithoutThePrivilegeTheProbeFails) {
  ProbeResult got;
  // A thread of its own, so the lost capability goes away with it and later tests keep theirs.
  // Where raw sockets are already refused, nothing needs dropping. The join comes before got is
  // read.
  std::thread([&] {
    if (rawSocketsAllowed() && !dropNetRawOnThisThread()) return;
    got = icmpPing("127.0.0.1", 3000ms);
  }).join();
  EXPECT_EQ(got.millis, -1);
  EXPECT_NE(got.error.message().find("operation not permitted"), std::string::npos)
      << got.error.message();
}

}  // namespace
}  // namespace vorlix::server
