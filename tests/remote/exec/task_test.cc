#include "remote/exec/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "dashboard/server.h"
#include "remote/exec/scoped_env.h"
#include "testing/log_capture.h"

namespace vorlix::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int openDescriptorCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

using testing::ScopedEnv;

TEST(RunTaskCommandTest, JoinsStreamsAndMapsExitStatus) {
  ScopedEnv env("VORLIX_EXEC_TEST_VAR", "from-agent");
  struct Case {
    const char* name;
    std::string command;
    std::string output;
    int64_t exit_code;
  };
  const Case cases[] = {
      {"status without output", "exit 3", "", 3},
      {"CRLF becomes LF", "printf 'a\\r\\nb'", "a\nb", 0},
      {"a lone CR stays", "printf 'a\\rb\\r'", "a\rb\r", 0},
      {"stdout, LF, stderr", "printf out; printf err >&2", "out\nerr", 0},
      {"stderr alone", "printf err >&2", "err", 0},
      // The join comes first, so a CR ending stdout pairs with the joining LF.
      {"join before CRLF rule", "printf 'a\\r'; printf b >&2", "a\nb", 0},
      {"killed by a signal", "echo before; kill -9 $$", "before\n", -1},
      {"inherits the environment", "printf %s \"$VORLIX_EXEC_TEST_VAR\"", "from-agent", 0},
      {"status of the last command", "false", "", 1},
      {"script keeps its layout", "cat <<'EOF'\n  two  spaces  \nEOF\n", "  two  spaces  \n", 0},
  };
  for (const Case& c : cases) {
    TaskOutput got = runTaskCommand(c.command);
    EXPECT_EQ(got.output, c.output) << c.name;
    EXPECT_EQ(got.exit_code, c.exit_code) << c.name;
  }
}

TEST(RunTaskCommandTest, FeedsLongScriptsWhileReadingTheirOutput) {
  // Far more script and output than a pipe holds, so feeding and reading
  // must interleave.
  std::string script;
  for (int i = 0; i < 30000; ++i) script += "echo line" + std::to_string(i) + "\n";
  TaskOutput got = runTaskCommand(script);
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(std::count(got.output.begin(), got.output.end(), '\n'), 30000);
  EXPECT_TRUE(got.output.ends_with("line29999\n"));

  // A shell that ends before reading its whole script: our write meets a
  // closed pipe, which must neither end this process nor fail the task.
  TaskOutput early = runTaskCommand("exit 7\n" + std::string(4 << 20, '#'));
  EXPECT_EQ(early.output, "");
  EXPECT_EQ(early.exit_code, 7);
}

TEST(RunTaskCommandTest, KeepsAtMostTheLimitPerStreamAndSaysWhatWasDropped) {
  TaskLimits small{10};
  TaskOutput got = runTaskCommand(
      "head -c 25 /dev/zero | tr '\\0' a; head -c 14 /dev/zero | tr '\\0' e >&2", small);
  EXPECT_EQ(got.output, "aaaaaaaaaa\neeeeeeeeee\n[output truncated: 19 bytes dropped]");
  EXPECT_EQ(got.exit_code, 0);

  // The real limit; the command only ends because the rest is drained.
  TaskOutput big = runTaskCommand("head -c 34603008 /dev/zero | tr '\\0' a");
  EXPECT_EQ(big.exit_code, 0);
  ASSERT_EQ(big.output.size(), kMaxTaskStreamBytes + 1 + truncationNote(1 << 20).size());
  EXPECT_TRUE(std::all_of(big.output.begin(), big.output.begin() + kMaxTaskStreamBytes,
                          [](char c) { return c == 'a'; }));
  EXPECT_TRUE(big.output.ends_with("\n[output truncated: 1048576 bytes dropped]"));
}

TEST(RunTaskCommandTest, AShellThatCannotStartIsReportedAsOutput) {
  ScopedEnv path("PATH", "/nonexistent-vorlix-dir");
  TaskOutput got = runTaskCommand("echo hi");
  EXPECT_EQ(got.output, "start sh: no such file or directory");
  EXPECT_EQ(got.exit_code, -1);
  EXPECT_EQ(appendErrorResult("out", "boom"), "out\nboom");
  EXPECT_EQ(appendErrorResult("", "boom"), "boom");
}

TEST(RunTaskCommandTest, TheShellSeesOnlyItsThreeStreamsAndIsReaped) {
  // A descriptor of ours without close-on-exec, as a host process may have.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int before = openDescriptorCount();
  TaskOutput got = runTaskCommand("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_TRUE(got.output.starts_with("0\n1\n2\npipe:[")) << got.output;
  EXPECT_EQ(openDescriptorCount(), before);
  ::close(leaked);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
  EXPECT_EQ(errno, ECHILD);
}

// NewTask against the dashboard core, which records what it receives.
class NewTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GlobalConfig();
    ASSERT_TRUE(server_.Start().ok());
    GlobalConfig().Endpoint = server_.endpoint();
    GlobalConfig().Token = server_.AddHost("exec");
  }
  void TearDown() override { GlobalConfig() = saved_; }

  std::vector<json> results() const {
    std::vector<json> out;
    for (const dashboard::Message& m : server_.Received()) {
      if (m.method == "agent.taskResult") out.push_back(json::parse(m.body));
    }
    return out;
  }

  Config saved_;
  dashboard::Server server_;
};

TEST_F(NewTaskTest, SendsOutputsAndRefusals) {
  testing::LogCapture log;
  NewTask("", "echo never");
  NewTask("blank", " \n\t ");
  NewTask("nbsp", "\u00a0 ");
  NewTask("run", "printf 'hi\\377<'; exit 2");
  GlobalConfig().DisableWebSsh = true;
  NewTask("off", "echo hi");

  struct Expected {
    std::string task_id, result;
    int64_t exit_code;
  };
  const Expected expected[] = {
      {"blank", "No command provided", 0},
      {"nbsp", "No command provided", 0},
      // Invalid UTF-8 reaches the server as U+FFFD.
      {"run", "hi\uFFFD<", 2},
      {"off", "Remote control is disabled.", -1},
  };
  std::vector<json> got = results();
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    const json& params = got[i]["params"];
    EXPECT_EQ(got[i]["method"], "agent.taskResult");
    EXPECT_FALSE(got[i].contains("id"));
    EXPECT_EQ(params["task_id"], expected[i].task_id);
    EXPECT_EQ(params["result"], expected[i].result) << expected[i].task_id;
    EXPECT_EQ(params["exit_code"], expected[i].exit_code) << expected[i].task_id;
    EXPECT_TRUE(params["finished_at"].is_string());
  }
  std::vector<std::string> executing;
  for (const std::string& m : log.messages()) {
    if (m.starts_with("Executing task")) executing.push_back(m);
  }
  EXPECT_EQ(executing,
            std::vector<std::string>{"Executing task run with command: printf 'hi\\377<'; exit 2"});
}

TEST_F(NewTaskTest, AFailedUploadIsLoggedAndDropped) {
  server_.ScriptPost({.status = 500, .body = "oops"});
  testing::LogCapture log;
  NewTask("lost", "echo hi");
  EXPECT_TRUE(log.contains("Failed to upload task result: status code: 500,oops"));
  NewTask("next", "echo again");
  std::vector<json> got = results();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["params"]["task_id"], "next");
}

}  // namespace
}  // namespace vorlix::server
