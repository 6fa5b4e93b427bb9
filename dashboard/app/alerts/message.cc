/*
 * Turns one alert notification into the forms it takes elsewhere: a JSON record that can be read
 * back, a title and plain text, the webhook body, and the output of an operator's template. Title
 * is the first line of Text, and both feed WebhookBody and the template fields, so a change of
 * wording reaches all of these. RenderTemplate asks FieldValue for each name it meets, and
 * ValidateTemplate runs that same path on SampleNotification, so a template is checked by
 * rendering it. The stored JSON and the webhook JSON are separate layouts and change
 * independently.
 */
#include "dashboard/app/alerts/message.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/format.h"
#include "common/json_writer.h"
#include "dashboard/app/alerts/outbound.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;

// In bytes. RenderTemplate compares after each substitution, so a template that repeats a long
// field stops early.
constexpr size_t kMaxRendered = 256 * 1024;

// Zero or less means "no time" and gives an empty text, so {{resolved_at}} renders as nothing
// while an alert still fires.
std::string TimeText(store::Millis ms) {
  if (ms <= 0) return "";
  return FormatRFC3339Nano(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)),
                           true);
}

// Uses the JSON number form, so {{value}} can stand without quotes in a JSON template.
std::string NumberText(double v) {
  std::string out;
  AppendJsonFloat(out, v);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for a negative int other than EOF, which a plain char above 0x7f can
  // become; hence the cast through unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// 97.5 with "%" gives "97.5 %"; an empty unit leaves no trailing blank.
std::string WithUnit(double value, const std::string& unit) {
  return unit.empty() ? NumberText(value) : NumberText(value) + " " + unit;
}

// The value of a template field; nothing for an unknown name.
std::optional<std::string> FieldValue(std::string_view name, const Notification& n) {
  // Keep these names equal to the list in TemplateFields: a name missing here is refused by
  // RenderTemplate even if it is listed there.
  if (name == "kind") return std::string(KindName(n.kind));
  if (name == "alert_event_id") return std::to_string(n.alert_event_id);
  if (name == "rule_id") return std::to_string(n.rule_id);
  if (name == "rule") return n.rule_name;
  if (name == "severity") return n.severity;
  if (name == "host") return n.host_name;
  if (name == "host_uuid") return n.host_uuid;
  if (name == "condition") return n.condition;
  if (name == "value") return NumberText(n.value);
  if (name == "threshold") return NumberText(n.threshold);
  if (name == "unit") return n.unit;
  if (name == "started_at") return TimeText(n.started_at);
  if (name == "resolved_at") return TimeText(n.resolved_at);
  if (name == "time") return TimeText(n.time);
  if (name == "url") return n.url;
  if (name == "title") return Title(n);
  if (name == "message") return Text(n);
  return std::nullopt;
}

// Strips blanks and tabs only. A line break inside the braces stays part of the name, which then
// matches no field.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// NotificationToJson stores these words and NotificationFromJson compares against the same ones,
// so renaming one makes records already stored unreadable.
std::string_view KindName(Notification::Kind kind) {
  switch (kind) {
    case Notification::Kind::kFiring:
      return "firing";
    case Notification::Kind::kResolved:
      return "resolved";
    case Notification::Kind::kReminder:
      return "reminder";
    case Notification::Kind::kTest:
      return "test";
  }
  return "firing";
}

// The keys must match those NotificationFromJson reads; a key changed on one side only would
// silently come back as that field's default. Times stay raw milliseconds, with 0 for "not
// resolved".
json NotificationToJson(const Notification& n) {
  return json{{"kind", KindName(n.kind)},      {"alert_event_id", n.alert_event_id},
              {"rule_id", n.rule_id},          {"rule", n.rule_name},
              {"severity", n.severity},        {"host_uuid", n.host_uuid},
              {"host", n.host_name},           {"condition", n.condition},
              {"value", n.value},              {"threshold", n.threshold},
              {"unit", n.unit},                {"started_at", n.started_at},
              {"resolved_at", n.resolved_at},  {"time", n.time},
              {"url", n.url}};
}

Result<Notification> NotificationFromJson(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so one test covers both cases.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Error::New("a stored notification is not a JSON object");
  Notification n;
  const std::string kind = j.value("kind", "");
  if (kind == "firing") {
    n.kind = Notification::Kind::kFiring;
  } else if (kind == "resolved") {
    n.kind = Notification::Kind::kResolved;
  } else if (kind == "reminder") {
    n.kind = Notification::Kind::kReminder;
  } else if (kind == "test") {
    n.kind = Notification::Kind::kTest;
  } else {
    return Errorf("a stored notification has the unknown kind %q", kind);
  }
  // An absent key takes the default given, but a key that is present with the wrong type makes
  // value() throw; that becomes an ordinary error here.
  try {
    n.alert_event_id = j.value("alert_event_id", int64_t{0});
    n.rule_id = j.value("rule_id", int64_t{0});
    n.rule_name = j.value("rule", "");
    n.severity = j.value("severity", "");
    n.host_uuid = j.value("host_uuid", "");
    n.host_name = j.value("host", "");
    n.condition = j.value("condition", "");
    n.value = j.value("value", 0.0);
    n.threshold = j.value("threshold", 0.0);
    n.unit = j.value("unit", "");
    n.started_at = j.value("started_at", int64_t{0});
    n.resolved_at = j.value("resolved_at", int64_t{0});
    n.time = j.value("time", int64_t{0});
    n.url = j.value("url", "");
  } catch (const json::exception& e) {
    return Errorf("a stored notification has a field of the wrong type: %s", e.what());
  }
  return n;
}

std::string Title(const Notification& n) {
  switch (n.kind) {
    case Notification::Kind::kTest:
      return "Test notification from the dashboard";
    case Notification::Kind::kResolved:
      return Format("[RESOLVED] %s on %s", n.rule_name, n.host_name);
    case Notification::Kind::kReminder:
      return Format("[%s, still firing] %s on %s", Upper(n.severity), n.rule_name, n.host_name);
    // Leaves the switch for the plain form below, for example "[CRITICAL] disk full on web-1".
    case Notification::Kind::kFiring:
      break;
  }
  return Format("[%s] %s on %s", Upper(n.severity), n.rule_name, n.host_name);
}

std::string Text(const Notification& n) {
  std::string out = Title(n);
  // A test has no alert behind it, so the condition, times and link are left out.
  if (n.kind == Notification::Kind::kTest) {
    out += "\nThis channel works.";
    return out;
  }
  // The sample notification gives "cpu above 90 % for 5 min: 97.5 % (threshold 90 %)".
  out += Format("\n%s: %s (threshold %s)", n.condition, WithUnit(n.value, n.unit),
                WithUnit(n.threshold, n.unit));
  if (n.started_at > 0) out += "\nSince " + TimeText(n.started_at);
  if (n.resolved_at > 0) out += "\nResolved " + TimeText(n.resolved_at);
  if (!n.url.empty()) out += "\n" + n.url;
  return out;
}

std::string WebhookBody(const Notification& n) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("kind").String(KindName(n.kind));
  w.Key("alert_event_id").Int(n.alert_event_id);
  w.Key("rule_id").Int(n.rule_id);
  w.Key("rule").String(n.rule_name);
  w.Key("severity").String(n.severity);
  w.Key("host").BeginObject().Key("uuid").String(n.host_uuid).Key("name").String(n.host_name)
      .EndObject();
  w.Key("condition").String(n.condition);
  w.Key("value").Float(n.value);
  w.Key("threshold").Float(n.threshold);
  w.Key("unit").String(n.unit);
  w.Key("started_at").Int(n.started_at);
  // An unset time or link is written as null rather than 0 or "", and the key stays, so receivers
  // see the same members in every body.
  if (n.resolved_at > 0) {
    w.Key("resolved_at").Int(n.resolved_at);
  } else {
    w.Key("resolved_at").Null();
  }
  w.Key("time").Int(n.time);
  if (n.url.empty()) {
    w.Key("url").Null();
  } else {
    w.Key("url").String(n.url);
  }
  w.Key("title").String(Title(n));
  w.Key("message").String(Text(n));
  w.EndObject();
  return w.take();
}

