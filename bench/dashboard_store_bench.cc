// The dashboard store on a real file: a batch of 2,000 reports in one
// transaction against the same rows committed one by one, history reads of
// an hour of raw points and a month of minutes, and one Maintain pass over a
// minute of 100 hosts reporting every second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dashboard/store/store.h"

namespace vorlix::dashboard::store {
namespace {

constexpr int kHosts = 100;
constexpr Millis kMinute = 60'000;
constexpr Millis kT0 = 1'700'000'040'000;  // a minute boundary

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;

  Fixture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorlix-storebench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = Store::Open(dir);
    if (!opened.ok()) std::abort();
    store = std::move(*opened);
    for (int h = 0; h < kHosts; ++h) {
      HostRow host;
      host.uuid = Uuid(h);
      host.name = "host-" + std::to_string(h);
      host.token_digest = SecretDigest(host.uuid);
      if (store->AddHost(host)) std::abort();
    }
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  static std::string Uuid(int h) {
    return "00000000-0000-4000-8000-" + std::to_string(100000000000 + h);
  }

  // `per_host` reports per host, one a second from `start`.
  static std::vector<ReportRow> Batch(Millis start, int per_host) {
    std::vector<ReportRow> rows;
    for (int i = 0; i < per_host; ++i) {
      for (int h = 0; h < kHosts; ++h) {
        Sample s;
        s.cpu = 12.5 + h;
        s.ram_total = 16ull << 30;
        s.ram_used = (4ull << 30) + static_cast<uint64_t>(i) * 4096;
        s.net_total_up = 1'000'000'000ull + static_cast<uint64_t>(i) * 1000;
        s.uptime = 86400 + static_cast<uint64_t>(i);
        s.tcp = 40;
        s.process = 200;
        rows.push_back({Uuid(h), start + i * 1000, s});
      }
    }
    return rows;
  }
};

void BM_AddReportsBatchOf2000(benchmark::State& state) {
  Fixture f;
  Millis start = kT0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<ReportRow> rows = Fixture::Batch(start, 20);
    start += 20'000;
    state.ResumeTiming();
    if (f.store->AddReports(rows)) state.SkipWithError("AddReports failed");
  }
}
BENCHMARK(BM_AddReportsBatchOf2000)->Unit(benchmark::kMillisecond);

// The same 2,000 rows, one transaction each: what batching saves.
void BM_AddReportsOneByOne2000(benchmark::State& state) {
  Fixture f;
  Millis start = kT0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<ReportRow> rows = Fixture::Batch(start, 20);
    start += 20'000;
    state.ResumeTiming();
    for (const ReportRow& row : rows) {
      if (f.store->AddReports({row})) state.SkipWithError("AddReports failed");
    }
  }
}
BENCHMARK(BM_AddReportsOneByOne2000)->Unit(benchmark::kMillisecond);

// An hour of raw points of one host among 100.
void BM_HistoryRawHour(benchmark::State& state) {
  Fixture f;
  for (Millis m = 0; m < 60; ++m) {
    if (f.store->AddReports(Fixture::Batch(kT0 + m * kMinute, 60))) std::abort();
  }
  size_t points = 0;
  for (auto _ : state) {
    auto history = f.store->History(Fixture::Uuid(7), kT0, kT0 + 60 * kMinute);
    if (!history.ok()) state.SkipWithError("History failed");
    points = history->size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_HistoryRawHour)->Unit(benchmark::kMillisecond);

// Maintain after one more minute of 100 hosts at one report a second, with
// an hour of raw reports behind it (6,000 rows rolled, 6,000 pruned).
void BM_MaintainOneMinute(benchmark::State& state) {
  Fixture f;
  Millis minute = kT0;
  for (int m = 0; m < 61; ++m, minute += kMinute) {
    if (f.store->AddReports(Fixture::Batch(minute, 60))) std::abort();
  }
  if (f.store->Maintain(minute)) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    if (f.store->AddReports(Fixture::Batch(minute, 60))) std::abort();
    minute += kMinute;
    state.ResumeTiming();
    if (f.store->Maintain(minute)) state.SkipWithError("Maintain failed");
  }
}
BENCHMARK(BM_MaintainOneMinute)->Unit(benchmark::kMillisecond);

// A month of minute points of one host, as a 31-day chart reads them.
void BM_HistoryMinutesMonth(benchmark::State& state) {
  Fixture f;
  // One report a minute per host is enough to fill every minute.
  std::vector<ReportRow> rows;
  const Millis days = 31;
  for (Millis m = 0; m < days * 24 * 60; ++m) {
    Sample s;
    s.cpu = 5;
    rows.push_back({Fixture::Uuid(7), kT0 + m * kMinute, s});
  }
  if (f.store->AddReports(rows)) std::abort();
  if (f.store->Maintain(kT0 + days * 24 * 60 * kMinute)) std::abort();
  size_t points = 0;
  for (auto _ : state) {
    auto history = f.store->History(Fixture::Uuid(7), kT0, kT0 + days * 24 * 60 * kMinute);
    if (!history.ok()) state.SkipWithError("History failed");
    points = history->size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_HistoryMinutesMonth)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorlix::dashboard::store

BENCHMARK_MAIN();
