// Terminals of the real agent program, through the reference dashboard on
// 127.0.0.1: the test plays the browser by sending and reading the frames of
// the dashboard's side of each terminal connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "remote/terminal/establish.h"
#include "remote/terminal/session.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using testing::AgentProcess;
using testing::TempDir;

constexpr auto kWait = 20s;

// For conditions outside the dashboard, which WaitFor would not see change.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool processGone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

int threadCount() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

class TerminalE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::ServerOptions options;
    options.pull_hold = 2000ms;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    token_ = server_->AddHost("e2e");
  }

  // HOME names no passwd line, so the shell is a default one and reads no
  // start-up file of whoever runs the tests.
  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> extra = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), token_, extra),
        testing::CleanAgentEnv({"HOME=" + home_.path()}));
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Announces a terminal request and returns the number of the connection
  // the agent opened for it (0 if none came).
  uint64_t openTerminal(const std::string& id) {
    const uint64_t before = handshakes(id).size();
    const uint64_t accepted = server_->stats().terminals_accepted;
    EXPECT_TRUE(
        server_->QueueEvent(token_, "agent.terminal.request", R"({"request_id":")" + id + R"("})")
            .ok());
    // What is sent from now on reaches the session: the agent reads the
    // connection only once it is attached.
    bool came = server_->WaitFor(
        [&] {
          return handshakes(id).size() > before && server_->stats().terminals_accepted > accepted;
        },
        kWait);
    return came ? handshakes(id).back().connection : 0;
  }

  std::vector<Message> handshakes(const std::string& id) const {
    std::vector<Message> out;
    for (const Message& m : server_->Received()) {
      if (m.endpoint == Endpoint::kTerminal && m.handshake && m.channel == id) out.push_back(m);
    }
    return out;
  }

  // A new shell greets with the login messages and a prompt.
  bool attached(uint64_t connection) const { return !output(connection).empty(); }

  std::string output(uint64_t connection) const {
    std::string all;
    for (const Message& m : server_->Received()) {
      if (m.endpoint == Endpoint::kTerminal && !m.handshake && m.connection == connection &&
          m.binary) {
        all += m.body;
      }
    }
    return all;
  }

  bool waitForOutput(uint64_t connection, const std::string& text) const {
    return server_->WaitFor([&] { return output(connection).find(text) != std::string::npos; },
                            kWait);
  }

  // Types a line (a text message that is no control record).
  void type(const std::string& id, const std::string& line) {
    ASSERT_TRUE(server_->SendTerminal(id, line, false).ok());
  }

  // The shell's process id, as it answers on `connection`.
  int shellPid(const std::string& id, uint64_t connection) {
    type(id, "echo pid=$$\n");
    static const std::regex pattern("pid=([0-9]+)");
    int pid = 0;
    server_->WaitFor(
        [&] {
          std::smatch match;
          std::string text = output(connection);
          if (!std::regex_search(text, match, pattern)) return false;
          pid = std::stoi(match[1]);
          return true;
        },
        kWait);
    return pid;
  }

  bool waitForTerminalsOpen(uint64_t count) const {
    return server_->WaitFor([&] { return server_->stats().terminals_open == count; }, kWait);
  }

  TempDir home_;
  std::unique_ptr<dashboard::TestServer> server_;
  std::string token_;
};

TEST_F(TerminalE2ETest, TypedCommandsAnswerAndResizeReachesTheShell) {
  auto agent = startAgent();
  uint64_t conn = openTerminal("t1");
  ASSERT_NE(conn, 0u) << agent->output();
  type("t1", "PS1='RE''ADY> '; echo $((6*7)); stty size\n");
  EXPECT_TRUE(waitForOutput(conn, "42\r\n24 80\r\n")) << output(conn);
  // Line editors read the window size and write it back as they set up the
  // terminal for the next prompt; a resize in between would be undone.
  ASSERT_TRUE(waitForOutput(conn, "READY> ")) << output(conn);

  ASSERT_TRUE(server_->SendTerminal("t1", R"({"type":"resize","cols":120,"rows":40})", false).ok());
  ASSERT_TRUE(server_->SendTerminal("t1", R"({"type":"input","input":"stty size\n"})", false).ok());
  EXPECT_TRUE(waitForOutput(conn, "40 120\r\n")) << output(conn);
  for (const Message& m : server_->Received()) {
    if (m.endpoint == Endpoint::kTerminal && m.connection == conn && !m.handshake) {
      EXPECT_LE(m.body.size(), 4096u);
    }
  }
}

