// Registration by discovery key, with the real agent program and the agent
// library, against the reference dashboard (and a scripted server for the
// refusals) on 127.0.0.1. Each run uses a copy of the program in a directory
// of its own, since the credentials file lives beside the executable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dashboard/server/testing/test_server.h"
#include "discovery/auto_discovery.h"
#include "testing/private_etc.h"
#include "net/http/test_server.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::ReadFile;
using testing::Reply;
using testing::TempDir;
using testing::WriteFile;

constexpr auto kWait = 20s;
constexpr char kKey[] = "e2e-discovery-key-5b1d";
// Shared by all runs in this file. The library test copies it and appends the discovery key, since
// that run does not get the key on a command line.
const std::vector<std::string> kCleanEnv = {"AGENT_CONFIG_FILE=", "http_proxy=", "https_proxy=",
                                            "HTTP_PROXY=", "HTTPS_PROXY=", "AGENT_TOKEN="};

// Successive agents started by one test run the same copied executable, so they find the
// credentials file the previous run left in bin_. A new fixture gets a new directory and a new
// server, so no identity passes from one test to the next.
class DiscoveryE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body does not run, so server_ may stay
    // null here.
    if (!etc_.why_not().empty()) GTEST_SKIP() << etc_.why_not();
    dashboard::ServerOptions options;
    options.discovery_key = kKey;
    options.pull_hold = 2000ms;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    exe_ = bin_.file("vorlix-agent");
    std::filesystem::copy_file(VORLIX_AGENT_PATH, exe_);
    credentials_ = bin_.file("auto-discovery.json");
  }

  // The endpoint is a parameter so that a test can point the same program at a scripted server.
  // The one second intervals keep the first report and any reconnect well inside kWait.
  std::unique_ptr<AgentProcess> startAgent(const std::string& endpoint) {
    auto agent = std::make_unique<AgentProcess>(
        etc_.Wrap({exe_, "--endpoint", endpoint, "--auto-discovery", kKey, "--disable-auto-update",
                   "--disable-web-ssh", "--interval", "1", "--reconnect-interval", "1"}),
        kCleanEnv);
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Beyond a clean exit, this checks the whole output of the run for the discovery key, which must
  // not show up in the log. It has to come after Wait, when the output is complete.
  void stopAgent(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kWait), std::optional<int>(0)) << agent.output();
    EXPECT_EQ(agent.output().find(kKey), std::string::npos) << agent.output();
  }

  // Counts registration requests, not hosts, by adding the comparison as 0 or 1. A second request
  // would show up here even if it gave no new host.
  size_t registrations() const {
    size_t n = 0;
    for (const dashboard::Message& m : server_->Received()) n += m.endpoint == dashboard::Endpoint::kRegister;
    return n;
  }

  // True once a host with this identity reports over the WebSocket.
  bool reports(const std::string& uuid) const {
    // Matching the uuid as well as the method matters: an earlier host's reports stay among the
    // received messages and must not stand in for a new one.
    return server_
        ->WaitForMessage(
            [&](const dashboard::Message& m) {
              return m.endpoint == dashboard::Endpoint::kRpcWebSocket && m.host_uuid == uuid &&
                     m.method == "agent.report";
            },
            kWait)
        .has_value();
  }

  testing::PrivateEtc etc_;
  TempDir bin_;
  std::string exe_;
  std::string credentials_;
  std::unique_ptr<dashboard::TestServer> server_;
};

TEST_F(DiscoveryE2ETest, RegistersOnceReusesTheFileAndReplacesABrokenOne) {
  auto first = startAgent(server_->endpoint());
  ASSERT_TRUE(first->WaitForOutput("Successfully registered with auto-discovery. UUID: ", kWait))
      << first->output();
  // Read after the agent has logged its success, so the host is already registered by then.
  std::vector<dashboard::HostInfo> hosts = server_->Hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_TRUE(reports(hosts[0].uuid)) << first->output();
  stopAgent(*first);
  // The whole file is compared with the agent library's own encoding of the identity the server
  // issued, so a wrong token or a change of format fails here.
  EXPECT_EQ(ReadFile(credentials_), discovery::encodeAutoDiscoveryConfig({hosts[0].uuid, hosts[0].token}));
  struct stat st {};
  ASSERT_EQ(::stat(credentials_.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the host's token, so the group and others
  // must have no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(first->output().find("Auto-discovery config saved to: " + credentials_), std::string::npos);

  // The counter covers the server's whole life and already includes the first agent's socket, so
  // the second run is recognised by an increase, not by a fixed number.
  const uint64_t sockets = server_->stats().websockets_accepted;
  auto second = startAgent(server_->endpoint());
  ASSERT_TRUE(second->WaitForOutput("Using existing auto-discovery token for UUID: " + hosts[0].uuid, kWait))
      << second->output();
  ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_accepted > sockets; }, kWait));
  stopAgent(*second);
  // Still 1 after two runs: the second one connected with the saved token and did not register
  // again.
  EXPECT_EQ(registrations(), 1u);

  // Written while no agent runs, so the third start finds a file it can read but not parse.
  WriteFile(credentials_, "not json");
  auto third = startAgent(server_->endpoint());
  ASSERT_TRUE(third->WaitForOutput("Successfully registered with auto-discovery. UUID: ", kWait))
      << third->output();
  EXPECT_NE(third->output().find("Failed to load auto-discovery config: failed to parse auto-discovery "
                                 "config: json: syntax error"),
            std::string::npos)
      << third->output();
  hosts = server_->Hosts();
  // The broken file led to a new identity. The old host stays on the server, and the new one is
  // second in the list.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_TRUE(reports(hosts[1].uuid)) << third->output();
  stopAgent(*third);
  EXPECT_EQ(ReadFile(credentials_), discovery::encodeAutoDiscoveryConfig({hosts[1].uuid, hosts[1].token}));
}

