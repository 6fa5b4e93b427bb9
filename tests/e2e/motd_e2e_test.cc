// The remote-control warning of the real agent program: run as root in a
// mount namespace of its own, over a copy of /etc, so the machine's message
// of the day is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "dashboard/server/testing/test_server.h"
#include "testing/private_etc.h"
#include "motd/warning.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::ReadFile;
using testing::WriteFile;

constexpr auto kWait = 20s;
constexpr char kOriginal[] = "Welcome to the test host.\n";

TEST(MotdE2ETest, TheBlockShowsWhileTheAgentRunsAndTheFileComesBackAfterSIGTERM) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace with a private /etc)";
  testing::PrivateEtc etc;
  if (!etc.why_not().empty()) GTEST_SKIP() << etc.why_not();
  const std::string real_before = ReadFile("/etc/motd");
  const std::string motd = etc.etc() + "/motd";
  // A regular file of our own: a link in the copy could point out of it.
  std::filesystem::remove(motd);
  WriteFile(motd, kOriginal);
  ASSERT_EQ(::chmod(motd.c_str(), 0644), 0);

  dashboard::TestServer server;
  ASSERT_TRUE(server.Start().ok());
  const std::string token = server.AddHost("motd");
  auto run = [&] {
    return std::make_unique<AgentProcess>(
        etc.Wrap({VORLIX_AGENT_PATH, "--endpoint", server.endpoint(), "--token", token,
                  "--disable-auto-update", "--interval", "1"}),
        std::vector<std::string>{"AGENT_CONFIG_FILE=", "http_proxy=", "HTTP_PROXY="});
  };
  const std::string block =
      motd::renderMOTDWarning("127.0.0.1:" + std::to_string(server.port()), "root");

  auto agent = run();
  ASSERT_TRUE(agent->WaitForOutput("[warn] remote control is enabled; MOTD warning appended", kWait))
      << agent->output();
  EXPECT_EQ(ReadFile(motd), std::string(kOriginal) + "\n" + block);
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(kWait), std::optional<int>(0)) << agent->output();
  EXPECT_EQ(ReadFile(motd), kOriginal);
  struct stat st {};
  ASSERT_EQ(::stat(motd.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Killed outright, the agent leaves its block; the next run keeps one.
  agent = run();
  ASSERT_TRUE(agent->WaitForOutput("MOTD warning appended", kWait)) << agent->output();
  agent->Signal(SIGKILL);
  agent->Wait(kWait);
  EXPECT_EQ(ReadFile(motd), std::string(kOriginal) + "\n" + block);
  agent = run();
  ASSERT_TRUE(agent->WaitForOutput("MOTD warning appended", kWait)) << agent->output();
  EXPECT_EQ(ReadFile(motd), std::string(kOriginal) + "\n" + block);
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(kWait), std::optional<int>(0)) << agent->output();
  EXPECT_EQ(ReadFile(motd), std::string(kOriginal) + "\n");

  for (const auto& e : std::filesystem::directory_iterator(etc.etc())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vorlix-motd-")) << e.path();
  }
  EXPECT_EQ(ReadFile("/etc/motd"), real_before);
}

// The agent's private /etc with a known /etc/motd, and a dashboard to point
// it at.
class MotdEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a mount namespace with a private /etc)";
    if (!etc.why_not().empty()) GTEST_SKIP() << etc.why_not();
    std::filesystem::remove(motd());
    WriteFile(motd(), kOriginal);
    ASSERT_EQ(::chmod(motd().c_str(), 0644), 0);
    ASSERT_TRUE(server.Start().ok());
    token = server.AddHost("motd-end");
    block = motd::renderMOTDWarning("127.0.0.1:" + std::to_string(server.port()), "root");
  }

  std::string motd() const { return etc.etc() + "/motd"; }
  std::vector<std::string> argv() const {
    return etc.Wrap({VORLIX_AGENT_PATH, "--endpoint", server.endpoint(), "--disable-auto-update",
                     "--interval", "1"});
  }
  std::vector<std::string> env() const {
    return {"AGENT_TOKEN=" + token,         "AGENT_CONFIG_FILE=",
            "http_proxy=",                  "HTTP_PROXY=",
            "AGENT_CUSTOM_IPV4=192.0.2.1",  "AGENT_CUSTOM_IPV6=2001:db8::1",
            "AGENT_DISABLE_AUTO_UPDATE=true"};
  }
  bool waitForBlock() const {
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (ReadFile(motd()) == std::string(kOriginal) + "\n" + block) return true;
    }
    return false;
  }

  // Starts the agent with `output` as its standard output and error, and
  // SIGPIPE and SIGHUP at their defaults whatever the test runner has, as a
  // shell in a terminal starts it. Returns the pid, or -1.
  pid_t spawnAgent(int output) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = argv();
    std::vector<std::string> environment = env();
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);  // the first of a name wins
    std::vector<char*> c_args, c_env;
    for (std::string& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (std::string& e : environment) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
  }

  // The exit status (128 + signal for a signal); killed and empty on timeout.
  static std::optional<int> waitExit(pid_t pid) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }

  testing::PrivateEtc etc;
  dashboard::TestServer server;
  std::string token;
  std::string block;
};

// As "./dev.sh run 2>&1 | tee log" and Ctrl-C: the reader of the agent's
// output dies first, and the agent's next log line goes to a closed pipe.
TEST_F(MotdEndTest, AClosedOutputPipeDoesNotKeepTheWarningInPlace) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = spawnAgent(out[1]);
  ::close(out[1]);
  ASSERT_GT(pid, 0);
  const bool installed = waitForBlock();
  ::close(out[0]);  // the reader goes first
  ::kill(pid, SIGINT);
  const std::optional<int> code = waitExit(pid);
  ASSERT_TRUE(installed) << ReadFile(motd());
  EXPECT_EQ(code, std::optional<int>(0));
  EXPECT_EQ(ReadFile(motd()), kOriginal);
}

TEST_F(MotdEndTest, AHangUpEndsTheRunLikeSIGTERM) {
  testing::TempDir dir;
  const std::string log = dir.file("agent.log");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const pid_t pid = spawnAgent(fd);
  ::close(fd);
  ASSERT_GT(pid, 0);
  const bool installed = waitForBlock();
  ::kill(pid, SIGHUP);
  const std::optional<int> code = waitExit(pid);
  ASSERT_TRUE(installed) << ReadFile(motd());
  EXPECT_EQ(code, std::optional<int>(0)) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("shutting down gracefully..."), std::string::npos) << ReadFile(log);
  EXPECT_EQ(ReadFile(motd()), kOriginal);
}

}  // namespace
}  // namespace vorlix
