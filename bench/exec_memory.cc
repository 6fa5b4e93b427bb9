// Memory of the agent program while many commands with huge outputs run at
// once: 8 commands (by default) each write 40 MB of NULs to standard output
// and 40 MB to standard error, the worst case for escaping. Prints the
// agent's resident memory at idle, its peak while they run (sampled every
// 10 ms) and the peak above idle, with the results that arrived; beside it,
// the same commands piped into gzip in the same run, the standard tool for
// the part of the work that holds memory.
//   exec_memory [--agent PATH] [--tasks 8] [--bytes 40000000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_footprint.h"
#include "dashboard/server/testing/test_server.h"
#include "testing/agent_process.h"

namespace {

using namespace std::chrono_literals;
using vorlix::bench::findAgent;

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "exec_memory: %s\n", why.c_str());
  return 1;
}

// The peak of the summed resident memory of the gzip processes while
// `tasks` pipelines of `command` into gzip run at once, sampled as the
// agent is, in KiB.
long gzipPeakKiB(const std::string& command, long tasks) {
  std::vector<pid_t> shells;
  const std::string pipeline = "{ " + command + "; } 2>&1 | gzip -c > /dev/null";
  for (long i = 0; i < tasks; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", pipeline.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) shells.push_back(pid);
  }
  long peak = 0;
  size_t running = shells.size();
  while (running > 0) {
    long sum = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      long ppid = 0;
      std::string name;
      if (!vorlix::bench::statOf(it->path(), ppid, name) || name != "gzip") continue;
      if (std::find(shells.begin(), shells.end(), ppid) == shells.end()) continue;
      sum += rssKiB(static_cast<pid_t>(std::stol(it->path().filename().string())));
    }
    peak = std::max(peak, sum);
    for (pid_t& pid : shells) {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -pid;  // reaped; kept so that no other process matches
        --running;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_path = VORLIX_AGENT_PATH;
  long tasks = 8, bytes = 40000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--agent") {
      agent_path = argv[i + 1];
    } else if (flag == "--tasks") {
      tasks = std::stol(argv[i + 1]);
    } else if (flag == "--bytes") {
      bytes = std::stol(argv[i + 1]);
    } else {
      return fail("unknown flag " + flag);
    }
  }
  if (agent_path.empty() || tasks <= 0 || bytes <= 0) {
    return fail("usage: exec_memory [--agent PATH] [--tasks N] [--bytes N]");
  }

  vorlix::dashboard::ServerOptions options;
  options.threads = 4;
  // Counted, not kept: each result is up to 64 MiB.
  std::atomic<long> results{0}, result_bytes{0};
  options.on_message = [&](const vorlix::dashboard::Message& m) {
    if (m.method != "agent.taskResult") return;
    result_bytes += static_cast<long>(m.body.size());
    ++results;
  };
  vorlix::dashboard::TestServer server(options, /*record_limit=*/0);
  if (vorlix::Error err = server.Start(); !err.ok()) return fail(err.message());
  const std::string token = server.AddHost("memory");
  vorlix::testing::AgentProcess agent(
      vorlix::testing::AgentArgs(agent_path, server.endpoint(), token),
      vorlix::testing::CleanAgentEnv());
  if (!agent.started()) return fail("cannot start " + agent_path);
  if (!agent.WaitForOutput("Basic info uploaded successfully", 30000ms) ||
      !agent.WaitForOutput("WebSocket connected using v2 protocol", 30000ms)) {
    return fail("agent did not connect:\n" + agent.output());
  }
  const pid_t pid = findAgent();
  if (pid < 0) return fail("agent pid not found");
  std::this_thread::sleep_for(2s);  // let start-up work finish
  const long idle = rssKiB(pid);

  const std::string count = std::to_string(bytes);
  const std::string command =
      "head -c " + count + " /dev/zero; head -c " + count + " /dev/zero >&2";
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < tasks; ++i) {
    nlohmann::json params = {{"task_id", "memory-" + std::to_string(i)}, {"command", command}};
    if (!server.QueueEvent(token, "agent.exec", params.dump()).ok()) return fail("queue failed");
  }
  // A failed upload also ends a task: this measures builds that fail too.
  long peak = idle;
  const auto deadline = start + 600s;
  while (results + agent.Count("Failed to upload task result") < tasks) {
    if (std::chrono::steady_clock::now() > deadline) return fail("results missing");
    peak = std::max(peak, rssKiB(pid));
    std::this_thread::sleep_for(10ms);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long failed = agent.Count("Failed to upload task result");
  const long gzip_peak = gzipPeakKiB(command, tasks);

  std::printf("%ld tasks at once, %ld + %ld bytes of NULs each: %.1f s\n", tasks, bytes, bytes,
              seconds);
  std::printf("results arrived %ld, uploads failed %ld, %.1f MiB of results\n", results.load(),
              failed, result_bytes.load() / 1048576.0);
  std::printf("agent rss idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (goal < 100)\n",
              idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);
  std::printf("gzip of the same output, %ld at once: peak rss %.1f MiB together\n", tasks,
              gzip_peak / 1024.0);
  std::printf("agent above idle / gzip together: %.2f\n",
              gzip_peak > 0 ? static_cast<double>(peak - idle) / gzip_peak : 0.0);

  agent.Signal(SIGTERM);
  if (!agent.Wait(30000ms)) return fail("agent did not stop");
  return failed == 0 ? 0 : 1;
}
