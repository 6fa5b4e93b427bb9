/*
 * Turns web requests about alert rules, silences, alert history and host tags into calls on the
 * engine and the store, and their results into JSON. A handler that changes something runs its
 * checks first, then lets the engine apply the change, and writes an audit entry only after that
 * succeeded. Mistakes of the operator come back as 400 or 404 with a text that names them, while
 * failures of the store are logged and answered with a plain 500. The handlers share one engine
 * and one store by reference and keep nothing between requests.
 */
#include "dashboard/app/alerts/routes.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/ingest.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using web::Response;

constexpr size_t kMaxBodyDepth = 16;
constexpr int64_t kDefaultHistory = 100;
// The history route spells this number out in its error text, so the two must change together.
constexpr int64_t kMaxHistory = 1000;
// Counts the tags as sent, before any duplicates could be merged. The error text of the tags route
// repeats the number.
constexpr size_t kMaxTags = 32;

// Marks failures of the store apart from the operator's mistakes.
const ErrorTag kStoreFailure{"store failure"};

// The detail goes to the log alone. The client gets a fixed text, so messages of the store don't
// reach the browser.
Response Internal(const Error& err) {
  log::Println("[ERROR] dashboard:", err);
  return Response::Fail(500, "internal error");
}

// A 204 carries no body, so the content type is cleared rather than left describing one.
Response NoContent() {
  Response r;
  r.status = 204;
  r.content_type.clear();
  return r;
}

// The body as a JSON object, or nothing when it is nested too deeply, malformed, or another kind
// of JSON such as an array. Callers answer all of these with the same 400.
std::optional<json> Body(const web::Request& request) {
  // Has to come before the parse: the depth is limited on the raw text, so a deeply nested body is
  // never built into a tree.
  if (!JsonNestingWithin(request.body, kMaxBodyDepth)) return std::nullopt;
  // With exceptions turned off, a syntax error yields a discarded value. That is not an object
  // either, so the one check below covers both cases.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

// A whole string as a non-negative number, for ids and paging values from the URL. "42" gives 42.
// "12x" fails because parsing stops before the end, "-5" because of its sign, and a number beyond
// int64 because from_chars reports a range error.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Records who did what, from which peer. Handlers call it after the change has been made, so a
// failure to write the entry is logged and the request still succeeds.
void Audit(store::Store& store, const web::Request& request, const web::Context& context,
           std::string host, std::string action, std::string detail) {
  store::AuditEntry entry;
  entry.time = app::NowMillis();
  entry.operator_name = context.operator_name;
  entry.host_uuid = std::move(host);
  entry.action = std::move(action);
  entry.detail = std::move(detail);
  entry.peer = request.peer;
  if (Error err = store.AddAudit(entry)) log::Println("[ERROR] dashboard: audit:", err);
}

// The rule of a body, with its hosts and ping task checked against the store.
Result<Rule> CheckedRule(store::Store& store, const json& body) {
  // Checks form only: types, ranges and known words. The lookups below need its result, since they
  // read the parsed hosts and condition.
  Result<Rule> rule = ParseRule(body);
  if (!rule.ok()) return rule.error();
  for (const std::string& uuid : rule->hosts) {
    Result<std::optional<store::HostRow>> row = store.HostByUuid(uuid);
    // Tagged so that RuleError can tell a failed lookup from an unknown host. Without the tag a
    // store failure would be sent to the operator as a 400.
    if (!row.ok()) return Error::Tagged(kStoreFailure, row.error().message());
    if (!row->has_value()) return Error::New("unknown host: " + uuid);
  }
  // ping_task is read from the body only for the ping conditions and stays 0 for the others, so it
  // is looked up only here.
  if (FromPings(rule->condition)) {
    Result<std::vector<store::PingTask>> tasks = store.PingTasks();
    if (!tasks.ok()) return Error::Tagged(kStoreFailure, tasks.error().message());
    if (std::none_of(tasks->begin(), tasks->end(),
                     [&](const store::PingTask& t) { return t.id == rule->ping_task; })) {
      return Errorf("unknown ping task: %d", rule->ping_task);
    }
  }
  return rule;
}

// Picks the status for an error of CheckedRule: 500 when it carries the store tag, otherwise 400
// with the message meant for the operator.
Response RuleError(const Error& err) {
  if (err.Is(kStoreFailure)) return Internal(err);
  return Response::Fail(400, err.message());
}

// Names by host uuid, read once for a whole page of history instead of once per event. If the
// store fails the map is empty, and the history is still shown, without host names.
std::map<std::string, std::string> HostNames(store::Store& store) {
  std::map<std::string, std::string> names;
  Result<std::vector<store::HostRow>> rows = store.Hosts();
  if (rows.ok()) {
    for (const store::HostRow& row : *rows) names[row.uuid] = row.name;
  }
  return names;
}

}  // namespace

