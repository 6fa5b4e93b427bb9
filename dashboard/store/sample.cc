// The figures of an agent's report. The report comes from the network, so
// nothing in it is trusted: members of the wrong type count as absent, and
// no value may turn into NaN or overflow a field.
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/format.h"
#include "common/json_bind.h"
#include "dashboard/store/store.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::store {
namespace {

using Json = nlohmann::json;

// Reports are three levels deep; anything far deeper is not a report.
constexpr size_t kMaxReportDepth = 32;

// Null both when the key is missing and when the value searched is not an object. The result
// points into the parsed document and is valid only as long as that lives.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double v = 0;
  // nlohmann::json counts unsigned values as integers too, so the unsigned test has to come first.
  if (value->is_number_unsigned()) {
    v = static_cast<double>(value->get<uint64_t>());
  } else if (value->is_number_integer()) {
    v = static_cast<double>(value->get<int64_t>());
  } else {
    v = value->get<double>();
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

double real(const Json& object, const char* key) {
  return number(member(object, key)).value_or(0);
}

// Clamps instead of failing: -5 gives 0, 2.9 gives 2 and 1e20 gives the largest uint64_t.
uint64_t unsignedValue(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) return 0;  // negative
  const double v = value->get<double>();
  if (!(v > 0)) return 0;  // negative or NaN
  // The bound is 2^64, the first double too large for the field; casting it would be undefined
  // behaviour.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Clamps at both ends and cuts fractions toward zero, so -3.7 gives -3 and 1e30 gives the largest
// int64_t.
int64_t signedValue(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_unsigned()) {
    const uint64_t v = value->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  const double v = value->get<double>();
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits, so only lower values are clamped; 2^63 does not fit, hence the >= above.
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// A section that is missing or of another type reads as an empty object, so its figures fall back
// to their defaults. The static keeps the returned reference valid after the call.
const Json& object(const Json& report, const char* key) {
  static const Json kEmpty = Json::object();
  const Json* value = member(report, key);
  return value != nullptr && value->is_object() ? *value : kEmpty;
}

}  // namespace

// Fails only when the text as a whole is unusable. An empty object is a valid report and gives
// zeros with a gpu_usage of -1.
Result<Sample> SampleFromReport(std::string_view report_json) {
  try {
    // Works on the raw text, so the depth is known before the parser builds anything.
    if (!JsonNestingWithin(report_json, kMaxReportDepth)) {
      return Error::New("failed to read report: nested too deeply");
    }
    Result<Json> parsed = ParseJSON(report_json);
    if (!parsed.ok()) return Error::Wrap("failed to read report", parsed.error());
    const Json& report = *parsed;
    if (!report.is_object()) {
      return Errorf("failed to read report: a %s, not an object", JSONKindName(report));
    }
    Sample s;
    s.cpu = real(object(report, "cpu"), "usage");
    const Json& ram = object(report, "ram");
    s.ram_total = unsignedValue(ram, "total");
    s.ram_used = unsignedValue(ram, "used");
    const Json& swap = object(report, "swap");
    s.swap_total = unsignedValue(swap, "total");
    s.swap_used = unsignedValue(swap, "used");
    const Json& disk = object(report, "disk");
    s.disk_total = unsignedValue(disk, "total");
    s.disk_used = unsignedValue(disk, "used");
    const Json& load = object(report, "load");
    s.load1 = real(load, "load1");
    s.load5 = real(load, "load5");
    s.load15 = real(load, "load15");
    const Json& network = object(report, "network");
    s.net_up = unsignedValue(network, "up");
    s.net_down = unsignedValue(network, "down");
    s.net_total_up = unsignedValue(network, "totalUp");
    s.net_total_down = unsignedValue(network, "totalDown");
    const Json& connections = object(report, "connections");
    s.tcp = signedValue(connections, "tcp");
    s.udp = signedValue(connections, "udp");
    s.uptime = unsignedValue(report, "uptime");
    s.process = signedValue(report, "process");
    // Only the detailed form carries a usage; the model-name form does not.
    s.gpu_usage = -1;
    if (auto usage = number(member(object(report, "gpu"), "average_usage"))) {
      // -1 stands for no usage reported, so a negative figure is raised to 0 to keep the two
      // apart.
      s.gpu_usage = std::max(0.0, *usage);
    }
    return s;
  } catch (const std::exception& e) {
    return Errorf("failed to read report: %s", e.what());
  }
}

}  // namespace vorlix::dashboard::store
