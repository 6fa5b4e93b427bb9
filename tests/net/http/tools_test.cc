// The client against real Debian tools: an openssl TLS server, a tinyproxy
// forward proxy and a dnsmasq name server, all on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/dns/helper_process.h"
#include "net/dns/local_dns_server.h"
#include "net/http/client.h"
#include "net/http/test_server.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FindProgram;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestServer;

// A null resolver means the system one. Proxy use stays at its default, which lets the proxy
// variables in the environment take effect; the proxy tests depend on that.
std::unique_ptr<Client> newClient(bool ignore_unsafe_cert,
                                  std::shared_ptr<dns::Resolver> resolver = nullptr) {
  ClientOptions options;
  options.timeout = 60s;
  options.ignore_unsafe_cert = ignore_unsafe_cert;
  options.resolver = resolver ? resolver : dns::SystemResolver();
  return std::make_unique<Client>(std::move(options));
}

// openssl s_server with a self-signed certificate made for this test.
class TLSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto openssl = FindProgram("openssl");
    if (!openssl) GTEST_SKIP() << "openssl is not installed (./dev.sh deps installs it)";
    std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    // The key and certificate have to exist before s_server starts, because it loads both at
    // startup. The certificate signs itself, so no trusted root vouches for it, and -nodes leaves
    // the key unencrypted so that no passphrase is asked for.
    ASSERT_TRUE(testing::RunProgram(
        {*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
        dir_.file("req.log")))
        << testing::ReadFile(dir_.file("req.log"));
    port_ = testing::StartOnFreePort(
        [&](int port) {
          std::string accept = "127.0.0.1:" + std::to_string(port);
          // With -www the server answers a GET with a status page, which is where the 200 in the
          // tests comes from.
          return std::vector<std::string>{*openssl, "s_server", "-accept", accept, "-cert",
                                          cert,     "-key",     key,       "-www", "-quiet"};
        },
        dir_.file("s_server.log"), server_);
    ASSERT_NE(port_, 0) << testing::ReadFile(dir_.file("s_server.log"));
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Members are destroyed in reverse order, so server_ goes before dir_, the directory holding its
  // certificate, key and log. Keep dir_ first.
  TempDir dir_;
  ChildProcess server_;
  int port_ = 0;
};

TEST_F(TLSServerTest, SelfSignedCertificateNeedsIgnoreUnsafeCert) {
  auto refused = newClient(false)->Do({.url = url()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("certificate"), std::string::npos)
      << refused.error().message();

  auto accepted = newClient(true)->Do({.url = url()});
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->status_code, 200);
}

// DefaultClient and SetDefaultTransportInsecure work on shared state, so the order matters: the
// refusal has to be seen before the switch. The second call shows that the switch also takes
// effect after the default client has been used.
TEST_F(TLSServerTest, DefaultClientVerifiesUntilMadeInsecure) {
  auto before = DefaultClient().Do({.url = url()});
  ASSERT_FALSE(before.ok());
  SetDefaultTransportInsecure();
  auto after = DefaultClient().Do({.url = url()});
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->status_code, 200);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tinyproxy = FindProgram("tinyproxy");
    if (!tinyproxy) GTEST_SKIP() << "tinyproxy is not installed (./dev.sh deps installs it)";
    std::string config = dir_.file("tinyproxy.conf");
    // The port is part of the configuration file, so the file is written inside the callback, once
    // the port is known and before tinyproxy reads it.
    port_ = testing::StartOnFreePort(
        [&](int port) {
          testing::WriteFile(config, "Port " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                         "Allow 127.0.0.1\nLogLevel Info\n");
          // -d keeps tinyproxy in the foreground; if it went into the background, the process held
          // by proxy_ would exit and no longer be the proxy.
          return std::vector<std::string>{*tinyproxy, "-d", "-c", config};
        },
        dir_.file("tinyproxy.log"), proxy_);
    ASSERT_NE(port_, 0) << testing::ReadFile(dir_.file("tinyproxy.log"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  // The environment belongs to the whole process, so what a test set would reach the tests after
  // it. GoogleTest calls this after a skipped SetUp too, and unsetting an absent name does no
  // harm.
  void TearDown() override {
    for (const char* name : {"http_proxy", "no_proxy"}) ::unsetenv(name);
  }

  TempDir dir_;
  ChildProcess proxy_;
  int port_ = 0;
};

TEST_F(ProxyTest, RequestsGoThroughTheProxyFromTheEnvironment) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", "via?"); });
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  auto proxied = newClient(false)->Do({.url = server.url("/through")});
  ASSERT_TRUE(proxied.ok()) << proxied.error().message();
  EXPECT_EQ(proxied->body, "via?");

  ::setenv("no_proxy", "127.0.0.1", 1);
  auto direct = newClient(false)->Do({.url = server.url("/direct")});
  ASSERT_TRUE(direct.ok()) << direct.error().message();

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  // tinyproxy marks what it forwards.
  EXPECT_NE(got[0].header("Via").find("tinyproxy"), std::string::npos);
  EXPECT_EQ(got[1].header("Via"), "");

  // A client told to connect directly ignores the environment.
  ::unsetenv("no_proxy");
  // newClient has no parameter for use_proxy, so the options are built by hand. With no_proxy gone
  // and http_proxy still set, use_proxy is what keeps this request off the proxy.
  ClientOptions options;
  options.resolver = dns::SystemResolver();
  options.use_proxy = false;
  ASSERT_TRUE(Client(std::move(options)).Do({.url = server.url("/own")}).ok());
  got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].header("Via"), "");
}

