// The application behind the network core, in process: store, operator
// access, ingest, remote actions and the browser API, over loopback.
#include "dashboard/app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "dashboard/app/alerts/routes.h"
#include "dashboard/app/housekeeping.h"
#include "dashboard/app/ingest.h"
#include "dashboard/app/remote/remote.h"
#include "dashboard/app/http_client.h"
#include "dashboard/server/testing/test_server.h"
#include "net/dns/helper_process.h"
#include "testing/log_capture.h"

namespace vorlix::dashboard::app {
namespace {

using json = nlohmann::json;
using testing::HttpClient;
using testing::HttpReply;
using namespace std::chrono_literals;

// Accepts and then does nothing: what the Origin check guards.
class IdleSocket : public web::SocketHandler {
 public:
  void OnMessage(std::string, bool) override {}
  void OnClose() override {}
};

// Keeps each notification with the channels it was addressed to. The lock is needed because
// reports are handled on the server's threads while the test reads.
class RecordingNotifier : public alerts::Notifier {
 public:
  Error Enqueue(const std::vector<int64_t>& channels, const alerts::Notification& n) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.emplace_back(channels, n);
    return Error();
  }
  std::vector<std::pair<std::vector<int64_t>, alerts::Notification>> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::vector<int64_t>, alerts::Notification>> sent_;
};

// Turns a route pattern into a path that can be requested by putting x1 in place of each
// placeholder, so /a/{id}/b becomes /a/x1/b. The id belongs to nothing, which lets tests see
// whether access is checked before the lookup.
std::string Fill(const std::string& pattern) {
  return std::regex_replace(pattern, std::regex(R"(\{[^}/]+\})"), "x1");
}

// A JSON-RPC report as an agent posts it. Only CPU and the upload total vary; the download total
// is fixed at 9, and figures such as load or GPU are left out on purpose of the history check that
// expects null.
std::string ReportBody(double cpu, uint64_t total_up) {
  return json{{"jsonrpc", "2.0"},
              {"method", "agent.report"},
              {"id", 1},
              {"params",
               {{"report",
                 {{"cpu", {{"usage", cpu}}},
                  {"ram", {{"total", 1000}, {"used", 400}}},
                  {"network", {{"up", 5}, {"down", 6}, {"totalUp", total_up}, {"totalDown", 9}}},
                  {"uptime", 77},
                  {"process", 12},
                  {"message", ""}}}}}}
      .dump();
}

// Wires the whole application as one process. The members are declared in order of dependence, and
// since destruction runs backwards, each part goes before those it refers to; a new one belongs
// after everything it uses.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(::mkdir(dir_.file("ui").c_str(), 0700), 0);
    vorlix::testing::WriteFile(dir_.file("ui/index.html"), "<html>ui</html>");
    Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    auth::Options auth_options;
    auth_options.hash_cost = {1, 64, 1};  // cheap hashes: the tests log in often
    // Two wrong passwords are free and the delay after that is a minute, so a lock-out cannot run
    // out in the middle of a test.
    auth_options.free_failures = 2;
    auth_options.first_delay = 60s;
    ServerOptions options;
    // Subclasses change the options here, before Auth and the server are built from them; later
    // changes would have no effect.
    Tune(auth_options, options);
    auth_ = std::make_unique<auth::Auth>(*store_, auth_options);
    Result<std::optional<std::string>> admin = auth_->EnsureAdmin();
    // The store is new, so EnsureAdmin has to create the account and hand back its password. LogIn
    // needs it in plain text.
    ASSERT_TRUE(admin.ok() && admin->has_value());
    password_ = **admin;

