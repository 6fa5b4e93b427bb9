// Which roots a verifying session trusts. Its own binary: the roots are
// read once per process, on the first session that verifies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "net/dns/helper_process.h"
#include "net/http/client.h"
#include "net/tls_http2_server.h"

namespace vorlix::http {
namespace {

using namespace std::chrono_literals;

TEST(TlsRoots, ReadOnTheFirstVerifyingSessionAndOnlyThere) {
  auto script = [](int) {
    testing::FakeHttp2Server::Script s;
    s.on_request = [](testing::FakeHttp2Server::Control& control, const testing::FakeRequest& r) {
      control.Reply(r.stream_id, 200, "ok");
    };
    return s;
  };
  testing::TlsHttp2Server trusted(script), other(script);
  auto client = [](bool insecure) {
    ClientOptions options;
    options.timeout = 10s;
    options.ignore_unsafe_cert = insecure;
    options.force_http2 = true;
    options.use_proxy = false;
    options.resolver = dns::SystemResolver();
    return std::make_unique<Client>(std::move(options));
  };
  // Sessions that do not verify come first, before any roots are named.
  auto insecure = client(true)->Do({.url = trusted.url()});
  ASSERT_TRUE(insecure.ok()) << insecure.error().message();

  testing::TempDir dir;
  testing::WriteFile(dir.file("roots.pem"), trusted.certPEM());
  ::setenv("SSL_CERT_FILE", dir.file("roots.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);  // none of the machine's roots
  auto verified = client(false)->Do({.url = trusted.url()});
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  EXPECT_EQ(verified->body, "ok");
  auto refused = client(false)->Do({.url = other.url()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(client(true)->Do({.url = other.url()}).ok());
}

}  // namespace
}  // namespace vorlix::http