const std::vector<std::string>& TemplateFields() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const std::vector<std::string> fields = {
      "kind",      "alert_event_id", "rule_id",    "rule", "severity", "host",
      "host_uuid", "condition",      "value",      "threshold", "unit", "started_at",
      "resolved_at", "time",         "url",        "title", "message"};
  return fields;
}

// Makes a single pass over the template. Inserted values are not scanned again, so a rule name
// that contains "{{" comes out literally.
Result<std::string> RenderTemplate(std::string_view tmpl, const Notification& n,
                                   bool json_escape) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    // Searching starts past the opening braces. In "on {{ host }}!" open is 3 and close is 11, the
    // name is cut from " host ", and scanning resumes at 13 with "!".
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return Errorf("template: \"{{\" at byte %d is not closed", open);
    }
    const std::string_view name = Trim(tmpl.substr(open + 2, close - open - 2));
    std::optional<std::string> value = FieldValue(name, n);
    if (!value) return Errorf("template: unknown field %q", name);
    if (json_escape) {
      // AppendJsonString adds the surrounding quotes; dropping the first and last byte leaves the
      // escaped inside, so the template supplies its own quotes around text fields.
      std::string quoted;
      AppendJsonString(quoted, *value);
      out.append(quoted, 1, quoted.size() - 2);
    } else {
      out += *value;
    }
    if (out.size() > kMaxRendered) {
      return Errorf("template: the result is longer than %d bytes", kMaxRendered);
    }
    pos = close + 2;
  }
  return out;
}

