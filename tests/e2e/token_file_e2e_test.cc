// The agent program taking its token from a file: it reaches the dashboard,
// and the token is in neither its command line nor its output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Limit for each wait on the agent, whether for output or for exit, so that a hung agent fails the
// test instead of blocking it.
constexpr auto kWait = 20s;

// Passes the path of the token file, not the token, so a token seen in /proc can only have been
// put there by the agent.
std::vector<std::string> agentArgs(const dashboard::TestServer& server, const std::string& file) {
  return {VORLIX_AGENT_PATH, "--endpoint", server.endpoint(), "--token-file", file,
          "--interval", "1", "--reconnect-interval", "1"};
}

TEST(TokenFileE2ETest, TheTokenStaysOutOfTheCommandLineAndTheLog) {
  dashboard::TestServer server;
  ASSERT_TRUE(server.Start().ok());
  const std::string token = server.AddHost("token-file");
  TempDir dir;
  const std::string file = dir.file("token");
  // The newline is not part of the token that AddHost returned; the agent has to connect in spite
  // of it.
  WriteFile(file, token + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  AgentProcess agent(agentArgs(server, file), testing::CleanAgentEnv({"AGENT_TOKEN="}));
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent.output();
  // Read while the agent still runs, because the /proc entry goes away with the process.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(agent.pid()) + "/cmdline");
  // Shows that the command line was really read; an empty string would pass the next check without
  // proving anything.
  EXPECT_NE(cmdline.find("--token-file"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  agent.Signal(SIGTERM);
  // Waiting for the exit first lets the search below cover what is logged during shutdown too.
  ASSERT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
  EXPECT_EQ(agent.output().find(token), std::string::npos) << agent.output();
}

TEST(TokenFileE2ETest, AFileOthersCanReadStopsTheAgent) {
  dashboard::TestServer server;
  ASSERT_TRUE(server.Start().ok());
  const std::string token = server.AddHost("token-file");
  TempDir dir;
  const std::string file = dir.file("token");
  WriteFile(file, token + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  AgentProcess agent(agentArgs(server, file), testing::CleanAgentEnv({"AGENT_TOKEN="}));
  ASSERT_TRUE(agent.started());
  // An agent that accepted the file would keep running, and this wait would end without a status.
  EXPECT_EQ(agent.Wait(kWait), std::optional<int>(1)) << agent.output();
  EXPECT_TRUE(agent.WaitForOutput("failed to read token file: " + file +
                                      " is readable by group or others (mode 0644); chmod 600 it",
                                  kWait))
      << agent.output();
  EXPECT_EQ(agent.output().find(token), std::string::npos) << agent.output();
}

}  // namespace
}  // namespace vorlix
