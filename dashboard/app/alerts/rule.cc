/*
 * Converts alert rules and silences between JSON and their structs, checking fields against fixed
 * limits, and takes from a host's report the figures that conditions compare. One table gives each
 * condition its name, unit and largest threshold, and parsing, output and descriptions all read
 * it. A report passes through FiguresOf once, then ReportValue picks the figure a rule needs and
 * leaves the comparison to its caller. The parsers don't check that the hosts, rules, ping tasks
 * or channels they name exist. Nothing here keeps state or reads the clock: the current time is
 * passed in.
 */
#include "dashboard/app/alerts/rule.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "common/format.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;

// Text limits count bytes, so a name in a multi-byte script reaches its limit with fewer
// characters. The limits for names, hosts, versions, reasons and tags are also written out in
// error texts, which must change with them.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxHosts = 1000;
constexpr size_t kMaxChannels = 100;
constexpr size_t kMaxVersion = 64;
constexpr size_t kMaxReason = 512;
constexpr size_t kMaxTag = 64;
// In seconds, like the repeat limits below: 604800, one week.
constexpr int64_t kMaxDuration = 7 * 24 * 3600;
// Smallest reminder interval other than 0, which turns reminders off.
constexpr int64_t kMinRepeat = 60;
constexpr int64_t kMaxRepeat = 30 * 24 * 3600;
// In milliseconds, unlike the limits above, because silences are kept in Unix milliseconds:
// 86400000.
constexpr Millis kDay = 24 * 3600 * 1000;

// One row of the condition table. The name is the word used in JSON, and max is in the condition's
// own unit.
struct ConditionEntry {
  Condition condition;
  std::string_view name;
  std::string_view unit;
  double max;  // largest threshold
};
// Finite on purpose of the range check: it can still be compared and printed as the upper bound in
// the error text.
constexpr double kNoMax = 1e18;
// Every Condition needs a row here, or EntryOf would give it the name and unit of the first one. A
// new name also belongs in the list inside ParseRule's error text. version has a max of 0 because
// it compares text and takes no threshold.
constexpr ConditionEntry kConditions[] = {
    {Condition::kOffline, "offline", "s", 30 * 24 * 3600},
    {Condition::kCpu, "cpu", "%", 100},
    {Condition::kMemory, "memory", "%", 100},
    {Condition::kSwap, "swap", "%", 100},
    {Condition::kDisk, "disk", "%", 100},
    {Condition::kLoad, "load", "", 1e6},
    {Condition::kUpload, "upload", "B/s", kNoMax},
    {Condition::kDownload, "download", "B/s", kNoMax},
    {Condition::kTraffic, "traffic", "B", kNoMax},
    {Condition::kTcp, "tcp", "", 1e9},
    {Condition::kUdp, "udp", "", 1e9},
    {Condition::kPingFail, "ping_fail", "", 10000},
    {Condition::kPingLatency, "ping_latency", "ms", 1e7},
    {Condition::kVersion, "version", "", 0},
};

// The fallback is reached only by a value without a row. It keeps the function returning a valid
// reference into the table.
const ConditionEntry& EntryOf(Condition condition) {
  for (const ConditionEntry& e : kConditions) {
    if (e.condition == condition) return e;
  }
  return kConditions[0];
}

