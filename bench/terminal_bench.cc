// Terminals of the agent program through the reference dashboard on
// 127.0.0.1, measured from the dashboard's side (where a browser's frames
// arrive and leave):
//   1. keystroke to echo: one input byte out, its echo back; median and p99,
//      with the kernel's echo (cat) and with the shell's line editor;
//   2. throughput: `head -c 100000000 /dev/zero | base64` in the terminal
//      against the same pipeline into a pipe read by this program;
//   3. 1,000 terminal open/close cycles: the agent's descriptors, threads and
//      resident memory before and after.
// Prints figures only.
//   terminal_bench [AGENT_PROGRAM] [CYCLES] [AGENT_ARGUMENTS...]
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/server/testing/test_server.h"
#include "testing/agent_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorlix::dashboard::Endpoint;
using vorlix::dashboard::Message;

// What the dashboard receives on terminal connections, kept small: per
// connection the bytes so far and the most recent tail.
class Sink {
 public:
  // Runs as the server's message callback while the benchmark waits on the condition variable. A
  // handshake ties the request id to its connection number; later frames are filed under that
  // number, so a reused id would not mix two streams.
  void Observe(const Message& m) {
    if (m.endpoint != Endpoint::kTerminal) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (m.handshake) {
      latest_[m.channel] = m.connection;
    } else {
      Stream& s = streams_[m.connection];
      s.bytes += m.body.size();
      s.frames += 1;
      s.tail += m.body;
      // Trims to the last 4,096 bytes once the tail passes 8,192, so 100 MB of output costs little
      // memory and each search stays short. The byte and frame totals are not affected.
      if (s.tail.size() > 8192) s.tail.erase(0, s.tail.size() - 4096);
    }
    cv_.notify_all();
  }

  // The newest connection of the id once it has sent something.
  uint64_t WaitConnection(const std::string& id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t conn = 0;
    // A handshake alone is not enough: the wait goes on until the connection has delivered bytes,
    // a sign that the terminal behind it is producing output.
    cv_.wait_for(lock, timeout, [&] {
      auto it = latest_.find(id);
      if (it == latest_.end()) return false;
      conn = it->second;
      return streams_[conn].bytes > 0;
    });
    // Without a handshake conn is still 0, and a connection that stayed silent gives 0 as well, so
    // callers test for 0 alone.
    return streams_[conn].bytes > 0 ? conn : 0;
  }

  // Waits until `text` is in the tail, then forgets the tail.
  bool WaitFor(uint64_t conn, const std::string& text, std::chrono::milliseconds timeout,
               bool keep_tail = false) {
    std::unique_lock<std::mutex> lock(mu_);
    bool found = cv_.wait_for(lock, timeout,
                              [&] { return streams_[conn].tail.find(text) != std::string::npos; });
    // By default the tail is cleared even on a timeout. With keep_tail a timeout leaves it, so a
    // marker whose first half came before the deadline can be completed during the next call.
    if (found || !keep_tail) streams_[conn].tail.clear();
    return found;
  }

  // Clears only the searchable text; the totals go on, so Counts can still be compared across this
  // call.
  void Forget(uint64_t conn) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_[conn].tail.clear();
  }

  void Drop(uint64_t conn) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.erase(conn);
  }

  // Totals since the connection began. A caller that wants one phase takes them before and after
  // and subtracts.
  std::pair<uint64_t, uint64_t> Counts(uint64_t conn) {
    std::lock_guard<std::mutex> lock(mu_);
    return {streams_[conn].bytes, streams_[conn].frames};
  }

 private:
  struct Stream {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    std::string tail;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, uint64_t> latest_;
  std::map<uint64_t, Stream> streams_;
};

// The order of the members matters: cycles() fills this struct by position.
struct Footprint {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
  int children = 0;
};

// Process ids whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    std::ifstream stat(it->path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // parsing starts after the last: from "12 (a) b) S 7" the state is S and the parent 7.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid) {
      out.push_back(static_cast<pid_t>(atoi(it->path().filename().c_str())));
    }
  }
  return out;
}

