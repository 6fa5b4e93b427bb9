// The cost of one report against the bare reads it cannot avoid: the same
// proc files, the mount table with the usage of the root file system, the
// interface counters, the socket tables and the process listing, read by a
// plain C loop. Prints the ratio of the two
// at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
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
    std::string report = vorlix::monitoring::GenerateReport();
    benchmark::DoNotOptimize(report.data());
  }
}
BENCHMARK(BM_GenerateReport);

// Remembers the time per iteration of each benchmark as it is printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio() const {
    auto report = times_.find("BM_GenerateReport");
    auto plain = times_.find("BM_PlainReads");
    if (report == times_.end() || plain == times_.end() || plain->second <= 0) return;
    std::printf("GenerateReport / plain reads: %.2f\n", report->second / plain->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintRatio();
  return 0;
}
