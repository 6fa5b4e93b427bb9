// The cost of one report against the proc-file floor: the same proc files,
// the mount table with the usage of the root file system, the interface
// counters, the socket tables and the process listing, read by a plain C
// loop. Also the two ways of counting sockets side by side. Prints the CPU
// time per report and the ratios at the end.
//
// REPORT_BENCH_SOCKETS=N (as root) moves the run into a network namespace of
// its own holding N loopback TCP sockets, to show how the counts scale.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "metrics/connections.h"
#include "metrics/sock_diag.h"
#include "report/report.h"

namespace {

void readOnce(const char* path) {
  char buffer[16384];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = read(fd, buffer, sizeof(buffer));
  benchmark::DoNotOptimize(n);
  benchmark::DoNotOptimize(buffer);
  close(fd);
}

// Socket tables grow with the host's connections: read them to the end.
long countLines(const char* path) {
  char buffer[65536];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long lines = 0;
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) {
    for (const char* p = buffer; (p = static_cast<const char*>(memchr(p, '\n', buffer + n - p)));
         ++p) {
      ++lines;
    }
  }
  close(fd);
  return lines;
}

long countProcesses() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
  }
  closedir(dir);
  return count;
}

void BM_PlainReads(benchmark::State& state) {
  for (auto _ : state) {
    readOnce("/proc/stat");
    readOnce("/proc/meminfo");
    readOnce("/proc/loadavg");
    readOnce("/proc/uptime");
    readOnce("/proc/1/mountinfo");
    readOnce("/proc/net/dev");
    for (const char* table :
         {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
      benchmark::DoNotOptimize(countLines(table));
    }
    struct statvfs root;
    benchmark::DoNotOptimize(statvfs("/", &root));
    benchmark::DoNotOptimize(countProcesses());
  }
}
BENCHMARK(BM_PlainReads);

void BM_GenerateReport(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::JsonWriter out;
    vorlix::Error err = vorlix::monitoring::GenerateReport(out);
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.str().data());
  }
}
BENCHMARK(BM_GenerateReport);

// The socket count alone, as the report takes it and from the proc tables.
void BM_ConnectionsSockDiag(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::monitoring::ConnectionCounts counts = vorlix::monitoring::sysStatsConnectionsCount();
    if (counts.err) {
      state.SkipWithError(counts.err.message().c_str());
      break;
    }
    state.counters["sockets"] = static_cast<double>(counts.tcp + counts.udp);
  }
}
BENCHMARK(BM_ConnectionsSockDiag);

// The TCP sockets asked for once per family, as the fallback does.
void BM_ConnectionsSockDiagPerFamily(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::monitoring::ConnectionCounts counts =
        vorlix::monitoring::sockDiagConnectionsCount(vorlix::monitoring::TcpDump::kPerFamily);
    if (counts.err) {
      state.SkipWithError(counts.err.message().c_str());
      break;
    }
    state.counters["sockets"] = static_cast<double>(counts.tcp + counts.udp);
  }
}
BENCHMARK(BM_ConnectionsSockDiagPerFamily);

void BM_ConnectionsProcTables(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::monitoring::ConnectionCounts counts =
        vorlix::monitoring::procNetConnectionsCount("/proc");
    if (counts.err) {
      state.SkipWithError(counts.err.message().c_str());
      break;
    }
    state.counters["sockets"] = static_cast<double>(counts.tcp + counts.udp);
  }
}
BENCHMARK(BM_ConnectionsProcTables);

