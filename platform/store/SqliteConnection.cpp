#include "platform/store/SqliteConnection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/store/KeyValueStore.h"
#include "vok/VOKConstants.h"

namespace vok::platform {
namespace {

constexpr int kSchemaVersion = 1;
// Maps whose stored entries are kept in memory, so writing one costs a
// comparison instead of reading it back. One per upload running at once.
constexpr std::size_t kCachedMaps = 8;
// The write-ahead log is copied back into the file once it holds this many
// pages, and cut back to kLogSizeLimit bytes when it restarts.
constexpr int kCheckpointPages = 256;
constexpr std::int64_t kLogSizeLimit = std::int64_t{1} << 20;

// The second CHECK ties kind to value: a string row must have a value and a map row must have
// NULL, its fields being rows of entries. Setting user_version comes last and marks the schema as
// complete for createSchema.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS items("
    "  key TEXT PRIMARY KEY NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ('string', 'map')),"
    "  value TEXT,"
    "  CHECK ((kind = 'string') = (value IS NOT NULL))"
    ") WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS entries("
    "  key TEXT NOT NULL,"
    "  field TEXT NOT NULL,"
    "  value TEXT NOT NULL,"
    "  PRIMARY KEY (key, field)"
    ") WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

// SQLite takes names starting with "file:" as URIs and ":memory:" as no file
// at all; a relative path must name a file whatever it looks like.
std::string sqliteFileName(const std::string& path) {
  // The prefix keeps the same file but hides the special form: "file:a" is opened as "./file:a".
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

std::string text(sqlite3_stmt* statement, int column) {
  // Fetch the pointer before the length, the order SQLite prescribes. Taking the length from
  // SQLite keeps zero bytes inside a value, and a null pointer, as for SQL NULL, becomes an empty
  // string.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int length = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace

VOKErrorPtr storeError(int code, const std::string& message, const std::string& path) {
  return std::make_shared<VOKError>(VOK_STORE_ERROR_DOMAIN, code,
                                    VOKStringMap{{ERROR_MESSAGE, message}, {"Path", path}});
}

VOKErrorPtr SqliteConnection::error(int code, const std::string& doing) const {
  // Without a connection, or when its last call succeeded, sqlite3_errmsg would have nothing to
  // say about this failure, so the generic text for the code is used.
  const bool kept = db && sqlite3_errcode(db.get()) != SQLITE_OK;
  const char* message = kept ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code);
  return storeError(code, doing + ": " + message, path);
}

// Runs only the first statement in the SQL, as the tail is not asked for. Rows after the first are
// stepped over so that the statement completes, and `first` stays untouched when there is no row.
int SqliteConnection::exec(const char* sql, std::string* first) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr);
  SqliteStatement statement(raw);
  if (rc != SQLITE_OK) return rc;
  bool firstRow = true;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (first != nullptr && firstRow) *first = text(raw, 0);
    firstRow = false;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int SqliteConnection::prepare(SqliteStatement& statement, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  statement.reset(raw);
  return rc;
}

VOKErrorPtr SqliteConnection::open() {
  if (path.empty()) {
    return storeError(SQLITE_CANTOPEN, "cannot open the store: it has no path", path);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(
      sqliteFileName(path).c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      vfs_.empty() ? nullptr : vfs_.c_str());
  db.reset(raw);
  if (rc != SQLITE_OK) return error(rc, "cannot open the store " + path);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), static_cast<int>(KeyValueStore::kBusyTimeout.count()));
  // SQLite falls back to reading when it may not write; a store that cannot
  // record progress must say so at once.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return storeError(SQLITE_READONLY,
                      "cannot open the store " + path + " for writing: the file is read-only",
                      path);
  }
  // Reads every page before anything could write: a damaged file is
  // refused as it is, not changed by switching it to WAL.
  std::string verdict;
  if ((rc = exec("PRAGMA quick_check", &verdict)) != SQLITE_OK) {
    return error(rc, "cannot read the store " + path);
  }
  if (verdict != "ok") {
    return storeError(SQLITE_CORRUPT, "the store " + path + " is damaged: " + verdict, path);
  }
  if (auto failure = setUpLog()) return failure;
  if (auto failure = createSchema()) return failure;
  return prepareStatements();
}

