// The remote-control warning of the real agent program: run as root in a
// mount namespace of its own, over a copy of /etc, so the machine's message
// of the day is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dashboard/server.h"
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

  dashboard::Server server;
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

}  // namespace
}  // namespace vorlix
