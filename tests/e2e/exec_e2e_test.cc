// Commands and ping probes through the real agent program and the
// reference dashboard on 127.0.0.1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/unique_fd.h"
#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "testing/agent_process.h"

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using dashboard::Endpoint;
using dashboard::Message;
using nlohmann::json;
using testing::AgentProcess;

// Longer than in the other end-to-end tests here, yet half of the 120 second sleep in the stop
// test. An agent that waited for that command would therefore run out of time.
constexpr auto kWait = 60s;

// What a process holds, read from /proc.
struct Footprint {
  // All open descriptors, with the pipes included; pipes are also counted on their own because a
  // running command's output would hold some.
  int fds = 0;
  int pipes = 0;
  int threads = 0;
  int children = 0;
};

// An unreadable or vanished directory gives 0, and an error part way gives the count so far. The
// error_code overloads keep a process that ends during the scan from throwing.
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The parts are read one after another from a live process, so the result is not a single instant.
// Callers that need a settled state must poll, as the concurrency test does.
Footprint footprintOf(pid_t pid) {
  Footprint f;
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
    // A descriptor may be closed between listing and reading its link. The error this leaves in ec
    // does not end the loop, because increment sets ec anew before the condition looks at it.
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (target.starts_with("pipe:")) ++f.pipes;
  }
  f.threads = countEntries(proc + "/task");
  // Zombies included: any process whose parent is the agent.
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Entries of /proc that are not processes have no readable stat line and drop out at the
    // getline.
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold spaces or a closing parenthesis, so the fields are
    // counted from the last one. For "42 (a) b) S 7 1" the rest is "S 7 1", which gives state S
    // and parent 7.
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(line.substr(paren + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++f.children;
  }
  return f;
}

std::string describe(const Footprint& f) {
  return "fds=" + std::to_string(f.fds) + " pipes=" + std::to_string(f.pipes) +
         " threads=" + std::to_string(f.threads) + " children=" + std::to_string(f.children);
}

// Work enters through queueExec and queuePing, which put events in the server's queue for this
// host. The agent runs them and sends results back, and results() finds those among the messages
// the server recorded. Start the agent before waiting, and call waitForWebSocket first when a test
// depends on the socket.
class ExecE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dashboard::ServerOptions options;
    options.pull_hold = 2000ms;
    options.threads = 4;
    server_ = std::make_unique<dashboard::TestServer>(options);
    ASSERT_TRUE(server_->Start().ok());
    token_ = server_->AddHost("exec-e2e");
  }

  std::unique_ptr<AgentProcess> startAgent(std::vector<std::string> extra = {}) {
    auto agent = std::make_unique<AgentProcess>(
        testing::AgentArgs(VORLIX_AGENT_PATH, server_->endpoint(), token_, extra),
        testing::CleanAgentEnv());
    EXPECT_TRUE(agent->started());
    return agent;
  }

  // Checks both ends: the agent's log line and the server's own count of open sockets, which need
  // not change at the same moment. A failed ASSERT leaves only this helper, not the calling test.
  void waitForWebSocket(AgentProcess& agent) {
    ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
        << agent.output();
    ASSERT_TRUE(server_->WaitFor([&] { return server_->stats().websockets_open > 0; }, kWait));
  }

  static void stopAgent(AgentProcess& agent) {
    agent.Signal(SIGTERM);
    std::optional<int> code = agent.Wait(kWait);
    ASSERT_TRUE(code.has_value()) << agent.output();
    EXPECT_EQ(*code, 0) << agent.output();
  }

  void queueExec(const std::string& task_id, const std::string& command) {
    // Building the parameters as JSON escapes the quotes and backslashes in shell commands.
    json params = {{"task_id", task_id}, {"command", command}};
    ASSERT_TRUE(server_->QueueEvent(token_, "agent.exec", params.dump()).ok());
  }
  void queuePing(uint64_t task_id, const std::string& type, const std::string& target) {
    json params = {{"ping_task_id", task_id}, {"ping_type", type}, {"ping_target", target}};
    ASSERT_TRUE(server_->QueueEvent(token_, "agent.ping", params.dump()).ok());
  }

  // The parameters of each received result of `method` on `endpoint`, by task id.
  std::map<std::string, json> results(Endpoint endpoint, std::string_view method) const {
    // Keyed by task id, so a result delivered twice counts once and the later copy wins. The size
    // is thus the number of distinct tasks answered, which waitForResults relies on.
    std::map<std::string, json> out;
    for (const Message& m : server_->Received()) {
      if (m.endpoint != endpoint || m.method != method) continue;
      json params = json::parse(m.body)["params"];
      const json& id = params["task_id"];
      // Commands use text ids and pings use numbers. A text is taken as it is, since dump would
      // add quotes; the number 5 becomes "5".
      out[id.is_string() ? id.get<std::string>() : id.dump()] = params;
    }
    return out;
  }
  bool waitForResults(Endpoint endpoint, std::string_view method, size_t count) const {
    return server_->WaitFor([&] { return results(endpoint, method).size() >= count; }, kWait);
  }

  std::unique_ptr<dashboard::TestServer> server_;
  std::string token_;
};

