// The dashboard killed and started again on the same port while an agent
// (the program, and the library in a small host) is connected: connections
// drop without a goodbye, the new dashboard knows the host only by the
// digest of its token, and the agent must be back within one reconnect
// interval plus one report interval, in the retry loop as in the POST
// fallback.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "dashboard/server/wire.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 30s;
constexpr int kReconnectSeconds = 2;
constexpr int kIntervalSeconds = 1;
// What a loaded test machine may add to the bound on top.
constexpr auto kSlack = 6s;

dashboard::ServerOptions serverOptions(uint16_t port) {
  dashboard::ServerOptions options;
  options.port = port;
  options.pull_hold = 1000ms;
  return options;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<dashboard::TestServer>(serverOptions(0));
    ASSERT_TRUE(server_->Start().ok());
    Result<dashboard::HostInfo> host = server_->AddHostInfo("restart");
    ASSERT_TRUE(host.ok());
    host_ = *host;
  }

  std::vector<std::string> programArgs(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), {"--reconnect-interval", std::to_string(kReconnectSeconds)});
    return testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), host_.token, extra);
  }

  size_t reports(Endpoint endpoint) const {
    size_t n = 0;
    for (const Message& m : server_->Received())
      n += m.endpoint == endpoint && m.method == "agent.report";
    return n;
  }

  // The old dashboard goes away at once: sockets closed, no close frames.
  void killDashboard() {
    port_ = server_->port();
    server_->Stop();
    server_.reset();
  }

  // A new dashboard on the old port that knows the host from "its store".
  void startAgain() {
    for (int attempt = 0; attempt < 50 && !server_; ++attempt) {
      auto server = std::make_unique<dashboard::TestServer>(serverOptions(port_));
      ASSERT_TRUE(
          server->AddKnownHost(host_.name, host_.uuid, dashboard::SecretDigest(host_.token)).ok());
      if (server->Start().ok()) {
        server_ = std::move(server);
      } else {
        std::this_thread::sleep_for(100ms);  // the port is still held by the old listener
      }
    }
    ASSERT_TRUE(server_) << "port " << port_ << " stayed busy";
    restarted_ = Clock::now();
  }

  // Waits for the first WebSocket report on the new dashboard and checks it
  // came within the bound.
  void expectBackInTime(AgentProcess& agent) {
    ASSERT_TRUE(server_->WaitFor([&] { return reports(Endpoint::kRpcWebSocket) > 0; }, kWait))
        << agent.output();
    const auto took = Clock::now() - restarted_;
    std::printf("back %.2f s after the restart (bound %d s + slack)\n",
                std::chrono::duration<double>(took).count(), kReconnectSeconds + kIntervalSeconds);
    EXPECT_LE(took, std::chrono::seconds(kReconnectSeconds + kIntervalSeconds) + kSlack)
        << agent.output();
  }

  // An event on the new dashboard is run and its result posted there: the
  // agent's HTTP side recovered too (its kept-alive connections are dead).
  void expectEventRoundTrip(AgentProcess& agent, const std::string& task) {
    ASSERT_TRUE(server_
                    ->QueueEvent(host_.token, "agent.exec",
                                 json({{"task_id", task}, {"command", "echo " + task}}).dump())
                    .ok());
    std::optional<Message> result = server_->WaitForMessage(
        [&](const Message& m) {
          return m.method == "agent.taskResult" && m.body.find(task) != std::string::npos;
        },
        kWait);
    ASSERT_TRUE(result) << agent.output();
    EXPECT_EQ(json::parse(result->body)["params"]["result"], task + "\n");
  }

  std::unique_ptr<dashboard::TestServer> server_;
  dashboard::HostInfo host_;
  uint16_t port_ = 0;
  Clock::time_point restarted_;
};

TEST_F(RestartTest, ProgramReconnectsWithinOneIntervalInTheRetryLoop) {
  AgentProcess agent(programArgs({"--max-retries", "100"}), testing::CleanAgentEnv());
  ASSERT_TRUE(server_->WaitFor([&] { return reports(Endpoint::kRpcWebSocket) >= 2; }, kWait))
      << agent.output();
  expectEventRoundTrip(agent, "before");

  killDashboard();
  ASSERT_TRUE(agent.WaitForOutput("WebSocket disconnected", kWait)) << agent.output();
  ASSERT_TRUE(agent.WaitForOutput("Failed to connect to WebSocket:", kWait)) << agent.output();
  const int failed_before = agent.Count("Failed to connect to WebSocket:");
  startAgain();
  expectBackInTime(agent);
  // Only an attempt already under way when the dashboard came back may fail.
  EXPECT_LE(agent.Count("Failed to connect to WebSocket:"), failed_before + 1) << agent.output();
  EXPECT_EQ(agent.Count("Max retries reached."), 0);
  expectEventRoundTrip(agent, "after");
  EXPECT_TRUE(server_->WaitFor([&] { return reports(Endpoint::kRpcWebSocket) >= 3; }, kWait));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
}

TEST_F(RestartTest, ProgramComesBackFromThePostFallback) {
  AgentProcess agent(programArgs({"--max-retries", "0"}), testing::CleanAgentEnv());
  ASSERT_TRUE(server_->WaitFor([&] { return reports(Endpoint::kRpcWebSocket) >= 1; }, kWait))
      << agent.output();

  killDashboard();
  ASSERT_TRUE(agent.WaitForOutput("Entering v2 POST fallback mode", kWait)) << agent.output();
  ASSERT_TRUE(agent.WaitForOutput("POST fallback WebSocket recovery failed:", kWait))
      << agent.output();
  const int failed_before = agent.Count("POST fallback WebSocket recovery failed:");
  startAgain();
  expectBackInTime(agent);
  EXPECT_TRUE(agent.WaitForOutput("WebSocket recovered from POST fallback", kWait));
  EXPECT_LE(agent.Count("POST fallback WebSocket recovery failed:"), failed_before + 1)
      << agent.output();
  expectEventRoundTrip(agent, "fallback");

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
}

TEST_F(RestartTest, LibraryInAHostProcessReconnects) {
  const std::string payload = json({{"endpoint", server_->endpoint()},
                                    {"token", host_.token},
                                    {"interval", kIntervalSeconds}})
                                  .dump();
  // The library takes no flags: the rest of the settings come from the environment.
  AgentProcess host(
      {VORLIX_LIBRARY_HOST_PATH, VORLIX_LIBRARY_PATH, payload},
      testing::CleanAgentEnv({"AGENT_RECONNECT_INTERVAL=" + std::to_string(kReconnectSeconds),
                              "AGENT_MAX_RETRIES=100", "AGENT_TOKEN=", "AGENT_ENDPOINT="}));
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(server_->WaitFor([&] { return reports(Endpoint::kRpcWebSocket) >= 1; }, kWait))
      << host.output();

  killDashboard();
  ASSERT_TRUE(host.WaitForOutput("Failed to connect to WebSocket:", kWait)) << host.output();
  startAgain();
  expectBackInTime(host);
  expectEventRoundTrip(host, "library");

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(kWait), std::optional<int>(0)) << host.output();
  EXPECT_NE(host.output().find("start returned 0; host still running"), std::string::npos)
      << host.output();
}

}  // namespace
}  // namespace vorlix
