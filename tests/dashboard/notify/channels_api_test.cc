// The browser API of channels and deliveries, through the application and
// the network core on loopback.
#include "dashboard/app/alerts/channels_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/app/app.h"
#include "dashboard/app/http_client.h"
#include "dashboard/app/ingest.h"
#include "dashboard/notify/receiver.h"
#include "net/dns/helper_process.h"

namespace vorlix::dashboard::alerts {
namespace {

using json = nlohmann::json;
using dashboard::testing::HttpClient;
using dashboard::testing::HttpReply;
using namespace std::chrono_literals;

// Builds the dashboard's parts around a store in a temporary directory, starts the server, and
// logs in as the admin. Tests then talk HTTP through Api and look into store_ directly for what
// the API does not show. The members are declared in the order they depend on each other, so they
// are destroyed in the reverse order and the store outlives those that refer to it.
class ChannelsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<store::Store>> store = store::Store::Open(dir_.path());
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    auth::Options auth_options;
    auth_options.hash_cost = {1, 64, 1};
    auth_ = std::make_unique<auth::Auth>(*store_, auth_options);
    // The store is new, so an admin has to be created here and its password comes back. The login
    // below needs that password, which is why an empty optional ends the setup.
    Result<std::optional<std::string>> admin = auth_->EnsureAdmin();
    ASSERT_TRUE(admin.ok() && admin->has_value());
    ingest_ = std::make_unique<app::Ingest>(*store_, bus_);
    app_ = std::make_shared<app::App>(app::AppDeps{*store_, *auth_, *ingest_, bus_},
                                      app::AppOptions{"", false});
    Result<std::unique_ptr<Delivery>> delivery =
        OpenDelivery(*store_, {dir_.path(), /*allow_loopback=*/true, 0});
    ASSERT_TRUE(delivery.ok()) << delivery.error().message();
    delivery_ = std::move(*delivery);
    // The routes take references to the store and the notifier, so both must exist by now. They
    // are added before the server starts and can receive a request.
    RegisterChannelRoutes(app_->router(), *store_, *delivery_);
    ServerOptions options;
    options.web = app_;
    server_ = std::make_unique<Server>(std::move(options));
    app_->Attach(server_.get());
    // Start returns an error that tests false when all went well. The notifier runs before the
    // server does, so a test request finds it working.
    ASSERT_FALSE(delivery_->Start());
    ASSERT_FALSE(server_->Start());
    client_ = std::make_unique<HttpClient>(server_->port());
    const HttpReply login = client_->Send(
        "POST", "/api/web/login", json{{"username", "admin"}, {"password", **admin}}.dump());
    ASSERT_EQ(login.status, 200);
    // Keeps only the name and value in front of the first semicolon, as a browser would when
    // sending the cookie back. If several cookies were set, the last one would win.
    for (const std::string& cookie : login.Values("Set-Cookie")) {
      cookie_ = cookie.substr(0, cookie.find(';'));
    }
    csrf_ = login.Json().value("csrf_token", "");
  }
  void TearDown() override {
    // The server goes first, so no request can reach the notifier while it stops. The pointers are
    // checked because TearDown also runs when an assertion ended SetUp early.
    if (server_) server_->Stop();
    if (delivery_) delivery_->Stop();
  }

  HttpReply Api(std::string_view method, const std::string& target, const json& body = nullptr) {
    // A null body is sent as an empty one; dumping it would send the word "null". The cookie and
    // the CSRF token go with each call, so a test that wants to leave one out must use client_
    // directly.
    return client_->Send(method, target, body.is_null() ? "" : body.dump(),
                         {{"Cookie", cookie_}, {"X-CSRF-Token", csrf_}});
  }

  vorlix::testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Auth> auth_;
  MessageBus bus_;
  std::unique_ptr<app::Ingest> ingest_;
  std::shared_ptr<app::App> app_;
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpClient> client_;
  std::string cookie_;
  std::string csrf_;
};