VOKErrorPtr SqliteConnection::setUpLog() {
  int rc = SQLITE_BUSY;
  // Switching a new file to WAL takes a lock SQLite does not wait for, and
  // another store may be opening the same new file right now.
  std::string mode;
  const auto deadline = std::chrono::steady_clock::now() + KeyValueStore::kBusyTimeout;
  for (auto pause = std::chrono::milliseconds(1);
       (rc = exec("PRAGMA journal_mode = WAL", &mode)) != SQLITE_OK && (rc & 0xff) == SQLITE_BUSY &&
       std::chrono::steady_clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
    std::this_thread::sleep_for(pause);
  }
  if (rc != SQLITE_OK) {
    return error(rc, "cannot switch the store " + path + " to WAL");
  }
  if (mode != "wal") {
    return storeError(SQLITE_CANTOPEN,
                      "cannot switch the store " + path + " to WAL: journal mode is " + mode, path);
  }
  if ((rc = exec("PRAGMA synchronous = NORMAL")) != SQLITE_OK) {
    return error(rc, "cannot set up the store " + path);
  }
  // Each part record adds about two pages to the log: a checkpoint every
  // kCheckpointPages (two fsyncs) keeps it near 1 MiB through an upload of
  // any size, and the size limit cuts back, when the log restarts, what a
  // checkpoint held up by another connection's reader let it grow to.
  const std::string pages = std::to_string(kCheckpointPages);
  const std::string limit = std::to_string(kLogSizeLimit);
  if ((rc = exec(("PRAGMA wal_autocheckpoint = " + pages).c_str())) != SQLITE_OK ||
      (rc = exec(("PRAGMA journal_size_limit = " + limit).c_str())) != SQLITE_OK) {
    return error(rc, "cannot set up the store " + path);
  }
  return nullptr;
}

VOKErrorPtr SqliteConnection::prepareStatements() {
  struct {
    SqliteStatement& statement;
    const char* sql;
  } const statements[] = {
      {begin, "BEGIN"},
      {beginImmediate, "BEGIN IMMEDIATE"},
      {commit, "COMMIT"},
      {rollback, "ROLLBACK"},
      {dataVersion, "PRAGMA data_version"},
      {selectItem, "SELECT kind, value FROM items WHERE key = ?1"},
      {putString,
       "INSERT INTO items(key, kind, value) VALUES (?1, 'string', ?2) "
       "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value"},
      {putMap,
       "INSERT INTO items(key, kind, value) VALUES (?1, 'map', NULL) "
       "ON CONFLICT (key) DO UPDATE SET kind = excluded.kind, value = excluded.value"},
      {deleteItem, "DELETE FROM items WHERE key = ?1"},
      {selectEntries, "SELECT field, value FROM entries WHERE key = ?1 ORDER BY field"},
      {putEntry,
       "INSERT INTO entries(key, field, value) VALUES (?1, ?2, ?3) "
       "ON CONFLICT (key, field) DO UPDATE SET value = excluded.value"},
      {deleteEntry, "DELETE FROM entries WHERE key = ?1 AND field = ?2"},
      {deleteEntries, "DELETE FROM entries WHERE key = ?1"},
  };
  for (const auto& [statement, sql] : statements) {
    if (const int rc = prepare(statement, sql); rc != SQLITE_OK) {
      return error(rc, "cannot prepare the statements of the store " + path);
    }
  }
  return nullptr;
}