// Refuses control characters and lets all other bytes through. The cast matters where char is
// signed: the UTF-8 bytes of "é" would be negative there and count as below 0x20.
bool Printable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Treats null like an absent key, so {"duration": null} takes the default. The pointer leads into
// the given object and is valid only as long as that is.
const json* Find(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// An integer member in [lo, hi]; `fallback` when absent.
Result<int64_t> IntIn(const json& body, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  const json* v = Find(body, key);
  // The fallback is returned without a range check, so a caller can pass one outside the range to
  // recognise a missing key.
  if (v == nullptr) return fallback;
  // 5.0 and true are not integers and are refused. An unsigned number above INT64_MAX turns
  // negative when converted, and lo stops it, being 0 or 1 for every caller here.
  if (!v->is_number_integer() || v->get<int64_t>() < lo || v->get<int64_t>() > hi) {
    return Errorf("%s must be a whole number from %d to %d", key, lo, hi);
  }
  return v->get<int64_t>();
}

Result<std::string> StringOf(const json& body, const char* key, std::string fallback) {
  const json* v = Find(body, key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) return Errorf("%s must be a string", key);
  return v->get<std::string>();
}

// A figure nested one level down, such as cpu.usage. A missing key, a wrong type or a non-finite
// number gives nothing, so a faulty report leaves a gap instead of a false 0.
std::optional<double> Number(const json& object, const char* outer, const char* inner) {
  const auto o = object.find(outer);
  if (o == object.end() || !o->is_object()) return std::nullopt;
  const auto v = o->find(inner);
  if (v == o->end() || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> Percent(const json& report, const char* key) {
  const std::optional<double> total = Number(report, key, "total");
  const std::optional<double> used = Number(report, key, "used");
  // A total of 0, as on a host without swap, gives no figure at all and avoids the division. Used
  // 3 of total 4 gives 75.
  if (!total || !used || *total <= 0) return std::nullopt;
  return *used / *total * 100;
}

std::string Trim(double v) { return NumberText(v); }

}  // namespace

std::string NumberText(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  // Fixed notation keeps large values out of exponent form. The decimal point then stops the
  // removal of zeros: 100 becomes "100.000000", then "100.", then "100", and 0.5 keeps its digit.
  std::snprintf(buf, sizeof(buf), "%.6f", v);
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string_view ConditionName(Condition condition) { return EntryOf(condition).name; }

std::string Unit(const Rule& rule) { return std::string(EntryOf(rule.condition).unit); }

// Lists the exceptions, so a new condition counts as report-based until it is named here.
// ReportValue needs a case for each condition that this accepts.
bool FromReports(Condition c) {
  return c != Condition::kOffline && c != Condition::kPingFail && c != Condition::kPingLatency &&
         c != Condition::kVersion;
}

bool FromPings(Condition c) { return c == Condition::kPingFail || c == Condition::kPingLatency; }

// The cast is required because isalnum is undefined for negative values, which bytes above 0x7f
// can be where char is signed.
bool ValidTag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kMaxTag && std::all_of(tag.begin(), tag.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
           c == ':';
  });
}

// Stops at the first error, so the operator sees one at a time. Only the keys that the chosen
// select and condition use are read: a hosts list sent with select "tag" is ignored and the field
// keeps its default. The id stays 0 for the caller to fill.
Result<Rule> ParseRule(const json& body) {
  if (!body.is_object()) return Error::New("a rule is a JSON object");
  Rule rule;
  Result<std::string> name = StringOf(body, "name", "");
  if (!name.ok()) return name.error();
  if (name->empty() || name->size() > kMaxName || !Printable(*name)) {
    return Error::New("name is required (1 to 128 printable bytes)");
  }
  rule.name = *name;
  if (const json* enabled = Find(body, "enabled")) {
    if (!enabled->is_boolean()) return Error::New("enabled must be true or false");
    rule.enabled = enabled->get<bool>();
  }

  Result<std::string> select = StringOf(body, "select", "all");
  if (!select.ok()) return select.error();
  if (*select == "all") {
    rule.select = Select::kAll;
  } else if (*select == "hosts") {
    rule.select = Select::kHosts;
    const json* hosts = Find(body, "hosts");
    // The length is checked on the list as sent, before duplicates are dropped. An empty list is
    // refused because the rule would apply to no host.
    if (hosts == nullptr || !hosts->is_array() || hosts->empty() || hosts->size() > kMaxHosts) {
      return Error::New("hosts must be a list of 1 to 1000 host ids");
    }
    for (const json& h : *hosts) {
      if (!h.is_string() || h.get<std::string>().empty()) {
        return Error::New("hosts must be a list of 1 to 1000 host ids");
      }
      const std::string uuid = h.get<std::string>();
      // Keeps the first of equal ids, in the order given. The search is linear, which the limit of
      // 1000 keeps bounded.
      if (std::find(rule.hosts.begin(), rule.hosts.end(), uuid) == rule.hosts.end()) {
        rule.hosts.push_back(uuid);
      }
    }
  } else if (*select == "tag") {
    rule.select = Select::kTag;
    Result<std::string> tag = StringOf(body, "tag", "");
    // A missing tag arrives as an empty string, which ValidTag refuses, so the key is required for
    // this select.
    if (!tag.ok() || !ValidTag(*tag)) {
      return Error::New("tag must be 1 to 64 letters, digits, '-', '_', '.' or ':'");
    }
    rule.tag = *tag;
  } else {
    return Error::New("select must be all, hosts or tag");
  }

  Result<std::string> condition = StringOf(body, "condition", "");
  if (!condition.ok()) return condition.error();
  // A missing condition is an empty string here and matches no row, so it gets the same list of
  // valid names as a misspelt one.
  const auto entry = std::find_if(std::begin(kConditions), std::end(kConditions),
                                  [&](const ConditionEntry& e) { return e.name == *condition; });
  if (entry == std::end(kConditions)) {
    return Error::New(
        "condition must be one of offline, cpu, memory, swap, disk, load, upload, download, "
        "traffic, tcp, udp, ping_fail, ping_latency, version");
  }
  rule.condition = entry->condition;

  // The version condition compares text, so a threshold in the body is not read and stays 0.
  if (rule.condition == Condition::kVersion) {
    Result<std::string> version = StringOf(body, "version", "");
    if (!version.ok() || version->empty() || version->size() > kMaxVersion ||
        !Printable(*version)) {
      return Error::New("version is required (1 to 64 printable bytes)");
    }
    rule.version = *version;
  } else {
    const json* threshold = Find(body, "threshold");
    // These two count seconds without a report and failed probes, where 0 would ask for no outage
    // at all. For the others 0 is a useful limit, such as any swap use.
    const double min = rule.condition == Condition::kOffline || rule.condition == Condition::kPingFail
                           ? 1
                           : 0;
    // The null and type tests must come first, since the conversions after them need a number.
    // Both bounds are allowed: cpu accepts 0 and 100 but not 100.5.
    if (threshold == nullptr || !threshold->is_number() ||
        !std::isfinite(threshold->get<double>()) || threshold->get<double>() < min ||
        threshold->get<double>() > entry->max) {
      return Errorf("threshold must be a number from %s to %s", Trim(min), Trim(entry->max));
    }
    rule.threshold = threshold->get<double>();
    // Probes come whole: 3 and 3.0 pass, 2.5 is refused.
    if (rule.condition == Condition::kPingFail && rule.threshold != std::floor(rule.threshold)) {
      return Error::New("threshold of ping_fail is a whole number of probes");
    }
  }
  if (rule.condition == Condition::kTraffic) {
    Result<std::string> direction = StringOf(body, "direction", "sum");
    if (!direction.ok() || (*direction != "up" && *direction != "down" && *direction != "sum")) {
      return Error::New("direction must be up, down or sum");
    }
    rule.direction = *direction;
  }
  if (FromPings(rule.condition)) {
    // The fallback 0 lies outside the range on purpose, so a missing key gets past IntIn and is
    // caught by the test for 0.
    Result<int64_t> task = IntIn(body, "ping_task", 0, 1, INT64_MAX);
    if (!task.ok() || *task == 0) return Error::New("ping_task must be a ping task id");
    rule.ping_task = *task;
  }

  Result<int64_t> duration = IntIn(body, "duration", 0, 0, kMaxDuration);
  if (!duration.ok()) return duration.error();
  rule.duration_seconds = *duration;
  Result<int64_t> repeat = IntIn(body, "repeat", 0, 0, kMaxRepeat);
  if (!repeat.ok()) return repeat.error();
  // IntIn already limits the value to between 0 and the maximum. This cuts out 1 to 59, which
  // would send reminders too often.
  if (*repeat != 0 && *repeat < kMinRepeat) {
    return Errorf("repeat must be 0 (never) or %d to %d seconds", kMinRepeat, kMaxRepeat);
  }
  rule.repeat_seconds = *repeat;
  Result<std::string> severity = StringOf(body, "severity", "warning");
  if (!severity.ok() ||
      (*severity != "info" && *severity != "warning" && *severity != "critical")) {
    return Error::New("severity must be info, warning or critical");
  }
  rule.severity = *severity;
  if (const json* channels = Find(body, "channels")) {
    if (!channels->is_array() || channels->size() > kMaxChannels) {
      return Error::New("channels must be a list of channel ids");
    }
    for (const json& c : *channels) {
      // Ids start at 1. The test for 0 or less also catches huge unsigned numbers that turn
      // negative when converted.
      if (!c.is_number_integer() || c.get<int64_t>() <= 0) {
        return Error::New("channels must be a list of channel ids");
      }
      if (std::find(rule.channels.begin(), rule.channels.end(), c.get<int64_t>()) ==
          rule.channels.end()) {
        rule.channels.push_back(c.get<int64_t>());
      }
    }
  }
  return rule;
}

// Writes the keys that ParseRule reads, so a client can change a rule it fetched and send it back.
// hosts and tag appear even when empty, but direction, ping_task and version only for the
// conditions that use them.
json RuleJson(const Rule& rule) {
  json out = {{"id", rule.id},
              {"name", rule.name},
              {"enabled", rule.enabled},
              {"select", rule.select == Select::kAll     ? "all"
                         : rule.select == Select::kHosts ? "hosts"
                                                         : "tag"},
              {"hosts", rule.hosts},
              {"tag", rule.tag},
              {"condition", ConditionName(rule.condition)},
              {"threshold", rule.threshold},
              {"duration", rule.duration_seconds},
              {"severity", rule.severity},
              {"repeat", rule.repeat_seconds},
              {"channels", rule.channels}};
  if (rule.condition == Condition::kTraffic) out["direction"] = rule.direction;
  if (FromPings(rule.condition)) out["ping_task"] = rule.ping_task;
  if (rule.condition == Condition::kVersion) out["version"] = rule.version;
  return out;
}

std::string Describe(const Rule& rule) {
  std::string text;
  switch (rule.condition) {
    case Condition::kOffline:
      text = Format("no report for %s s", Trim(rule.threshold));
      break;
    case Condition::kVersion:
      text = Format("agent version is not %s", rule.version);
      break;
    case Condition::kPingFail:
      text = Format("ping task %d failing %s times in a row", rule.ping_task, Trim(rule.threshold));
      break;
    case Condition::kPingLatency:
      text = Format("ping task %d latency above %s ms", rule.ping_task, Trim(rule.threshold));
      break;
    case Condition::kTraffic:
      text = Format("monthly traffic (%s) above %s B", rule.direction, Trim(rule.threshold));
      break;
    // The remaining conditions share one pattern. The space belongs to the unit, so load, which
    // has none, reads "load above 4" without a trailing blank.
    default: {
      const std::string unit = Unit(rule);
      text = Format("%s above %s%s", ConditionName(rule.condition), Trim(rule.threshold),
                    unit.empty() ? "" : " " + unit);
    }
  }
  if (rule.duration_seconds > 0) text += Format(" for %d s", rule.duration_seconds);
  return text;
}

// The quoted keys are the report's own names, so memory is read from "ram". A report that isn't an
// object gives figures that are all empty.
Figures FiguresOf(const json& report) {
  Figures f;
  if (!report.is_object()) return f;
  f.cpu = Number(report, "cpu", "usage");
  f.memory = Percent(report, "ram");
  f.swap = Percent(report, "swap");
  f.disk = Percent(report, "disk");
  f.load = Number(report, "load", "load1");
  f.upload = Number(report, "network", "up");
  f.download = Number(report, "network", "down");
  f.traffic_up = Number(report, "network", "totalUp");
  f.traffic_down = Number(report, "network", "totalDown");
  f.tcp = Number(report, "connections", "tcp");
  f.udp = Number(report, "connections", "udp");
  return f;
}

std::optional<double> ReportValue(const Rule& rule, const Figures& f) {
  switch (rule.condition) {
    case Condition::kCpu:
      return f.cpu;
    case Condition::kMemory:
      return f.memory;
    case Condition::kSwap:
      return f.swap;
    case Condition::kDisk:
      return f.disk;
    case Condition::kLoad:
      return f.load;
    case Condition::kUpload:
      return f.upload;
    case Condition::kDownload:
      return f.download;
    case Condition::kTraffic:
      if (rule.direction == "up") return f.traffic_up;
      if (rule.direction == "down") return f.traffic_down;
      // A sum needs both directions. With one missing the total would come out too low and could
      // hide traffic over the threshold, so there is no value at all.
      if (!f.traffic_up || !f.traffic_down) return std::nullopt;
      return *f.traffic_up + *f.traffic_down;
    case Condition::kTcp:
      return f.tcp;
    case Condition::kUdp:
      return f.udp;
    // Offline, ping and version conditions end here: no figure of a report answers them.
    default:
      return std::nullopt;
  }
}

// Fills in what the operator may choose. The id, author and creation time are left for the caller.
Result<store::Silence> ParseSilence(const json& body, Millis now) {
  if (!body.is_object()) return Error::New("a silence is a JSON object");
  store::Silence s;
  Result<int64_t> rule = IntIn(body, "rule", 0, 0, INT64_MAX);
  if (!rule.ok()) return Error::New("rule must be a rule id (0 or absent: every rule)");
  s.rule_id = *rule;
  Result<std::string> host = StringOf(body, "host", "");
  if (!host.ok()) return Error::New("host must be a host id (empty or absent: every host)");
  s.host_uuid = *host;
  // A quarter of the int64 range is far beyond any real date and keeps later sums and differences
  // of such times from overflowing.
  Result<int64_t> starts = IntIn(body, "starts_at", now, 0, INT64_MAX / 4);
  Result<int64_t> ends = IntIn(body, "ends_at", 0, 0, INT64_MAX / 4);
  // A missing ends_at becomes 0, which can't be after a start of 0 or more, so the end is
  // required. A window already in the past is accepted.
  if (!starts.ok() || !ends.ok() || *ends <= *starts) {
    return Error::New("starts_at and ends_at are Unix milliseconds with starts_at < ends_at");
  }
  s.starts_at = *starts;
  s.ends_at = *ends;
  Result<std::string> repeat = StringOf(body, "repeat", "");
  if (!repeat.ok() || (*repeat != "" && *repeat != "daily" && *repeat != "weekly")) {
    return Error::New("repeat must be empty, daily or weekly");
  }
  s.repeat = *repeat;
  if (!s.repeat.empty()) {
    const Millis period = s.repeat == "daily" ? kDay : 7 * kDay;
    // A window as long as its period would leave no gap and cover everything. A daily one of 23
    // hours passes, one of 24 is refused.
    if (s.ends_at - s.starts_at >= period) {
      return Error::New("a repeated window must be shorter than its period");
    }
    Result<int64_t> until = IntIn(body, "until", 0, 0, INT64_MAX / 4);
    // At or after ends_at, so the first window runs to its full length.
    if (!until.ok() || (*until != 0 && *until < s.ends_at)) {
      return Error::New("until must be 0 (for ever) or a time after ends_at");
    }
    s.until = *until;
  }
  Result<std::string> reason = StringOf(body, "reason", "");
  if (!reason.ok() || reason->size() > kMaxReason || !Printable(*reason)) {
    return Error::New("reason must be at most 512 printable bytes");
  }
  s.reason = *reason;
  return s;
}

json SilenceJson(const store::Silence& s) {
  return {{"id", s.id},           {"rule", s.rule_id},       {"host", s.host_uuid},
          {"starts_at", s.starts_at}, {"ends_at", s.ends_at}, {"repeat", s.repeat},
          {"until", s.until},     {"reason", s.reason},      {"created_by", s.created_by},
          {"created_at", s.created_at}};
}

// Windows include their start and exclude their end, so two that meet at one moment don't overlap.
// Rule 0 and an empty host match everything.
bool SilenceCovers(const store::Silence& s, int64_t rule_id, std::string_view host_uuid,
                   Millis now) {
  if (s.rule_id != 0 && s.rule_id != rule_id) return false;
  if (!s.host_uuid.empty() && s.host_uuid != host_uuid) return false;
  // Must come before the remainder below: before the start it would be zero or negative, less than
  // the window's length, and the silence would seem active.
  if (now < s.starts_at) return false;
  if (s.repeat.empty()) return now < s.ends_at;
  // Ends the repetition at that moment, even in the middle of a window.
  if (s.until != 0 && now >= s.until) return false;
  const Millis period = s.repeat == "daily" ? kDay : 7 * kDay;
  // How far now lies into the current period. Take a daily silence of 8 hours: 28 hours after
  // starts_at this gives 4 hours, which is covered, and after 34 hours it gives 10, which is not.
  // Periods have a fixed length, so the local hour shifts when clocks change.
  const Millis into = (now - s.starts_at) % period;
  return into < s.ends_at - s.starts_at;
}

}  // namespace vorlix::dashboard::alerts
