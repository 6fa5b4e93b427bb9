// The agent program's connections through real network components on
// 127.0.0.1: nginx with TLS and HTTP/2 in front of the dashboard, a https
// proxy (socat's TLS in front of tinyproxy), a SOCKS5 server (dante), and
// the NO_PROXY rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;
using testing::ChildProcess;
using testing::FindProgram;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr auto kWait = 30s;

class NetE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    token_ = server_.AddHost("net-e2e");
    ::chmod(dir_.path().c_str(), 0755);  // nginx's workers may run as another user
  }

  std::unique_ptr<AgentProcess> startAgent(const std::string& endpoint,
                                           std::vector<std::string> extra,
                                           std::vector<std::string> env = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, endpoint, token_, extra),
        testing::CleanAgentEnv(std::move(env)));
    EXPECT_TRUE(agent->started());
    return agent;
  }

  static void stopAgent(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    std::optional<int> code = agent.Wait(kWait);
    ASSERT_TRUE(code.has_value()) << agent.output();
    EXPECT_EQ(*code, 0) << agent.output();
  }

  size_t count(Endpoint endpoint, std::string_view method) const {
    size_t n = 0;
    for (const Message& m : server_.Received()) n += m.endpoint == endpoint && m.method == method;
    return n;
  }
  bool waitFor(Endpoint endpoint, std::string_view method, size_t n = 1) const {
    return server_.WaitFor([&] { return count(endpoint, method) >= n; }, kWait);
  }

  // A self-signed certificate for 127.0.0.1.
  bool makeCertificate() {
    if (::access(cert().c_str(), R_OK) == 0) return true;
    auto openssl = FindProgram("openssl");
    if (!openssl) return false;
    return testing::RunProgram({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key(),
                                "-out", cert(), "-days", "1", "-subj", "/CN=127.0.0.1",
                                "-addext", "subjectAltName=IP:127.0.0.1"},
                               dir_.file("req.log"));
  }
  std::string cert() const { return dir_.file("cert.pem"); }
  std::string key() const { return dir_.file("key.pem"); }

  // tinyproxy on a free port; `extra` lines go into its configuration.
  int startTinyproxy(const std::string& extra = "") {
    auto tinyproxy = FindProgram("tinyproxy");
    if (!tinyproxy) return 0;
    std::string config = dir_.file("tinyproxy.conf");
    return testing::StartOnFreePort(
        [&](int port) {
          WriteFile(config, "Port " + std::to_string(port) +
                                "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
                                "Allow 127.0.0.1\nLogLevel Connect\n" + extra);
          return std::vector<std::string>{*tinyproxy, "-d", "-c", config};
        },
        dir_.file("tinyproxy.log"), tinyproxy_);
  }

  // socat's TLS in front of tinyproxy (which wants `credentials` when given as
  // "user password"): the port, or 0 when a program is missing.
  int startHttpsProxy(const std::string& credentials) {
    auto socat = FindProgram("socat");
    if (!socat || !makeCertificate()) return 0;
    int tiny_port = startTinyproxy(credentials.empty() ? "" : "BasicAuth " + credentials + "\n");
    if (tiny_port == 0) return 0;
    return testing::StartOnFreePort(
        [&](int p) {
          return std::vector<std::string>{
              *socat,
              "OPENSSL-LISTEN:" + std::to_string(p) +
                  ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert() + ",key=" + key(),
              "TCP:127.0.0.1:" + std::to_string(tiny_port)};
        },
        dir_.file("socat.log"), tls_front_);
  }

  TempDir dir_;
  dashboard::TestServer server_;
  std::string token_;
  ChildProcess tinyproxy_, tls_front_;
};

