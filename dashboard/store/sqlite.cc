/*
 * Wraps the SQLite C API in a connection, prepared statements and a transaction guard. Db::Open
 * readies the file and the handle; Prepare then hands out cached statements, which a Stmt binds,
 * steps and, at the end of its scope, resets for the next use. SQLite errors from stepping go
 * through Db::Failure, which tags constraint violations so that callers can tell them apart. The
 * connection is opened without a mutex of its own, so callers must serialize its use, as Store
 * does with its lock.
 */
#include "dashboard/store/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "common/format.h"
#include "common/unique_fd.h"
#include "dashboard/store/store.h"

namespace vorlix::dashboard::store {

// A reset ends the statement's hold on the database but keeps its bindings, so these are cleared
// too; otherwise the next user of the cached statement would inherit them.
Stmt::~Stmt() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Stmt& Stmt::Bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  // Keeps the first error for Step to report, so that calls can be chained without a check after
  // each.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  // An empty view may have no data pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  const int rc =
      sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Stmt& Stmt::BindBlob(int index, const void* data, size_t size) {
  // A null pointer would be bound as NULL, which a NOT NULL column refuses, so an empty blob gets
  // a real pointer.
  const int rc = sqlite3_bind_blob64(stmt_, index, size > 0 ? data : "", size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Result<bool> Stmt::Step(std::string_view what) {
  if (bind_error_ != SQLITE_OK) return Errorf("%s: %s", what, sqlite3_errstr(bind_error_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_->Failure(what, rc);
}

Error Stmt::Run(std::string_view what) {
  for (;;) {
    Result<bool> row = Step(what);
    if (!row.ok()) return row.error();
    if (!*row) return Error();
  }
}

std::string Stmt::Text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  // Asked after the text call, which may convert the value and so change its length in bytes.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Stmt::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

Db::~Db() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Db::Open(const std::string& path) {
  // The file holds password hashes: create it private ourselves rather than
  // leave its mode to the umask, and tighten one left behind wider. SQLite
  // gives the -wal and -shm files the mode of the database file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  if (::fchmod(fd.get(), 0600) != 0) return Error::FromErrno(errno, "chmod " + path);
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      return Error::FromErrno(errno, "chmod " + side);
    }
  }
  // Closed before SQLite opens the file: closing any descriptor of a file drops the process's
  // POSIX locks on it, SQLite's included.
  fd.reset();

  const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("%s: %s", path, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    // SQLite usually returns a handle even when opening fails, and it must be closed, but only
    // after its message has been copied.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return err;
  }
  // Failure tells a duplicate from a missing parent row by the extended codes; the plain
  // SQLITE_CONSTRAINT would match neither.
  sqlite3_extended_result_codes(db_, 1);
  return Error();
}

Result<sqlite3_stmt*> Db::Prepare(const char* sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Error::New(sqlite3_errmsg(db_));
  }
  // The cache owns the statement until ~Db, so callers must not finalize it or use it through two
  // live Stmt objects at once.
  cache_.emplace(sql, stmt);
  return stmt;
}

Error Db::Exec(const char* sql, std::string_view what) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Error();
  Error err = Errorf("%s: %s", what, message != nullptr ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

Result<std::optional<std::string>> Db::QueryText(const char* sql, std::string_view what) {
  VORLIX_STMT(stmt, *this, sql, what);
  Result<bool> row = stmt.Step(what);
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

Error Db::Failure(std::string_view what, int rc) const {
  const std::string text = Format("%s: %s", what, sqlite3_errmsg(db_));
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::Tagged(kConflict, text);
  }
  if (rc == SQLITE_CONSTRAINT_FOREIGNKEY) return Error::Tagged(kNotFound, text);
  return Error::New(text);
}

Tx::~Tx() {
  // Reached with open_ still true after an early return or a failed COMMIT, as Commit clears it
  // only on success.
  if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Error Tx::Begin(std::string_view what) {
  VORLIX_RETURN_IF_ERROR(db_.Exec("BEGIN IMMEDIATE", what));
  open_ = true;
  return Error();
}

Error Tx::Commit(std::string_view what) {
  VORLIX_RETURN_IF_ERROR(db_.Exec("COMMIT", what));
  open_ = false;
  return Error();
}

}  // namespace vorlix::dashboard::store
