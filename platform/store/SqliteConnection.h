// One SQLite connection of the key-value store on its file: opening it
// (WAL, the schema, a check of every page), the cached statements, and the
// rows of the two tables. Not thread-safe: the store uses it under its own
// mutex only. Only the store includes this header.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/store/KeyValueStore.h"
#include "platform/store/Sqlite.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

// An error of the store's domain naming the store's file.
VOKErrorPtr storeError(int code, const std::string& message, const std::string& path);

class SqliteConnection {
 public:
  // The file-system layer to open the file with is options.vfs (empty: the
  // default one).
  SqliteConnection(const std::string& storePath, const KeyValueStore::Options& options)
      : path(storePath), vfs_(options.vfs) {}

  // Opens the file, sets it up and prepares the statements; on failure the
  // error's code is SQLite's (SQLITE_NOTADB or SQLITE_CORRUPT for a file
  // that is no readable store).
  VOKErrorPtr open();

  // `code` is what the failing call returned (extended codes are on); the
  // connection's message is only kept while no later call has succeeded.
  VOKErrorPtr error(int code, const std::string& doing) const;

  // Runs SQL that takes no parameters; `first` receives the first column of
  // the first row.
  int exec(const char* sql, std::string* first = nullptr);

  // Steps a statement that returns no rows, with its parameters bound.
  template <class... Args>
  int run(const SqliteStatement& statement, const Args&... args) {
    SqliteStatementUse use(statement.get());
    int index = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bind(use.get(), ++index, args) : rc), ...);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(use.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

  // Inside a transaction: forgets the cached maps when another connection
  // has committed since the last look.
  int syncVersion();

  enum class Kind { none, string, map };
  // Inside a transaction: the kind of `key` and, for a string, its value.
  int readItem(const std::string& key, Kind& kind, std::string* value);
  int readEntries(const std::string& key, VOKStringMap& entries);
  // The cached stored entries of map item `key`, read in if need be; nullptr
  // (with `rc` set) on failure. Inside a transaction.
  VOKStringMap* storedMap(const std::string& key, Kind kind, int& rc);

  void rollBack();

  const std::string& path;
  SqliteDatabase db;
  // Declared after db, so they are finalized before it closes.
  SqliteStatement begin, beginImmediate, commit, rollback, dataVersion;
  SqliteStatement selectItem, putString, putMap, deleteItem;
  SqliteStatement selectEntries, putEntry, deleteEntry, deleteEntries;

  // Stored entries of recently used map items, valid while no other
  // connection has committed (PRAGMA data_version unchanged).
  std::unordered_map<std::string, VOKStringMap> maps;
  sqlite3_int64 version = -1;

 private:
  static int bind(sqlite3_stmt* statement, int index, const std::string& value);
  int prepare(SqliteStatement& statement, const char* sql);
  // Under the write lock, so two processes making a new store do not race.
  VOKErrorPtr createSchema();
  // WAL mode, its synchronous level and the log's checkpoint and size limits.
  VOKErrorPtr setUpLog();
  // Every statement the store runs, prepared once.
  VOKErrorPtr prepareStatements();

  const std::string vfs_;
};

}  // namespace vok::platform