// In the library build the exit hook only logs, so the failed run's text and
// its code 1 both reach the log, and the host keeps running.
TEST_F(DiscoveryE2ETest, RefusalsAndAnUnwritableDirectoryEndTheRunWithCodeOne) {
  testing::TestServer scripted([](const testing::ReceivedRequest& request) {
    // A prefix match, so anything after the path in the request target, such as a query, does not
    // matter.
    if (request.target.find("/api/clients/register") == 0) {
      return Reply::Text("403 Forbidden", "forbidden");
    }
    return Reply::Text("404 Not Found", "");
  });
  // The refusal comes with HTTP status 200 and is visible only in the body, so an agent that
  // checked the status alone would take it for success.
  testing::TestServer refusing([](const testing::ReceivedRequest&) {
    return Reply::Text("200 OK", R"({"status":"error","message":"discovery key disabled"})");
  });
  // The error is the text expected in the log. For the read-only case it is just the start,
  // because the directory in the rest of the message is known only inside the loop.
  struct Case {
    const char* what;
    std::string endpoint;
    bool read_only;
    std::string error;
  } cases[] = {
      {"403", scripted.url(""), false, "auto-discovery failed: register request failed with status 403: forbidden"},
      {"not success", refusing.url(""), false,
       "auto-discovery failed: register request failed: discovery key disabled"},
      {"unwritable", server_->endpoint(), true,
       "auto-discovery failed: failed to save auto-discovery config: failed to write auto-discovery "
       "config: open "},
  };
  for (const Case& c : cases) {
    // A directory for each case keeps credentials or permissions of one case from affecting the
    // next.
    TempDir dir;
    const std::string host = dir.file("host");
    std::filesystem::copy_file(VORLIX_LIBRARY_HOST_PATH, host);
    const std::string payload =
        R"({"endpoint":")" + c.endpoint + R"(","disable_web_ssh":true,"interval":1})";
    std::vector<std::string> read_only;
    if (c.read_only) {
      // Root is not held back by permission bits, so for root the directory is handed to Wrap as a
      // read-only path. Other users get mode 0555, which still lets them run the copied host but
      // not create files. The mode is restored after the run so that the directory can be emptied.
      if (etc_.root()) {
        read_only.push_back(dir.path());
      } else {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
      }
    }
    std::vector<std::string> env = kCleanEnv;
    env.push_back(std::string("AGENT_AUTO_DISCOVERY_KEY=") + kKey);
    AgentProcess run(etc_.Wrap({host, VORLIX_LIBRARY_PATH, payload}, read_only), env);
    std::optional<int> code = run.Wait(kWait);
    ::chmod(dir.path().c_str(), 0755);
    const std::string out = run.output();
    // This 0 is the host program's own exit code. The agent's code 1 appears only in the log text
    // checked below.
    EXPECT_EQ(code, std::optional<int>(0)) << c.what << "\n" << out;
    std::string error = c.error;
    if (c.read_only) error += dir.path() + "/.auto-discovery.json-*: ";
    EXPECT_NE(out.find(error), std::string::npos) << c.what << "\n" << out;
    EXPECT_NE(out.find("vorlix-agent: shutdown requested (code 1); stopping agent loop, host process "
                       "keeps running"),
              std::string::npos)
        << c.what << "\n" << out;
    EXPECT_NE(out.find("start returned 0; host still running"), std::string::npos) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("auto-discovery.json"))) << c.what;
    EXPECT_EQ(out.find(kKey), std::string::npos) << c.what << "\n" << out;
  }
  EXPECT_EQ(server_->Hosts().size(), 1u);  // registered, but the identity was not kept
}

// The program ends a failed run with code 1 after printing why; the clean-up
// of the run must not end it first with the watcher's 0.
TEST_F(DiscoveryE2ETest, ProgramEndsAFailedRegistrationWithCodeOne) {
  testing::TestServer scripted(
      [](const testing::ReceivedRequest&) { return Reply::Text("403 Forbidden", "forbidden"); });
  auto agent = startAgent(scripted.url(""));
  // Nothing signals this agent: it must end by itself within kWait, and with 1, not the 0 of a
  // requested stop.
  EXPECT_EQ(agent->Wait(kWait), std::optional<int>(1)) << agent->output();
  EXPECT_NE(agent->output().find("auto-discovery failed: register request failed with status 403: forbidden"),
            std::string::npos)
      << agent->output();
}

}  // namespace
}  // namespace vorlix
