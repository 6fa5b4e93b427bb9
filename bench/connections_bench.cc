// Counting the socket lines of a busy host's TCP table (200,000 sockets in
// the kernel's line format, under a synthetic HOST_PROC) against running
// `wc -l` on the same file in the same run. Prints both throughputs and
// their ratio at the end; the goal is at least 0.8 of wc's speed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "metrics/network.h"
#include "metrics/spawn.h"

namespace {

constexpr int kSockets = 200000;

std::string g_table;  // path of the tcp table
std::string g_empty;  // an empty file beside it, for wc's start-up cost
uint64_t g_table_bytes = 0;

// One line as the kernel writes it: fields, then spaces up to 149 columns.
void appendLine(std::string& out, int slot) {
  static const char* const kStates[] = {"01", "0A", "06", "01", "08", "01"};
  char line[256];
  int n = std::snprintf(
      line, sizeof(line),
      "%4d: %08X:%04X %08X:%04X %s %08X:%08X %02X:%08X %08X %5u %8d %lu %d %016llx %u %u %u %u %d",
      slot, 0x0100007Fu + static_cast<unsigned>(slot % 251) * 0x10000u,
      1024 + static_cast<unsigned>(slot % 60000), 0x0A00000Au + static_cast<unsigned>(slot % 997),
      static_cast<unsigned>((slot * 7919) % 65536), kStates[slot % 6], 0u,
      static_cast<unsigned>(slot % 3), slot % 2, static_cast<unsigned>(slot % 5000), 0u,
      1000u + static_cast<unsigned>(slot % 7), 0, 100000ul + static_cast<unsigned long>(slot), 1,
      0xffff888100000000ull + static_cast<unsigned long long>(slot) * 0x800, 20u, 4u, 30u, 10u, -1);
  std::string text(line, static_cast<size_t>(n));
  if (text.size() < 149) text.append(149 - text.size(), ' ');
  out += text;
  out += '\n';
}

// Returns the HOST_PROC root, or an empty string on failure.
std::string buildHostProc() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "connections-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  std::filesystem::create_directories(pattern + "/net");
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode";
  text.append(149 - text.size(), ' ');
  text += '\n';
  text.reserve(text.size() + 150 * size_t{kSockets});
  for (int i = 0; i < kSockets; ++i) appendLine(text, i);
  g_table = pattern + "/net/tcp";
  std::ofstream(g_table, std::ios::binary) << text;
  g_table_bytes = text.size();
  g_empty = pattern + "/net/empty";
  std::ofstream(g_empty, std::ios::binary).flush();
  return pattern;
}

void BM_CountProcNetFile(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::monitoring::LineCount count = vorlix::monitoring::countProcNetFile(g_table);
    if (count.err || count.lines != kSockets) {
      state.SkipWithError("countProcNetFile gave a wrong count");
      break;
    }
    benchmark::DoNotOptimize(count.lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_table_bytes));
  state.SetItemsProcessed(state.iterations() * kSockets);
}
BENCHMARK(BM_CountProcNetFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WcLines(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::Result<std::string> out = vorlix::monitoring::runCaptured({"wc", "-l", g_table});
    if (!out.ok() || std::stol(*out) != kSockets + 1) {
      state.SkipWithError("wc -l failed or gave a wrong count");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_table_bytes));
  state.SetItemsProcessed(state.iterations() * kSockets);
}
BENCHMARK(BM_WcLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// What wc -l costs before it reads a byte: starting the process.
void BM_WcLinesEmptyFile(benchmark::State& state) {
  for (auto _ : state) {
    vorlix::Result<std::string> out = vorlix::monitoring::runCaptured({"wc", "-l", g_empty});
    if (!out.ok()) {
      state.SkipWithError("wc -l failed");
      break;
    }
  }
}
BENCHMARK(BM_WcLinesEmptyFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Remembers the time per iteration of each benchmark as it is printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_ms_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    auto ours = times_ms_.find("BM_CountProcNetFile");
    auto wc = times_ms_.find("BM_WcLines");
    if (ours == times_ms_.end() || wc == times_ms_.end() || ours->second <= 0 || wc->second <= 0) {
      return;
    }
    const double mb = static_cast<double>(g_table_bytes) / 1e6;
    const double ours_mbs = mb / (ours->second / 1e3);
    const double wc_mbs = mb / (wc->second / 1e3);
    std::printf("table: %d sockets, %.1f MB\n", kSockets, mb);
    std::printf("countProcNetFile: %.0f MB/s (%.1f M lines/s)\n", ours_mbs,
                kSockets / (ours->second / 1e3) / 1e6);
    std::printf("wc -l:            %.0f MB/s (%.1f M lines/s)\n", wc_mbs,
                kSockets / (wc->second / 1e3) / 1e6);
    std::printf("countProcNetFile / wc -l throughput: %.2f (goal >= 0.80)\n", ours_mbs / wc_mbs);
    auto start = times_ms_.find("BM_WcLinesEmptyFile");
    if (start != times_ms_.end() && wc->second > start->second) {
      const double counting_mbs = mb / ((wc->second - start->second) / 1e3);
      std::printf("wc -l less its %.2f ms start-up: %.0f MB/s; ratio %.2f\n", start->second,
                  counting_mbs, ours_mbs / counting_mbs);
    }
  }

 private:
  std::map<std::string, double> times_ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string root = buildHostProc();
  if (root.empty()) {
    std::fprintf(stderr, "cannot create the synthetic HOST_PROC\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.PrintSummary();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