Error ValidateTemplate(std::string_view tmpl, bool json_body) {
  // The sample's rule name contains quotes and its resolved_at is unset, so a JSON body with a
  // bare {{rule}} or {{resolved_at}} is refused here, before a real alert needs it.
  Result<std::string> rendered = RenderTemplate(tmpl, SampleNotification(), json_body);
  if (!rendered.ok()) return rendered.error();
  if (json_body && !json::accept(*rendered)) {
    return Error::New("template: the result is not valid JSON");
  }
  return Error();
}

Result<std::string> ParsePublicUrl(std::string_view text) {
  // The text is not echoed: a refused query may well hold a token.
  const auto bad = [](std::string_view why) { return Errorf("--public-url: %s", why); };
  Result<Url> url = ParseUrl(text);
  if (!url.ok()) return bad(url.error().message());
  // ParseUrl accepts a query and drops a fragment without complaint, so both are looked for in the
  // original text.
  if (text.find('?') != std::string_view::npos) return bad("a query has no place in it");
  if (text.find('#') != std::string_view::npos) return bad("a fragment has no place in it");
  // ParseUrl has already found a host, so stripping slashes stops there at the latest. A path is
  // kept, as is a port the operator spelled out.
  std::string_view base = text;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// resolved_at keeps its 0, as for any alert that is still firing.
Notification SampleNotification() {
  Notification n;
  n.kind = Notification::Kind::kFiring;
  n.alert_event_id = 1;
  n.rule_id = 1;
  n.rule_name = "cpu \"high\"";
  n.severity = "critical";
  n.host_uuid = "00000000-0000-0000-0000-000000000000";
  n.host_name = "web-1";
  n.condition = "cpu above 90 % for 5 min";
  n.value = 97.5;
  n.threshold = 90;
  n.unit = "%";
  n.started_at = 1700000000000;
  n.time = 1700000000000;
  n.url = "https://dashboard.example/#/hosts/x";
  return n;
}

}  // namespace vorlix::dashboard::alerts
