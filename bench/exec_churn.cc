// Command-task churn: the agent program runs many "agent.exec" tasks from
// the in-process dashboard core on 127.0.0.1, in waves of concurrent ones;
// the agent's descriptors, threads, children and resident memory are printed
// before and after, with the task rate.
//   exec_churn --agent PATH [--tasks 1000] [--concurrency 50] [--bytes 0]
// --bytes N makes every command print N bytes on standard output.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench/proc_footprint.h"
#include "dashboard/server/testing/test_server.h"
#include "testing/agent_process.h"

namespace {

using namespace std::chrono_literals;
using vorlix::dashboard::Message;
using vorlix::bench::findAgent;
using vorlix::bench::Footprint;
using vorlix::bench::footprintOf;

int fail(const std::string& why) {
  std::fprintf(stderr, "exec_churn: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_path;
  long tasks = 1000, concurrency = 50, bytes = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--agent") {
      agent_path = argv[i + 1];
    } else if (flag == "--tasks") {
      tasks = std::stol(argv[i + 1]);
    } else if (flag == "--concurrency") {
      concurrency = std::stol(argv[i + 1]);
    } else if (flag == "--bytes") {
      bytes = std::stol(argv[i + 1]);
    } else {
      return fail("unknown flag " + flag);
    }
  }
  // A concurrency of 0 would make each wave empty, and the loop that queues tasks would not
  // advance.
  if (agent_path.empty() || tasks <= 0 || concurrency <= 0 || bytes < 0) {
    return fail("usage: exec_churn --agent PATH [--tasks N] [--concurrency N] [--bytes N]");
  }

  vorlix::dashboard::ServerOptions options;
  options.threads = 4;
  // Counted as they arrive and not kept: large outputs would fill the memory.
  std::mutex mu;
  std::condition_variable arrived;
  size_t results = 0;  // guarded by mu
  // Runs on the server's side while main waits, so the count changes under mu. Messages of other
  // methods are ignored, as the agent also sends its regular reports.
  options.on_message = [&](const Message& m) {
    if (m.method != "agent.taskResult") return;
    std::lock_guard<std::mutex> lock(mu);
    ++results;
    arrived.notify_all();
  };
  // Declared after the mutex, the condition variable and the counter that its callback refers to,
  // so it is destroyed before them.
  vorlix::dashboard::TestServer server(options, /*record_limit=*/0);
  if (vorlix::Error err = server.Start(); !err.ok()) return fail(err.message());
  std::string token = server.AddHost("churn");
  vorlix::testing::AgentProcess agent(
      {agent_path, "--endpoint", server.endpoint(), "--token", token, "--disable-auto-update",
       "--interval", "1"},
      {"AGENT_CONFIG_FILE=", "http_proxy=", "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY="});
  if (!agent.started()) return fail("cannot start " + agent_path);
  // Both ends have to agree: the agent's output shows that it has connected, and the server's
  // count shows an open WebSocket, before any task is queued.
  if (!agent.WaitForOutput("Basic info uploaded successfully", 30000ms) ||
      !agent.WaitForOutput("WebSocket connected using v2 protocol", 30000ms) ||
      !server.WaitFor([&] { return server.stats().websockets_open > 0; }, 30000ms)) {
    return fail("agent did not connect:\n" + agent.output());
  }
  pid_t pid = findAgent();
  if (pid < 0) return fail("agent pid not found");
  std::this_thread::sleep_for(2s);  // let start-up work finish
  // The baseline for the table and for the wait at the end, so it is taken with the connection up
  // and no task started yet.
  const Footprint before = footprintOf(pid);

  // tr turns the NULs into x, so the output is plain text. With --bytes 1000 a command prints 1000
  // x on standard output; either form also writes a short line to standard error.
  const std::string command =
      bytes > 0 ? "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x; echo e >&2"
                : "echo out; echo err >&2";
  auto start = std::chrono::steady_clock::now();
  long queued = 0;
  while (queued < tasks) {
    // The last wave takes what is left: 120 tasks at a concurrency of 50 run as 50, 50 and 20.
    long wave = std::min(concurrency, tasks - queued);
    for (long i = 0; i < wave; ++i, ++queued) {
      nlohmann::json params = {{"task_id", "churn-" + std::to_string(queued)},
                               {"command", command}};
      if (!server.QueueEvent(token, "agent.exec", params.dump()).ok()) return fail("queue failed");
    }
    std::unique_lock<std::mutex> lock(mu);
    // results and queued are both totals over the run, so results that came in before this wait
    // began still count. The wait releases mu, which the callback needs, and the next wave starts
    // once this one is complete.
    if (!arrived.wait_for(lock, 120s, [&] { return results >= static_cast<size_t>(queued); })) {
      return fail("results missing after " + std::to_string(queued) + " tasks");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Task threads end just after their upload.
  Footprint after;
  // Polls for up to about 5 seconds and stops early once the threads are back at the baseline and
  // no child is left. Otherwise the last reading is printed, so a lasting surplus shows up in the
  // delta column. The task rate was fixed before this wait.
  for (int i = 0; i < 50; ++i) {
    after = footprintOf(pid);
    if (after.threads <= before.threads && after.children == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  std::printf("tasks %ld, concurrency %ld, bytes per task %ld: %.2f s, %.0f tasks/s\n", tasks,
              concurrency, bytes, seconds, tasks / seconds);
  std::printf("%-10s %10s %10s %10s\n", "", "before", "after", "delta");
  auto row = [](const char* name, long b, long a) {
    std::printf("%-10s %10ld %10ld %+10ld\n", name, b, a, a - b);
  };
  row("fds", before.fds, after.fds);
  row("threads", before.threads, after.threads);
  row("children", before.children, after.children);
  row("rss_kib", before.rss_kib, after.rss_kib);

  agent.Signal(SIGTERM);
  if (!agent.Wait(30000ms)) return fail("agent did not stop");
  return 0;
}