    alerts_ = std::make_unique<alerts::Engine>(*store_, notifier_);
    ASSERT_FALSE(alerts_->Load(NowMillis()));
    IngestOptions ingest_options;
    // Each report that ingest accepts goes on to the alert engine, which is how a POST in a test
    // ends in a firing alert.
    ingest_options.on_report = [this](const std::string& uuid, const json& report,
                                      store::Millis time) { alerts_->OnReport(uuid, report, time); };
    ingest_ = std::make_unique<Ingest>(*store_, bus_, ingest_options);
    app_ = std::make_shared<App>(AppDeps{*store_, *auth_, *ingest_, bus_, alerts_.get()},
                                 AppOptions{dir_.file("ui"), false});
    // App and server need each other. The app is made first because the server's options carry it,
    // and it gets its pointer to the server through Attach once that exists.
    options.web = app_;
    options.on_message = [this](const Message& m) { bus_.Publish(m); };
    options.on_event = [this](const EventChange& c) { JournalEvent(*store_, c); };
    // Lets the store have a say in a registration; this is where a taken name gets its suffix and
    // the new host is saved.
    options.on_register = [this](HostInfo& host) { return StoreRegisteredHost(*store_, host); };
    server_ = std::make_unique<TestServer>(std::move(options));
    app_->Attach(server_.get());
    remote_ = std::make_unique<remote::RemoteActions>(remote::Deps{*server_, *store_, bus_});
    // The remote and alert routes join the app's own router. All of them are registered before the
    // server starts, so no request meets a half-filled table.
    remote_->Register(app_->router());
    alerts::RegisterRoutes(app_->router(), *alerts_, *store_);
    // A socket route that does nothing, so that the upgrade tests see only the checks made in
    // front of it and not the needs of a real handler.
    app_->router().AddSocket("/api/web/test-socket",
                             [](const web::Request&, const web::Context&,
                                std::shared_ptr<web::SocketSink>)
                                 -> std::variant<web::Response, std::shared_ptr<web::SocketHandler>> {
                               return std::make_shared<IdleSocket>();
                             });
    housekeeper_ = std::make_unique<Housekeeper>(*store_, *server_, *ingest_);
    // The server starts last: once it listens, requests may arrive, and the parts that serve them
    // have to be running by then.
    ASSERT_FALSE(ingest_->Start());
    app_->Start();
    ASSERT_FALSE(remote_->Start());
    ASSERT_FALSE(server_->Start());
    // The port is known once the server is running, so the client can only be made here.
    port_ = server_->port();
    client_ = std::make_unique<HttpClient>(port_);
  }

  // Changes to the options before anything is made.
  virtual void Tune(auth::Options&, ServerOptions&) {}

  // Stops in the opposite direction: the server goes before the app and ingest, so no request
  // reaches a stopped part. The null checks matter because googletest calls TearDown even when an
  // ASSERT ended SetUp early.
  void TearDown() override {
    if (remote_) remote_->Stop();
    if (server_) server_->Stop();
    if (app_) app_->Stop();
    if (ingest_) ingest_->Stop();
  }

  struct Login {
    std::string cookie;  // "vorlix_session=..."
    std::string csrf;
  };
  // Logs in over HTTP as a browser does and returns what later requests have to carry. A refused
  // login only marks the test as failed and gives an empty Login.
  Login LogIn() {
    const HttpReply reply = client_->Send(
        "POST", "/api/web/login", json{{"username", "admin"}, {"password", password_}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    Login login;
    for (const std::string& cookie : reply.Values("Set-Cookie")) {
      // Keeps the name and value and drops the attributes: "vorlix_session=abc; HttpOnly" becomes
      // "vorlix_session=abc", which can go straight into a Cookie header.
      login.cookie = cookie.substr(0, cookie.find(';'));
    }
    login.csrf = reply.Json().value("csrf_token", "");
    return login;
  }
  // Sends the cookie and the CSRF token on every call, reads included, so that a refusal in a test
  // is never due to a missing token.
  HttpReply Api(const Login& login, std::string_view method, const std::string& target,
                const std::string& body = {}) {
    return client_->Send(method, target, body,
                         {{"Cookie", login.cookie}, {"X-CSRF-Token", login.csrf}});
  }
  // The origin a browser would send for pages of this dashboard, with the port chosen for this
  // run.
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  vorlix::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Auth> auth_;
  std::string password_;
  MessageBus bus_;
  RecordingNotifier notifier_;
  std::unique_ptr<alerts::Engine> alerts_;
  std::unique_ptr<Ingest> ingest_;
  std::shared_ptr<App> app_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<remote::RemoteActions> remote_;
  std::unique_ptr<Housekeeper> housekeeper_;
  uint16_t port_ = 0;
  std::unique_ptr<HttpClient> client_;
};

// Takes the routes from the router itself, so a route added later is covered without a change
// here.
TEST_F(AppTest, NothingButTheLoginAnswersWithoutASession) {
  const std::vector<web::Router::Listed> routes = app_->router().List();
  // Guards against a short or empty list, with which the loop would pass without checking much.
  ASSERT_GT(routes.size(), 20u);  // ours and the remote actions'
  // Every method is tried on every pattern, registered or not: the session is asked for first, so
  // the answer is 401 and not one that tells which methods exist.
  const char* methods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"};
  const testing::HeaderList sessions[] = {{}, {{"Cookie", "vorlix_session=forged"}}};
  for (const web::Router::Listed& route : routes) {
    const std::string target = Fill(route.pattern);
    // An empty method marks a socket route. It is tried as an upgrade with the right Origin, so
    // that the missing session is the only reason to refuse.
    if (route.method.empty()) {
      EXPECT_EQ(testing::UpgradeStatus(port_, target, {{"Origin", Origin()}}), 401) << target;
      continue;
    }
    for (const char* method : methods) {
      if (route.pattern == "/api/web/login" && std::string_view(method) == "POST") continue;
      for (const testing::HeaderList& headers : sessions) {
        const HttpReply reply = client_->Send(method, target, "{}", headers);
        EXPECT_EQ(reply.status, 401) << method << " " << target;
      }
    }
  }
  // Unknown API paths answer 401 as well; a 404 would tell a caller without a session which routes
  // exist.
  for (const std::string target : {"/api/web/unknown", "/api/web/", "/api/other/x"}) {
    EXPECT_EQ(client_->Send("GET", target).status, 401) << target;
  }
  // The login itself answers, and the web UI's files are there for the login page.
  EXPECT_EQ(client_->Send("POST", "/api/web/login", "{}").status, 400);
  EXPECT_EQ(client_->Send("GET", "/").status, 200);
}

TEST_F(AppTest, ChangesNeedTheSessionsCsrfToken) {
  const Login login = LogIn();
  ASSERT_FALSE(login.csrf.empty());
  // The token is missing, wrong and empty in turn, each with a valid session, so the refusal can
  // only come from the token.
  const testing::HeaderList wrong[] = {{{"Cookie", login.cookie}},
                                       {{"Cookie", login.cookie}, {"X-CSRF-Token", "guess"}},
                                       {{"Cookie", login.cookie}, {"X-CSRF-Token", ""}}};
  for (const web::Router::Listed& route : app_->router().List()) {
    // Socket routes are guarded by Origin, reads need no token, and a login has no session yet
    // that could own one.
    if (route.method.empty() || route.method == "GET" || route.pattern == "/api/web/login") {
      continue;
    }
    for (const testing::HeaderList& headers : wrong) {
      const HttpReply reply = client_->Send(route.method, Fill(route.pattern), "{}", headers);
      // The paths hold made-up ids and the body is empty, yet the answer is 403 and not 400 or
      // 404: the token is checked before the handler looks at the request.
      EXPECT_EQ(reply.status, 403) << route.method << " " << route.pattern;
    }
  }
  // Reads go without it; the session survived the refused logout.
  EXPECT_EQ(client_->Send("GET", "/api/web/session", "", {{"Cookie", login.cookie}}).status, 200);
  EXPECT_EQ(Api(login, "POST", "/api/web/hosts", R"({"name":"web-1"})").status, 200);
}

TEST_F(AppTest, LoginLockOutAndLogout) {
  vorlix::testing::LogCapture log;
  EXPECT_EQ(client_->Send("POST", "/api/web/login", "not json").status, 400);
  // A body without a password is malformed and not a wrong guess, so neither of these two requests
  // uses up a free failure.
  EXPECT_EQ(client_->Send("POST", "/api/web/login", R"({"username":"admin"})").status, 400);
  const Login login = LogIn();
  const HttpReply session = Api(login, "GET", "/api/web/session");
  // The session endpoint gives the token out again, so a reloaded page can go on making changes.
  EXPECT_EQ(session.Json(), (json{{"username", "admin"}, {"csrf_token", login.csrf}}));

  // The cookie: HttpOnly, SameSite=Strict, the whole site.
  const HttpReply again = client_->Send(
      "POST", "/api/web/login", json{{"username", "admin"}, {"password", password_}}.dump());
  ASSERT_EQ(again.Values("Set-Cookie").size(), 1u);
  const std::string cookie = again.Values("Set-Cookie")[0];
  for (const char* attribute : {"vorlix_session=", "; HttpOnly", "; SameSite=Strict", "; Path=/"}) {
    EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
  }

  const HttpReply out = Api(login, "POST", "/api/web/logout");
  EXPECT_EQ(out.status, 204);
  ASSERT_EQ(out.Values("Set-Cookie").size(), 1u);
  // An age of 0 makes the browser drop the cookie. The next line shows that the server has ended
  // the session too: the old cookie no longer works.
  EXPECT_NE(out.Values("Set-Cookie")[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Api(login, "GET", "/api/web/session").status, 401);

  const std::string bad = json{{"username", "admin"}, {"password", "wrong"}}.dump();
  // These use up the two free failures from SetUp; both still get the plain answer for a wrong
  // password.
  EXPECT_EQ(client_->Send("POST", "/api/web/login", bad).status, 401);
  EXPECT_EQ(client_->Send("POST", "/api/web/login", bad).status, 401);
  // Locked now: even the right password waits.
  const HttpReply locked = client_->Send(
      "POST", "/api/web/login", json{{"username", "admin"}, {"password", password_}}.dump());
  EXPECT_EQ(locked.status, 429);
  ASSERT_EQ(locked.Values("Retry-After").size(), 1u);
  EXPECT_GE(std::stoi(locked.Values("Retry-After")[0]), 1);
  // No session is handed out while locked, although the password was right.
  EXPECT_TRUE(locked.Values("Set-Cookie").empty());

  Result<std::vector<store::AuditEntry>> audit = store_->Audit(100);
  ASSERT_TRUE(audit.ok());
  std::vector<std::string> actions;
  for (const store::AuditEntry& e : *audit) actions.push_back(e.action);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);
  // Exactly the two wrong guesses: the malformed bodies and the attempt during the lock-out are
  // not recorded under this action.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "login.failed"), 2);

  // The bare value without the cookie name, so that it is found in the log however it might be
  // written there.
  const std::string session_id = login.cookie.substr(login.cookie.find('=') + 1);
  // Goes through everything logged since the start of the test, which includes successful, failed
  // and locked logins.
  for (const std::string& line : log.messages()) {
    for (const std::string& secret : {password_, session_id, login.csrf}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(AppTest, HostsReportsHistoryAndRemoval) {
  const Login login = LogIn();
  const HttpReply added = Api(login, "POST", "/api/web/hosts", R"({"name":"web-1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string uuid = added.Json().value("uuid", "");
  const std::string token = added.Json().value("token", "");
  EXPECT_EQ(added.Json().value("name", ""), "web-1");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32,}")));  // 128 bits or more
  // Names are unique among hosts, and a second one is a conflict, unlike the malformed bodies
  // below.
  EXPECT_EQ(Api(login, "POST", "/api/web/hosts", R"({"name":"web-1"})").status, 409);
  // In turn an empty name, one with a line break, one that is a number, and a body that is not an
  // object.
  for (const char* body : {R"({"name":""})", R"({"name":"a\nb"})", R"({"name":5})", "[]"}) {
    EXPECT_EQ(Api(login, "POST", "/api/web/hosts", body).status, 400) << body;
  }

  // The agent reports with that token, by POST here.
  const std::string rpc = "/api/clients/v2/rpc?token=" + token;
  ASSERT_EQ(client_->Send("POST", rpc, ReportBody(12.5, 1234)).status, 200);
  // The second report differs in CPU and total, so the checks below can tell the latest value from
  // the first.
  ASSERT_EQ(client_->Send("POST", rpc, ReportBody(14.5, 1300)).status, 200);
  const std::string info = R"({"jsonrpc":"2.0","method":"agent.basicInfo","params":{"info":{"cpu_name":"Test CPU","arch":"amd64"}}})";
  ASSERT_EQ(client_->Send("POST", rpc, info).status, 200);
  // Writes out what ingest still holds in memory, so that the history read from the store has both
  // reports.
  ingest_->Flush();

  const json hosts = Api(login, "GET", "/api/web/hosts").Json();
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  const json& host = hosts[0];
  EXPECT_EQ(host["uuid"], uuid);
  EXPECT_EQ(host["online"], true);
  EXPECT_GT(host["last_seen"].get<int64_t>(), 0);
  EXPECT_EQ(host["report"]["cpu"]["usage"], 14.5);
  // The monthly figure follows the agent's running total: after 1234 and then 1300 it is 1300 and
  // not their sum.
  EXPECT_EQ(host["monthly"], (json{{"up", 1300}, {"down", 9}}));
  // The list leaves the basic info out; only the request for a single host returns it.
  EXPECT_FALSE(host.contains("basic_info"));
  const json one = Api(login, "GET", "/api/web/hosts/" + uuid).Json();
  EXPECT_EQ(one["basic_info"], (json{{"cpu_name", "Test CPU"}, {"arch", "amd64"}}));
  EXPECT_EQ(Api(login, "GET", "/api/web/hosts/nope").status, 404);

  const HttpReply reply = Api(login, "GET", "/api/web/hosts/" + uuid + "/history");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json history = reply.Json();
  EXPECT_EQ(history["resolution"], "raw");
  ASSERT_EQ(history["points"].size(), 2u);
  // Points come oldest first, so index 1 is the second report.
  const json& point = history["points"][1];
  EXPECT_EQ(point["cpu"], 14.5);
  EXPECT_EQ(point["ram_used"], 400);
  EXPECT_EQ(point["net_total_up"], 1300);
  // The report had no GPU figure. It comes back as null, so a chart can tell "not measured" from
  // 0.
  EXPECT_TRUE(point["gpu_usage"].is_null());
  // Not a number, a range that ends before it starts, digits followed by a letter, and a negative
  // time.
  for (const char* query : {"?from=abc", "?from=10&to=5", "?to=1x", "?from=-5"}) {
    EXPECT_EQ(Api(login, "GET", "/api/web/hosts/" + uuid + "/history" + query).status, 400)
        << query;
  }

  const json audit = Api(login, "GET", "/api/web/audit?limit=1").Json();
  ASSERT_EQ(audit.size(), 1u);
  // The refused duplicate and the four bad bodies came after this add, so requests that failed
  // have left no host.add entry of their own on top.
  EXPECT_EQ(audit[0]["action"], "host.add");  // newest first
  const int64_t newest = audit[0]["id"];
  // "before" leaves out the entry it names, so pages fetched one after another do not overlap; the
  // next older entry is the login.
  const json older = Api(login, "GET", "/api/web/audit?before=" + std::to_string(newest)).Json();
  ASSERT_FALSE(older.empty());
  EXPECT_EQ(older[0]["action"], "login");
  const json all = Api(login, "GET", "/api/web/audit").Json();
  bool logged_add = false;
  // The order is already checked above; here one entry must carry host, operator, peer address and
  // detail together.
  for (const json& e : all) {
    logged_add |= e["action"] == "host.add" && e["host"] == uuid && e["operator"] == "admin" &&
                  e["peer"] == "127.0.0.1" && e["detail"] == "web-1";
  }
  EXPECT_TRUE(logged_add) << all.dump();
  EXPECT_EQ(Api(login, "GET", "/api/web/audit?limit=0").status, 400);

  EXPECT_EQ(Api(login, "DELETE", "/api/web/hosts/" + uuid).status, 204);
  EXPECT_EQ(Api(login, "GET", "/api/web/hosts/" + uuid).status, 404);
  EXPECT_EQ(Api(login, "DELETE", "/api/web/hosts/" + uuid).status, 404);
  // Removal takes the agent's access away at once, with no housekeeping pass in between.
  EXPECT_EQ(client_->Send("POST", rpc, ReportBody(1, 1)).status, 401);
}

TEST_F(AppTest, AgentEndpointsRefuseWrongTokens) {
  const Login login = LogIn();
  const std::string token = Api(login, "POST", "/api/web/hosts", R"({"name":"web-1"})")
                                .Json()
                                .value("token", "");
  ASSERT_FALSE(token.empty());
  // No token at all, an empty one, the real one with its first character missing, the real one
  // with a character too many, and a well-formed one that belongs to no host.
  const std::string wrong[] = {"", "token=", "token=" + token.substr(1),
                               "token=" + token + "0", "token=" + std::string(64, 'f')};
  for (const std::string& query : wrong) {
    // Each wrong token is tried at all four ways in: the report by POST, the same path as an
    // upgrade, the terminal and the file transfer.
    EXPECT_EQ(client_->Send("POST", "/api/clients/v2/rpc?" + query, ReportBody(1, 1)).status, 401)
        << query;
    EXPECT_EQ(testing::UpgradeStatus(port_, "/api/clients/v2/rpc?" + query, {}), 401) << query;
    EXPECT_EQ(testing::UpgradeStatus(port_, "/api/clients/terminal?id=t1&" + query, {}), 401)
        << query;
    EXPECT_EQ(client_->Send("POST", "/api/clients/transfer/x1?transfer_token=t&" + query, "x")
                  .status,
              401)
        << query;
  }
  // A valid host token is not a discovery key: an agent that is known may not enrol further hosts
  // with it.
  EXPECT_EQ(client_->Send("POST", "/api/clients/register?name=x", "{}",
                          {{"Authorization", "Bearer " + token}})
                .status,
            401);
  // The counter-check: the untouched token works, so the refusals above were due to the changes
  // made to it.
  EXPECT_EQ(client_->Send("POST", "/api/clients/v2/rpc?token=" + token, ReportBody(1, 1)).status,
            200);
}

TEST_F(AppTest, UpgradesNeedASessionAndTheDashboardsOrigin) {
  const Login login = LogIn();
  struct Case {
    const char* name;
    testing::HeaderList headers;
    int status;
  };
  // The session is checked first, hence 401 even with the right origin; after that the Origin
  // header decides. The lookalike begins with the dashboard's own origin, so comparing prefixes
  // would let it in. The https form passes because a proxy in front may end TLS while host and
  // port stay the same.
  const Case cases[] = {
      {"no session", {{"Origin", Origin()}}, 401},
      {"no origin", {{"Cookie", login.cookie}}, 403},
      {"another site", {{"Cookie", login.cookie}, {"Origin", "http://evil.example"}}, 403},
      {"another port", {{"Cookie", login.cookie}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"lookalike", {{"Cookie", login.cookie}, {"Origin", Origin() + ".evil.example"}}, 403},
      {"own origin", {{"Cookie", login.cookie}, {"Origin", Origin()}}, 101},
      {"own origin, tls in front", {{"Cookie", login.cookie}, {"Origin", "https://127.0.0.1:" + std::to_string(port_)}}, 101},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::UpgradeStatus(port_, "/api/web/test-socket", c.headers), c.status)
        << c.name;
  }
  // With session and origin in order, an unknown path may be told apart by a 404.
  EXPECT_EQ(testing::UpgradeStatus(port_, "/api/web/nowhere",
                                   {{"Cookie", login.cookie}, {"Origin", Origin()}}),
            404);
}

TEST_F(AppTest, UiResponsesCarryTheSecurityHeaders) {
  // The page itself, a path of the UI that has no file of its own, and an API request refused for
  // want of a session: errors carry the headers too.
  for (const std::string target : {"/", "/hosts/abc", "/api/web/session"}) {
    const HttpReply reply = client_->Send("GET", target);
    const std::vector<std::string> csp = reply.Values("Content-Security-Policy");
    ASSERT_EQ(csp.size(), 1u) << target;
    EXPECT_NE(csp[0].find("default-src 'self'"), std::string::npos);
    // The policy names the socket address of this very host and port, which is taken from the
    // request; the forged Host below tests that.
    EXPECT_NE(csp[0].find("ws://127.0.0.1:" + std::to_string(port_)), std::string::npos);
    EXPECT_EQ(reply.Values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(reply.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    EXPECT_EQ(reply.Values("Referrer-Policy"), std::vector<std::string>{"no-referrer"});
  }
  // A forged Host cannot write into the policy.
  const HttpReply forged = client_->Send("GET", "/", "", {{"Host", "x; script-src *"}});
  ASSERT_EQ(forged.Values("Content-Security-Policy").size(), 1u);
  // A semicolon ends a directive in this header, so a Host copied in unchecked could add a
  // script-src of its own.
  EXPECT_EQ(forged.Values("Content-Security-Policy")[0].find("script-src *"), std::string::npos);
}

TEST_F(AppTest, HostsOfOtherProcessesAndRegistrationsArePickedUp) {
  // The command line writes to the same store through its own connection.
  Result<std::unique_ptr<store::Store>> other = store::Store::Open(dir_.path());
  ASSERT_TRUE(other.ok());
  const std::string token = "cli-token-0123456789abcdef0123456789";
  store::HostRow row;
  row.uuid = "cli-host-uuid";
  row.name = "from-cli";
  // The store gets only the digest; the agent presents the token itself, and the server compares
  // digests.
  row.token_digest = SecretDigest(token);
  row.created_at = NowMillis();
  ASSERT_FALSE((*other)->AddHost(row));
  const std::string rpc = "/api/clients/v2/rpc?token=" + token;
  // The running server answers from the hosts it knows and has not seen the new row yet.
  EXPECT_EQ(client_->Send("POST", rpc, ReportBody(1, 1)).status, 401);
  // The test runs the housekeeping pass by hand, so it need not wait for a timer.
  ASSERT_FALSE(housekeeper_->Poll());
  EXPECT_EQ(client_->Send("POST", rpc, ReportBody(1, 1)).status, 200);
  ASSERT_FALSE((*other)->RemoveHost(row.uuid));
  // A removal by another process also takes effect with the next pass only, in contrast to one
  // made through the API.
  ASSERT_FALSE(housekeeper_->Poll());
  EXPECT_EQ(client_->Send("POST", rpc, ReportBody(1, 1)).status, 401);

  // Registration: closed until a key is set; a taken name gets a suffix.
  const auto enroll = [&](const std::string& key) {
    return client_->Send("POST", "/api/clients/register?name=db", "{}",
                         {{"Authorization", "Bearer " + key}});
  };
  EXPECT_EQ(enroll("anything").status, 401);
  // The key is made through the second connection, as the command line would do, so the server
  // learns of it in the following pass.
  Result<std::string> key = NewDiscoveryKey(**other);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(housekeeper_->Poll());
  std::vector<std::string> tokens;
  // Both agents ask for the name "db". The second must not fail or take over the first one's host,
  // and becomes "db-2".
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = enroll(*key);
    ASSERT_EQ(reply.status, 200) << reply.body;
    tokens.push_back(reply.Json()["data"].value("token", ""));
  }
  EXPECT_EQ(enroll(*key + "x").status, 401);
  // A registered host is known to the server right away: both tokens work without another pass.
  for (const std::string& t : tokens) {
    EXPECT_EQ(client_->Send("POST", "/api/clients/v2/rpc?token=" + t, ReportBody(1, 1)).status,
              200);
  }
  Result<std::vector<store::HostRow>> hosts = store_->Hosts();
  ASSERT_TRUE(hosts.ok());
  std::vector<std::string> names;
  for (const store::HostRow& h : *hosts) names.push_back(h.name);
  std::sort(names.begin(), names.end());
  // The host added by the other connection was removed above, so only the two registered ones
  // remain.
  EXPECT_EQ(names, (std::vector<std::string>{"db", "db-2"}));
  Result<std::optional<std::string>> stored = store_->Setting(kDiscoveryKeySetting);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // The setting holds no trace of the key in plain text, so reading the store does not let anyone
  // enrol hosts.
  EXPECT_EQ((*stored)->find(*key), std::string::npos);  // only its digest
}

// Plays the life of five events into the journal, as a dashboard would before it stops, and then
// lets a fresh server restore what is still owed to the agent.
TEST(JournalTest, OnlyQueuedAndHandedOutEventsComeBack) {
  vorlix::testing::TempDir dir;
  Result<std::unique_ptr<store::Store>> opened = store::Store::Open(dir.path());
  ASSERT_TRUE(opened.ok());
  store::Store& store = **opened;
  const std::string token = "journal-token-0123456789abcdef012345";
  store::HostRow row;
  row.uuid = "host-1";
  row.name = "h";
  row.token_digest = SecretDigest(token);
  ASSERT_FALSE(store.AddHost(row));

  using Kind = EventChange::Kind;
  const auto now = std::chrono::system_clock::now();
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    EventChange queued{Kind::kQueued, "host-1", id, "agent.exec",
                       json{{"task_id", id}}.dump(), now, now + 1h};
    JournalEvent(store, queued);
  }
  // Handed out but not acknowledged: the agent may never have received it, so it is offered again
  // under the same id.
  JournalEvent(store, {Kind::kHandedOut, "host-1", "a"});
  // Event b is not restored: these events run commands, and one that may have arrived must not be
  // run a second time.
  JournalEvent(store, {Kind::kPushing, "host-1", "b"});  // may have reached the agent
  JournalEvent(store, {Kind::kDone, "host-1", "c"});
  JournalEvent(store, {Kind::kDropped, "host-1", "d"});

  ServerOptions options;
  // With no holding time a pull is answered at once, even if there were nothing to deliver.
  options.pull_hold = 0ms;
  TestServer server(std::move(options));
  // The server has to know the host before its events are restored and before its token can open
  // the pull.
  ASSERT_FALSE(server.AddKnownHost("h", "host-1", row.token_digest));
  Result<size_t> restored = RestoreEvents(store, server);
  ASSERT_TRUE(restored.ok());
  // Only a, handed out, and e, still queued, are left.
  EXPECT_EQ(*restored, 2u);
  ASSERT_FALSE(server.Start());
  HttpClient client(server.port());
  const HttpReply pulled = client.Send(
      "POST", "/api/clients/v2/rpc?token=" + token,
      R"({"jsonrpc":"2.0","method":"agent.pull","id":1,"params":{"ack_event_ids":[]}})");
  ASSERT_EQ(pulled.status, 200) << pulled.body;
  std::vector<std::string> ids;
  // Kept in a variable of its own, as the parsed reply it is taken from is a temporary.
  const json events = pulled.Json()["result"]["events"];
  for (const json& e : events) {
    ids.push_back(e.value("id", ""));
    // Each event was stored with its own id in the parameters, so this shows that they came back
    // intact and with the right event.
    EXPECT_EQ(e["params"]["task_id"], e["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "e"}));
  Result<std::vector<store::StoredEvent>> open = store.OpenEvents(NowMillis());
  ASSERT_TRUE(open.ok());
  std::vector<std::string> open_ids;
  for (const store::StoredEvent& e : *open) open_ids.push_back(e.id);
  // The pull acknowledged nothing, so both events are still open in the store and would survive
  // another restart.
  EXPECT_EQ(open_ids, (std::vector<std::string>{"a", "e"}));
}

// Few web workers, and password checks that wait until the test lets them go.
class LoginFloodTest : public AppTest {
 protected:
  void Tune(auth::Options& auth_options, ServerOptions& options) override {
    // Few enough workers that logins waiting on them would soon leave none for other requests.
    // With a queue of 2, one login is checked, two wait and the rest are refused.
    options.web_workers = 4;
    auth_options.login_queue = 2;
    // Takes the place of the password check. The wait gives up mu_, so the test can still look at
    // the counters; afterwards the lock is held again while the real check runs.
    auth_options.verify = [this](std::string_view password, std::string_view encoded) {
      std::unique_lock lock(mu_);
      if (hold_) {
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_; });
      }
      return auth::VerifyPassword(password, encoded);
    };
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    changed_.notify_all();
  }
  // The condition is evaluated with mu_ held, so it may read the guarded fields but must not lock
  // again. Gives false if it has not come true within 30 s.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, condition);
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;  // guarded by mu_
  int held_ = 0;       // guarded by mu_
};

TEST_F(LoginFloodTest, LoginsNeverHoldUpOtherBrowserRequests) {
  // Has to come before Hold(true), or this login would itself be held and the test would hang.
  const Login login = LogIn();
  Hold(true);
  // There is no such user, yet the password check is run all the same; otherwise held_ could never
  // reach 1 below.
  const std::string guess = json{{"username", "nobody"}, {"password", "x"}}.dump();
  std::vector<int> statuses;  // guarded by mu_
  std::vector<std::thread> flood;
  for (int i = 0; i < 7; ++i) {
    flood.emplace_back([&] {
      // Each thread has a client of its own, because a held login keeps its connection busy until
      // the end.
      HttpClient client(port_);
      const int status = client.Send("POST", "/api/web/login", guess).status;
      std::lock_guard lock(mu_);
      statuses.push_back(status);
      changed_.notify_all();
    });
  }
  // One checked, two waiting, the other four turned away at once.
  const bool settled = WaitFor([&] {
    return held_ == 1 && std::count(statuses.begin(), statuses.end(), 429) == 4;
  });
  // Not an ASSERT: returning here would destroy threads that are still running, which ends the
  // whole program. The same goes for the checks up to the join.
  EXPECT_TRUE(settled);
  EXPECT_EQ(auth_->LoginsPending(), 3u);
  // If the expected state was not reached, the workers may all be blocked, and these requests
  // could wait without end.
  if (settled) {
    EXPECT_EQ(client_->Send("GET", "/").status, 200);
    EXPECT_EQ(Api(login, "GET", "/api/web/hosts").status, 200);
    // The queue is still full, so a further login is turned away at once and told to come back in
    // a second.
    const HttpReply busy = client_->Send("POST", "/api/web/login", guess);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.Values("Retry-After"), std::vector<std::string>{"1"});
  }
  // The held logins only finish after this, so it must come before the join.
  Hold(false);
  for (std::thread& t : flood) t.join();
  // The checked one and the two that waited get a real answer in the end; with the four refused
  // ones that makes seven. All threads have ended, so no lock is needed here.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 3);
}

// Takes a rule through its whole life over HTTP: tag, preview, creation, firing by an agent's
// report, silence and removal.
TEST_F(AppTest, AlertRulesSilencesTagsAndFiringAlerts) {
  const Login login = LogIn();
  const HttpReply added = Api(login, "POST", "/api/web/hosts", R"({"name":"web-1"})");
  ASSERT_EQ(added.status, 200);
  const std::string uuid = added.Json().value("uuid", "");
  const std::string rpc = "/api/clients/v2/rpc?token=" + added.Json().value("token", "");
  // Gives the host a current value of 12.5, which the preview below shows.
  ASSERT_EQ(client_->Send("POST", rpc, ReportBody(12.5, 1234)).status, 200);

  // Tags on the host, for rules that select by tag.
  EXPECT_EQ(Api(login, "PUT", "/api/web/hosts/" + uuid + "/tags", R"({"tags":["web","eu","web"]})")
                .Json(),
            json::parse(R"({"tags":["eu","web"]})"));
  // In turn a string in place of a list, a tag with a space in it, and no tags at all.
  for (const char* body : {R"({"tags":"web"})", R"({"tags":["a b"]})", R"({})"}) {
    EXPECT_EQ(Api(login, "PUT", "/api/web/hosts/" + uuid + "/tags", body).status, 400) << body;
  }
  EXPECT_EQ(Api(login, "PUT", "/api/web/hosts/nope/tags", R"({"tags":[]})").status, 404);

  const std::string rule_body =
      R"({"name":"busy","condition":"cpu","threshold":50,"select":"tag","tag":"web","channels":[3]})";
  // The preview shows the tagged host and its current value before saving.
  const HttpReply preview = Api(login, "POST", "/api/web/alert-rules/preview", rule_body);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The host is listed although 12.5 is not above 50: the preview shows whom the rule selects, and
  // "holds" tells whether it would apply now.
  EXPECT_EQ(preview.Json(), (json::array({{{"host", uuid}, {"name", "web-1"}, {"value", 12.5},
                                           {"holds", false}}})));
  struct Bad {
    const char* body;
    int status;
  };
  // Beyond the value ranges that ParseRule checks, the hosts and ping tasks a rule names must
  // exist.
  const Bad bad[] = {
      {R"({"name":"x","condition":"cpu","threshold":500})", 400},
      {R"({"name":"x","condition":"cpu","threshold":5,"select":"hosts","hosts":["nope"]})", 400},
      {R"({"name":"x","condition":"ping_fail","threshold":2,"ping_task":99})", 400},
      {"[1]", 400},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(Api(login, "POST", "/api/web/alert-rules", b.body).status, b.status) << b.body;
  }
  const HttpReply created = Api(login, "POST", "/api/web/alert-rules", rule_body);
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t rule = created.Json()["id"];
  EXPECT_EQ(created.Json()["channels"], json::array({3}));
  EXPECT_EQ(Api(login, "GET", "/api/web/alert-rules").Json().size(), 1u);
  EXPECT_EQ(Api(login, "GET", "/api/web/alert-rules/" + std::to_string(rule)).Json()["name"],
            "busy");

  // A report over the threshold fires it: the host list carries the badge.
  ASSERT_EQ(client_->Send("POST", rpc, ReportBody(80, 1300)).status, 200);
  // Read without a flush: the alert is raised while the report is taken in, not when it is written
  // to the store.
  const json alerts = Api(login, "GET", "/api/web/alerts").Json();
  ASSERT_EQ(alerts.size(), 1u) << alerts.dump();
  EXPECT_EQ(alerts[0]["state"], "firing");
  EXPECT_EQ(alerts[0]["host_name"], "web-1");
  EXPECT_EQ(alerts[0]["value"], 80);
  const json hosts = Api(login, "GET", "/api/web/hosts").Json();
  EXPECT_EQ(hosts[0]["alerts"], 1);
  // The tags were sent as web, eu, web and are kept sorted and without the duplicate.
  EXPECT_EQ(hosts[0]["tags"], json::parse(R"(["eu","web"])"));
  ASSERT_EQ(notifier_.sent().size(), 1u);
  EXPECT_EQ(notifier_.sent()[0].first, std::vector<int64_t>{3});
  const json history = Api(login, "GET", "/api/web/alerts/history?host=" + uuid).Json();
  ASSERT_EQ(history.size(), 1u);
  // Null means that the alert is still open; the same entry gets a time once the rule is removed.
  EXPECT_TRUE(history[0]["resolved_at"].is_null());
  EXPECT_EQ(history[0]["condition"], "cpu above 50 %");

  // Silences: checked, listed, removed.
  const std::string silence_body = json{{"rule", rule},
                                        {"host", uuid},
                                        {"ends_at", NowMillis() + 3600 * 1000},
                                        {"reason", "maintenance"}}
                                       .dump();
  const HttpReply silence = Api(login, "POST", "/api/web/silences", silence_body);
  ASSERT_EQ(silence.status, 200) << silence.body;
  EXPECT_EQ(silence.Json()["created_by"], "admin");
  // An unknown rule and an end in the past are both refused, as neither silence could ever cover
  // anything.
  EXPECT_EQ(Api(login, "POST", "/api/web/silences", R"({"rule":999,"ends_at":9e15})").status, 400);
  EXPECT_EQ(Api(login, "POST", "/api/web/silences", R"({"ends_at":1})").status, 400);
  // A silence marks the alert and does not hide it from the list.
  EXPECT_EQ(Api(login, "GET", "/api/web/alerts").Json()[0]["silenced"], true);
  const std::string silence_path = "/api/web/silences/" + std::to_string(silence.Json()["id"].get<int64_t>());
  EXPECT_EQ(Api(login, "DELETE", silence_path).status, 204);
  EXPECT_EQ(Api(login, "DELETE", silence_path).status, 404);
  EXPECT_TRUE(Api(login, "GET", "/api/web/silences").Json().empty());

  // Removing the rule closes its alert; the history keeps it.
  const std::string rule_path = "/api/web/alert-rules/" + std::to_string(rule);
  // A body that does not parse is refused and changes nothing, so the rule is still there to be
  // deleted.
  EXPECT_EQ(Api(login, "PUT", rule_path, R"({"name":"x"})").status, 400);
  EXPECT_EQ(Api(login, "DELETE", rule_path).status, 204);
  EXPECT_EQ(Api(login, "DELETE", rule_path).status, 404);
  // An update does not bring a removed rule back under its old id.
  EXPECT_EQ(Api(login, "PUT", rule_path, rule_body).status, 404);
  EXPECT_TRUE(Api(login, "GET", "/api/web/alerts").Json().empty());
  EXPECT_EQ(Api(login, "GET", "/api/web/hosts").Json()[0]["alerts"], 0);
  // Removing the rule closed the event, so the entry that had no end before now has one.
  EXPECT_FALSE(Api(login, "GET", "/api/web/alerts/history").Json()[0]["resolved_at"].is_null());
  bool audited = false;
  for (const json& e : Api(login, "GET", "/api/web/audit").Json()) {
    // The detail keeps the name beside the id, since the rule can no longer be looked up.
    audited |= e["action"] == "alert_rule.remove" && e["detail"] == std::to_string(rule) + ": busy";
  }
  EXPECT_TRUE(audited);
}

}  // namespace
}  // namespace vorlix::dashboard::app
