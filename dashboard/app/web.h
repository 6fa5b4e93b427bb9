// The browser side of the dashboard: the router the application's routes are
// registered in, over the request types the network core hands over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "dashboard/server/web_types.h"

namespace vorlix::dashboard::web {

// Who is asking, filled in by the application's session check.
struct Context {
  std::string operator_name;                  // empty on routes open without a session
  std::map<std::string, std::string> params;  // "{name}" segments of the pattern, decoded
};

using Route = std::function<Response(const Request&, const Context&)>;
using SocketRoute = std::function<std::variant<Response, std::shared_ptr<SocketHandler>>(
    const Request&, const Context&, std::shared_ptr<SocketSink>)>;

// Patterns are paths whose segments may be "{name}", e.g.
// "/api/web/hosts/{uuid}/exec". A route is matched by method and pattern;
// the first added wins.
class Router {
 public:
  void Add(std::string method, std::string pattern, Route route);
  void AddSocket(std::string pattern, SocketRoute route);

  struct Match {
    const Route* route = nullptr;
    const SocketRoute* socket = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path (405 rather than 404)
  };
  Match Find(std::string_view method, std::string_view path, bool upgrade) const;

  struct Listed {
    std::string method;  // empty for socket routes
    std::string pattern;
  };
  // Every route in the order added, so that tests can walk them all.
  std::vector<Listed> List() const;

 private:
  struct Entry {
    std::string method;  // empty for socket routes
    std::vector<std::string> segments;
    Route route;
    SocketRoute socket;
  };
  std::vector<Entry> entries_;
};

}  // namespace vorlix::dashboard::web