// A process that has ended leaves zeros, since neither its descriptor directory nor its status
// file can be opened.
Footprint footprint(pid_t pid) {
  Footprint f;
  std::error_code ec;
  std::string base = "/proc/" + std::to_string(pid);
  for (auto it = std::filesystem::directory_iterator(base + "/fd", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++f.fds;
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) f.rss_kb = std::stol(line.substr(6));
  }
  f.children = static_cast<int>(childrenOf(pid).size());
  return f;
}

void printFootprint(const char* when, const Footprint& f) {
  printf("  %-6s fds %4d  threads %3d  rss %7ld KiB  children %d\n", when, f.fds, f.threads,
         f.rss_kb, f.children);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The order of the members is also the reverse order of their destruction: the agent goes first,
// then the server, and last the sink that the server's callback writes to.
struct Bench {
  Sink sink;
  std::unique_ptr<vorlix::dashboard::TestServer> server;
  std::string token;
  std::unique_ptr<vorlix::testing::AgentProcess> agent;
  pid_t agent_pid = 0;

  // Returns the connection number, or 0 when the request cannot be queued or nothing arrives
  // within 20 s. The id is pasted into the JSON text unescaped, so it must not hold quotes or
  // backslashes.
  uint64_t open(const std::string& id) {
    if (!server->QueueEvent(token, "agent.terminal.request", R"({"request_id":")" + id + R"("})")
             .ok()) {
      return 0;
    }
    return sink.WaitConnection(id, 20s);
  }
  // Keystrokes go out as binary; control messages such as the close request are sent with binary
  // set to false.
  void send(const std::string& id, const std::string& data, bool binary = true) {
    (void)server->SendTerminal(id, data, binary);
  }
  bool terminalsOpen(uint64_t n, std::chrono::milliseconds timeout) {
    return server->WaitFor([&] { return server->stats().terminals_open == n; }, timeout);
  }
};

// Sends one key at a time and waits for its echo before the next, so the samples measure latency
// without queueing. The start text, if there is one, must make the terminal print READY.
void echoRoundTrip(Bench& b, const char* label, const std::string& start, bool kernel_echo) {
  const std::string id = std::string("rtt-") + label;
  uint64_t conn = b.open(id);
  if (conn == 0) {
    printf("  %s: no terminal\n", label);
    return;
  }
  std::this_thread::sleep_for(300ms);  // login messages and prompt
  if (!start.empty()) {
    b.send(id, start);
    // The typed command spells the word as RE""ADY, so its own echo does not match; only the
    // output of echo does. The pause after it gives cat time to take over the terminal.
    b.sink.WaitFor(conn, "READY", 5s);
    std::this_thread::sleep_for(100ms);
  }
  // The prompt or the login messages may contain a "k", which would end the first wait too early.
  b.sink.Forget(conn);
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    // Happens at i = 99, 199 and so on. With cat a newline ends the line; in the shell's editor
    // Ctrl-U erases it, so nothing is run as a command. What this prints is then forgotten, so
    // that it is not taken for an echo.
    if (i % 100 == 99) {
      // Start a fresh line so that no line grows long.
      b.send(id, kernel_echo ? "\n" : "\x15");
      std::this_thread::sleep_for(20ms);
      b.sink.Forget(conn);
    }
    auto t0 = Clock::now();
    b.send(id, "k");
    // A successful wait clears the tail, so the next key cannot match this echo. A key without an
    // echo within 2 s gives no sample, and the printed n falls below 2000.
    if (!b.sink.WaitFor(conn, "k", 2s)) continue;
    samples.push_back(ms(Clock::now() - t0));
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) {
    printf("  %s: no echo\n", label);
  } else {
    // With all 2000 samples the median is the one at index 1000 and p99 the one at 1980. The index
    // n * 99 / 100 stays below n for every n above 0.
    printf("  %-28s n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", label, samples.size(),
           samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back());
  }
  b.send(id, R"({"type":"close"})", false);
  // The next benchmark waits for the open count to reach 0 as well, so this terminal should be
  // gone before another one opens.
  b.terminalsOpen(0, 10s);
  b.sink.Drop(conn);
}

