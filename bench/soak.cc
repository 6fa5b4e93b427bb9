// Soak: the agent program reports every second to the in-process dashboard
// core on 127.0.0.1 while the dashboard keeps a steady mix of remote actions
// going: a command every 2 s, a TCP ping every 5 s, file operations every
// 10 s and a terminal (open, type, close) every 30 s. Every minute it prints
// the agent's resident memory, descriptors, threads and children and the
// results so far; at the end the growth from the first minute on.
//   soak --agent PATH [--minutes 60]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/proc_footprint.h"
#include "dashboard/server/testing/test_server.h"
#include "testing/agent_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using vorlix::bench::Footprint;
using vorlix::dashboard::Endpoint;
using vorlix::dashboard::Message;

// Results as they arrive, counted and not kept.
class Tally {
 public:
  // Runs as the server's message callback while main sleeps, waits or prints, hence the lock. Each
  // message raises at most one counter, since the tests name different methods. Terminal bodies
  // are joined per channel so that a marker split over two messages is still found.
  void Observe(const Message& m) {
    std::lock_guard<std::mutex> lock(mu_);
    if (m.method == "agent.report") ++counts_["reports"];
    if (m.method == "agent.taskResult") ++counts_["tasks"];
    if (m.method == "agent.pingResult") ++counts_["pings"];
    if (m.method == "agent.file.result") ++counts_["files"];
    if (m.endpoint == Endpoint::kTerminal && !m.handshake) {
      terminal_output_[m.channel] += m.body;
      // Bounds the text of one channel: at 65,600 bytes the oldest 32,768 go and 32,832 stay, so
      // the newest output remains searchable.
      if (terminal_output_[m.channel].size() > 65536) terminal_output_[m.channel].erase(0, 32768);
    }
    changed_.notify_all();
  }
  // A name that has not been counted yet reads as 0, because operator[] inserts it. That insertion
  // changes the map, so even this read needs the lock.
  long Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[name];
  }
  // The condition is tested before the first sleep, so text that arrived before the call counts
  // too. The entry is erased on success and on timeout alike; every session has its own id, and
  // the kept text would otherwise pile up over a long run.
  bool WaitTerminalOutput(const std::string& id, const std::string& text,
                          std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    bool seen = changed_.wait_for(lock, timeout, [&] {
      return terminal_output_[id].find(text) != std::string::npos;
    });
    terminal_output_.erase(id);
    return seen;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, long> counts_;
  std::map<std::string, std::string> terminal_output_;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "soak: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_path;
  long minutes = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--agent") {
      agent_path = argv[i + 1];
    } else if (flag == "--minutes") {
      minutes = std::stol(argv[i + 1]);
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (agent_path.empty() || minutes <= 0) return fail("usage: soak --agent PATH [--minutes N]");

  // Declared before the server, whose callback refers to it: locals are destroyed in reverse
  // order, so the server is gone before the tally is.
  Tally tally;
  vorlix::dashboard::ServerOptions options;
  options.threads = 4;
  options.on_message = [&](const Message& m) { tally.Observe(m); };
  vorlix::dashboard::TestServer server(options, /*record_limit=*/0);
  if (vorlix::Error err = server.Start(); !err.ok()) return fail(err.message());
  const std::string token = server.AddHost("soak");
  const std::filesystem::path files = std::filesystem::current_path() / "soak-files";
  std::filesystem::create_directories(files);

  vorlix::testing::AgentProcess agent(
      vorlix::testing::AgentArgs(agent_path, server.endpoint(), token),
      vorlix::testing::CleanAgentEnv());
  if (!agent.started()) return fail("cannot start " + agent_path);
  if (!agent.WaitForOutput("WebSocket connected using v2 protocol", 30000ms)) {
    return fail("agent did not connect:\n" + agent.output());
  }
  // Looked up only after the connect message: a freshly forked child still carries this program's
  // name until it executes the agent.
  const pid_t pid = vorlix::bench::findAgent();
  if (pid < 0) return fail("agent pid not found");

  // A failed queueing is printed and the run goes on; that action is then simply missing from the
  // results.
  auto queue = [&](const char* method, const json& params) {
    if (!server.QueueEvent(token, method, params.dump()).ok()) {
      std::fprintf(stderr, "soak: queueing %s failed\n", method);
    }
  };
  long terminals_ok = 0, terminals_failed = 0;
  // One whole session on the main thread, so the actions of later seconds wait until it returns.
  // The number passed in makes the request id unique.
  auto terminal = [&](long n) {
    const std::string id = "soak-term-" + std::to_string(n);
    queue("agent.terminal.request", {{"request_id", id}});
    // The count does not tell which terminal is open. The test is meaningful because the previous
    // session waited for the count to fall back to 0 before returning.
    if (!server.WaitFor([&] { return server.stats().terminals_open > 0; }, 10s)) {
      ++terminals_failed;
      return;
    }
    std::this_thread::sleep_for(200ms);
    (void)server.SendTerminal(id, "echo soak-$((40+2))\n", true);
    // The typed line contains soak-$((40+2)); only a shell that evaluates it prints soak-42. The
    // echo of the input therefore cannot pass for a working terminal.
    const bool seen = tally.WaitTerminalOutput(id, "soak-42", 5s);
    (void)server.SendTerminal(id, R"({"type":"close"})", false);
    server.WaitFor([&] { return server.stats().terminals_open == 0; }, 10s);
    ++(seen ? terminals_ok : terminals_failed);
  };

  std::printf("%6s %9s %5s %7s %8s %8s %6s %6s %6s %9s\n", "minute", "rss_kib", "fds", "threads",
              "children", "reports", "tasks", "pings", "files", "terminals");
  auto print = [&](long minute, const Footprint& f) {
    std::printf("%6ld %9ld %5ld %7ld %8ld %8ld %6ld %6ld %6ld %9ld\n", minute, f.rss_kib, f.fds,
                f.threads, f.children, tally.Count("reports"), tally.Count("tasks"),
                tally.Count("pings"), tally.Count("files"), terminals_ok);
    std::fflush(stdout);
  };

  const auto start = Clock::now();
  Footprint first;
  Footprint last;
  long second = 0;
  // Minute 0 queues nothing and gives the idle row, so N minutes print N + 1 rows. Each later
  // minute queues 30 commands, 12 pings, 18 file operations (6 rounds of 3) and 2 terminals.
  for (long minute = 0; minute <= minutes; ++minute) {
    if (minute > 0) {
      for (int s = 0; s < 60; ++s, ++second) {
        // Ticks are counted from the start, not from the previous tick, so delays do not add up.
        // After minute 1 and its one-second pause the clock stands at about 61 s; the tick of
        // second 60 is also 61 s, so that sleep ends at once.
        const auto tick = start + std::chrono::seconds(second + 1);
        if (second % 2 == 0) {
          queue("agent.exec", {{"task_id", "soak-" + std::to_string(second)},
                               {"command", "echo soak; ls / >/dev/null"}});
        }
        if (second % 5 == 0) {
          queue("agent.ping", {{"ping_task_id", second},
                               {"ping_type", "tcp"},
                               {"ping_target", "127.0.0.1:" + std::to_string(server.port())}});
        }
        if (second % 10 == 0) {
          // The names repeat after ten rounds, d0 to d90: second 130 uses d30 again. Each round
          // also queues the deletion of what it makes, so the listed directory should stay small.
          const std::string dir = (files / ("d" + std::to_string(second % 100))).string();
          const std::string n = std::to_string(second);
          queue("agent.file", {{"uuid", "u" + n}, {"request_id", "mk" + n}, {"op", "mkdir"},
                               {"args", {{"path", dir}}}});
          queue("agent.file", {{"uuid", "u" + n}, {"request_id", "ls" + n}, {"op", "list"},
                               {"args", {{"path", files.string()}}}});
          queue("agent.file", {{"uuid", "u" + n}, {"request_id", "rm" + n}, {"op", "delete"},
                               {"args", {{"path", dir}}}});
        }
        // Seconds 15 and 45 of a minute are odd and no multiples of 10, so a terminal shares its
        // second with a ping but not with a command or file operations.
        if (second % 30 == 15) terminal(second);
        std::this_thread::sleep_until(tick);
      }
    }
    std::this_thread::sleep_for(1s);  // let the minute's last actions finish
    last = vorlix::bench::footprintOf(pid);
    if (minute == 1) first = last;  // after start-up work and the first caches
    print(minute, last);
  }
  // With a single minute the first and last readings are the same one, and a growth of zero would
  // say nothing.
  if (minutes >= 2) {
    std::printf("growth from minute 1: rss %+ld KiB, fds %+ld, threads %+ld, children %+ld\n",
                last.rss_kib - first.rss_kib, last.fds - first.fds, last.threads - first.threads,
                last.children - first.children);
  }
  std::printf("terminals: %ld worked, %ld failed\n", terminals_ok, terminals_failed);
  // An agent still running after 30 s makes the exit status 1; failed terminals are only printed.
  agent.Signal(SIGTERM);
  if (!agent.Wait(30000ms)) return fail("agent did not stop");
  return 0;
}
