// POSTs whose answer must come from the dashboard, on a redirecting endpoint:
// followed, a POST would become a GET without its body and the reply to that
// would pass for the answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "link/reply/channel.h"
#include "net/http/test_server.h"

namespace vorlix {
namespace {

using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

TEST(PostRedirect, FileResultsAreNeverFollowed) {
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  TestServer server([](const ReceivedRequest& r) {
    if (r.target.starts_with("/api/")) return Reply::Text("302 Found", "", "Location: /moved\r\n");
    return Reply::Text("200 OK", "");  // an empty 200 would count as delivered
  });
  Config& config = GlobalConfig();
  config.Endpoint = server.url("");
  config.Token = "file-result-token";
  server::ReplyChannel().SendFileResult(R"({"jsonrpc":"2.0","method":"agent.file.result"})",
                                        [](std::chrono::milliseconds) {});
  config.Token.clear();
  config.Endpoint.clear();
  for (const ReceivedRequest& r : server.requests()) {
    EXPECT_EQ(r.method, "POST") << r.target;
    EXPECT_TRUE(r.target.starts_with("/api/")) << r.target;
  }
  EXPECT_FALSE(server.requests().empty());
}

}  // namespace
}  // namespace vorlix