void throughput(Bench& b) {
  const char* pipeline = "head -c 100000000 /dev/zero | base64";
  // Into a pipe read here.
  auto t0 = Clock::now();
  // The clock covers starting the shell through to pclose, as the other two runs also include
  // starting the pipeline. With base64 lines of 76 characters, 100,000,000 bytes become
  // 133,333,336 characters and 1,754,386 newlines, about 135.1 MB.
  FILE* p = popen(pipeline, "r");
  uint64_t pipe_bytes = 0;
  if (p) {
    char buffer[1 << 16];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) pipe_bytes += n;
    pclose(p);
  }
  double pipe_s = ms(Clock::now() - t0) / 1000;

  // The same pipeline on a bare pseudo-terminal, read here: what the kernel allows.
  uint64_t pty_bytes = 0;
  t0 = Clock::now();
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", pipeline, static_cast<char*>(nullptr));
    // Reached only when the exec fails. _exit keeps the forked copy from running this program's
    // exit handlers and flushing its stdio buffers a second time.
    _exit(127);
  }
  if (child > 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // On Linux, reading the master side fails with EIO once the last process has closed the
      // terminal, so an error here is the normal end of the output.
      if (n <= 0) break;
      pty_bytes += static_cast<uint64_t>(n);
    }
    close(master);
    waitpid(child, nullptr, 0);
  }
  double pty_s = ms(Clock::now() - t0) / 1000;

  uint64_t conn = b.open("throughput");
  if (conn == 0) {
    printf("  no terminal\n");
    return;
  }
  std::this_thread::sleep_for(300ms);
  b.sink.Forget(conn);
  // Taken after the prompt has arrived, so the start-up output is not counted. The echo of the
  // command line is, but it is tiny beside the output.
  auto [bytes0, frames0] = b.sink.Counts(conn);
  t0 = Clock::now();
  // The quotes in EN""D keep the echoed command from matching; the shell prints END, and the
  // terminal turns its newline into the "\r\n" awaited below.
  b.send("throughput", std::string(pipeline) + "; echo EN\"\"D\n");
  bool done = false;
  // Waits in slices of one second, 300 at most, so that a lost connection is noticed between
  // slices instead of after five minutes.
  for (int i = 0; i < 300 && !done; ++i) {
    done = b.sink.WaitFor(conn, "END\r\n", 1s, /*keep_tail=*/true);
    if (!done && b.server->stats().terminals_open == 0) break;  // the connection failed
  }
  double term_s = ms(Clock::now() - t0) / 1000;
  auto [bytes1, frames1] = b.sink.Counts(conn);
  uint64_t term_bytes = bytes1 - bytes0;
  printf("  pipe      %9.1f MB in %6.3f s = %7.1f MB/s\n", pipe_bytes / 1e6, pipe_s,
         pipe_bytes / 1e6 / pipe_s);
  printf("  bare pty  %9.1f MB in %6.3f s = %7.1f MB/s\n", pty_bytes / 1e6, pty_s,
         pty_bytes / 1e6 / pty_s);
  printf("  terminal  %9.1f MB in %6.3f s = %7.1f MB/s  (%llu frames, %.0f bytes each)%s\n",
         term_bytes / 1e6, term_s, term_bytes / 1e6 / term_s,
         static_cast<unsigned long long>(frames1 - frames0),
         frames1 > frames0 ? double(term_bytes) / double(frames1 - frames0) : 0.0,
         done ? "" : "  (did not finish)");
  printf("  time ratio terminal/pipe: %.2f   terminal/bare pty: %.2f\n", term_s / pipe_s,
         term_s / pty_s);
  b.send("throughput", R"({"type":"close"})", false);
  b.terminalsOpen(0, 10s);
  b.sink.Drop(conn);
}

