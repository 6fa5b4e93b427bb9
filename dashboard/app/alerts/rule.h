// Alert rules and silences as the browser API writes them and the store
// keeps them (the same JSON), and the figures of a report that conditions
// compare.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::alerts {

using store::Millis;

enum class Condition {
  kOffline,      // no report for `threshold` seconds
  kCpu,          // percent
  kMemory,       // percent of RAM used
  kSwap,         // percent of swap used (no swap: never)
  kDisk,         // percent of disk used
  kLoad,         // 1-minute load average
  kUpload,       // bytes per second
  kDownload,     // bytes per second
  kTraffic,      // bytes since the host's monthly reset ("totalUp"/"totalDown")
  kTcp,          // connections
  kUdp,          // connections
  kPingFail,     // failed probes of a ping task in a row
  kPingLatency,  // milliseconds of a ping task's probes
  kVersion,      // the agent's version differs from `version`
};

enum class Select { kAll, kHosts, kTag };

struct Rule {
  int64_t id = 0;
  std::string name;
  bool enabled = true;
  Select select = Select::kAll;
  std::vector<std::string> hosts;  // Select::kHosts
  std::string tag;                 // Select::kTag
  Condition condition = Condition::kCpu;
  double threshold = 0;
  std::string direction = "sum";  // kTraffic: "up", "down" or "sum"
  int64_t ping_task = 0;          // kPingFail, kPingLatency
  std::string version;            // kVersion
  int64_t duration_seconds = 0;   // how long it must hold to fire, and be clear to resolve
  std::string severity = "warning";
  int64_t repeat_seconds = 0;  // reminders while firing; 0: none
  std::vector<int64_t> channels;
};

// A rule from the API's JSON (its "id" is not read). Errors are for the
// operator: "threshold must be a number from 0 to 100".
Result<Rule> ParseRule(const nlohmann::json& body);
nlohmann::json RuleJson(const Rule& rule);

std::string_view ConditionName(Condition condition);
std::string Unit(const Rule& rule);
// A number as operators read it: 90, 0.5, 1000000 (six decimals at most).
std::string NumberText(double value);
// "cpu above 90 % for 300 s"
std::string Describe(const Rule& rule);

// What the report-based conditions read, taken once per report. Absent
// members of the report stay empty and their conditions are not evaluated.
struct Figures {
  std::optional<double> cpu, memory, swap, disk, load, upload, download;
  std::optional<double> traffic_up, traffic_down, tcp, udp;
};
Figures FiguresOf(const nlohmann::json& report);
// The value a report-based rule compares; nothing for the other conditions
// or when the report lacks it.
std::optional<double> ReportValue(const Rule& rule, const Figures& figures);
bool FromReports(Condition condition);
bool FromPings(Condition condition);

// A silence from the API's JSON; `now` fills an absent start.
Result<store::Silence> ParseSilence(const nlohmann::json& body, Millis now);
nlohmann::json SilenceJson(const store::Silence& silence);
// Whether the silence covers the rule on the host at `now`.
bool SilenceCovers(const store::Silence& silence, int64_t rule_id, std::string_view host_uuid,
                   Millis now);

// A host tag: 1 to 64 bytes of letters, digits, "-", "_", "." and ":".
bool ValidTag(std::string_view tag);

}  // namespace vorlix::dashboard::alerts
