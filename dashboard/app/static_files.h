// The web UI's files, served from a directory on disk: right content types,
// index.html for every path that names no file (the UI routes in the
// browser), no directory listings, nothing outside the directory.
#pragma once

#include <string>
#include <string_view>

#include "dashboard/app/web.h"

namespace vorlix::dashboard::app {

class StaticFiles {
 public:
  // An empty root serves nothing (404 for every path).
  explicit StaticFiles(std::string root);

  // GET and HEAD; other methods get 405.
  web::Response Serve(const web::Request& request) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;  // resolved, without a trailing slash
};

// The content type of a file name by its extension.
std::string_view ContentType(std::string_view name);

}  // namespace vorlix::dashboard::app
