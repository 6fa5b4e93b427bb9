// The dashboard application as the network core sees it: every request
// outside "/api/clients/" comes here. Under "/api/" only the login answers
// without a session; state-changing requests need the session's CSRF token
// and WebSocket upgrades an Origin of the dashboard's own host. Other paths
// are the web UI's files.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "dashboard/app/alerts/engine.h"
#include "dashboard/app/bus.h"
#include "dashboard/app/ingest.h"
#include "dashboard/app/static_files.h"
#include "dashboard/app/web.h"
#include "dashboard/auth/auth.h"
#include "dashboard/server/server.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::app {

struct AppOptions {
  std::string ui_dir;  // the web UI's files; empty: none
  bool tls = false;    // the dashboard serves https: cookies are Secure
};

struct AppDeps {
  store::Store& store;
  auth::Auth& auth;
  Ingest& ingest;
  MessageBus& bus;
  // With it, hosts carry their tags and firing alerts.
  alerts::Engine* alerts = nullptr;
};

class App : public web::Handler {
 public:
  App(AppDeps deps, AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The core the routes act on; set before it starts. The core owns the
  // App (ServerOptions::web), so it outlives every call.
  void Attach(Server* server);
  // Where the remote actions add their routes (before serving).
  web::Router& router() { return router_; }

  // Subscribes the connection log to the bus.
  void Start();
  void Stop();

  web::Response Handle(const web::Request& request) override;
  std::variant<web::Response, std::shared_ptr<web::SocketHandler>> Upgrade(
      const web::Request& request, std::shared_ptr<web::SocketSink> sink) override;

 private:
  web::Response Api(const web::Request& request);
  void AddRoutes();
  void LogConnection(const Message& m);
  void Audit(const web::Request& request, const web::Context& context, std::string host_uuid,
             std::string action, std::string detail);
  nlohmann::json HostJson(const store::HostRow& row, bool detail) const;

  web::Response Login(const web::Request& request);
  web::Response Logout(const web::Request& request, const web::Context& context);
  web::Response SessionInfo(const web::Request& request, const web::Context& context);
  web::Response ListHosts(const web::Request& request, const web::Context& context);
  web::Response GetHost(const web::Request& request, const web::Context& context);
  web::Response AddHost(const web::Request& request, const web::Context& context);
  web::Response DeleteHost(const web::Request& request, const web::Context& context);
  web::Response History(const web::Request& request, const web::Context& context);
  web::Response AuditLog(const web::Request& request, const web::Context& context);

  AppDeps deps_;
  const AppOptions options_;
  const StaticFiles static_;
  web::Router router_;
  Server* server_ = nullptr;
  MessageBus::Subscription log_subscription_;

  std::mutex post_mu_;
  // When each host last used POST, so that switching to it is logged once.
  std::map<std::string, std::chrono::steady_clock::time_point> post_seen_;  // guarded by post_mu_
};

// A host name as operators give it: 1 to 128 bytes, no control characters.
bool ValidHostName(std::string_view name);

// The security headers of every browser response; `host` is the Host the
// dashboard was reached at (what its WebSockets may connect to).
void AddSecurityHeaders(web::Response& response, std::string_view host, bool tls);

}  // namespace vorlix::dashboard::app