// nginx from Debian terminating TLS with HTTP/2 on, the WebSocket upgrade
// proxied to the dashboard. Its access log tells which protocol each
// request came in.
class NginxE2ETest : public NetE2ETest {
 protected:
  void SetUp() override {
    NetE2ETest::SetUp();
    auto nginx = FindProgram("nginx");
    if (!nginx) GTEST_SKIP() << "nginx is not installed (./dev.sh deps installs it)";
    ASSERT_TRUE(makeCertificate()) << ReadFile(dir_.file("req.log"));
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      std::string path = dir_.file(sub);
      ::mkdir(path.c_str(), 0777);
      ::chmod(path.c_str(), 0777);
    }
    port_ = testing::StartOnFreePort(
        [&](int port) {
          WriteFile(dir_.file("nginx.conf"), config(port));
          return std::vector<std::string>{*nginx, "-p", dir_.path(), "-c", dir_.file("nginx.conf"),
                                          "-e", "stderr", "-g", "daemon off;"};
        },
        dir_.file("nginx.log"), nginx_);
    ASSERT_NE(port_, 0) << ReadFile(dir_.file("nginx.log"));
  }

  std::string config(int port) const {
    const std::string d = dir_.path();
    return "worker_processes 1;\npid " + d + "/nginx.pid;\nevents { worker_connections 128; }\n"
           "http {\n"
           "  log_format proto '$request_method $uri $server_protocol $status';\n"
           "  access_log " + d + "/access.log proto;\n"
           "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
           "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
           "  scgi_temp_path " + d + "/scgi;\n"
           "  client_max_body_size 0;\n"
           "  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
           "    ssl_certificate " + cert() + ";\n    ssl_certificate_key " + key() + ";\n"
           "    location / {\n"
           "      proxy_pass http://127.0.0.1:" + std::to_string(server_.port()) + ";\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Upgrade $http_upgrade;\n"
           "      proxy_set_header Connection $connection_upgrade;\n"
           "      proxy_set_header Host $host;\n"
           "      proxy_buffering off;\n      proxy_request_buffering off;\n"
           "      proxy_read_timeout 300s;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The access log's lines for a path, "METHOD path protocol status".
  std::vector<std::string> logged(std::string_view path_prefix) const {
    std::vector<std::string> out;
    std::ifstream in(dir_.file("access.log"));
    for (std::string line; std::getline(in, line);) {
      std::string_view rest(line);
      rest.remove_prefix(std::min(rest.size(), rest.find(' ') + 1));
      if (rest.starts_with(path_prefix)) out.push_back(line);
    }
    return out;
  }

  ChildProcess nginx_;
  int port_ = 0;
};