// A listening TCP port on 127.0.0.1 for the tcp probe.
struct Listener {
  Listener() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The address has port 0, so the kernel picks a free port and getsockname reads it back. If a
    // step fails, port stays 0. No accept is needed: the kernel completes connections into the
    // backlog, which is enough for a connect probe.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(fd.get(), 16) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port); }
  UniqueFd fd;
  int port = 0;
};

TEST_F(ExecE2ETest, CommandsAndPingsOverTheWebSocket) {
  Listener listener;
  auto agent = startAgent();
  waitForWebSocket(*agent);
  // One command covers both output streams, a CR LF ending, a last line with no line feed and a
  // nonzero exit code.
  queueExec("mixed", "printf 'out1\\r\\n'; printf 'err1\\n' >&2; printf out2; exit 4");
  queuePing(5, "tcp", listener.target());
  queuePing(6, "udp", listener.target());

  ASSERT_TRUE(waitForResults(Endpoint::kRpcPost, "agent.taskResult", 1)) << agent->output();
  json exec = results(Endpoint::kRpcPost, "agent.taskResult")["mixed"];
  // Standard output "out1\r\nout2" has its CR LF turned into a line feed, then comes one joining
  // line feed, then standard error "err1\n". The order is by stream, not by time: err1 was printed
  // before out2.
  EXPECT_EQ(exec["result"], "out1\nout2\nerr1\n");
  EXPECT_EQ(exec["exit_code"], 4);
  EXPECT_TRUE(agent->WaitForOutput("Executing task mixed with command: printf", kWait));

  // Ping results go back on the WebSocket the events came on.
  ASSERT_TRUE(waitForResults(Endpoint::kRpcWebSocket, "agent.pingResult", 2)) << agent->output();
  auto pings = results(Endpoint::kRpcWebSocket, "agent.pingResult");
  EXPECT_EQ(pings["5"]["ping_type"], "tcp");
  EXPECT_GE(pings["5"]["value"].get<int64_t>(), 0);
  // The probe type is not supported, yet a result is still sent, with -1 as its value.
  EXPECT_EQ(pings["6"]["value"], -1);
  EXPECT_TRUE(agent->WaitForOutput("Ping task 6 failed: unsupported ping type", kWait));
  // Checked after both results came over the socket, so it shows that they were not sent by POST
  // as well.
  EXPECT_TRUE(results(Endpoint::kRpcPost, "agent.pingResult").empty());
  stopAgent(*agent);
}

TEST_F(ExecE2ETest, InPostModeResultsGoOverPost) {
  Listener listener;
  // Set before the agent starts, so its first upgrade attempt is already refused. With no retries
  // allowed it then turns to POST mode.
  ASSERT_TRUE(server_->SetWebSocketUpgrade(dashboard::WebSocketUpgrade::Refuse(401)).ok());
  auto agent = startAgent({"--max-retries", "0"});
  ASSERT_TRUE(agent->WaitForOutput("Entering v2 POST fallback mode", kWait)) << agent->output();
  // Queued after the fallback line was seen, so both events can only be fetched by POST.
  queuePing(77, "tcp", listener.target());
  queueExec("by-pull", "echo pulled");
  ASSERT_TRUE(waitForResults(Endpoint::kRpcPost, "agent.pingResult", 1)) << agent->output();
  EXPECT_GE(results(Endpoint::kRpcPost, "agent.pingResult")["77"]["value"].get<int64_t>(), 0);
  ASSERT_TRUE(waitForResults(Endpoint::kRpcPost, "agent.taskResult", 1));
  EXPECT_EQ(results(Endpoint::kRpcPost, "agent.taskResult")["by-pull"]["result"], "pulled\n");
  // Both acknowledged, so neither is handed out again.
  EXPECT_TRUE(server_->WaitFor([&] { return server_->PendingEvents(token_).empty(); }, kWait));
  stopAgent(*agent);
}