TEST_F(ChannelsApiTest, CreateShowMaskedEditTestAndDelete) {
  testing::Receiver receiver;
  const HttpReply created = Api("POST", "/api/web/channels",
                                {{"name", "ops hook"},
                                 {"type", "webhook"},
                                 {"settings",
                                  {{"url", receiver.url()},
                                   {"headers", {{"Authorization", "Bearer tok-1"}}}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.Json()["id"];
  const std::string path = "/api/web/channels/" + std::to_string(id);
  // The token must not appear in the answer to the creation, in the single view, or in the list.
  for (const HttpReply& reply : {created, Api("GET", path), Api("GET", "/api/web/channels")}) {
    EXPECT_EQ(reply.body.find("tok-1"), std::string::npos) << reply.body;
  }
  const json shown = Api("GET", path).Json();
  EXPECT_EQ(shown["type"], "webhook");
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["settings"]["headers"], json({{"Authorization", "********"}}));
  EXPECT_EQ(shown["settings"]["url"], receiver.url());

  // Saved back as shown, with a new name: the secret stays.
  json edit = {{"name", "ops"}, {"settings", shown["settings"]}};
  // The request carries no type and no enabled flag, so an update may leave fields out. Its
  // settings hold the mask where the token was.
  ASSERT_EQ(Api("PUT", path, edit).status, 200);
  // The answer comes after the attempt and already tells how it ended, so the receiver can be
  // checked without waiting.
  const HttpReply test = Api("POST", path + "/test");
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_EQ(test.Json()["state"], "delivered") << test.body;
  EXPECT_EQ(test.Json()["kind"], "test");
  EXPECT_EQ(test.Json()["attempts"], 1);
  ASSERT_EQ(receiver.requests().size(), 1u);
  // The receiver got the real token, which proves that the mask sent by the update was turned back
  // into the stored value.
  EXPECT_EQ(receiver.requests()[0].headers.at("authorization"), "Bearer tok-1");

  // A failing channel: the test answers with the error, and the channel shows it.
  edit = {{"settings", {{"url", "http://127.0.0.1:1/"}}}};
  // Nothing is expected to listen on port 1, so the connection is refused at once and no timeout
  // has to pass.
  ASSERT_EQ(Api("PUT", path, edit).status, 200);
  const json failed = Api("POST", path + "/test").Json();
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["last_error"], "POST http://127.0.0.1:1: connect: Connection refused");
  // The error is kept with the channel as well as with the delivery, and both must read the same.
  EXPECT_EQ(Api("GET", path).Json()["last_error"], failed["last_error"]);

  const json deliveries = Api("GET", "/api/web/deliveries?channel=" + std::to_string(id)).Json();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0]["state"], "failed");  // newest first
  EXPECT_EQ(deliveries[1]["state"], "delivered");
  EXPECT_GT(deliveries[1]["delivered_at"].get<int64_t>(), 0);

  EXPECT_EQ(Api("DELETE", path).status, 204);
  // Once the channel is gone, its page and its test answer 404, and its deliveries have been
  // removed with it.
  EXPECT_EQ(Api("GET", path).status, 404);
  EXPECT_EQ(Api("POST", path + "/test").status, 404);
  EXPECT_TRUE(Api("GET", "/api/web/deliveries").Json().empty());
  // The changes are in the audit log, without the secret.
  Result<std::vector<store::AuditEntry>> audit = store_->Audit(50);
  ASSERT_TRUE(audit.ok());
  std::vector<std::string> actions;
  // The log may hold other entries, such as the login, so the actions are filtered by prefix. The
  // search for the token covers the details of each entry, filtered or not.
  for (const store::AuditEntry& e : *audit) {
    if (e.action.starts_with("channel.")) actions.push_back(e.action);
    EXPECT_EQ(e.detail.find("tok-1"), std::string::npos);
  }
  // Newest first: the removal, the failed test and the update before it, the good test and its
  // update, then the creation. A failed test is logged just like a good one.
  EXPECT_EQ(actions, (std::vector<std::string>{"channel.remove", "channel.test", "channel.update",
                                               "channel.test", "channel.update", "channel.add"}));
}

TEST_F(ChannelsApiTest, BadRequests) {
  // The first channel in a new store. The rows below count on it having id 1, and the row with a
  // duplicate name counts on it being called "a".
  ASSERT_EQ(Api("POST", "/api/web/channels",
                {{"name", "a"}, {"type", "webhook"}, {"settings", {{"url", "http://x/"}}}})
                .status,
            200);
  struct Case {
    const char* method;
    std::string target;
    json body;
    int status;
    std::string error;
  };
  // An id that is not a number gets the same 404 as an unknown one. A name already taken is a
  // conflict, 409, while a missing name is a plain 400.
  const Case cases[] = {
      {"POST", "/api/web/channels", {{"name", "b"}, {"type", "fax"}}, 400,
       "type must be one of webhook, slack, discord, telegram, ntfy, email"},
      {"POST", "/api/web/channels", {{"type", "slack"}, {"settings", {{"url", "http://x/"}}}}, 400,
       "name must be 1 to 128 printable characters"},
      {"POST", "/api/web/channels",
       {{"name", "a"}, {"type", "webhook"}, {"settings", {{"url", "http://x/"}}}}, 409,
       "a channel of that name exists"},
      {"POST", "/api/web/channels", {{"name", "c"}, {"type", "webhook"}, {"settings", {{"url", 5}}}},
       400, "url must be a text"},
      {"PUT", "/api/web/channels/1", {{"type", "slack"}}, 400, "the type of a channel cannot change"},
      {"PUT", "/api/web/channels/1", {{"enabled", "yes"}}, 400, "enabled must be true or false"},
      {"PUT", "/api/web/channels/99", {{"name", "z"}}, 404, "no such channel"},
      {"PUT", "/api/web/channels/x", {{"name", "z"}}, 404, "no such channel"},
      {"GET", "/api/web/deliveries?limit=0", nullptr, 400,
       "limit is 1 to 500; channel and before are ids"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Api(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body.dump();
    // A reply without an error field gives an empty text, so the mismatch is reported and nothing
    // is thrown.
    EXPECT_EQ(reply.Json().value("error", ""), c.error) << c.body.dump();
  }
  // The session is valid and the channel exists; only the CSRF header is absent. The 403 therefore
  // comes from that check alone.
  EXPECT_EQ(client_->Send("POST", "/api/web/channels/1/test", "", {{"Cookie", cookie_}}).status, 403);
}

}  // namespace
}  // namespace vorlix::dashboard::alerts