TEST_F(NginxE2ETest, ReportsPostsAndTransfersGoThroughNginx) {
  auto agent = startAgent(endpoint(), {"--ignore-unsafe-cert"});
  ASSERT_TRUE(waitFor(Endpoint::kRpcWebSocket, "agent.report", 2)) << agent->output();
  ASSERT_TRUE(waitFor(Endpoint::kRpcPost, "agent.basicInfo")) << agent->output();

  // A ranged download: the transfer client's POST.
  const std::string file = dir_.file("down.bin");
  std::ofstream(file, std::ios::binary) << std::string(300'000, 'd');
  ASSERT_TRUE(server_.ExpectDownload(token_, "d1", "tok-d1").ok());
  json params = {{"uuid", "uuid-d1"},
                 {"request_id", "d1"},
                 {"op", "download_stream"},
                 {"args",
                  {{"path", file},
                   {"offset", 0},
                   {"length", 300'000},
                   {"transfer_id", "d1"},
                   {"transfer_token", "tok-d1"}}}};
  ASSERT_TRUE(server_.QueueEvent(token_, "agent.file", params.dump()).ok());
  std::optional<dashboard::TransferRange> range = server_.TakeDownload("d1", kWait);
  ASSERT_TRUE(range) << agent->output();
  EXPECT_EQ(range->body.size(), 300'000u);
  ASSERT_TRUE(waitFor(Endpoint::kRpcPost, "agent.file.result")) << agent->output();
  stopAgent(*agent);

  std::vector<std::string> upgrades = logged("/api/clients/v2/rpc");
  std::erase_if(upgrades, [](const std::string& l) { return !l.starts_with("GET "); });
  ASSERT_FALSE(upgrades.empty()) << ReadFile(dir_.file("access.log"));
  EXPECT_EQ(upgrades.front(), "GET /api/clients/v2/rpc HTTP/1.1 101");

  std::vector<std::string> posts = logged("/api/clients/v2/rpc");
  std::erase_if(posts, [](const std::string& l) { return !l.starts_with("POST "); });
  ASSERT_FALSE(posts.empty()) << ReadFile(dir_.file("access.log"));
  for (const std::string& line : posts) EXPECT_EQ(line, "POST /api/clients/v2/rpc HTTP/2.0 200");

  std::vector<std::string> transfers = logged("/api/clients/transfer/");
  ASSERT_EQ(transfers.size(), 1u) << ReadFile(dir_.file("access.log"));
  EXPECT_EQ(transfers[0], "POST /api/clients/transfer/d1 HTTP/1.1 200");
}

TEST_F(NginxE2ETest, SelfSignedCertificateIsRefusedWithoutIgnoreUnsafeCert) {
  auto agent = startAgent(endpoint(), {"--max-retries", "0"});
  EXPECT_TRUE(agent->WaitForOutput("Failed to connect to WebSocket:", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("Error uploading basic info:", kWait)) << agent->output();
  stopAgent(*agent);
  EXPECT_NE(agent->output().find("certificate"), std::string::npos) << agent->output();
  EXPECT_EQ(count(Endpoint::kRpcWebSocket, "agent.report"), 0u);
  EXPECT_EQ(count(Endpoint::kRpcPost, "agent.basicInfo"), 0u);
}

// wss to nginx inside the TLS of a https proxy: TLS in TLS for the WebSocket
// and the POSTs alike.
TEST_F(NginxE2ETest, WssGoesThroughAHttpsProxy) {
  int proxy_port = startHttpsProxy("");
  if (proxy_port == 0) GTEST_SKIP() << "socat and tinyproxy are needed (./dev.sh deps installs them)";
  std::string proxy = "https://127.0.0.1:" + std::to_string(proxy_port);
  auto agent = startAgent(endpoint(), {"--ignore-unsafe-cert"},
                          {"https_proxy=" + proxy, "no_proxy="});
  ASSERT_TRUE(waitFor(Endpoint::kRpcWebSocket, "agent.report", 2)) << agent->output();
  ASSERT_TRUE(waitFor(Endpoint::kRpcPost, "agent.basicInfo")) << agent->output();
  stopAgent(*agent);
  std::string log = ReadFile(dir_.file("tinyproxy.log"));
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  EXPECT_FALSE(logged("/api/clients/v2/rpc").empty());
}

// socat's TLS in front of tinyproxy: the WebSocket tunnels through CONNECT
// inside the proxy's TLS, the POSTs are forwarded inside it.
TEST_F(NetE2ETest, HttpsProxyCarriesTheWebSocketAndThePosts) {
  int port = startHttpsProxy("agent s3cret");
  if (port == 0) GTEST_SKIP() << "openssl, socat and tinyproxy are needed (./dev.sh deps installs them)";
  std::string proxy = "https://agent:s3cret@127.0.0.1:" + std::to_string(port);
  auto agent = startAgent(server_.endpoint(), {"--ignore-unsafe-cert"},
                          {"http_proxy=" + proxy, "no_proxy="});
  ASSERT_TRUE(waitFor(Endpoint::kRpcWebSocket, "agent.report", 2)) << agent->output();
  ASSERT_TRUE(waitFor(Endpoint::kRpcPost, "agent.basicInfo")) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait));
  stopAgent(*agent);
  std::string log = ReadFile(dir_.file("tinyproxy.log"));
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  for (const Message& m : server_.Received()) {
    if (m.endpoint == Endpoint::kRpcPost && m.method == "agent.basicInfo") {
      EXPECT_NE(m.Header("via").find("tinyproxy"), std::string::npos);
      EXPECT_EQ(m.Header("proxy-authorization"), "");
    }
  }
  EXPECT_EQ(agent->output().find("s3cret"), std::string::npos) << agent->output();
}

TEST_F(NetE2ETest, NoProxyExemptsTheDashboard) {
  // Nothing listens at the proxy address: only a direct connection works.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  auto agent = startAgent(server_.endpoint(), {},
                          {"http_proxy=" + dead, "HTTP_PROXY=" + dead, "no_proxy=10.0.0.0/8,127.0.0.0/8"});
  ASSERT_TRUE(waitFor(Endpoint::kRpcWebSocket, "agent.report", 2)) << agent->output();
  ASSERT_TRUE(waitFor(Endpoint::kRpcPost, "agent.basicInfo")) << agent->output();
  stopAgent(*agent);
}

// dante as the SOCKS5 server, for socks5:// (names resolved here) and
// socks5h:// (names resolved by the server), and its refusal.
class SocksE2ETest : public NetE2ETest {
 protected:
  void SetUp() override {
    NetE2ETest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "dante needs root to start (CI runs as root)";
    auto danted = FindProgram("danted");
    if (!danted) GTEST_SKIP() << "dante-server is not installed (./dev.sh deps installs it)";
    port_ = testing::StartOnFreePort(
        [&](int port) {
          WriteFile(dir_.file("danted.conf"),
                    "logoutput: stderr\n"
                    "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                    "external: 127.0.0.1\n"
                    "clientmethod: none\nsocksmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    // The dashboard's own port is refused on the second address.
                    "socks block { from: 0.0.0.0/0 to: 127.0.0.2/32 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
          return std::vector<std::string>{*danted, "-f", dir_.file("danted.conf"), "-N", "1"};
        },
        dir_.file("danted.log"), dante_);
    ASSERT_NE(port_, 0) << ReadFile(dir_.file("danted.log"));
  }
  std::string proxy(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  ChildProcess dante_;
  int port_ = 0;
};

TEST_F(SocksE2ETest, BothFlavoursCarryTheWebSocketAndThePosts) {
  for (const std::string scheme : {"socks5", "socks5h"}) {
    const size_t reports = count(Endpoint::kRpcWebSocket, "agent.report");
    const size_t infos = count(Endpoint::kRpcPost, "agent.basicInfo");
    // By name, so that who resolves it matters.
    std::string endpoint = "http://localhost:" + std::to_string(server_.port());
    auto agent = startAgent(endpoint, {}, {"http_proxy=" + proxy(scheme), "no_proxy="});
    EXPECT_TRUE(waitFor(Endpoint::kRpcWebSocket, "agent.report", reports + 2))
        << scheme << agent->output();
    EXPECT_TRUE(waitFor(Endpoint::kRpcPost, "agent.basicInfo", infos + 1)) << scheme;
    stopAgent(*agent);
  }
  EXPECT_NE(ReadFile(dir_.file("danted.log")).find("pass"), std::string::npos)
      << ReadFile(dir_.file("danted.log"));
}

TEST_F(SocksE2ETest, ARefusalEndsTheAttemptNotTheAgent) {
  std::string endpoint = "http://127.0.0.2:" + std::to_string(server_.port());
  auto agent = startAgent(endpoint, {"--max-retries", "0"},
                          {"http_proxy=" + proxy("socks5"), "no_proxy="});
  EXPECT_TRUE(agent->WaitForOutput("Failed to connect to WebSocket:", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("Error uploading basic info:", kWait)) << agent->output();
  stopAgent(*agent);
}

}  // namespace
}  // namespace vorlix
