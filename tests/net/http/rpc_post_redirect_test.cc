// The RPC POST exchange on a redirecting endpoint: followed, the POST would
// become a GET without the message and its reply would pass for the answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config.h"
#include "link/session/post.h"
#include "net/http/test_server.h"

namespace vorlix::server {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

constexpr char kToken[] = "SeCrEt-ToKeN-123";

TEST(RpcPostRedirect, EveryRedirectIsAClearFailureAndNothingFollows) {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  TestServer server([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/")) {
      return Reply::Text("302 Found", "", std::string("Location: /moved?token=") + kToken + "\r\n");
    }
    return Reply::Text("200 OK", "");  // an empty 200 would count as delivered
  });
  Config& config = GlobalConfig();
  config.Endpoint = server.url("");
  config.Token = kToken;
  struct Case {
    const char* name;
    Error err;
  } cases[] = {
      {"notification", postV2RPC(R"({"jsonrpc":"2.0","method":"agent.report"})")},
      {"request", postV2RequestContext(nullptr, R"({"jsonrpc":"2.0","method":"agent.pull"})").error()},
  };
  config.Token.clear();
  config.Endpoint.clear();
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.message(),
              "Post \"" + server.url("/api/clients/v2/rpc?token=[REDACTED]") +
                  "\": refusing the redirect to \"" + server.url("/moved?token=[REDACTED]") +
                  "\": the RPC endpoint must answer itself")
        << c.name;
  }
  ASSERT_EQ(server.requests().size(), 2u);
  for (const ReceivedRequest& r : server.requests()) EXPECT_EQ(r.method, "POST");
}

}  // namespace
}  // namespace vorlix::server
