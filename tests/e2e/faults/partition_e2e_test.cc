// A network partition between the agent and the dashboard, each in a
// network namespace of its own with a veth link between them, and nftables
// in the dashboard's namespace dropping every packet for a while. A short
// cut is ridden out by TCP on the same connection; a long one must be
// noticed (the kernel gives up on the unacknowledged reports, the read task
// fails) and be followed by a new connection. Either way no report reaches
// the dashboard twice. Root only.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "e2e/faults/fault_env.h"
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

class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = std::make_unique<testing::NetnsPair>();
    if (!pair_->why_not().empty()) GTEST_SKIP() << pair_->why_not();
    dashboard::ServerOptions options;
    options.address = testing::NetnsPair::kDashboardAddress;
    server_ = std::make_unique<dashboard::TestServer>(options);
    Error started;
    ASSERT_TRUE(pair_->InDashboardNet([&] { started = server_->Start(); }));
    ASSERT_TRUE(started.ok()) << started.message();
    token_ = server_->AddHost("partition");
    agent_ = std::make_unique<AgentProcess>(
        pair_->InAgentNet(testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), token_,
                                             {"--max-retries", "100"})),
        testing::CleanAgentEnv());
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(waitForReports(3)) << agent_->output();
  }

  void TearDown() override {
    // The agent and the dashboard go before the namespaces they live in.
    agent_.reset();
    server_.reset();
    pair_.reset();
  }

  std::vector<Message> reports() const {
    std::vector<Message> out;
    for (const Message& m : server_->Received()) {
      if (m.endpoint == Endpoint::kRpcWebSocket && m.method == "agent.report") out.push_back(m);
    }
    return out;
  }
  bool waitForReports(size_t count) const {
    return server_->WaitFor([&] { return reports().size() >= count; }, kWait);
  }

  // Every report made once and received once: no two alike (each holds the
  // memory in use to the byte and the CPU share as a double), and no more of
  // them than one-second ticks fit between the first and the last arrival.
  void expectEachReportOnce() const {
    std::vector<Message> all = reports();
    ASSERT_FALSE(all.empty());
    std::set<std::string> bodies;
    for (const Message& m : all) {
      json report = json::parse(m.body)["params"]["report"];
      EXPECT_TRUE(bodies.insert(report.dump()).second)
          << "report received twice: " << m.body << "\n"
          << agent_->output();
    }
    const double span = std::chrono::duration<double>(all.back().time - all.front().time).count();
    EXPECT_LE(static_cast<double>(all.size()), span + 2) << "more reports than ticks";
  }

  // One event after the cut runs exactly once.
  void expectEventRunsOnce(const std::string& task) {
    ASSERT_TRUE(server_
                    ->QueueEvent(token_, "agent.exec",
                                 json({{"task_id", task}, {"command", "echo " + task}}).dump())
                    .ok());
    auto results = [&] {
      size_t n = 0;
      for (const Message& m : server_->Received()) {
        n += m.method == "agent.taskResult" && m.body.find(task) != std::string::npos;
      }
      return n;
    };
    ASSERT_TRUE(server_->WaitFor([&] { return results() >= 1; }, kWait)) << agent_->output();
    EXPECT_TRUE(agent_->WaitForOutput("Executing task " + task, kWait));
    EXPECT_EQ(agent_->Count("Executing task " + task + " "), 1);
    EXPECT_EQ(results(), 1u);
  }

  std::unique_ptr<testing::NetnsPair> pair_;
  std::unique_ptr<dashboard::TestServer> server_;
  std::string token_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(PartitionTest, LongCutIsNoticedAndTheAgentConnectsAgain) {
  ASSERT_EQ(pair_->Partition(), "");
  const auto cut = Clock::now();
  // The kernel's own retries would take some fifteen minutes; the agent
  // gives up on unacknowledged data after 15 seconds.
  ASSERT_TRUE(agent_->WaitForOutput("WebSocket disconnected", 40s)) << agent_->output();
  std::printf("noticed %.1f s after the cut\n",
              std::chrono::duration<double>(Clock::now() - cut).count());
  EXPECT_NE(agent_->output().find("WebSocket read error: read: Connection timed out"),
            std::string::npos)
      << agent_->output();
  const size_t before = reports().size();
  ASSERT_EQ(pair_->Heal(), "");

  ASSERT_TRUE(agent_->WaitForOutput("WebSocket connected using v2 protocol", kWait, 2))
      << agent_->output();
  ASSERT_TRUE(waitForReports(before + 2)) << agent_->output();
  const std::vector<Message> all = reports();
  EXPECT_NE(all.back().connection, all.front().connection);
  expectEventRunsOnce("after-cut");
  expectEachReportOnce();
}

TEST_F(PartitionTest, ShortCutIsRiddenOutOnTheSameConnection) {
  const uint64_t connection = reports().back().connection;
  const size_t before = reports().size();
  ASSERT_EQ(pair_->Partition(), "");
  // Reports made meanwhile wait in the socket; none arrives.
  std::this_thread::sleep_for(4s);
  const size_t during = reports().size();
  ASSERT_EQ(pair_->Heal(), "");
  EXPECT_LE(during, before + 1);  // one may have been on its way

  // They arrive once TCP retransmits, on the connection they were written to.
  ASSERT_TRUE(waitForReports(during + 4)) << agent_->output();
  EXPECT_EQ(reports().back().connection, connection);
  EXPECT_EQ(agent_->Count("WebSocket disconnected"), 0) << agent_->output();
  expectEventRunsOnce("after-short-cut");
  expectEachReportOnce();
}

}  // namespace
}  // namespace vorlix
