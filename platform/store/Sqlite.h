// Owners of SQLite handles. Only the key-value store includes this header.
#pragma once

#include <sqlite3.h>

#include <memory>

namespace vok::platform {

// sqlite3_close_v2 never fails with SQLITE_BUSY: a statement still alive
// keeps the connection as a zombie until it is finalized.
struct SqliteDatabaseDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteStatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

using SqliteDatabase = std::unique_ptr<sqlite3, SqliteDatabaseDeleter>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementDeleter>;

// One use of a cached statement: resets it and drops its bindings when the
// use ends, so the next use starts clean and no read transaction stays open.
class SqliteStatementUse {
 public:
  explicit SqliteStatementUse(sqlite3_stmt* statement) noexcept : statement_(statement) {}
  ~SqliteStatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  SqliteStatementUse(const SqliteStatementUse&) = delete;
  SqliteStatementUse& operator=(const SqliteStatementUse&) = delete;

  sqlite3_stmt* get() const noexcept { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace vok::platform
