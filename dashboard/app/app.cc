/*
 * Answers the dashboard's HTTP requests and WebSocket upgrades. Handle sends paths under /api/ to
 * Api, which finds the route, checks the session and the CSRF token and runs the handler; other
 * paths go to the static files. Login is the one route that runs without a session. Handlers build
 * JSON from store rows and from the latest reports in deps_.ingest. Adding or removing a host
 * changes the store first, then the attached server, then the audit log. Between Start and Stop,
 * LogConnection also turns bus messages into log lines.
 */
#include "dashboard/app/app.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/format.h"
#include "common/log.h"
#include "dashboard/server/wire.h"

namespace vorlix::dashboard::app {
namespace {

using json = nlohmann::json;
using web::Response;

// Api compares the path with this to let a login through before the session check, so the route
// must be registered under the same constant.
constexpr std::string_view kLoginPath = "/api/web/login";
constexpr size_t kMaxBodyDepth = 16;
constexpr size_t kMaxHostName = 128;
constexpr store::Millis kHour = 3600 * 1000;
constexpr store::Millis kMinOnlineWindow = 10 * 1000;
// A long gap between two reports is a reconnect rather than the interval.
constexpr store::Millis kMaxOnlineWindow = 10 * 60 * 1000;
constexpr size_t kDefaultAuditPage = 100;
constexpr size_t kMaxAuditPage = 1000;
// A host that posted within this long is still "on POST": no new log line.
constexpr auto kPostQuiet = std::chrono::seconds(60);

// Compares without regard to ASCII case. The casts matter: std::tolower is undefined for a
// negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives nothing for a body that is too deep, malformed or not an object. The depth is checked on
// the text before a tree is built from it.
std::optional<json> JsonBody(const web::Request& request) {
  if (!JsonNestingWithin(request.body, kMaxBodyDepth)) return std::nullopt;
  // With exceptions off, bad input yields a discarded value, which is not an object either, so the
  // one check below covers both cases.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> StringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A decimal query value; `fallback` when absent, nothing when malformed.
std::optional<int64_t> NumberParam(const web::Request& request, std::string_view name,
                                   int64_t fallback) {
  // An empty value counts as absent and gets the fallback.
  const std::string text = request.parsed.Param(name);
  if (text.empty()) return fallback;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x", " 12" and a value beyond 64 bits are all refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What may stand in a CSP source: a host name or address and a port.
bool PlainHost(std::string_view host) {
  // The set has no blank, semicolon, slash or quote, so a Host header that passes cannot add a
  // source or a directive to the policy.
  return !host.empty() && host.size() <= 255 &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                  c == ':' || c == '[' || c == ']';
         });
}

// Tells whether the page that opened a WebSocket came from this host. With Host "box:8443", an
// Origin of box:8443 passes under http or https, and box:9000 does not. A missing Origin is
// refused.
bool SameOrigin(const web::Request& request) {
  const std::string origin = request.Header("origin");
  const std::string host = request.Header("host");
  if (origin.empty() || !PlainHost(host)) return false;
  // Either scheme: a proxy in front may add TLS; the host is what tells
  // another site's page apart.
  return EqualFold(origin, "http://" + host) || EqualFold(origin, "https://" + host);
}

json PointJson(const store::HistoryPoint& p) {
  const store::Sample& s = p.sample;
  return json{{"time", p.time},
              {"cpu", s.cpu},
              {"ram_used", s.ram_used},
              {"ram_total", s.ram_total},
              {"swap_used", s.swap_used},
              {"swap_total", s.swap_total},
              {"disk_used", s.disk_used},
              {"disk_total", s.disk_total},
              {"net_up", s.net_up},
              {"net_down", s.net_down},
              {"net_total_up", s.net_total_up},
              {"net_total_down", s.net_total_down},
              {"tcp", s.tcp},
              {"udp", s.udp},
              {"load1", s.load1},
              {"load5", s.load5},
              {"load15", s.load15},
              {"process", s.process},
              {"uptime", s.uptime},
              {"gpu_usage", s.gpu_usage < 0 ? json(nullptr) : json(s.gpu_usage)}};
}

// Reads a counter out of a report that came from a host, so no shape is taken for granted: a
// missing, negative or fractional value gives 0 and does not throw.
uint64_t CounterOf(const json& report, const char* key) {
  const auto network = report.find("network");
  if (network == report.end() || !network->is_object()) return 0;
  const auto value = network->find(key);
  if (value == network->end() || !value->is_number_unsigned()) return 0;
  return value->get<uint64_t>();
}

// The details go to the log only; the client gets a fixed text that tells nothing of the inside.
Response Internal(const Error& err) {
  log::Println("[ERROR] dashboard:", err);
  return Response::Fail(500, "internal error");
}

}  // namespace

// The limit counts bytes, not characters: 64 letters of two UTF-8 bytes each fill the 128. Bytes
// from 0x80 up pass, so names need not be ASCII.
bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

void AddSecurityHeaders(Response& response, std::string_view host, bool tls) {
  // xterm.js puts its styles into <style> elements, hence the inline styles;
  // scripts stay limited to the bundle.
  std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self'";
  // connect-src has to be the last directive in csp at this point, because the WebSocket source is
  // appended to it. A host that is not plain is left out, and 'self' alone remains.
  if (PlainHost(host)) csp += Format(" %s://%s", tls ? "wss" : "ws", host);
  csp += "; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";
  response.headers.emplace_back("Content-Security-Policy", std::move(csp));
  response.headers.emplace_back("X-Frame-Options", "DENY");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
}

// static_ reads options_ after the parameter has been moved into it, so options_ must stay
// declared before static_ in the class.
App::App(AppDeps deps, AppOptions options)
    : deps_(deps), options_(std::move(options)), static_(options_.ui_dir) {
  AddRoutes();
}

// The bus callback holds this, so the subscription has to end before the object does.
App::~App() { Stop(); }

// Keeps a plain pointer, so the server must outlive its use here. While it is null the host
// handlers skip the server and work with the store alone.
void App::Attach(Server* server) { server_ = server; }

void App::Start() {
  log_subscription_ = deps_.bus.Subscribe([this](const Message& m) { LogConnection(m); });
}

void App::Stop() { log_subscription_.Reset(); }

void App::AddRoutes() {
  // Wraps a member function as a route handler. Login is bound by hand below, as it takes no
  // context: there is no operator yet.
  const auto bind = [this](Response (App::*method)(const web::Request&, const web::Context&)) {
    return [this, method](const web::Request& r, const web::Context& c) {
      return (this->*method)(r, c);
    };
  };
  router_.Add("POST", std::string(kLoginPath),
              [this](const web::Request& r, const web::Context&) { return Login(r); });
  router_.Add("POST", "/api/web/logout", bind(&App::Logout));
  router_.Add("GET", "/api/web/session", bind(&App::SessionInfo));
  router_.Add("GET", "/api/web/hosts", bind(&App::ListHosts));
  router_.Add("POST", "/api/web/hosts", bind(&App::AddHost));
  router_.Add("GET", "/api/web/hosts/{uuid}", bind(&App::GetHost));
  router_.Add("DELETE", "/api/web/hosts/{uuid}", bind(&App::DeleteHost));
  router_.Add("GET", "/api/web/hosts/{uuid}/history", bind(&App::History));
  router_.Add("GET", "/api/web/audit", bind(&App::AuditLog));
}

Response App::Handle(const web::Request& request) {
  Response response = request.parsed.path.starts_with("/api/") ? Api(request)
                                                                : static_.Serve(request);
  // API answers hold session and host data, so no cache may keep them. Static files are left to
  // the headers that Serve gives them.
  if (request.parsed.path.starts_with("/api/")) {
    response.headers.emplace_back("Cache-Control", "no-store");
  }
  AddSecurityHeaders(response, request.Header("host"), options_.tls);
  return response;
}

Response App::Api(const web::Request& request) {
  // HEAD uses the GET routes, and with them the rule that a GET needs no CSRF token.
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const std::string& path = request.parsed.path;
  web::Router::Match match = router_.Find(method, path, false);
  // Only a method that has a login route passes here. Any other method on this path falls through
  // to the session check like the rest.
  if (path == kLoginPath && match.route != nullptr) {
    try {
      return (*match.route)(request, {});
    } catch (const std::exception& e) {
      return Internal(Errorf("login: %s", e.what()));
    }
  }
  const std::optional<auth::Session> session =
      deps_.auth.Check(request.Cookie(auth::Auth::kCookieName));
  // Comes before the 404 and 405 answers, so that a caller without a session cannot find out which
  // paths exist.
  if (!session) return Response::Fail(401, "login required");
  if (match.route == nullptr) {
    return match.path_known ? Response::Fail(405, "method not allowed")
                            : Response::Fail(404, "not found");
  }
  // The browser sends the cookie along with a request made by another site's page; the header is
  // something only a page that was given the token can set. GET handlers must therefore change
  // nothing.
  if (method != "GET" && !auth::Auth::CsrfValid(*session, request.Header("x-csrf-token"))) {
    return Response::Fail(403, "missing or wrong CSRF token");
  }
  web::Context context{session->operator_name, std::move(match.params)};
  try {
    // A throw from a handler, such as params.at on a missing name, ends as a 500 and does not
    // reach the caller of Handle.
    return (*match.route)(request, context);
  } catch (const std::exception& e) {
    return Internal(Errorf("%s %s: %s", method, path, e.what()));
  }
}

// Returns a handler for the new socket, or the response that refuses it. The session is checked
// first, then the origin, and only then is the route looked up.
std::variant<Response, std::shared_ptr<web::SocketHandler>> App::Upgrade(
    const web::Request& request, std::shared_ptr<web::SocketSink> sink) {
  const std::string& path = request.parsed.path;
  if (!path.starts_with("/api/")) return Response::Fail(404, "not found");
  const std::optional<auth::Session> session =
      deps_.auth.Check(request.Cookie(auth::Auth::kCookieName));
  if (!session) return Response::Fail(401, "login required");
  // Cookies go along with a page of any site: only the Origin tells.
  if (!SameOrigin(request)) {
    log::Printf("dashboard: WebSocket from a foreign origin refused (%s)", request.peer);
    return Response::Fail(403, "origin not allowed");
  }
  web::Router::Match match = router_.Find("GET", path, true);
  if (match.socket == nullptr) return Response::Fail(404, "not found");
  web::Context context{session->operator_name, std::move(match.params)};
  try {
    return (*match.socket)(request, context, std::move(sink));
  } catch (const std::exception& e) {
    return Internal(Errorf("WebSocket %s: %s", path, e.what()));
  }
}

// Handlers call this after the change has been made, so a failing write is logged and does not
// turn a finished action into an error for the client.
void App::Audit(const web::Request& request, const web::Context& context, std::string host_uuid,
                std::string action, std::string detail) {
  store::AuditEntry entry;
  entry.time = NowMillis();
  entry.operator_name = context.operator_name;
  entry.host_uuid = std::move(host_uuid);
  entry.action = std::move(action);
  entry.detail = std::move(detail);
  entry.peer = request.peer;
  if (Error err = deps_.store.AddAudit(entry)) log::Println("[ERROR] dashboard: audit:", err);
}

void App::LogConnection(const Message& m) {
  const std::string& host = m.host;
  switch (m.endpoint) {
    case Endpoint::kRpcWebSocket:
      if (m.handshake) log::Printf("dashboard: host %q connected by WebSocket", host);
      if (m.closed) log::Printf("dashboard: host %q closed its WebSocket", host);
      break;
    case Endpoint::kTerminal:
      if (m.handshake) log::Printf("dashboard: terminal %q of host %q connected", m.channel, host);
      if (m.closed) log::Printf("dashboard: terminal %q of host %q closed", m.channel, host);
      break;
    case Endpoint::kRpcPost: {
      // Reports and pulls: what the agent sends by POST once its WebSocket is lost.
      if (m.host_uuid.empty() || (m.method != "agent.report" && m.method != "agent.pull")) break;
      const auto now = std::chrono::steady_clock::now();
      bool fresh = false;
      {
        std::lock_guard<std::mutex> lock(post_mu_);
        // try_emplace leaves an existing entry alone, so it->second is still the time of the
        // previous message when the next line reads it.
        auto [it, added] = post_seen_.try_emplace(m.host_uuid, now);
        fresh = added || now - it->second > kPostQuiet;
        // Set on each message, not just on a logged one, so the quiet time runs from the last
        // message. With posts at 0, 50, 100 and 170 s, only those at 0 and 170 are logged.
        it->second = now;
      }
      if (fresh) log::Printf("dashboard: host %q talks by POST", host);
      break;
    }
    default:
      break;
  }
}

// Joins the stored row with the latest report, if there is one. Absent parts are sent as null, so
// the client finds the same keys for each host; detail adds basic_info.
json App::HostJson(const store::HostRow& row, bool detail) const {
  const std::optional<LatestReport> latest = deps_.ingest.Latest(row.uuid);
  // Takes the later of the two times, as either source may be ahead of the other.
  const store::Millis last_seen = std::max(row.last_seen, latest ? latest->time : 0);
  // An open connection settles it. Without one, the host counts as online while its last sign of
  // life is recent enough.
  bool online = server_ != nullptr && server_->HostConnected(row.uuid);
  if (!online && last_seen > 0) {
    store::Millis window = kMinOnlineWindow;
    if (latest && latest->previous > 0) {
      // Allows for three report intervals. Reports 5 s apart give 15 s; 1 s apart gives 3 s,
      // raised to 10 s; a gap of an hour gives three hours, cut to 10 minutes.
      window = std::clamp<store::Millis>(3 * (latest->time - latest->previous), kMinOnlineWindow,
                                         kMaxOnlineWindow);
    }
    online = NowMillis() - last_seen <= window;
  }
  json host = {{"uuid", row.uuid},
               {"name", row.name},
               {"online", online},
               {"last_seen", last_seen > 0 ? json(last_seen) : json(nullptr)},
               {"report", latest ? latest->report : json(nullptr)},
               {"monthly", latest ? json{{"up", CounterOf(latest->report, "totalUp")},
                                         {"down", CounterOf(latest->report, "totalDown")}}
                                  : json(nullptr)}};
  if (deps_.alerts != nullptr) {
    host["tags"] = deps_.alerts->TagsOf(row.uuid);
    host["alerts"] = deps_.alerts->FiringCount(row.uuid);
  }
  if (detail) {
    // Parsed without exceptions, so a row with broken text shows null instead of failing the whole
    // request.
    json info = json::parse(row.basic_info_json, nullptr, false);
    host["basic_info"] = info.is_object() ? std::move(info) : json(nullptr);
  }
  return host;
}

// Checks the body, hands name, password and peer to deps_.auth, and maps each kind of refusal to a
// status. Success returns the CSRF token in the body and the session id in a cookie.
Response App::Login(const web::Request& request) {
  const std::optional<json> body = JsonBody(request);
  const std::optional<std::string> name = body ? StringMember(*body, "username") : std::nullopt;
  const std::optional<std::string> password =
      body ? StringMember(*body, "password") : std::nullopt;
  if (!name || !password) return Response::Fail(400, "username and password are required");
  Result<auth::LoginResult> login = deps_.auth.Login(*name, *password, request.peer);
  if (!login.ok()) {
    if (login.error().Is(auth::kBusy)) {
      log::Printf("dashboard: login refused, too many at once, from %s", request.peer);
      Response refused = Response::Fail(429, "too many logins at once; try again later");
      refused.headers.emplace_back("Retry-After", "1");
      return refused;
    }
    if (login.error().Is(auth::kLockedOut)) {
      // At least 1, because the lock may run out between the refusal and this question, and a
      // Retry-After of 0 would mean at once.
      const int64_t seconds =
          std::max<int64_t>(deps_.auth.RetryAfter(*name, request.peer).count(), 1);
      log::Printf("dashboard: login refused while locked out, from %s", request.peer);
      Response refused = Response::Fail(429, "too many failed logins; try again later");
      refused.headers.emplace_back("Retry-After", std::to_string(seconds));
      return refused;
    }
    if (login.error().Is(auth::kBadLogin)) {
      log::Printf("dashboard: failed login from %s", request.peer);
      // One text for both cases, so the answer does not tell whether the user name exists.
      return Response::Fail(401, "wrong username or password");
    }
    return Internal(login.error());
  }
  log::Printf("dashboard: operator %q logged in from %s", *name, request.peer);
  Response response = Response::Json(200, {{"username", *name}, {"csrf_token", login->csrf_token}});
  response.headers.emplace_back("Set-Cookie",
                                deps_.auth.SessionCookie(login->session_id, options_.tls));
  return response;
}

Response App::Logout(const web::Request& request, const web::Context& context) {
  // The session ends before anything else; if that fails, the cookie stays and the client gets a
  // 500.
  if (Error err = deps_.auth.Logout(request.Cookie(auth::Auth::kCookieName))) return Internal(err);
  Audit(request, context, "", "logout", "");
  log::Printf("dashboard: operator %q logged out", context.operator_name);
  Response response;
  response.status = 204;
  response.headers.emplace_back("Set-Cookie", auth::Auth::ClearedCookie(options_.tls));
  return response;
}

Response App::SessionInfo(const web::Request& request, const web::Context&) {
  // The context carries the operator's name but not the CSRF token, so the session is fetched
  // again. It may have ended since Api looked, hence the second check.
  const std::optional<auth::Session> session =
      deps_.auth.Check(request.Cookie(auth::Auth::kCookieName));
  if (!session) return Response::Fail(401, "login required");
  return Response::Json(200,
                        {{"username", session->operator_name}, {"csrf_token", session->csrf_token}});
}

// Builds the short form of each host, without basic_info. No hosts give an empty array, not null.
Response App::ListHosts(const web::Request&, const web::Context&) {
  Result<std::vector<store::HostRow>> rows = deps_.store.Hosts();
  if (!rows.ok()) return Internal(rows.error());
  json hosts = json::array();
  for (const store::HostRow& row : *rows) hosts.push_back(HostJson(row, false));
  return Response::Json(200, hosts);
}

// Two levels of failure: the Result tells of a store error, a 500, and the optional inside it of
// an unknown uuid, a 404.
Response App::GetHost(const web::Request&, const web::Context& context) {
  Result<std::optional<store::HostRow>> row = deps_.store.HostByUuid(context.params.at("uuid"));
  if (!row.ok()) return Internal(row.error());
  if (!row->has_value()) return Response::Fail(404, "no such host");
  return Response::Json(200, HostJson(**row, true));
}

// Makes the uuid and the token here, stores the host and then tells the server. Nothing is stored
// until both have been made, so a failure up to there leaves no trace.
Response App::AddHost(const web::Request& request, const web::Context& context) {
  const std::optional<json> body = JsonBody(request);
  std::optional<std::string> name = body ? StringMember(*body, "name") : std::nullopt;
  if (!name || !ValidHostName(*name)) {
    return Response::Fail(400, Format("a name of 1 to %d printable characters is required",
                                      kMaxHostName));
  }
  Result<std::string> token = auth::NewSecret(32);
  if (!token.ok()) return Internal(token.error());
  Result<std::string> uuid = RandomUuid();
  if (!uuid.ok()) return Internal(uuid.error());
  store::HostRow row;
  row.uuid = *uuid;
  row.name = *name;
  // Only the digest is stored; the token itself goes out in the response below.
  row.token_digest = SecretDigest(*token);
  row.created_at = NowMillis();
  if (Error err = deps_.store.AddHost(row)) {
    if (err.Is(store::kConflict)) return Response::Fail(409, "a host of that name exists");
    return Internal(err);
  }
  if (server_ != nullptr) {
    // The host is already in the store, so a failure here is no reason to fail the request.
    if (Error err = server_->AddKnownHost(row.name, row.uuid, row.token_digest)) {
      log::Println("[warn] dashboard:", err);  // the host poll picks it up
    }
  }
  Audit(request, context, row.uuid, "host.add", row.name);
  log::Printf("dashboard: operator %q added host %q (%s)", context.operator_name, row.name,
              row.uuid);
  return Response::Json(200, {{"uuid", row.uuid}, {"name", row.name}, {"token", *token}});
}

// Reads the row first because the audit entry and the log line need the name after the row is
// gone.
Response App::DeleteHost(const web::Request& request, const web::Context& context) {
  const std::string& uuid = context.params.at("uuid");
  Result<std::optional<store::HostRow>> row = deps_.store.HostByUuid(uuid);
  if (!row.ok()) return Internal(row.error());
  if (!row->has_value()) return Response::Fail(404, "no such host");
  // The row goes first: if this fails, the host's connections and its latest report are left as
  // they were.
  if (Error err = deps_.store.RemoveHost(uuid)) {
    // Another request may have removed the host since the lookup above, which gives the same 404.
    if (err.Is(store::kNotFound)) return Response::Fail(404, "no such host");
    return Internal(err);
  }
  // Its connections end with it; the poll would do this within a second.
  if (server_ != nullptr) (void)server_->RemoveHost(uuid);
  // Drops the report held in memory too, so that Latest does not go on answering for a removed
  // host.
  deps_.ingest.Forget(uuid);
  Audit(request, context, uuid, "host.remove", (*row)->name);
  log::Printf("dashboard: operator %q removed host %q (%s)", context.operator_name, (*row)->name,
              uuid);
  Response response;
  response.status = 204;
  return response;
}

Response App::History(const web::Request& request, const web::Context& context) {
  const std::string& uuid = context.params.at("uuid");
  Result<std::optional<store::HostRow>> row = deps_.store.HostByUuid(uuid);
  if (!row.ok()) return Internal(row.error());
  if (!row->has_value()) return Response::Fail(404, "no such host");
  // Read before from, whose default is one hour earlier: to = 7200000 alone gives from = 3600000.
  // A malformed to leaves from empty as well, and both end in the 400 below.
  const std::optional<int64_t> to = NumberParam(request, "to", NowMillis());
  const std::optional<int64_t> from = to ? NumberParam(request, "from", *to - kHour) : std::nullopt;
  if (!from || !to || *from < 0 || *from > *to) {
    return Response::Fail(400, "from and to are Unix milliseconds with from <= to");
  }
  Result<store::HistoryResult> history = deps_.store.HistoryWithResolution(uuid, *from, *to);
  if (!history.ok()) return Internal(history.error());
  json points = json::array();
  for (const store::HistoryPoint& p : history->points) points.push_back(PointJson(p));
  // The store picks the resolution, so the client is told which of the two kinds of points it got.
  return Response::Json(200, {{"resolution", history->raw ? "raw" : "minute"},
                              {"points", std::move(points)}});
}

// Returns one page of entries. Without parameters the limit is 100 and before is 0; a limit
// outside 1 to 1000 is refused, not cut to fit.
Response App::AuditLog(const web::Request& request, const web::Context&) {
  const std::optional<int64_t> limit =
      NumberParam(request, "limit", static_cast<int64_t>(kDefaultAuditPage));
  const std::optional<int64_t> before = NumberParam(request, "before", 0);
  if (!limit || *limit < 1 || *limit > static_cast<int64_t>(kMaxAuditPage) || !before ||
      *before < 0) {
    return Response::Fail(400, Format("limit is 1 to %d, before an entry id", kMaxAuditPage));
  }
  // The cast to size_t relies on the check above: a negative limit would turn into a huge one.
  Result<std::vector<store::AuditEntry>> entries =
      deps_.store.Audit(static_cast<size_t>(*limit), *before);
  if (!entries.ok()) return Internal(entries.error());
  json out = json::array();
  for (const store::AuditEntry& e : *entries) {
    out.push_back({{"id", e.id},
                   {"time", e.time},
                   {"operator", e.operator_name},
                   {"host", e.host_uuid},
                   {"action", e.action},
                   {"detail", e.detail},
                   {"peer", e.peer}});
  }
  return Response::Json(200, out);
}

}  // namespace vorlix::dashboard::app