// An event id of 0 means there is no event and is written as null, so clients need not know that 0
// is special.
json StateJson(const StateView& s) {
  return {{"rule", s.rule_id},
          {"rule_name", s.rule_name},
          {"severity", s.severity},
          {"host", s.host_uuid},
          {"host_name", s.host_name},
          {"state", StateName(s.state)},
          {"since", s.since},
          {"value", s.value},
          {"event", s.event_id == 0 ? json(nullptr) : json(s.event_id)},
          {"silenced", s.silenced}};
}

// The resolved value depends on resolved_at and not on itself, because 0 is a valid reading. An
// open alert shows null for both, while one resolved at 0 connections shows 0.
json EventJson(const store::AlertEvent& e, const std::string& host_name) {
  return {{"id", e.id},
          {"rule", e.rule_id},
          {"rule_name", e.rule_name},
          {"host", e.host_uuid},
          {"host_name", host_name},
          {"severity", e.severity},
          {"condition", e.condition},
          {"value", e.value},
          {"threshold", e.threshold},
          {"unit", e.unit},
          {"started_at", e.started_at},
          {"resolved_at", e.resolved_at == 0 ? json(nullptr) : json(e.resolved_at)},
          {"resolved_value", e.resolved_at == 0 ? json(nullptr) : json(e.resolved_value)},
          {"notified", e.notified}};
}

