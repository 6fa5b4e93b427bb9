#include "remote/exec/task.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "config/config.h"
#include "dashboard/server/testing/test_server.h"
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

// ---- The result message of a capture, built without a shell.

std::string noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct Built {
  std::string json;
  std::string result;  // decoded
  int64_t exit_code = 0;
};

Built messageOf(const TaskCapture& capture, size_t max_bytes) {
  rpc::TaskResultParams params{"t1", "", 5, std::chrono::system_clock::time_point{}};
  Built built;
  Error err = writeTaskResultMessage(capture, params, max_bytes, [&](std::string_view piece) {
    built.json.append(piece);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  json parsed = json::parse(built.json, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << built.json.substr(0, 200);
  if (parsed.is_object()) {
    built.result = parsed["params"]["result"].get<std::string>();
    built.exit_code = parsed["params"]["exit_code"].get<int64_t>();
  }
  return built;
}

// The note at the end of a cut result, and the text before it; `newline`
// is "\\n" for a result still in its escaped form.
bool splitNote(const std::string& result, std::string& text, uint64_t& dropped,
               std::string_view newline = "\n") {
  const std::string open = std::string(newline) + "[output truncated: ";
  constexpr std::string_view kClose = " bytes dropped]";
  const size_t at = result.rfind(open);
  if (at == std::string::npos || !result.ends_with(kClose)) return false;
  const std::string count =
      result.substr(at + open.size(), result.size() - at - open.size() - kClose.size());
  if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return false;
  text = result.substr(0, at);
  dropped = std::stoull(count);
  return true;
}

TEST(TaskResultMessageTest, ACutMessageStaysWithinTheLimitAndSaysWhatItDropped) {
  struct Case {
    const char* name;
    std::string out, err;
    size_t max_bytes;
    bool exact_count;  // every byte stands for one character of the result
  };
  const Case cases[] = {
      {"NUL-heavy, six bytes each", std::string(200000, '\0'), "", 100000, true},
      {"random bytes", noise(300000, 1), "", 150000, false},
      {"cut inside the second stream", std::string(100000, 'a'), std::string(100000, 'b'), 150000,
       true},
      {"two-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "", 99999, true},
      {"room for everything", "out", "err", 1000, true},
  };
  for (const Case& c : cases) {
    for (size_t budget_bytes : {size_t{1} << 30, size_t{0}}) {  // in memory, spilled
      SCOPED_TRACE(std::string(c.name) + (budget_bytes == 0 ? ", spilled" : ", in memory"));
      MemoryBudget budget(budget_bytes);
      TaskLimits limits;
      limits.budget = &budget;
      TaskCapture capture(limits);
      ASSERT_TRUE(capture.out.Append(c.out).ok());
      ASSERT_TRUE(capture.err.Append(c.err).ok());
      const std::string whole = messageOf(capture, SIZE_MAX).result;
      const Built cut = messageOf(capture, c.max_bytes);
      EXPECT_LE(cut.json.size(), c.max_bytes);
      EXPECT_EQ(cut.exit_code, 5);
      std::string text;
      uint64_t dropped = 0;
      if (!splitNote(cut.result, text, dropped)) {
        EXPECT_EQ(cut.result, whole);
        EXPECT_LE(c.out.size() + c.err.size(), 10u) << "only the small case fits";
        continue;
      }
      // Not cut far below the limit: at most the room kept for the note
      // and one escaped character.
      EXPECT_GT(cut.json.size(), c.max_bytes - 80);
      EXPECT_TRUE(whole.starts_with(text)) << "a prefix of the whole result";
      EXPECT_GT(dropped, 0u);
      if (c.exact_count) {
        const size_t joiner = text.size() > c.out.size() ? 1 : 0;
        EXPECT_EQ(dropped, c.out.size() + c.err.size() - (text.size() - joiner));
      }
    }
  }
}

TEST(TaskResultMessageTest, PiecesJoinAcrossBlocksTheFileAndTheBudget) {
  // A CRLF and characters on the 64 KiB boundaries of memory blocks and
  // file reads, and on the end of the memory budget.
  std::string out(140000, 'x');
  out[65535] = '\r';
  out[65536] = '\n';
  out.replace(99999, 3, "\xe2\x82\xac");
  out.replace(131071, 2, "\xc3\xa9");
  std::string expected = out;
  expected.erase(65535, 1);
  std::string first;
  for (size_t budget_bytes : {size_t{1} << 30, size_t{0}, size_t{100000}, size_t{100001}}) {
    MemoryBudget budget(budget_bytes);
    TaskLimits limits;
    limits.budget = &budget;
    TaskCapture capture(limits);
    for (size_t at = 0; at < out.size(); at += 7000) {
      ASSERT_TRUE(capture.out.Append(std::string_view(out).substr(at, 7000)).ok());
    }
    Built built = messageOf(capture, SIZE_MAX);
    EXPECT_EQ(built.result, expected) << "budget " << budget_bytes;
    if (first.empty()) first = built.json;
    EXPECT_EQ(built.json, first) << "budget " << budget_bytes;
  }
}

TEST(TaskResultMessageTest, FailureAndNoteFollowTheOutput) {
  MemoryBudget budget(1 << 20);
  TaskLimits limits;
  limits.budget = &budget;
  TaskCapture capture(limits);
  ASSERT_TRUE(capture.out.Append("out").ok());
  capture.failure = "wait: boom";
  capture.dropped = 5;
  EXPECT_EQ(messageOf(capture, 1 << 20).result,
            "out\nwait: boom\n[output truncated: 5 bytes dropped]");
  // Room for no more than the failure and the longest note: the output goes,
  // they stay.
  TaskCapture empty(limits);
  const size_t framing = messageOf(empty, SIZE_MAX).json.size();
  const size_t max_bytes = framing + 2 + 10 + 2 + truncationNote(UINT64_MAX).size();
  const Built tiny = messageOf(capture, max_bytes);
  EXPECT_LE(tiny.json.size(), max_bytes);
  EXPECT_EQ(tiny.result, "wait: boom\n[output truncated: 8 bytes dropped]");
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
  dashboard::TestServer server_;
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

// Huge results through the dashboard core as it runs by default: its body
// limit is the one the agent writes for. Results are taken apart as they
// arrive, in their escaped form: decoding 64 MiB again would only slow the
// sanitizer builds.
class LargeResultTest : public ::testing::Test {
 protected:
  struct Got {
    size_t body_bytes = 0;
    std::string result;  // as escaped in the message
    std::string exit_code;
  };

  void SetUp() override {
    saved_ = GlobalConfig();
    dashboard::ServerOptions options;
    options.on_message = [this](const dashboard::Message& m) {
      if (m.method != "agent.taskResult") return;
      // Members in the protocol's order: task_id, result, exit_code, finished_at.
      constexpr std::string_view kId = "\"task_id\":\"", kResult = "\",\"result\":\"",
                                 kExit = "\",\"exit_code\":", kFinished = ",\"finished_at\"";
      const size_t id = m.body.find(kId), result = m.body.find(kResult), exit = m.body.rfind(kExit),
                   finished = m.body.rfind(kFinished);
      if (id == std::string::npos || result == std::string::npos || exit == std::string::npos ||
          finished == std::string::npos) {
        return;
      }
      std::lock_guard<std::mutex> lock(mu_);
      Got& got = got_[m.body.substr(id + kId.size(), result - id - kId.size())];
      got.body_bytes = m.body.size();
      got.result = m.body.substr(result + kResult.size(), exit - result - kResult.size());
      got.exit_code = m.body.substr(exit + kExit.size(), finished - exit - kExit.size());
    };
    server_ = std::make_unique<dashboard::TestServer>(options, /*record_limit=*/0);
    ASSERT_TRUE(server_->Start().ok());
    GlobalConfig().Endpoint = server_->endpoint();
    GlobalConfig().Token = server_->AddHost("exec");
  }
  void TearDown() override { GlobalConfig() = saved_; }

  std::optional<Got> got(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = got_.find(id);
    if (it == got_.end()) return std::nullopt;
    return it->second;
  }

  Config saved_;
  std::unique_ptr<dashboard::TestServer> server_;
  std::mutex mu_;
  std::map<std::string, Got> got_;  // guarded by mu_
};

struct HugeOutput {
  const char* id;
  std::string command;
  bool compressed;
  bool cut;
};

// One test per case: each is a few seconds of escaping and gzip, many in
// the sanitizer builds.
class HugeOutputTest : public LargeResultTest, public ::testing::WithParamInterface<HugeOutput> {};

TEST_P(HugeOutputTest, ArrivesCutToTheLimit) {
  const HugeOutput& c = GetParam();
  GlobalConfig().DisableCompression = !c.compressed;
  testing::LogCapture log;
  NewTask(c.id, c.command);
  std::optional<Got> result = got(c.id);
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(log.messages());
  EXPECT_EQ(result->exit_code, "0");
  EXPECT_LE(result->body_bytes, rpc::kMaxRPCBodyBytes);
  EXPECT_EQ(taskOutputBudget().left(), kTaskOutputMemoryBytes) << "all memory given back";
  if (!c.cut) {
    EXPECT_TRUE(result->result == std::string(20000000, 'p'));
    return;
  }
  EXPECT_GT(result->body_bytes, rpc::kMaxRPCBodyBytes - 4096);
  std::string text;
  uint64_t dropped = 0;
  ASSERT_TRUE(splitNote(result->result, text, dropped, "\\n"));
  if (std::string_view(c.id) == "two_streams") {
    // All of the first stream's 32 MiB, the joining line feed, then NULs.
    ASSERT_GT(text.size(), kMaxTaskStreamBytes + 2);
    EXPECT_EQ(text.find_first_not_of('a'), kMaxTaskStreamBytes);
    EXPECT_EQ(text.substr(kMaxTaskStreamBytes, 2), "\\n");
    const std::string nuls = text.substr(kMaxTaskStreamBytes + 2);
    const size_t count = nuls.size() / 6;
    std::string expected;
    for (size_t i = 0; i < count; ++i) expected += "\\u0000";
    EXPECT_TRUE(nuls == expected);
    EXPECT_EQ(dropped, 80000000 - kMaxTaskStreamBytes - count);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, HugeOutputTest,
    ::testing::Values(
        HugeOutput{"random", "head -c 25000000 /dev/urandom", true, true},
        HugeOutput{"two_streams",
                   "head -c 40000000 /dev/zero | tr '\\0' a; head -c 40000000 /dev/zero >&2", true,
                   true},
        // Streamed as it is, partly from the temporary file.
        HugeOutput{"plain_body", "head -c 20000000 /dev/zero | tr '\\0' p", false, false}),
    [](const ::testing::TestParamInfo<HugeOutput>& info) { return std::string(info.param.id); });

TEST_F(LargeResultTest, WithoutRoomForTemporaryFilesAShorterResultArrives) {
  // The output beyond the shared memory budget cannot be kept, and the body
  // has no memory left to be built in.
  ScopedEnv tmp("TMPDIR", "/nonexistent-vorlix-dir");
  testing::LogCapture log;
  NewTask("no room", "head -c 20000000 /dev/zero | tr '\\0' a");
  std::optional<Got> result = got("no room");
  ASSERT_TRUE(result.has_value()) << ::testing::PrintToString(log.messages());
  EXPECT_LE(result->body_bytes, size_t{1} << 20);
  std::string text;
  uint64_t dropped = 0;
  ASSERT_TRUE(splitNote(result->result, text, dropped, "\\n"));
  EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(dropped, 20000000 - text.size());
  EXPECT_EQ(taskOutputBudget().left(), kTaskOutputMemoryBytes);
}

}  // namespace
}  // namespace vorlix::server