// A https proxy: socat terminating TLS in front of tinyproxy, which wants a
// user and password; the target is plain http (this test's server) or https
// (openssl s_server), so TLS runs inside the proxy's TLS.
class HTTPSProxyTest : public ::testing::Test {
 protected:
  // Processes start from the inside out: tinyproxy first, because socat's command line needs
  // tiny_port, then socat, then the TLS target. One certificate serves both TLS listeners.
  void SetUp() override {
    auto openssl = FindProgram("openssl");
    auto tinyproxy = FindProgram("tinyproxy");
    auto socat = FindProgram("socat");
    if (!openssl || !tinyproxy || !socat) {
      GTEST_SKIP() << "openssl, tinyproxy and socat are needed (./dev.sh deps installs them)";
    }
    socat_ = *socat;
    std::string cert = dir_.file("cert.pem"), key = dir_.file("key.pem");
    ASSERT_TRUE(testing::RunProgram(
        {*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"},
        dir_.file("req.log")));
    std::string config = dir_.file("tinyproxy.conf");
    int tiny_port = testing::StartOnFreePort(
        [&](int port) {
          testing::WriteFile(config, "Port " + std::to_string(port) +
                                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\n"
                                         "Allow 127.0.0.1\nBasicAuth user secret\n");
          return std::vector<std::string>{*tinyproxy, "-d", "-c", config};
        },
        dir_.file("tinyproxy.log"), tinyproxy_);
    ASSERT_NE(tiny_port, 0) << testing::ReadFile(dir_.file("tinyproxy.log"));
    proxy_port_ = testing::StartOnFreePort(
        [&](int port) {
          // fork gives each connection its own child process and leaves the listener running;
          // verify=0 stops socat from asking the client for a certificate.
          return std::vector<std::string>{
              *socat,
              "OPENSSL-LISTEN:" + std::to_string(port) +
                  ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert + ",key=" + key,
              "TCP:127.0.0.1:" + std::to_string(tiny_port)};
        },
        dir_.file("socat.log"), socat_proc_);
    ASSERT_NE(proxy_port_, 0) << testing::ReadFile(dir_.file("socat.log"));
    tls_port_ = testing::StartOnFreePort(
        [&](int port) {
          return std::vector<std::string>{*openssl, "s_server", "-accept",
                                          "127.0.0.1:" + std::to_string(port),
                                          "-cert", cert, "-key", key, "-www", "-quiet"};
        },
        dir_.file("s_server.log"), tls_server_);
    ASSERT_NE(tls_port_, 0) << testing::ReadFile(dir_.file("s_server.log"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"http_proxy", "https_proxy"}) ::unsetenv(name);
  }
  // credentials goes straight in front of the host, so a user and password have to end in @, as in
  // user:secret@. Both variables get the same URL, so plain and TLS targets share one proxy.
  void useProxy(const std::string& credentials) {
    std::string url = "https://" + credentials + "127.0.0.1:" + std::to_string(proxy_port_);
    ::setenv("http_proxy", url.c_str(), 1);
    ::setenv("https_proxy", url.c_str(), 1);
  }
  std::string tlsURL() const { return "https://127.0.0.1:" + std::to_string(tls_port_) + "/"; }

  // socat's TLS in front of `port`, one backend connection per client connection.
  int tlsFront(int port, ChildProcess& child) {
    // The child belongs to the caller, which has to keep it for as long as it uses the front. A
    // result of 0 means socat did not start.
    return testing::StartOnFreePort(
        [&](int p) {
          return std::vector<std::string>{
              socat_,
              "OPENSSL-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" +
                  dir_.file("cert.pem") + ",key=" + dir_.file("key.pem"),
              "TCP:127.0.0.1:" + std::to_string(port)};
        },
        dir_.file("front.log"), child);
  }

  TempDir dir_;
  ChildProcess tinyproxy_, socat_proc_, tls_server_;
  std::string socat_;
  int proxy_port_ = 0, tls_port_ = 0;
};

TEST_F(HTTPSProxyTest, TLSConnectionsAreKeptAlive) {
  TestServer server([](const ReceivedRequest& r) { return Reply::Text("200 OK", r.target); });
  ChildProcess front;
  int port = tlsFront(server.port(), front);
  ASSERT_NE(port, 0) << testing::ReadFile(dir_.file("front.log"));
  auto client = newClient(true);
  for (const char* path : {"/a", "/b", "/c"}) {
    auto response = client->Do({.url = "https://127.0.0.1:" + std::to_string(port) + path});
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->body, path);
  }
  // Each TLS connection to the front opens one connection to the server, so the server's count
  // stands for the client's. Three requests over one kept connection give 1; reconnecting each
  // time would give 3.
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(HTTPSProxyTest, BothSchemesGoThroughTheProxyWithItsCredentials) {
  TestServer server([](const ReceivedRequest& r) { return Reply::Text("200 OK", r.target); });
  useProxy("user:secret@");
  // Ignoring unsafe certificates has to cover the proxy's certificate here, since the target
  // itself is plain http.
  auto plain = newClient(true)->Do({.url = server.url("/plain")});
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The handler echoes the request target, so /plain shows that the proxy passed on a bare path
  // and not the absolute URL.
  EXPECT_EQ(plain->body, "/plain");
  EXPECT_NE(server.requests().at(0).header("Via").find("tinyproxy"), std::string::npos);
  // The credentials are for the proxy only.
  EXPECT_EQ(server.requests().at(0).header("Proxy-Authorization"), "");

  // This one is tunnelled with CONNECT, and the TLS server inside answers it, not the test server
  // above.
  auto secure = newClient(true)->Do({.url = tlsURL()});
  ASSERT_TRUE(secure.ok()) << secure.error().message();
  EXPECT_EQ(secure->status_code, 200);
}

TEST_F(HTTPSProxyTest, RefusalsEndTheRequestWithTheProxysAnswer) {
  TestServer server([](const ReceivedRequest& r) { return Reply::Text("200 OK", r.target); });
  useProxy("");
  // Forwarded requests get the proxy's reply; tunnels fail with it.
  auto forwarded = newClient(true)->Do({.url = server.url("/plain")});
  ASSERT_TRUE(forwarded.ok()) << forwarded.error().message();
  EXPECT_EQ(forwarded->status_code, 407);
  // Until the proxy accepts CONNECT there is no connection to the target, so a 407 here cannot be
  // handed back as the target's response and becomes an error.
  auto tunnel = newClient(true)->Do({.url = tlsURL()});
  ASSERT_FALSE(tunnel.ok());
  EXPECT_NE(tunnel.error().message().find("proxy CONNECT: 407"), std::string::npos)
      << tunnel.error().message();

  // The proxy's own certificate is checked like a server's.
  useProxy("user:secret@");
  // The credentials are right this time, leaving the certificate as the reason to fail. The
  // proxyconnect prefix tells a failure at the proxy from one at the target.
  auto unverified = newClient(false)->Do({.url = server.url("/plain")});
  ASSERT_FALSE(unverified.ok());
  EXPECT_NE(unverified.error().message().find("proxyconnect: tls: failed to verify certificate"),
            std::string::npos)
      << unverified.error().message();
  // Covers the whole test: the 407 was tinyproxy's own reply, the tunnel aimed at another server,
  // and the last attempt stopped at the proxy's handshake.
  EXPECT_TRUE(server.requests().empty());
}

class CustomDNSTest : public ::testing::Test {
 protected:
  // Start returns the reason it could not run, or an empty string; a reason skips the test and
  // does not fail it.
  void SetUp() override {
    std::string why = dns_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  testing::LocalDNSServer dns_;
};

TEST_F(CustomDNSTest, HostIsResolvedThroughTheCustomServer) {
  TestServer server([](const ReceivedRequest&) { return Reply::Text("200 OK", "named"); });
  auto client = newClient(false, dns::newCustomResolver(dns_.address(), {}));
  std::string url = std::string("http://") + testing::kTestDomain + ":" +
                    std::to_string(server.port()) + "/by-name";
  auto response = client->Do({.url = url});
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response->body, "named");
  // Resolving the name changes where the client connects and not what it asks for: Host still
  // carries the name and port.
  EXPECT_EQ(server.requests().at(0).header("Host"),
            std::string(testing::kTestDomain) + ":" + std::to_string(server.port()));

  // The invalid top-level domain is reserved so that it does not resolve. The message names the
  // custom server's address, which shows that the lookup went there and not to the system
  // resolver.
  auto unknown = client->Do({.url = "http://unknown.invalid/"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().message().starts_with(
      "Get \"http://unknown.invalid/\": dial tcp: lookup unknown.invalid on " + dns_.address()))
      << unknown.error().message();
}

}  // namespace
}  // namespace vorlix::http
