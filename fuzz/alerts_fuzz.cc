// Alert rules and silences as the browser sends them, and reports as agents
// send them. Parts: a rule (0), a silence (1), a report (2). What parses
// must read back the same from what the store keeps, and no report yields a
// value that is not a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "dashboard/app/alerts/rule.h"
#include "fuzz_support.h"

namespace {

using namespace vorlix;
using namespace vorlix::dashboard;
using json = nlohmann::json;

constexpr store::Millis kNow = 1'700'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quietLog();
  const std::vector<std::string_view> parts = fuzz::splitParts(fuzz::asText(data, size), 3);

  const json rule_body = json::parse(parts[0], nullptr, false);
  Result<alerts::Rule> rule = alerts::ParseRule(rule_body);
  if (rule.ok()) {
    const json kept = alerts::RuleJson(*rule);
    Result<alerts::Rule> again = alerts::ParseRule(json::parse(kept.dump()));
    VORLIX_FUZZ_CHECK(again.ok(), kept.dump());
    VORLIX_FUZZ_CHECK(alerts::RuleJson(*again) == kept, kept.dump());
    VORLIX_FUZZ_CHECK(!alerts::Describe(*rule).empty(), kept.dump());
  }

  Result<store::Silence> silence = alerts::ParseSilence(json::parse(parts[1], nullptr, false), kNow);
  if (silence.ok()) {
    VORLIX_FUZZ_CHECK(silence->ends_at > silence->starts_at, parts[1]);
    for (store::Millis at : {silence->starts_at, silence->ends_at, kNow, silence->until}) {
      (void)alerts::SilenceCovers(*silence, 1, "host", at);
    }
  }

  const alerts::Figures figures = alerts::FiguresOf(json::parse(parts[2], nullptr, false));
  if (rule.ok()) {
    if (std::optional<double> value = alerts::ReportValue(*rule, figures)) {
      VORLIX_FUZZ_CHECK(std::isfinite(*value), parts[2]);
    }
  }
  return 0;
}
