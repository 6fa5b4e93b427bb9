// Logging a huge "agent.message" as the event dispatch does, beside parsing
// the same message with nlohmann/json (work the agent must do anyway to read
// it): time of each, bytes that reach the log, and how far the resident
// memory peaks above its level before the log call. The goals: the log costs
// a small fraction of the parse, keeps about 4 KiB, and adds no copy of the
// message.
//   log_bench [MIB] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "link/events/dispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// Sets the peak back to the current level, so that VmHWM shows the peak of
// what follows. False where the kernel cannot.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string text =
      R"({"text":")" + std::string(mib << 20, 'm') + R"(","from":"bench","n":[1,2,3]})";

  size_t logged = 0;
  vorlix::log::SetSink([&logged](std::string_view line) { logged += line.size(); });

  std::vector<double> parse_ms, log_ms;
  long peak_extra_kib = -1;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    nlohmann::json params = nlohmann::json::parse(text);
    parse_ms.push_back(millis(Clock::now() - start));

    logged = 0;
    const bool peak_known = resetPeak();
    const long before = statusKiB("VmRSS");
    start = Clock::now();
    vorlix::server::processV2Event(nullptr, "agent.message", params, "");
    log_ms.push_back(millis(Clock::now() - start));
    if (peak_known) peak_extra_kib = std::max(peak_extra_kib, statusKiB("VmHWM") - before);
  }
  vorlix::log::SetSink({});

  const double parse = median(parse_ms), log = median(log_ms);
  std::printf("message: %zu MiB, %d rounds (medians)\n", mib, rounds);
  std::printf("parse (nlohmann::json::parse, the anchor): %9.2f ms\n", parse);
  std::printf("log of the event:                          %9.2f ms\n", log);
  std::printf("log / parse: %.2g\n", log / parse);
  std::printf("bytes logged per message: %zu\n", logged);
  if (peak_extra_kib >= 0) {
    std::printf("resident memory peak above the level before the log call: %ld KiB\n",
                peak_extra_kib);
  } else {
    std::printf("resident memory peak: not measurable here (no clear_refs)\n");
  }
  return 0;
}
