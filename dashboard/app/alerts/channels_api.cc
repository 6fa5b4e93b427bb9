/*
 * Serves the JSON API for alert channels and their deliveries, and builds the Delivery object it
 * works with. A changing request is looked up and parsed, its fields are checked and put on a row
 * by Apply, an audit entry is written, and then the store is called. Channel replies go through
 * ChannelJson, which masks secrets, so no handler puts opened settings in a response itself. The
 * handlers share one Routes object that holds plain references, so the store and the Delivery must
 * outlive the router.
 */
#include "dashboard/app/alerts/channels_api.h"

#include <charconv>
#include <optional>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/app/alerts/message.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using web::Response;

constexpr size_t kMaxName = 128;
constexpr size_t kMaxBodyDepth = 16;
constexpr size_t kDefaultPage = 50;
constexpr size_t kMaxPage = 500;
constexpr auto kTestWait = std::chrono::seconds(90);

// Wall clock time: it can jump when the system clock is set, so it suits timestamps but not
// measuring how long something took.
store::Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole text must be one number of zero or more. "12x" fails because parsing stops before the
// end, "-5" because it is negative, and a number beyond int64_t because from_chars reports it as
// out of range.
std::optional<int64_t> Decimal(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The cause goes to the log only; the client gets a fixed text with no internal detail.
Response Internal(const Error& err) {
  log::Println("[ERROR] dashboard:", err);
  return Response::Fail(500, "internal error");
}

std::string_view StateName(store::DeliveryRow::State state) {
  switch (state) {
    case store::DeliveryRow::State::kDelivered:
      return "delivered";
    case store::DeliveryRow::State::kFailed:
      return "failed";
    // Leaves the switch for the shared return, so a state without a case of its own also reads
    // "pending".
    case store::DeliveryRow::State::kPending:
      break;
  }
  return "pending";
}

json DeliveryJson(const store::DeliveryRow& d) {
  // With exceptions off, broken JSON gives a discarded value that is not an object. The rule and
  // host then come out empty and the row is still listed.
  const json n = json::parse(d.notification_json, nullptr, false);
  const auto text = [&](const char* key) {
    // The contains() test must come first: operator[] on a const object with a missing key is
    // undefined.
    return n.is_object() && n.contains(key) && n[key].is_string() ? n[key].get<std::string>()
                                                                   : std::string();
  };
  // Times that do not apply are sent as null: the next attempt unless the delivery is pending, and
  // the delivery time while it is 0.
  return {{"id", d.id},
          {"channel_id", d.channel_id},
          {"alert_event_id", d.alert_event_id},
          {"kind", d.kind},
          {"rule", text("rule")},
          {"host", text("host")},
          {"state", StateName(d.state)},
          {"attempts", d.attempts},
          {"next_attempt_at", d.state == store::DeliveryRow::State::kPending
                                  ? json(d.next_attempt_at)
                                  : json(nullptr)},
          {"last_error", d.last_error},
          {"delivered_at", d.delivered_at > 0 ? json(d.delivered_at) : json(nullptr)},
          {"created_at", d.created_at}};
}

// The length is counted in bytes. Bytes from 0x80 up pass, so UTF-8 names are accepted; control
// characters are not, which keeps names on one line in logs and audit entries.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

class Routes {
 public:
  Routes(store::Store& store, Delivery& delivery) : store_(store), delivery_(delivery) {}

  Response List(const web::Request&, const web::Context&) {
    Result<std::vector<store::ChannelRow>> rows = store_.Channels();
    if (!rows.ok()) return Internal(rows.error());
    json out = json::array();
    for (const store::ChannelRow& row : *rows) out.push_back(ChannelJson(row));
    return Response::Json(200, out);
  }

  Response Get(const web::Request&, const web::Context& context) {
    Result<std::optional<store::ChannelRow>> row = Find(context);
    // A store error gives 500 and an empty result 404. The two tests must stay in this order,
    // since the optional exists only when the result is ok.
    if (!row.ok()) return Internal(row.error());
    if (!row->has_value()) return Response::Fail(404, "no such channel");
    return Response::Json(200, ChannelJson(**row));
  }

  Response Create(const web::Request& request, const web::Context& context) {
    std::optional<json> body = Body(request);
    if (!body) return Response::Fail(400, "the body must be a JSON object");
    store::ChannelRow row;
    // A missing type, or one that is not a text, becomes an empty text and is refused by the check
    // below. The type has to be settled before Apply, which picks the settings layout by it.
    row.type = body->value("type", json()).is_string() ? (*body)["type"].get<std::string>() : "";
    if (!KnownChannelType(row.type)) {
      std::string types;
      for (const std::string& t : ChannelTypes()) types += (types.empty() ? "" : ", ") + t;
      return Response::Fail(400, "type must be one of " + types);
    }
    // There are no earlier settings to keep, so a mask sent for a required secret ends as "is
    // required" instead of being stored as the secret.
    if (std::optional<Response> fail = Apply(*body, row, ChannelSettings{}, true)) return *fail;
    row.created_at = row.updated_at = NowMillis();
    // Written before the store call, so an attempt the store refuses, such as a duplicate name, is
    // on record too. Input that Apply refuses is not.
    Audit(request, context, "channel.add", Format("%s (%s)", row.name, row.type));
    Result<int64_t> id = store_.AddChannel(row);
    if (!id.ok()) {
      if (id.error().Is(store::kConflict)) return Response::Fail(409, "a channel of that name exists");
      return Internal(id.error());
    }
    log::Printf("dashboard: operator %q added channel %q (%s)", context.operator_name, row.name,
                row.type);
    // The row was built without an id; the store's one is filled in so that the reply can be used
    // to address the new channel.
    row.id = *id;
    return Response::Json(200, ChannelJson(row));
  }

  Response Update(const web::Request& request, const web::Context& context) {
    Result<std::optional<store::ChannelRow>> found = Find(context);
    if (!found.ok()) return Internal(found.error());
    if (!found->has_value()) return Response::Fail(404, "no such channel");
    // Works on a copy of the stored row, so whatever the body leaves out keeps its value, and a
    // refused request changes nothing in the store.
    store::ChannelRow row = **found;
    std::optional<json> body = Body(request);
    if (!body) return Response::Fail(400, "the body must be a JSON object");
    // Sending the same type again is allowed, so a client can edit the object it got from Get and
    // send it back whole. A type that is not a text never equals the stored one and is refused as
    // well.
    if (body->contains("type") && (*body)["type"] != row.type) {
      return Response::Fail(400, "the type of a channel cannot change");
    }
    // Opened before Apply, which replaces the row's settings. If this fails, masks have nothing to
    // stand for: a required secret sent as the mask is refused as missing and has to be typed in
    // again.
    Result<ChannelSettings> previous = delivery_.SettingsOf(row);
    // Secrets that no longer open are replaced by whatever the form sends.
    if (std::optional<Response> fail =
            Apply(*body, row, previous.ok() ? *previous : ChannelSettings{}, false)) {
      return *fail;
    }
    row.updated_at = NowMillis();
    Audit(request, context, "channel.update", Format("%d: %s", row.id, row.name));
    if (Error err = store_.UpdateChannel(row)) {
      if (err.Is(store::kConflict)) return Response::Fail(409, "a channel of that name exists");
      // The channel can be removed between the lookup and this call, so "not found" is possible
      // here as well.
      if (err.Is(store::kNotFound)) return Response::Fail(404, "no such channel");
      return Internal(err);
    }
    return Response::Json(200, ChannelJson(row));
  }

  Response Remove(const web::Request& request, const web::Context& context) {
    Result<std::optional<store::ChannelRow>> found = Find(context);
    if (!found.ok()) return Internal(found.error());
    if (!found->has_value()) return Response::Fail(404, "no such channel");
    // The row is looked up before it is removed because the audit entry and the log line need its
    // name.
    Audit(request, context, "channel.remove", Format("%d: %s", (*found)->id, (*found)->name));
    if (Error err = store_.RemoveChannel((*found)->id)) {
      if (err.Is(store::kNotFound)) return Response::Fail(404, "no such channel");
      return Internal(err);
    }
    log::Printf("dashboard: operator %q removed channel %q", context.operator_name, (*found)->name);
    Response response;
    response.status = 204;
    return response;
  }

  Response Test(const web::Request& request, const web::Context& context) {
    Result<std::optional<store::ChannelRow>> found = Find(context);
    if (!found.ok()) return Internal(found.error());
    if (!found->has_value()) return Response::Fail(404, "no such channel");
    Audit(request, context, "channel.test", Format("%d: %s", (*found)->id, (*found)->name));
    Result<store::DeliveryRow> result = delivery_.SendTest((*found)->id, kTestWait);
    if (!result.ok()) {
      if (result.error().Is(store::kNotFound)) return Response::Fail(404, "no such channel");
      return Internal(result.error());
    }
    // Any delivery row that comes back answers 200, whatever its state: the client learns the
    // outcome from "state" and "last_error", not from the HTTP status.
    return Response::Json(200, DeliveryJson(*result));
  }

  Response Deliveries(const web::Request& request, const web::Context&) {
    // An absent or empty parameter gives the fallback, while a malformed one gives nullopt and so
    // a 400. A client sending channel=0 gets the same result as one that leaves it out.
    const auto param = [&](std::string_view name, int64_t fallback) -> std::optional<int64_t> {
      const std::string text = request.parsed.Param(name);
      return text.empty() ? std::optional<int64_t>(fallback) : Decimal(text);
    };
    const std::optional<int64_t> limit = param("limit", kDefaultPage);
    const std::optional<int64_t> channel = param("channel", 0);
    const std::optional<int64_t> before = param("before", 0);
    if (!limit || *limit < 1 || *limit > static_cast<int64_t>(kMaxPage) || !channel || !before) {
      return Response::Fail(400, Format("limit is 1 to %d; channel and before are ids", kMaxPage));
    }
    Result<std::vector<store::DeliveryRow>> rows =
        store_.Deliveries(static_cast<size_t>(*limit), *channel, *before);
    if (!rows.ok()) return Internal(rows.error());
    json out = json::array();
    for (const store::DeliveryRow& d : *rows) out.push_back(DeliveryJson(d));
    return Response::Json(200, out);
  }

 private:
  static std::optional<json> Body(const web::Request& request) {
    // The nesting is checked on the raw text, before the parser builds a value from it.
    if (!JsonNestingWithin(request.body, kMaxBodyDepth)) return std::nullopt;
    json body = json::parse(request.body, nullptr, false);
    // Covers both invalid JSON, which parses to a discarded value, and valid JSON of another type
    // such as an array. The handlers rely on getting an object when they call value() and
    // contains().
    if (!body.is_object()) return std::nullopt;
    return body;
  }

  Result<std::optional<store::ChannelRow>> Find(const web::Context& context) {
    // at() throws when the route has no "id", so only handlers registered with {id} in their path
    // may call this.
    const std::optional<int64_t> id = Decimal(context.params.at("id"));
    // A malformed id is an empty success, not an error, so callers answer 404 as for an unknown
    // channel instead of 500.
    if (!id) return std::optional<store::ChannelRow>();
    return store_.ChannelById(*id);
  }

  // Name, enabled and settings from `body` onto `row`; the failure response
  // when they do not check out.
  std::optional<Response> Apply(const json& body, store::ChannelRow& row, const ChannelSettings& previous,
                  bool creating) {
    // When creating, the name and settings are checked even if absent, so leaving them out is an
    // error; on an update they are optional. The row is changed step by step and may be half
    // filled when a failure is returned, so the caller must then discard it.
    if (body.contains("name") || creating) {
      const json name = body.value("name", json());
      if (!name.is_string() || !ValidName(name.get<std::string>())) {
        return Fail(400, Format("name must be 1 to %d printable characters", kMaxName));
      }
      row.name = name.get<std::string>();
    }
    if (body.contains("enabled")) {
      if (!body["enabled"].is_boolean()) return Fail(400, "enabled must be true or false");
      row.enabled = body["enabled"].get<bool>();
    }
    if (body.contains("settings") || creating) {
      // Settings are replaced as a whole. On creation an absent object is checked as an empty one,
      // so a slack channel without settings fails with "url is required".
      Result<ChannelSettings> settings =
          CheckSettings(row.type, body.value("settings", json::object()), previous);
      if (!settings.ok()) return Fail(400, settings.error().message());
      // The input has passed its checks by now, so a failure here is the server's: it is logged
      // and answered with 500, not 400.
      if (Error err = delivery_.Fill(row, *settings)) {
        log::Println("[ERROR] dashboard:", err);
        return Fail(500, "internal error");
      }
    }
    return std::nullopt;
  }

  static Response Fail(int status, std::string_view message) {
    return Response::Fail(status, message);
  }

  json ChannelJson(const store::ChannelRow& row) const {
    // The settings are opened anew for each row shown. One whose secrets fail to open still
    // appears, with the reason in last_error, so a single bad row does not fail the whole list.
    Result<ChannelSettings> settings = delivery_.SettingsOf(row);
    json shown = json::object();
    std::string error = row.last_error;
    if (settings.ok()) {
      shown = MaskedSettings(row.type, *settings);
    } else {
      // The plain part still shows; the secrets are what failed to open.
      ChannelSettings plain;
      plain.plain = json::parse(row.settings_json, nullptr, false);
      // The secret half is empty here, so secret texts show as unset rather than masked. The type
      // test is needed because MaskedSettings adds keys, which throws on a value that is neither
      // an object nor null.
      if (plain.plain.is_object()) shown = MaskedSettings(row.type, plain);
      // Takes the place of the stored delivery error in the reply only; the row is not changed.
      error = settings.error().message();
    }
    return {{"id", row.id},
            {"name", row.name},
            {"type", row.type},
            {"enabled", row.enabled},
            {"settings", shown},
            {"created_at", row.created_at},
            {"updated_at", row.updated_at},
            {"last_error", error},
            {"last_error_at", row.last_error_at > 0 ? json(row.last_error_at) : json(nullptr)},
            {"last_delivered_at",
             row.last_delivered_at > 0 ? json(row.last_delivered_at) : json(nullptr)}};
  }

  void Audit(const web::Request& request, const web::Context& context, std::string action,
             std::string detail) {
    store::AuditEntry entry;
    entry.time = NowMillis();
    entry.operator_name = context.operator_name;
    entry.action = std::move(action);
    entry.detail = std::move(detail);
    entry.peer = request.peer;
    // A failed audit write is logged and the request goes on, so the audit trail does not decide
    // whether an operation runs.
    if (Error err = store_.AddAudit(entry)) log::Println("[ERROR] dashboard: audit:", err);
  }

  store::Store& store_;
  Delivery& delivery_;
};

}  // namespace

