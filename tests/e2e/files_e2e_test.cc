// File operations end to end: the agent program receives "agent.file" events
// from the reference dashboard on 127.0.0.1 and answers each with one
// "agent.file.result".
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
using testing::TempDir;

// Limit for each single wait, not for a whole test: a test that waits several times can run for a
// multiple of it before it fails.
constexpr auto kWait = 20s;

// Each test gets a fresh fixture, so a server and token of its own. The agent is a local of the
// test body and is therefore destroyed before the server it talks to.
class FilesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    token_ = server_.AddHost("files-e2e");
  }

  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> extra = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_.endpoint(), token_, extra),
        testing::CleanAgentEnv());
    EXPECT_TRUE(agent->started());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; after a failure the test goes on with the agent as it is.
    EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
        << agent->output();
    // The log line shows only the agent's side; the dashboard must count the socket as open too
    // before a test queues an event.
    EXPECT_TRUE(server_.WaitFor([&] { return server_.stats().websockets_open > 0; }, kWait));
    return agent;
  }

  // Queues one file operation and returns the parameters of its result.
  json runOperation(const std::string& request_id, const std::string& op, const json& args) {
    json params = {{"uuid", "uuid-" + request_id}, {"request_id", request_id}, {"op", op},
                   {"args", args}};
    EXPECT_TRUE(server_.QueueEvent(token_, "agent.file", params.dump()).ok());
    // The closing quote in the pattern keeps "list-1" from matching a reply to "list-10". The
    // pattern has no space after the colon, so it relies on compact JSON.
    std::optional<Message> reply = server_.WaitForMessage(
        [&](const Message& m) {
          return m.endpoint == Endpoint::kRpcPost && m.method == "agent.file.result" &&
                 m.body.find("\"request_id\":\"" + request_id + "\"") != std::string::npos;
        },
        kWait);
    // After a timeout the caller gets a JSON string, not an object; looking up a key in it throws,
    // which ends the test as failed.
    if (!reply) return json("no result");
    EXPECT_EQ(reply->Header("content-encoding"), "");
    json message = json::parse(reply->body);
    EXPECT_EQ(message["jsonrpc"], "2.0");
    // Without an id the message is a JSON-RPC notification, which asks for no response.
    EXPECT_FALSE(message.contains("id"));
    return message["params"];
  }

  dashboard::TestServer server_;
  std::string token_;
};

TEST_F(FilesE2ETest, ListAndStatAreAnswered) {
  // Declared before the agent, so the directory outlives it.
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0750), 0);
  // The temporary stream closes at the end of the statement, so all 5 bytes are written before the
  // agent starts.
  std::ofstream(dir.file("note.txt")) << "hello";
  auto agent = startAgent();

  // The doubled slash at the end must not show up in the paths of the entries, which are compared
  // with plain ones below.
  json listed = runOperation("list-1", "list", {{"path", dir.path() + "//"}});
  EXPECT_EQ(listed["uuid"], "uuid-list-1");
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 2u);
  // The directory is expected first, although "note.txt" sorts before "sub" by name.
  EXPECT_EQ(listed["result"][0]["name"], "sub");
  EXPECT_EQ(listed["result"][0]["mode"], "drwxr-x---");
  EXPECT_EQ(listed["result"][1]["path"], dir.file("note.txt"));

  json stat = runOperation("stat-1", "stat", {{"path", dir.file("note.txt")}});
  ASSERT_EQ(stat["ok"], true) << stat.dump();
  EXPECT_EQ(stat["result"]["size"], 5);
  EXPECT_EQ(stat["result"]["is_dir"], false);

  json missing = runOperation("stat-2", "stat", {{"path", dir.file("gone")}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"], "stat " + dir.file("gone") + ": no such file or directory");
  EXPECT_FALSE(missing.contains("result"));
  EXPECT_TRUE(agent->WaitForOutput("[file-transfer] operation failed op=stat request_id=stat-2",
                                   kWait));
}

TEST_F(FilesE2ETest, RemoteControlSwitchedOffRefusesEveryOperation) {
  auto agent = startAgent({"--disable-web-ssh"});
  // The root directory exists, so the refusal cannot come from a missing path.
  json refused = runOperation("list-off", "list", {{"path", "/"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "web control is disabled");
  EXPECT_TRUE(agent->WaitForOutput(
      "[file-transfer] operation failed op=list request_id=list-off upload_id= transfer_id=: "
      "web control is disabled",
      kWait));
}

}  // namespace
}  // namespace vorlix
