// The real agent program against the reference dashboard on 127.0.0.1.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/server.h"
#include "link/rpc/gzip.h"
#include "testing/child_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::ChildProcess;

constexpr auto kWait = 20s;
// A token that must never show up in the agent's output.
constexpr char kSecretToken[] = "SECRET-tok-8f3a1c";

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::ServerOptions options;
    options.pull_hold = 2000ms;
    server_ = std::make_unique<dashboard::Server>(options);
    ASSERT_TRUE(server_->Start().ok());
    token_ = server_->AddHost("e2e");
  }

  std::unique_ptr<ChildProcess> startAgent(std::vector<std::string> extra,
                                           std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {VORLIX_AGENT_PATH, "--endpoint", server_->endpoint(),
                                     "--token", token_, "--disable-auto-update",
                                     "--interval", "1", "--reconnect-interval", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The agent must not pick up settings of whoever runs the tests.
    env.insert(env.end(), {"AGENT_CONFIG_FILE=", "http_proxy=", "https_proxy=",
                           "HTTP_PROXY=", "HTTPS_PROXY="});
    auto agent = std::make_unique<ChildProcess>(argv, env);
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Ends the agent as a service manager would and checks the clean exit.
  static void stopAgent(ChildProcess& agent) {
    agent.Signal(SIGTERM);
    std::optional<int> code = agent.Wait(kWait);
    ASSERT_TRUE(code.has_value()) << agent.output();
    EXPECT_EQ(*code, 0) << agent.output();
    EXPECT_NE(agent.output().find("shutting down gracefully..."), std::string::npos);
  }

  std::vector<Message> received(Endpoint endpoint, std::string_view method) const {
    std::vector<Message> out;
    for (const Message& m : server_->Received()) {
      if (m.endpoint == endpoint && m.method == method) out.push_back(m);
    }
    return out;
  }

  bool waitForMessages(Endpoint endpoint, std::string_view method, size_t count) const {
    return server_->WaitFor([&] { return received(endpoint, method).size() >= count; }, kWait);
  }

  std::unique_ptr<dashboard::Server> server_;
  std::string token_;
};

TEST_F(AgentE2ETest, ReportsOverTheWebSocketAndDescribesTheHost) {
  auto agent = startAgent({});
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 3)) << agent->output();
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.basicInfo", 1));
  EXPECT_TRUE(agent->WaitForOutput("Basic info uploaded successfully", kWait));
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait));

  Message report = received(Endpoint::kRpcWebSocket, "agent.report").back();
  json frame = json::parse(report.body);
  EXPECT_EQ(frame["jsonrpc"], "2.0");
  EXPECT_FALSE(frame.contains("id"));
  const json& body = frame["params"]["report"];
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  for (const char* key : {"cpu", "ram", "swap", "load", "disk", "network", "connections",
                          "uptime", "process", "message"}) {
    EXPECT_TRUE(body.contains(key)) << key;
  }
  EXPECT_GE(body["cpu"]["usage"].get<double>(), 0.001);
  EXPECT_GT(body["ram"]["total"].get<uint64_t>(), 0u);
  EXPECT_NE(report.Header("sec-websocket-extensions").find("permessage-deflate"),
            std::string::npos);

  Message info = received(Endpoint::kRpcPost, "agent.basicInfo").front();
  EXPECT_EQ(info.Header("content-encoding"), "gzip");
  // Members of the description arrive sorted by name.
  std::string text = info.body;
  size_t arch = text.find("\"arch\""), version = text.find("\"version\"");
  size_t virt = text.find("\"virtualization\"");
  EXPECT_LT(arch, version);
  EXPECT_LT(version, virt);
  EXPECT_EQ(json::parse(text)["params"]["info"].size(), 14u);

  stopAgent(*agent);
}