// Remembers the wall and CPU time per iteration of each benchmark as it is
// printed, and whether one failed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // A reporter of our own does not follow --benchmark_color; colour only a
  // terminal, so that the record stays plain text.
  explicit RatioReporter(bool added_sockets)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
        added_sockets_(added_sockets) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed_ = true;
      } else if (run.run_type == Run::RT_Iteration) {
        real_[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Each line only when its figures were measured (a filter may leave some
  // out), so that no zero stands in for a missing one. False when a
  // benchmark failed or nothing was measured.
  bool PrintRatios() const {
    // Time units are those of the benchmarks: nanoseconds.
    if (has("BM_GenerateReport")) {
      // The goal holds for the host as it is, not for the sockets added here.
      std::printf("GenerateReport cpu per report: %.3f ms%s\n", ms("BM_GenerateReport"),
                  added_sockets_ ? "" : " (goal: at most 3 ms)");
    }
    if (has("BM_PlainReads")) {
      std::printf("proc-file floor cpu per pass: %.3f ms\n", ms("BM_PlainReads"));
    }
    if (has("BM_GenerateReport") && has("BM_PlainReads")) {
      std::printf("GenerateReport / plain reads: %.2f (cpu %.2f)\n",
                  real_.at("BM_GenerateReport") / real_.at("BM_PlainReads"),
                  ms("BM_GenerateReport") / ms("BM_PlainReads"));
    }
    ratio("sock_diag / proc tables", "BM_ConnectionsSockDiag", "BM_ConnectionsProcTables");
    ratio("sock_diag one TCP walk / one per family", "BM_ConnectionsSockDiag",
          "BM_ConnectionsSockDiagPerFamily");
    if (failed_) std::fprintf(stderr, "report_bench: a benchmark failed\n");
    if (cpu_.empty()) std::fprintf(stderr, "report_bench: nothing was measured\n");
    return !failed_ && !cpu_.empty();
  }

 private:
  bool has(const std::string& name) const { return cpu_.count(name) != 0 && cpu_.at(name) > 0; }
  double ms(const std::string& name) const { return cpu_.at(name) / 1e6; }
  void ratio(const char* what, const std::string& ours, const std::string& anchor) const {
    if (!has(ours) || !has(anchor)) return;
    std::printf("%s: cpu %.3f ms / %.3f ms = %.2f\n", what, ms(ours), ms(anchor),
                ms(ours) / ms(anchor));
  }

  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
  bool failed_ = false;
  bool added_sockets_;
};

// Loopback TCP sockets for the whole run: connected pairs while descriptors
// last, then time-wait sockets, which need none and last 60 s, longer than
// the run. Each listener serves at most 20,000 connections, well inside the
// ephemeral ports of one destination. False, after saying why, on a failure.
bool makeLoopbackSockets(long count, std::vector<int>& fds) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "report_bench: REPORT_BENCH_SOCKETS: %s: %s\n", what,
                 std::strerror(errno));
    return false;
  };
  if (unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET), which needs root");
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo = {};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (control < 0 || ioctl(control, SIOCGIFFLAGS, &lo) != 0) return fail("loopback flags");
  lo.ifr_flags |= IFF_UP;
  if (ioctl(control, SIOCSIFFLAGS, &lo) != 0) return fail("bringing up lo");
  close(control);
  // Loopback connections may otherwise take over time-wait sockets' ports.
  if (int sysctl = open("/proc/sys/net/ipv4/tcp_tw_reuse", O_WRONLY | O_CLOEXEC); sysctl >= 0) {
    if (write(sysctl, "0", 1) != 1) return fail("tcp_tw_reuse");
    close(sysctl);
  }
  rlimit files = {};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return fail("raising the descriptor limit");
  const long held_limit = static_cast<long>(files.rlim_cur) - 256;

  constexpr long kPerListener = 20000;
  int listener = -1;
  sockaddr_in address = {};
  long held = 0;
  long time_wait = 0;
  for (long made = 0; made + 2 <= count; ++made) {
    if (made % kPerListener == 0) {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      address = {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof(address);
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
          listen(listener, 128) != 0 ||
          getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return fail("listener");
      }
      fds.push_back(listener);
    }
    const bool keep = static_cast<long>(fds.size()) + 2 < held_limit;
    if (held + time_wait >= count) break;
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 ||
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      return fail("connect");
    }
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) return fail("accept");
    if (keep) {
      fds.push_back(client);
      fds.push_back(server);
      held += 2;
    } else {
      // The side that closes first keeps the time-wait socket.
      close(client);
      close(server);
      ++time_wait;
    }
  }
  std::printf(
      "REPORT_BENCH_SOCKETS: %ld loopback TCP sockets (%ld open, %ld in time-wait) in a private "
      "network namespace\n",
      held + time_wait, held, time_wait);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<int> sockets;
  if (const char* wanted = std::getenv("REPORT_BENCH_SOCKETS")) {
    if (!makeLoopbackSockets(std::atol(wanted), sockets)) return 1;
  }
  RatioReporter reporter(!sockets.empty());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.PrintRatios() ? 0 : 1;
}
