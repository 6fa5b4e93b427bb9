// Alert evaluation on ingest, alone: 10,000 hosts under 50 rules that select
// every host, reports arriving as 6,000 agents would send them each second.
// Prints the cost of one report (p50/p99/max), how many reports a second one
// core and four threads take in, the cost against no rules at all and
// against 1,000 more rules that select no host (it should stay flat), and the
// time from a report crossing a threshold to the notifier, beyond the rule's
// duration.
//   alerts_bench [--hosts 10000] [--rules 50] [--reports 60000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/app/alerts/engine.h"
#include "dashboard/store/store.h"

namespace {

using namespace vorlix::dashboard;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class NullNotifier : public alerts::Notifier {
 public:
  vorlix::Error Enqueue(const std::vector<int64_t>&, const alerts::Notification&) override {
    last = Clock::now();
    count.fetch_add(1);
    return {};
  }
  std::atomic<int> count{0};
  Clock::time_point last{};
};

store::Millis Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

json Report(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> pct(0.5, 95.0);
  std::uniform_int_distribution<uint64_t> rate(0, 50'000'000);
  return {{"cpu", {{"usage", pct(rng)}}},
          {"ram", {{"total", 8ULL << 30}, {"used", rate(rng) * 100}}},
          {"swap", {{"total", 2ULL << 30}, {"used", rate(rng)}}},
          {"load", {{"load1", pct(rng) / 20}, {"load5", 1.0}, {"load15", 0.5}}},
          {"disk", {{"total", 500ULL << 30}, {"used", 100ULL << 30}}},
          {"network", {{"up", rate(rng)}, {"down", rate(rng)}, {"totalUp", rate(rng) * 1000},
                       {"totalDown", rate(rng) * 1000}}},
          {"connections", {{"tcp", 120}, {"udp", 12}}},
          {"uptime", 123456},
          {"process", 240},
          {"message", ""}};
}

// Rules of every report-based kind and offline ones, none of which fires on
// the reports above: the cost measured is evaluation, not notification.
std::vector<json> RuleBodies(size_t n) {
  const std::vector<json> kinds = {
      {{"condition", "cpu"}, {"threshold", 99.5}},
      {{"condition", "memory"}, {"threshold", 99.9}},
      {{"condition", "swap"}, {"threshold", 99.9}},
      {{"condition", "disk"}, {"threshold", 95}},
      {{"condition", "load"}, {"threshold", 100}},
      {{"condition", "upload"}, {"threshold", 1e12}},
      {{"condition", "download"}, {"threshold", 1e12}},
      {{"condition", "traffic"}, {"threshold", 1e15}},
      {{"condition", "tcp"}, {"threshold", 100000}},
      {{"condition", "offline"}, {"threshold", 600}},
  };
  std::vector<json> out;
  for (size_t i = 0; i < n; ++i) {
    json body = kinds[i % kinds.size()];
    body["name"] = "rule " + std::to_string(i);
    body["duration"] = 60;
    body["channels"] = {1};
    out.push_back(body);
  }
  return out;
}

struct Figures {
  double p50_us = 0, p99_us = 0, max_us = 0, per_second_one_core = 0;
};

Figures Measure(alerts::Engine& engine, const std::vector<std::string>& hosts,
                const std::vector<json>& reports, size_t count) {
  std::vector<double> us;
  us.reserve(count);
  store::Millis t = Now();
  const auto begin = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const auto a = Clock::now();
    engine.OnReport(hosts[i % hosts.size()], reports[i % reports.size()], t + static_cast<store::Millis>(i / 6));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back(), count / wall};
}

}  // namespace

