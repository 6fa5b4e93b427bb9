// Inside of Store, shared by the source files that implement its sections.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "dashboard/store/sqlite.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::store {

struct Store::Impl {
  std::mutex mu;
  Db db;  // guarded by mu

  Result<std::optional<HostRow>> hostWhereLocked(const char* sql, std::string_view key,
                                                 std::string_view what);
  Result<bool> hostExistsLocked(std::string_view uuid, std::string_view what);
  Result<Millis> rawWindowEndLocked(std::string_view uuid, std::string_view what);
  Error rollUpLocked(Millis before, std::string_view what);
};

}  // namespace vorlix::dashboard::store