TEST_F(TerminalE2ETest, ASessionOutlivesItsConnectionAndMovesToTheNewest) {
  auto agent = startAgent();
  uint64_t first = openTerminal("t2");
  ASSERT_NE(first, 0u) << agent->output();
  type("t2", "VORLIX_MARK=$((1000+234))\n");
  int pid = shellPid("t2", first);
  ASSERT_GT(pid, 0) << output(first);

  // The connection drops; a new one with the same id finds the same shell.
  ASSERT_TRUE(server_->CloseTerminal("t2").ok());
  ASSERT_TRUE(waitForTerminalsOpen(0));
  uint64_t second = openTerminal("t2");
  ASSERT_NE(second, 0u) << agent->output();
  type("t2", "echo \"mark=$VORLIX_MARK\"\n");
  EXPECT_TRUE(waitForOutput(second, "mark=1234\r\n")) << output(second);
  EXPECT_EQ(shellPid("t2", second), pid);

  // A third connection while the second is attached displaces it.
  uint64_t third = openTerminal("t2");
  ASSERT_NE(third, 0u);
  EXPECT_TRUE(waitForTerminalsOpen(1));
  type("t2", "echo $((2+3))x\n");
  EXPECT_TRUE(waitForOutput(third, "5x\r\n")) << output(third);
  EXPECT_EQ(output(second).find("5x\r\n"), std::string::npos);
  EXPECT_FALSE(processGone(pid));
}

TEST_F(TerminalE2ETest, CloseEndsTheShellAndTheIdStartsAfresh) {
  auto agent = startAgent();
  uint64_t conn = openTerminal("t3");
  ASSERT_NE(conn, 0u) << agent->output();
  int pid = shellPid("t3", conn);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server_->SendTerminal("t3", R"({"type":"close"})", false).ok());
  EXPECT_TRUE(waitForTerminalsOpen(0));
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));

  uint64_t again = openTerminal("t3");
  ASSERT_NE(again, 0u);
  int new_pid = shellPid("t3", again);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, pid);
}

TEST_F(TerminalE2ETest, AShellThatIgnoresTermIsKilledAfterTheGracePeriod) {
  auto agent = startAgent();
  uint64_t conn = openTerminal("t4");
  ASSERT_NE(conn, 0u) << agent->output();
  int pid = shellPid("t4", conn);
  ASSERT_GT(pid, 0);
  // Deaf to interrupts, end of input, "exit" and SIGTERM.
  type("t4", "trap '' INT TERM HUP; echo de\"\"af; while :; do read -r line; done\n");
  ASSERT_TRUE(waitForOutput(conn, "deaf\r\n")) << output(conn);
  ASSERT_TRUE(server_->SendTerminal("t4", R"({"type":"close"})", false).ok());
  ASSERT_TRUE(
      agent->WaitForOutput("Sending SIGTERM to process group " + std::to_string(pid), kWait))
      << agent->output();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(processGone(pid)) << "SIGTERM should have been ignored";
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
}

TEST_F(TerminalE2ETest, RemoteControlOffRefusesTheTerminal) {
  auto agent = startAgent({"--disable-web-ssh"});
  ASSERT_TRUE(server_->QueueEvent(token_, "agent.terminal.request", R"({"request_id":"t5"})").ok());
  std::optional<Message> refusal = server_->WaitForMessage(
      [](const Message& m) {
        return m.endpoint == Endpoint::kTerminal && !m.handshake && m.channel == "t5";
      },
      kWait);
  ASSERT_TRUE(refusal.has_value()) << agent->output();
  EXPECT_FALSE(refusal->binary);
  EXPECT_EQ(refusal->body.size(), 79u);
  EXPECT_EQ(refusal->body.substr(0, 3), "\n\nW");
  EXPECT_TRUE(waitForTerminalsOpen(0));
}

// The agent's machinery in this process, so that the detach timer can be
// shortened and the threads counted.
TEST_F(TerminalE2ETest, AnUnattachedSessionEndsOnItsOwnAndLeavesNoThread) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    ::unsetenv(name);
  }
  ::setenv("HOME", home_.path().c_str(), 1);
  terminal::setDetachTimeoutForTest(3s);
  const int threads_before = threadCount();

  ASSERT_TRUE(server_->QueueEvent(token_, "agent.terminal.request", R"({"request_id":"t6"})").ok());
  std::thread task([&] { server::establishTerminalConnection(token_, "t6", server_->endpoint()); });
  ASSERT_TRUE(server_->WaitFor([&] { return !handshakes("t6").empty(); }, kWait));
  uint64_t conn = handshakes("t6").back().connection;
  ASSERT_TRUE(server_->WaitFor([&] { return attached(conn); }, kWait));
  int pid = shellPid("t6", conn);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server_->CloseTerminal("t6").ok());
  task.join();  // the input loop ended with the connection; the session waits
  EXPECT_FALSE(processGone(pid));
  EXPECT_NE(terminal::findSessionForTest("t6"), nullptr);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));
  EXPECT_TRUE(eventually([&] { return terminal::findSessionForTest("t6") == nullptr; }));

  terminal::ShutdownSessions();
  terminal::reopenSessionsForTest();
  terminal::setDetachTimeoutForTest(300s);
  EXPECT_EQ(threadCount(), threads_before);
}

}  // namespace
}  // namespace vorlix