TEST_F(ExecE2ETest, ConcurrentCommandsAllReturnAndLeaveNothingBehind) {
  constexpr int kTasks = 100;
  auto agent = startAgent();
  waitForWebSocket(*agent);
  // The baseline must not be taken during start-up. Two reports and the basic info upload show
  // that the regular connections and threads have already been in use.
  ASSERT_TRUE(server_->WaitFor(
      [&] {
        size_t reports = 0;
        for (const Message& m : server_->Received()) reports += m.method == "agent.report";
        return reports >= 2;
      },
      kWait));
  ASSERT_TRUE(agent->WaitForOutput("Basic info uploaded successfully", kWait));
  // The agent is the one child of this test with that name.
  pid_t pid = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // The name is 12 characters long and so fits the 15 that the kernel keeps in stat. The parent
    // check below leaves out agents started by other processes.
    if (!std::getline(stat, line) || line.find("vorlix-agent") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) pid = std::stoi(entry.path().filename().string());
  }
  ASSERT_GT(pid, 0);
  const Footprint before = footprintOf(pid);

  // Filled in round 0 and read in round 1, where the first round's descriptors are part of the
  // limit.
  Footprint after_first;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kTasks; ++i) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      // The short sleep makes the commands overlap, and the id in both streams shows if output of
      // one task ends up in another's result.
      queueExec(id, "sleep 0.2; echo " + id + "; echo e" + id + " >&2");
    }
    // Results add up over the rounds, so the first waits for 100 and the second for 200.
    ASSERT_TRUE(waitForResults(Endpoint::kRpcPost, "agent.taskResult", (round + 1) * kTasks))
        << agent->output();
    auto got = results(Endpoint::kRpcPost, "agent.taskResult");
    for (int i = 0; i < kTasks; ++i) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      // For r0-7, standard output is "r0-7\n", a joining line feed follows, then "er0-7\n" from
      // standard error, which puts two line feeds in the middle.
      EXPECT_EQ(got[id]["result"], id + "\n\ne" + id + "\n") << id;  // joined by a line feed
      EXPECT_EQ(got[id]["exit_code"], 0) << id;
    }
    // Task threads end after their upload; wait for the last of them.
    Footprint now;
    bool settled = server_->WaitFor(
        [&] {
          // Kept outside the lambda so that the last sample is there for the failure message and
          // the descriptor checks. Threads and pipes may end below the baseline, hence the
          // comparison with at most.
          now = footprintOf(pid);
          return now.threads <= before.threads && now.children == 0 && now.pipes <= before.pipes;
        },
        kWait);
    EXPECT_TRUE(settled) << "before " << describe(before) << ", after " << describe(now);
    // Idle pooled HTTP connections may stay: at most 8 handles, each with its
    // wake-up socket pair and up to 4 connections. How far a round fills the
    // pool depends on how many uploads overlapped (fewer on a slow machine),
    // so a second round may add to it, up to that ceiling; a descriptor per
    // task would be 100 more.
    constexpr int kIdlePoolFds = 8 * (2 + 4);
    if (round == 0) {
      after_first = now;
      EXPECT_LE(now.fds, before.fds + kIdlePoolFds)
          << "before " << describe(before) << ", first round " << describe(now);
    } else {
      // The larger bound applies: with a baseline of 20 and 50 after round one, the limit is 68.
      // Had round one already gone over to 75, that failure is reported there, and here only
      // further growth counts.
      EXPECT_LE(now.fds, std::max(after_first.fds, before.fds + kIdlePoolFds))
          << "before " << describe(before) << ", first round " << describe(after_first)
          << ", second round " << describe(now);
    }
  }
  stopAgent(*agent);
}

