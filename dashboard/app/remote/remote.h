// The remote actions of the browser API: command tasks, terminals, the file
// manager with uploads and downloads, and ping tasks with their scheduler.
#pragma once

#include <functional>
#include <memory>

#include "dashboard/app/bus.h"
#include "dashboard/app/web.h"
#include "dashboard/server/server.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::remote {

struct Deps {
  Server& server;
  store::Store& store;
  MessageBus& bus;
  // Called with every ping result once it is stored (alert evaluation).
  std::function<void(const store::PingResult&)> on_ping_result;
};

// Owns the subscriptions and the ping scheduler's thread; Stop (or the
// destructor) ends them before the server stops.
class RemoteActions {
 public:
  explicit RemoteActions(Deps deps);
  ~RemoteActions();
  RemoteActions(const RemoteActions&) = delete;
  RemoteActions& operator=(const RemoteActions&) = delete;

  // Adds the routes listed in docs/dashboard.md for exec, tasks, terminals,
  // files, uploads, downloads and ping tasks. Call before serving.
  void Register(web::Router& router);
  // Subscribes to results and starts the ping scheduler.
  Error Start();
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorlix::dashboard::remote