// Compares the agent at rest before and after many sessions, so that anything a session leaves
// behind adds up. The sessions run one after another.
void cycles(Bench& b, int count) {
  auto settle = [&](const Footprint& target) {
    // Shells end in the background (keystrokes, then signals): wait for them.
    Footprint f;
    // Tries about 30 s, then returns the last reading, so descriptors or threads that never go
    // away show up in the "after" line. Resident memory is not waited for, as it need not return
    // to its old value.
    for (int i = 0; i < 300; ++i) {
      f = footprint(b.agent_pid);
      if (f.children == 0 && f.threads <= target.threads && f.fds <= target.fds) break;
      std::this_thread::sleep_for(100ms);
    }
    return f;
  };
  // A few rounds first, so that what is made once per process exists.
  for (int i = 0; i < 5; ++i) {
    std::string id = "warm-" + std::to_string(i);
    uint64_t conn = b.open(id);
    b.send(id, R"({"type":"close"})", false);
    b.terminalsOpen(0, 10s);
    b.sink.Drop(conn);
  }
  // Limits of 1,048,576 descriptors and threads are as good as none: this first call waits only
  // until the agent has no children.
  Footprint before = settle(Footprint{1 << 20, 1 << 20, 0, 0});
  auto t0 = Clock::now();
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    std::string id = "cycle-" + std::to_string(i);
    uint64_t conn = b.open(id);
    if (conn == 0) {
      ++failed;
      continue;
    }
    b.send(id, R"({"type":"close"})", false);
    // Waiting for 0 keeps the cycles from overlapping. A cycle counts as failed once at most,
    // because a failed open has already skipped this line.
    if (!b.terminalsOpen(0, 10s)) ++failed;
    b.sink.Drop(conn);
  }
  // Taken before the second settle, so the time per cycle leaves out the wait for shells that end
  // in the background.
  double total = ms(Clock::now() - t0);
  Footprint after = settle(before);
  printf("  %d cycles in %.1f s (%.1f ms each), %d failed\n", count, total / 1000, total / count,
         failed);
  printFootprint("before", before);
  printFootprint("after", after);
}

}  // namespace

int main(int argc, char** argv) {
  std::string agent_path = argc > 1 ? argv[1] : VORLIX_AGENT_PATH;
  int cycle_count = argc > 2 ? atoi(argv[2]) : 1000;
  // Further arguments go to the agent (e.g. --disable-compression).
  std::vector<std::string> agent_extra(argv + std::min(argc, 3), argv + argc);
  // Line buffering shows each result as it is printed, even when the output goes to a file or a
  // pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Bench b;
  vorlix::dashboard::ServerOptions options;
  options.on_message = [&b](const Message& m) { b.sink.Observe(m); };
  b.server = std::make_unique<vorlix::dashboard::TestServer>(options, /*record_limit=*/0);
  if (vorlix::Error err = b.server->Start(); !err.ok()) {
    fprintf(stderr, "dashboard: %s\n", err.message().c_str());
    return 1;
  }
  b.token = b.server->AddHost("bench");
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char home[] = "/tmp/vorlix-term-bench-XXXXXX";
  if (!mkdtemp(home)) return 1;
  std::vector<std::string> agent_argv = {agent_path,   "--endpoint", b.server->endpoint(),
                                         "--token",    b.token,      "--disable-auto-update",
                                         "--interval", "5",          "--reconnect-interval",
                                         "1"};
  agent_argv.insert(agent_argv.end(), agent_extra.begin(), agent_extra.end());
  b.agent = std::make_unique<vorlix::testing::AgentProcess>(
      agent_argv,
      std::vector<std::string>{std::string("HOME=") + home, "AGENT_CONFIG_FILE=", "http_proxy=",
                               "https_proxy=", "HTTP_PROXY=", "HTTPS_PROXY="});
  if (!b.agent->WaitForOutput("WebSocket connected", 30s)) {
    fprintf(stderr, "agent did not connect:\n%s\n", b.agent->output().c_str());
    return 1;
  }
  std::vector<pid_t> children = childrenOf(getpid());  // the agent is the only one yet
  // With any other number of children the pid stays 0, and the open/close cycles are left out
  // below.
  if (children.size() == 1) b.agent_pid = children[0];

  printf("keystroke to echo (dashboard -> agent -> shell -> agent -> dashboard):\n");
  echoRoundTrip(b, "kernel echo (cat)", "stty -echoctl; echo RE\"\"ADY; cat >/dev/null\n", true);
  echoRoundTrip(b, "shell line editor", "", false);
  printf("throughput:\n");
  throughput(b);
  printf("open/close cycles (agent pid %d):\n", b.agent_pid);
  if (b.agent_pid > 0) cycles(b, cycle_count);

  // The agent is stopped before the server so that it does not try to reconnect, and its home
  // directory is removed after both.
  b.agent->Signal(SIGTERM);
  b.agent->Wait(20s);
  b.server->Stop();
  std::filesystem::remove_all(home);
  return 0;
}