// Current alerts, rules and silences are read from the engine, but history comes straight from the
// store. Each handler captures only the references it uses.
void RegisterRoutes(web::Router& router, Engine& engine, store::Store& store) {
  router.Add("GET", "/api/web/alerts", [&engine](const web::Request&, const web::Context&) {
    json out = json::array();
    for (const StateView& s : engine.States(app::NowMillis())) out.push_back(StateJson(s));
    return Response::Json(200, out);
  });

  router.Add("GET", "/api/web/alerts/history",
             [&store](const web::Request& request, const web::Context&) {
               const std::string limit_text = request.parsed.Param("limit");
               const std::string before_text = request.parsed.Param("before");
               // An empty parameter takes the default, while a malformed one gives nothing and is
               // refused below: no limit means 100, "abc" is a 400.
               const std::optional<int64_t> limit =
                   limit_text.empty() ? kDefaultHistory : Decimal(limit_text);
               const std::optional<int64_t> before =
                   before_text.empty() ? 0 : Decimal(before_text);
               // The tests for a missing value come before the dereferences, so the order within
               // this condition matters.
               if (!limit || *limit < 1 || *limit > kMaxHistory || !before) {
                 return Response::Fail(400, "limit is 1 to 1000, before an alert id");
               }
               // The limit is between 1 and 1000 by now, so the cast to an unsigned type can't
               // wrap.
               Result<std::vector<store::AlertEvent>> events = store.AlertHistory(
                   static_cast<size_t>(*limit), *before, request.parsed.Param("host"));
               if (!events.ok()) return Internal(events.error());
               const std::map<std::string, std::string> names = HostNames(store);
               json out = json::array();
               for (const store::AlertEvent& e : *events) {
                 // The event holds the host's uuid but not its name. A host that is no longer in
                 // the store gets an empty name instead of dropping out of the history.
                 const auto name = names.find(e.host_uuid);
                 out.push_back(EventJson(e, name == names.end() ? "" : name->second));
               }
               return Response::Json(200, out);
             });

  router.Add("GET", "/api/web/alert-rules", [&engine](const web::Request&, const web::Context&) {
    json out = json::array();
    for (const Rule& rule : engine.Rules()) out.push_back(RuleJson(rule));
    return Response::Json(200, out);
  });

  router.Add("POST", "/api/web/alert-rules",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::optional<json> body = Body(request);
               if (!body) return Response::Fail(400, "a rule is a JSON object");
               Result<Rule> rule = CheckedRule(store, *body);
               if (!rule.ok()) return RuleError(rule.error());
               // The parsed rule is moved away here, so the audit entry and the answer both read
               // the rule that the engine returns, with its id.
               Result<Rule> added = engine.AddRule(std::move(*rule), app::NowMillis());
               if (!added.ok()) return Internal(added.error());
               Audit(store, request, context, "", "alert_rule.add",
                     Format("%d: %s", added->id, added->name));
               return Response::Json(200, RuleJson(*added));
             });

  router.Add("POST", "/api/web/alert-rules/preview",
             [&engine](const web::Request& request, const web::Context&) {
               const std::optional<json> body = Body(request);
               if (!body) return Response::Fail(400, "a rule is a JSON object");
               // Uses ParseRule and not CheckedRule, so a host or ping task unknown to the store
               // is not refused here as it is when a rule is saved. No audit entry is written
               // either.
               Result<Rule> rule = ParseRule(*body);
               if (!rule.ok()) return Response::Fail(400, rule.error().message());
               return Response::Json(200, engine.Preview(*rule, app::NowMillis()));
             });

  router.Add("GET", "/api/web/alert-rules/{id}",
             [&engine](const web::Request&, const web::Context& context) {
               const std::optional<int64_t> id = Decimal(context.params.at("id"));
               // An id that isn't a number is treated like one that doesn't exist, so "abc" and an
               // unused number both give 404.
               std::optional<Rule> rule = id ? engine.RuleById(*id) : std::nullopt;
               if (!rule) return Response::Fail(404, "unknown alert rule");
               return Response::Json(200, RuleJson(*rule));
             });

  router.Add("PUT", "/api/web/alert-rules/{id}",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::optional<int64_t> id = Decimal(context.params.at("id"));
               // Checked before the body is read, so an unknown rule gives 404 even when the body
               // is faulty too.
               if (!id || !engine.RuleById(*id)) return Response::Fail(404, "unknown alert rule");
               const std::optional<json> body = Body(request);
               if (!body) return Response::Fail(400, "a rule is a JSON object");
               Result<Rule> rule = CheckedRule(store, *body);
               if (!rule.ok()) return RuleError(rule.error());
               // The id comes from the path alone. ParseRule ignores any "id" in the body and
               // leaves 0, so without this line the update would not name its rule.
               rule->id = *id;
               Result<Rule> updated = engine.UpdateRule(std::move(*rule), app::NowMillis());
               if (!updated.ok()) {
                 // The rule existed above, but another request may have removed it since, so not
                 // found is a normal outcome here as well.
                 if (updated.error().Is(store::kNotFound)) {
                   return Response::Fail(404, "unknown alert rule");
                 }
                 return Internal(updated.error());
               }
               Audit(store, request, context, "", "alert_rule.update",
                     Format("%d: %s", updated->id, updated->name));
               return Response::Json(200, RuleJson(*updated));
             });

  router.Add("DELETE", "/api/web/alert-rules/{id}",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::optional<int64_t> id = Decimal(context.params.at("id"));
               // Read before the removal because the audit entry needs the rule's name, which
               // can't be looked up afterwards.
               std::optional<Rule> rule = id ? engine.RuleById(*id) : std::nullopt;
               if (!rule) return Response::Fail(404, "unknown alert rule");
               if (Error err = engine.RemoveRule(*id, app::NowMillis())) {
                 if (err.Is(store::kNotFound)) return Response::Fail(404, "unknown alert rule");
                 return Internal(err);
               }
               Audit(store, request, context, "", "alert_rule.remove",
                     Format("%d: %s", *id, rule->name));
               return NoContent();
             });

  router.Add("GET", "/api/web/silences", [&engine](const web::Request&, const web::Context&) {
    json out = json::array();
    for (const store::Silence& s : engine.Silences()) out.push_back(SilenceJson(s));
    return Response::Json(200, out);
  });

  router.Add("POST", "/api/web/silences",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::optional<json> body = Body(request);
               if (!body) return Response::Fail(400, "a silence is a JSON object");
               // Read once and used twice: a silence sent without starts_at begins exactly at its
               // created_at.
               const store::Millis now = app::NowMillis();
               Result<store::Silence> silence = ParseSilence(*body, now);
               if (!silence.ok()) return Response::Fail(400, silence.error().message());
               // Rule 0 stands for every rule, so only another id has to exist. An empty host
               // below works the same way.
               if (silence->rule_id != 0 && !engine.RuleById(silence->rule_id)) {
                 return Response::Fail(400, Format("unknown alert rule: %d", silence->rule_id));
               }
               if (!silence->host_uuid.empty()) {
                 Result<std::optional<store::HostRow>> row = store.HostByUuid(silence->host_uuid);
                 if (!row.ok()) return Internal(row.error());
                 if (!row->has_value()) {
                   return Response::Fail(400, "unknown host: " + silence->host_uuid);
                 }
               }
               // The author comes from the signed-in context and the creation time from the
               // server's clock. ParseSilence reads neither from the body.
               silence->created_by = context.operator_name;
               silence->created_at = now;
               Result<store::Silence> added = engine.AddSilence(std::move(*silence));
               if (!added.ok()) return Internal(added.error());
               Audit(store, request, context, added->host_uuid, "silence.add",
                     Format("%d: rule %d, %s", added->id, added->rule_id, added->reason));
               return Response::Json(200, SilenceJson(*added));
             });

  router.Add("DELETE", "/api/web/silences/{id}",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::optional<int64_t> id = Decimal(context.params.at("id"));
               if (!id) return Response::Fail(404, "unknown silence");
               // No lookup comes first, unlike for rules: the engine's not-found error decides the
               // 404, and the audit entry below holds just the id.
               if (Error err = engine.RemoveSilence(*id)) {
                 if (err.Is(store::kNotFound)) return Response::Fail(404, "unknown silence");
                 return Internal(err);
               }
               Audit(store, request, context, "", "silence.remove", Format("%d", *id));
               return NoContent();
             });

  router.Add("PUT", "/api/web/hosts/{uuid}/tags",
             [&engine, &store](const web::Request& request, const web::Context& context) {
               const std::string& uuid = context.params.at("uuid");
               const std::optional<json> body = Body(request);
               // Without a body the empty iterator only gives this expression a value. It is never
               // compared, because the condition for valid tests the body first.
               const auto tags = body ? body->find("tags") : json::const_iterator();
               std::vector<std::string> list;
               bool valid = body && tags != body->end() && tags->is_array() &&
                            tags->size() <= kMaxTags;
               if (valid) {
                 for (const json& t : *tags) {
                   // One bad tag refuses the whole list. What was collected before it is dropped,
                   // since nothing is applied unless valid stays true. An empty list passes.
                   if (!t.is_string() || !ValidTag(t.get<std::string>())) {
                     valid = false;
                     break;
                   }
                   list.push_back(t.get<std::string>());
                 }
               }
               if (!valid) {
                 return Response::Fail(400,
                                       "tags must be a list of at most 32 tags of 1 to 64 letters, "
                                       "digits, '-', '_', '.' or ':'");
               }
               if (Error err = engine.SetHostTags(uuid, list)) {
                 if (err.Is(store::kNotFound)) return Response::Fail(404, "no such host");
                 return Internal(err);
               }
               Audit(store, request, context, uuid, "host.tags", json(list).dump());
               // Answers with the tags as the engine now holds them rather than echoing the
               // request.
               return Response::Json(200, {{"tags", engine.TagsOf(uuid)}});
             });
}

}  // namespace vorlix::dashboard::alerts
