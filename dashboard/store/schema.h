// The database layout and its forward migrations.
#pragma once

#include "common/error.h"
#include "dashboard/store/sqlite.h"

namespace vorlix::dashboard::store {

// The layout this build writes.
inline constexpr int kSchemaVersion = 3;

// Brings the database to kSchemaVersion, one migration per transaction.
// A database written by a newer build is refused rather than altered.
Error MigrateSchema(Db& db);

}  // namespace vorlix::dashboard::store