int main(int argc, char** argv) {
  size_t host_count = 10000, rule_count = 50, report_count = 60000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const size_t value = std::stoul(argv[i + 1]);
    if (flag == "--hosts") host_count = value;
    else if (flag == "--rules") rule_count = value;
    else if (flag == "--reports") report_count = value;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("alerts-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::Store::Open(dir.string());
  if (!opened.ok()) {
    std::fprintf(stderr, "alerts_bench: %s\n", opened.error().message().c_str());
    return 1;
  }
  store::Store& db = **opened;
  std::vector<std::string> hosts;
  for (size_t i = 0; i < host_count; ++i) hosts.push_back("host-" + std::to_string(i));
  std::mt19937_64 rng(42);
  std::vector<json> reports;
  for (int i = 0; i < 1000; ++i) reports.push_back(Report(rng));

  NullNotifier notifier;
  alerts::EngineOptions options;
  options.host_reload = 1LL << 60;  // the hosts are not in the store: keep them
  auto run = [&](size_t matching, size_t elsewhere, const char* label) {
    alerts::Engine engine(db, notifier, options);
    (void)engine.Load(Now());
    for (const json& body : RuleBodies(matching)) {
      (void)engine.AddRule(*alerts::ParseRule(body), Now());
    }
    for (size_t i = 0; i < elsewhere; ++i) {
      json body = RuleBodies(1)[0];
      body["select"] = "tag";
      body["tag"] = "group-" + std::to_string(i);
      (void)engine.AddRule(*alerts::ParseRule(body), Now());
    }
    // Every host known once (the first report of a host looks its name up).
    for (const std::string& h : hosts) engine.OnReport(h, reports[0], Now());
    const Figures f = Measure(engine, hosts, reports, report_count);
    std::printf("%-44s p50 %6.2f us  p99 %6.2f us  max %8.1f us  %9.0f reports/s on one core\n",
                label, f.p50_us, f.p99_us, f.max_us, f.per_second_one_core);
    const auto tick = Clock::now();
    engine.Tick(Now());
    std::printf("%-44s one tick (offline clocks) %.2f ms\n", "",
                std::chrono::duration<double, std::milli>(Clock::now() - tick).count());
    return f;
  };
  std::printf("%zu hosts, %zu reports per run\n", host_count, report_count);
  // Alternated three times, the best of each kept: the machine is shared.
  const auto best = [](const Figures& a, const Figures& b) {
    return Figures{std::min(a.p50_us, b.p50_us), std::min(a.p99_us, b.p99_us),
                   std::min(a.max_us, b.max_us),
                   std::max(a.per_second_one_core, b.per_second_one_core)};
  };
  const std::string some_label = std::to_string(rule_count) + " rules on every host";
  const std::string more_label = std::to_string(rule_count) + " rules + 1000 selecting no host";
  Figures none{1e9, 1e9, 1e9, 0}, some = none, more = none;
  for (int round = 0; round < 3; ++round) {
    more = best(more, run(rule_count, 1000, more_label.c_str()));
    none = best(none, run(0, 0, "no rules"));
    some = best(some, run(rule_count, 0, some_label.c_str()));
  }
  std::printf("cost of %zu rules per report: %.2f us (%.3f us per rule)\n", rule_count,
              some.p50_us - none.p50_us, (some.p50_us - none.p50_us) / std::max<size_t>(1, rule_count));
  std::printf("ratio with 1000 non-matching rules / without: p50 %.2f, p99 %.2f\n",
              more.p50_us / some.p50_us, more.p99_us / some.p99_us);
  std::printf("headroom at 6000 reports/s on one core: %.1fx\n", some.per_second_one_core / 6000);

  // Four ingest threads at once, as the network core's threads call it.
  {
    alerts::Engine engine(db, notifier, options);
    (void)engine.Load(Now());
    for (const json& body : RuleBodies(rule_count)) (void)engine.AddRule(*alerts::ParseRule(body), Now());
    for (const std::string& h : hosts) engine.OnReport(h, reports[0], Now());
    std::atomic<size_t> done{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = t; i < report_count; i += 4) {
          engine.OnReport(hosts[i % hosts.size()], reports[i % reports.size()], Now());
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& th : threads) th.join();
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    std::printf("4 threads, %zu rules: %.0f reports/s (%.1fx of 6000/s)\n", rule_count,
                done.load() / wall, done.load() / wall / 6000);
  }

  // From the report that crosses to the notifier, reports every second and
  // the engine's own tick running.
  {
    store::HostRow row;
    row.uuid = "latency-host";
    row.name = "latency";
    (void)db.AddHost(row);
    alerts::Engine engine(db, notifier, {});
    (void)engine.Load(Now());
    (void)engine.Start();
    (void)engine.AddRule(*alerts::ParseRule(json{{"name", "hot"}, {"condition", "cpu"},
                                                 {"threshold", 90}, {"duration", 2},
                                                 {"channels", {1}}}),
                         Now());
    const int before = notifier.count.load();
    json hot = reports[0];
    hot["cpu"]["usage"] = 99.0;
    const auto crossed = Clock::now();
    // Reports every second, with the phase of a real agent against the crossing.
    while (notifier.count.load() == before && Clock::now() - crossed < 10s) {
      engine.OnReport("latency-host", hot, Now());
      std::this_thread::sleep_for(1s);
    }
    engine.Stop();
    const double beyond =
        std::chrono::duration<double>(notifier.last - crossed).count() - 2.0;
    std::printf("threshold crossed -> notifier: %.3f s beyond the 2 s duration (reports every 1 s)\n",
                beyond);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
