// A thin face over one SQLite connection: cached prepared statements whose
// bindings are cleared when a use ends, transactions that roll back unless
// committed, and errors that carry the connection's own message.
//
// Not thread-safe: the store holds its mutex around every use.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace vorlix::dashboard::store {

class Db;

// One use of a cached statement. Binds are 1-based, columns 0-based.
class Stmt {
 public:
  Stmt(Db& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, uint64_t value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, double value);
  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& BindBlob(int index, const void* data, size_t size);

  // True while a row is there, false once done; errors carry `what`.
  Result<bool> Step(std::string_view what);
  // Runs to the end, for statements without rows.
  Error Run(std::string_view what);

  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  uint64_t Unsigned(int column) const { return static_cast<uint64_t>(Int(column)); }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }
  std::string Text(int column) const;
  std::string Blob(int column) const;

 private:
  Db* db_;
  sqlite3_stmt* stmt_;
  int bind_error_ = SQLITE_OK;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Error Open(const std::string& path);
  sqlite3* handle() const { return db_; }

  // The cached statement for `sql`, which must be a literal: the cache is
  // keyed by its address.
  Result<sqlite3_stmt*> Prepare(const char* sql);
  // Statements without parameters or rows (schema, pragmas).
  Error Exec(const char* sql, std::string_view what);
  // The first column of the first row of a parameterless query.
  Result<std::optional<std::string>> QueryText(const char* sql, std::string_view what);

  int64_t Changes() const { return sqlite3_changes64(db_); }
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

  // "what: <connection's message>", tagged kConflict on a uniqueness
  // conflict and kNotFound when a referenced row is missing.
  Error Failure(std::string_view what, int rc) const;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when left uncommitted.
class Tx {
 public:
  explicit Tx(Db& db) : db_(db) {}
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Error Begin(std::string_view what);
  Error Commit(std::string_view what);

 private:
  Db& db_;
  bool open_ = false;
};

// Declares `var`, a use of the cached statement for `sql`; the enclosing
// function returns the error, wrapped with `what`, when it cannot be prepared.
#define VORLIX_STMT(var, db, sql, what)                                   \
  auto var##_prepared = (db).Prepare(sql);                                \
  if (!var##_prepared.ok()) {                                             \
    return ::vorlix::Error::Wrap(what, var##_prepared.error());           \
  }                                                                       \
  ::vorlix::dashboard::store::Stmt var((db), *var##_prepared)

}  // namespace vorlix::dashboard::store