void RegisterChannelRoutes(web::Router& router, store::Store& store, Delivery& delivery) {
  // Each registered handler holds a copy of this pointer, which keeps the Routes object alive
  // after this function returns.
  auto routes = std::make_shared<Routes>(store, delivery);
  // Wraps a member function in a callable that the router can store. The copies of `routes` and
  // `method` are needed because `bind` itself is gone by the time a request arrives.
  const auto bind = [routes](Response (Routes::*method)(const web::Request&, const web::Context&)) {
    return [routes, method](const web::Request& r, const web::Context& c) {
      return ((*routes).*method)(r, c);
    };
  };
  router.Add("GET", "/api/web/channels", bind(&Routes::List));
  router.Add("POST", "/api/web/channels", bind(&Routes::Create));
  router.Add("GET", "/api/web/channels/{id}", bind(&Routes::Get));
  router.Add("PUT", "/api/web/channels/{id}", bind(&Routes::Update));
  router.Add("DELETE", "/api/web/channels/{id}", bind(&Routes::Remove));
  router.Add("POST", "/api/web/channels/{id}/test", bind(&Routes::Test));
  router.Add("GET", "/api/web/deliveries", bind(&Routes::Deliveries));
}

Result<std::unique_ptr<Delivery>> OpenDelivery(store::Store& store, const NotifySettings& settings) {
  // Without a usable key no Delivery is built and the error goes to the caller, since channel
  // secrets could be neither sealed nor opened.
  Result<SecretBox> box = SecretBox::FromKeyFile(settings.data_dir + "/secret.key");
  if (!box.ok()) return box.error();
  DeliveryOptions options;
  options.policy.allow_loopback = settings.allow_loopback;
  options.policy.own_port = settings.own_port;
  options.public_url = settings.public_url;
  return std::make_unique<Delivery>(store, *box, options);
}

}  // namespace vorlix::dashboard::alerts