TEST_F(ExecE2ETest, StopDoesNotWaitForARunningCommand) {
  testing::TempDir dir;
  std::string pid_file = dir.file("sleeper.pid");
  auto agent = startAgent();
  waitForWebSocket(*agent);
  // The shell writes its own process id and then becomes sleep through exec, which keeps the id.
  // The file therefore names the sleeping process itself, not a shell around it.
  queueExec("forever", "echo $$ > " + pid_file + "; exec sleep 120");
  ASSERT_TRUE(agent->WaitForOutput("Executing task forever", kWait)) << agent->output();
  pid_t sleeper = -1;
  ASSERT_TRUE(server_->WaitFor(
      [&] {
        std::ifstream in(pid_file);
        // Fails while the file is missing or still empty, so the wait ends only once a number can
        // be read.
        return static_cast<bool>(in >> sleeper);
      },
      kWait));

  // Returns within kWait only if the agent leaves the 120 second command behind.
  stopAgent(*agent);
  // A running command is not stopped with the agent; it is ours to end here.
  EXPECT_EQ(::kill(sleeper, 0), 0);
  ::kill(sleeper, SIGKILL);
}

// Results summed up as they arrive: a huge body is not kept.
struct ResultSummary {
  size_t body_bytes = 0;
  std::string head;  // the first bytes of the result
  // Up to 64 bytes, enough to hold the note about dropped bytes that a cut result ends with.
  std::string end;   // its last bytes
  size_t result_bytes = 0;
  int64_t exit_code = 0;
};

// Builds its own server because the summary callback has to be in the options before the server is
// made.
TEST(ExecE2EHugeOutputTest, AResultTooLargeForTheDashboardArrivesCut) {
  std::mutex mu;
  // These locals are captured by reference in the callback. They must stay declared before the
  // server, so that they outlive it.
  std::condition_variable arrived;
  std::map<std::string, ResultSummary> got;  // guarded by mu
  dashboard::ServerOptions options;
  options.threads = 4;
  options.on_message = [&](const Message& m) {
    if (m.method != "agent.taskResult") return;
    json params = json::parse(m.body, nullptr, false)["params"];
    if (!params.is_object()) return;
    // A reference into params, so a result of many megabytes is not copied again just to be
    // measured.
    const std::string& result = params["result"].get_ref<const std::string&>();
    // The values follow the field order of ResultSummary. The min handles short results: for the
    // 11 bytes of "still here\n" the start is 0, and the whole text is kept.
    ResultSummary summary{m.body.size(), result.substr(0, 8),
                          result.substr(result.size() - std::min<size_t>(result.size(), 64)),
                          result.size(), params["exit_code"].get<int64_t>()};
    std::lock_guard<std::mutex> lock(mu);
    got[params["task_id"].get<std::string>()] = summary;
    arrived.notify_all();
  };
  dashboard::TestServer server(options, /*record_limit=*/1000);
  ASSERT_TRUE(server.Start().ok());
  const std::string token = server.AddHost("huge");
  AgentProcess agent(testing::AgentArgs(VORLIX_AGENT_PATH, server.endpoint(), token),
                     testing::CleanAgentEnv());
  ASSERT_TRUE(agent.WaitForOutput("WebSocket connected using v2 protocol", kWait))
      << agent.output();
  ASSERT_TRUE(server.WaitFor([&] { return server.stats().websockets_open > 0; }, kWait));

  // Each NUL is six bytes once escaped: 72 MB of JSON against a 64 MiB limit.
  for (auto [id, command] :
       {std::pair{"nul", "head -c 12000000 /dev/zero"}, std::pair{"after", "echo still here"}}) {
    json params = {{"task_id", id}, {"command", command}};
    ASSERT_TRUE(server.QueueEvent(token, "agent.exec", params.dump()).ok());
  }
  // Held until the checks on got are done, since nul refers to an entry in a map that the callback
  // writes to.
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(arrived.wait_for(lock, kWait, [&] { return got.size() == 2; })) << agent.output();
  const ResultSummary& nul = got["nul"];
  EXPECT_LE(nul.body_bytes, options.body_limit);
  EXPECT_GT(nul.body_bytes, options.body_limit - 4096);  // cut near the limit, not far below
  EXPECT_EQ(nul.head, std::string(8, '\0'));
  EXPECT_TRUE(nul.end.ends_with(" bytes dropped]")) << nul.end;
  // Cutting the output must not change the outcome: the command itself ended normally.
  EXPECT_EQ(nul.exit_code, 0);
  EXPECT_EQ(got["after"].head, "still he");
  // Released before the agent is stopped, so a message that still arrives does not block the
  // callback on mu.
  lock.unlock();
  EXPECT_FALSE(agent.output().find("Failed to upload task result") != std::string::npos)
      << agent.output();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait(kWait).has_value());
}

}  // namespace
}  // namespace vorlix
