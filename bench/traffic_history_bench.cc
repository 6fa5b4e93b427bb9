// A month of history for 20 interfaces at the default intervals (one record
// per interface every 600 s for 31 days, about 90,000 records): loading,
// saving, range totals, and how long a save keeps readers and the sampler
// out compared with the file write itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/whole_file.h"
#include "netstatic/traffic_history.h"

namespace vorlix::netstatic {
namespace {

constexpr int kInterfaces = 20;
constexpr uint64_t kSaveInterval = 600;
constexpr uint64_t kRecordsPerInterface = 31 * 24 * 3600 / kSaveInterval;  // 4464
constexpr uint64_t kLast = 1'700'000'000;

struct Fixture {
  std::string dir;
  std::string path;
  NetStatic history;
  std::string text;

  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlix-nsbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir + "/net_static.json";
    for (int i = 0; i < kInterfaces; ++i) {
      auto& list = history.interfaces["eth" + std::to_string(i)];
      for (uint64_t k = 0; k < kRecordsPerInterface; ++k) {
        // Figures of realistic width: a busy link moves gigabytes in 10 minutes.
        list.push_back({kLast - (kRecordsPerInterface - 1 - k) * kSaveInterval,
                        123'456'789 + k * 7919, 2'345'678'901 + k * 104'729});
      }
    }
    history.config = {31, 2, 600, std::nullopt};
    text = EncodeNetStatic(history);
    std::ofstream(path, std::ios::binary) << text;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  TrafficStore::Options options() const {
    return {path,
            [] {
              return Result<std::vector<monitoring::InterfaceCounters>>(
                  std::vector<monitoring::InterfaceCounters>{});
            },
            [] { return kLast; }};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t recordCount(const NetStatic& history) {
  size_t n = 0;
  for (const auto& [name, list] : history.interfaces) n += list.size();
  return n;
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeNetStatic(f.text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

// StartOrContinue on the file: read, decode, purge, start the two tasks
// (ended again, without a save, when the store goes).
void BM_Load(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    TrafficStore store(f.options());
    if (!store.StartOrContinue().ok()) state.SkipWithError("load failed");
  }
  TrafficStore store(f.options());
  (void)store.StartOrContinue();
  state.counters["records"] = static_cast<double>(recordCount(store.Snapshot()));
  state.counters["file_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(EncodeNetStatic(f.history));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// How the store writes its file.
vorlix::Error replaceFile(const std::string& path, std::string_view text) {
  vorlix::AtomicWrite how;
  how.temp_name = path.substr(path.find_last_of('/') + 1) + ".tmp";
  return vorlix::WriteFileAtomically(path, text, how);
}

// The file write alone: temporary file, flush, rename, directory flush.
void BM_WriteFile(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string target = f.dir + "/write_only.json";
  for (auto _ : state) {
    if (!replaceFile(target, f.text).ok()) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The copy a save takes under the lock.
void BM_Snapshot(benchmark::State& state) {
  TrafficStore store(fixture().options());
  (void)store.StartOrContinue();
  for (auto _ : state) benchmark::DoNotOptimize(store.Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

// One step of the saving task: fold, purge, snapshot, encode, write.
void BM_Save(benchmark::State& state) {
  TrafficStore store(fixture().options());
  (void)store.StartOrContinue();
  for (auto _ : state) {
    if (!store.SaveTick().ok()) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->UseRealTime();

// The monthly totals one report asks for.
void BM_GetTotalTrafficBetween(benchmark::State& state) {
  TrafficStore store(fixture().options());
  (void)store.StartOrContinue();
  const uint64_t start = kLast - 15 * 24 * 3600;
  for (auto _ : state) benchmark::DoNotOptimize(store.GetTotalTrafficBetween(start, kLast));
}
BENCHMARK(BM_GetTotalTrafficBetween)->Unit(benchmark::kMicrosecond);

// Saves while a reader keeps asking for the lock: the longest single wait
// of the reader is how long a save holds the lock; set beside the whole save
// and the file write alone.
void BM_SaveLockHold(benchmark::State& state) {
  const Fixture& f = fixture();
  TrafficStore store(f.options());
  (void)store.StartOrContinue();
  std::atomic<bool> done{false};
  std::atomic<int64_t> longest_ns{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      auto begin = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(store.running());
      int64_t waited = (std::chrono::steady_clock::now() - begin).count();
      if (waited > longest_ns.load(std::memory_order_relaxed)) longest_ns.store(waited);
    }
  });
  int64_t save_ns = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    (void)store.SaveTick();
    save_ns += (std::chrono::steady_clock::now() - begin).count();
  }
  done = true;
  reader.join();

  int64_t write_ns = 0;
  const std::string target = f.dir + "/write_only.json";
  for (int i = 0; i < 10; ++i) {
    auto begin = std::chrono::steady_clock::now();
    (void)replaceFile(target, f.text);
    write_ns += (std::chrono::steady_clock::now() - begin).count();
  }
  const double save_ms =
      static_cast<double>(save_ns) / 1e6 / static_cast<double>(state.iterations());
  const double write_ms = static_cast<double>(write_ns) / 1e6 / 10;
  const double held_ms = static_cast<double>(longest_ns.load()) / 1e6;
  state.counters["save_ms"] = save_ms;
  state.counters["write_ms"] = write_ms;
  state.counters["lock_held_max_ms"] = held_ms;
  state.counters["held_per_write"] = held_ms / write_ms;
  std::printf(
      "save %.2f ms, of which the file write %.2f ms; longest reader wait %.3f ms "
      "(%.1f%% of the write; holding the lock for the whole save would be %.2f ms)\n",
      save_ms, write_ms, held_ms, 100 * held_ms / write_ms, save_ms);
}
BENCHMARK(BM_SaveLockHold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
}  // namespace vorlix::netstatic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto& f = vorlix::netstatic::fixture();
  std::printf("history: %d interfaces x %llu records = %zu records, file %zu bytes (%.2f MiB)\n",
              vorlix::netstatic::kInterfaces,
              static_cast<unsigned long long>(vorlix::netstatic::kRecordsPerInterface),
              vorlix::netstatic::recordCount(f.history), f.text.size(),
              static_cast<double>(f.text.size()) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