TEST_F(AgentE2ETest, FallsBackToPostAndComesBackToTheWebSocket) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(401)).ok());
  auto agent = startAgent({"--max-retries", "0"});
  ASSERT_TRUE(agent->WaitForOutput("Failed to connect to WebSocket: 401 Unauthorized", kWait))
      << agent->output();
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait));
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.pull", 1));
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcPost, "agent.report", 1));

  json pull = json::parse(received(Endpoint::kRpcPost, "agent.pull").front().body);
  EXPECT_EQ(pull["params"]["ack_event_ids"], json::array());
  EXPECT_EQ(pull["params"]["capabilities"],
            json({"exec", "ping", "message", "event", "terminal", "file"}));
  EXPECT_EQ(pull["id"].get<std::string>().rfind("pull-", 0), 0u);
  json report = json::parse(received(Endpoint::kRpcPost, "agent.report").front().body);
  EXPECT_FALSE(report["params"].contains("ack_event_ids"));
  EXPECT_EQ(report["id"].get<std::string>().rfind("report-", 0), 0u);

  // An event handed out in a pull reply is run and acknowledged next time.
  Result<std::string> id = server_->QueueEvent(token_, "agent.message", R"({"hello":"world"})");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(agent->WaitForOutput("received v2 agent.message: map[hello:world]", kWait));
  ASSERT_TRUE(server_->WaitFor(
      [&] {
        for (const Message& m : received(Endpoint::kRpcPost, "agent.pull")) {
          if (m.body.find(*id) != std::string::npos) return true;
        }
        return false;
      },
      kWait));
  EXPECT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kWait));

  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Accept()).ok());
  ASSERT_TRUE(agent->WaitForOutput("WebSocket recovered from POST fallback", kWait));
  size_t before = received(Endpoint::kRpcWebSocket, "agent.report").size();
  EXPECT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", before + 1));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, ReconnectsAfterTheServerDropsTheConnection) {
  auto agent = startAgent({});
  ASSERT_TRUE(waitForMessages(Endpoint::kRpcWebSocket, "agent.report", 1)) << agent->output();
  server_->DropConnections();
  ASSERT_TRUE(agent->WaitForOutput("WebSocket disconnected", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("Attempting to connect to WebSocket...", kWait, 2));
  EXPECT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait, 2));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, EventsOnTheWebSocketAreDispatched) {
  auto agent = startAgent({});
  ASSERT_TRUE(agent->WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent->output();
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.event", R"({"n":1})").ok());
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.nope", "{}").ok());
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.ping", R"({"ping_task_id":"x"})").ok());
  EXPECT_TRUE(agent->WaitForOutput("received v2 agent.event: map[n:1]", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("unknown v2 event method agent.nope", kWait));
  EXPECT_TRUE(agent->WaitForOutput("bad v2 ping params: ", kWait));
  stopAgent(*agent);
}

TEST_F(AgentE2ETest, TheTokenNeverAppearsInTheOutput) {
  token_ = kSecretToken;  // unknown to the server: every exchange is refused
  auto agent = startAgent({"--max-retries", "0"});
  EXPECT_TRUE(agent->WaitForOutput("Error uploading basic info:", kWait)) << agent->output();
  EXPECT_TRUE(agent->WaitForOutput("Failed to POST v2 pull:", kWait)) << agent->output();
  stopAgent(*agent);

  // Nothing listens on this port: transport errors carry the URL too.
  auto unreachable = std::make_unique<ChildProcess>(
      std::vector<std::string>{VORLIX_AGENT_PATH, "-e", "http://127.0.0.1:1", "-t", kSecretToken,
                               "--disable-auto-update", "-r", "0", "-c", "1"},
      std::vector<std::string>{"AGENT_CONFIG_FILE="});
  EXPECT_TRUE(unreachable->WaitForOutput("Failed to POST v2 pull:", kWait));
  stopAgent(*unreachable);
  for (const std::string& output : {agent->output(), unreachable->output()}) {
    EXPECT_EQ(output.find(kSecretToken), std::string::npos) << output;
  }
}

TEST_F(AgentE2ETest, StopsPromptlyWhileConnectionAttemptsFail) {
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(503)).ok());
  auto agent = startAgent({"--max-retries", "100"});
  ASSERT_TRUE(agent->WaitForOutput("Retrying websocket connection, attempt: 1", kWait))
      << agent->output();
  stopAgent(*agent);
}

}  // namespace
}  // namespace vorlix