VOKErrorPtr SqliteConnection::createSchema() {
  int rc = exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return error(rc, "cannot write to the store " + path);
  std::string version;
  rc = exec("PRAGMA user_version", &version);
  // The version is read under the write lock, so of two processes making the same file, the second
  // sees 1 and skips creation. sqlite3_exec is needed here because kSchema holds several
  // statements.
  if (rc == SQLITE_OK && version == "0")
    rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the rollback, whose success would replace the connection's message.
    auto failure = error(rc, "cannot create the tables of the store " + path);
    exec("ROLLBACK");
    return failure;
  }
  if (version != "0" && version != std::to_string(kSchemaVersion)) {
    exec("ROLLBACK");
    return storeError(SQLITE_CANTOPEN,
                      "the store " + path + " has schema version " + version +
                          ", this library knows version " + std::to_string(kSchemaVersion),
                      path);
  }
  if ((rc = exec("COMMIT")) != SQLITE_OK) {
    auto failure = error(rc, "cannot create the tables of the store " + path);
    exec("ROLLBACK");
    return failure;
  }
  return nullptr;
}

int SqliteConnection::bind(sqlite3_stmt* statement, int index, const std::string& value) {
  // SQLITE_STATIC makes no copy, so the string must stay alive and unchanged until the bindings
  // are cleared, which SqliteStatementUse does when the use ends.
  return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC,
                             SQLITE_UTF8);
}

int SqliteConnection::syncVersion() {
  SqliteStatementUse use(dataVersion.get());
  const int rc = sqlite3_step(use.get());
  if (rc != SQLITE_ROW) return rc;
  const sqlite3_int64 now = sqlite3_column_int64(use.get(), 0);
  // data_version changes only for commits by other connections, so this connection's own writes do
  // not empty the cache and must be kept in step with it. The initial -1 makes the first call
  // store a real version.
  if (now != version) maps.clear();
  version = now;
  return SQLITE_OK;
}

int SqliteConnection::readItem(const std::string& key, Kind& kind, std::string* value) {
  SqliteStatementUse use(selectItem.get());
  int rc = bind(use.get(), 1, key);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(use.get());
  // A missing key is a success with Kind::none, not an error; `value` is then left as it was, as
  // it is for a map.
  if (rc == SQLITE_DONE) {
    kind = Kind::none;
    return SQLITE_OK;
  }
  if (rc != SQLITE_ROW) return rc;
  kind = text(use.get(), 0) == "map" ? Kind::map : Kind::string;
  if (value != nullptr && kind == Kind::string) *value = text(use.get(), 1);
  return SQLITE_OK;
}

int SqliteConnection::readEntries(const std::string& key, VOKStringMap& entries) {
  SqliteStatementUse use(selectEntries.get());
  int rc = bind(use.get(), 1, key);
  if (rc != SQLITE_OK) return rc;
  while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
    // Rows come in BINARY order, which is std::string's order.
    entries.emplace_hint(entries.end(), text(use.get(), 0), text(use.get(), 1));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

VOKStringMap* SqliteConnection::storedMap(const std::string& key, Kind kind, int& rc) {
  if (auto found = maps.find(key); found != maps.end()) return &found->second;
  // Room is made by dropping the whole cache: with eight maps held, asking for a ninth key empties
  // it first. Pointers returned by earlier calls are then dangling, so do not keep one across
  // another call.
  if (maps.size() >= kCachedMaps) maps.clear();
  VOKStringMap& slot = maps[key];
  // A key that is not yet a map starts with an empty set of entries, without a query.
  rc = kind == Kind::map ? readEntries(key, slot) : SQLITE_OK;
  if (rc != SQLITE_OK) {
    // A failed read may have filled the slot partly; left in place, it would pass for the complete
    // map on the next call.
    maps.erase(key);
    return nullptr;
  }
  return &slot;
}

void SqliteConnection::rollBack() {
  // Autocommit is off only inside a transaction. SQLite ends the transaction itself after some
  // errors, and a ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db.get()) == 0) run(rollback);
}

}  // namespace vok::platform
