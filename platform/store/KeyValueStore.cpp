#include "platform/store/KeyValueStore.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/store/Sqlite.h"
#include "vok/VOKConstants.h"

namespace vok::platform {
namespace {

constexpr int kSchemaVersion = 1;
// Maps whose stored entries are kept in memory, so writing one costs a
// comparison instead of reading it back. One per upload running at once.
constexpr std::size_t kCachedMaps = 8;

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

VOKErrorPtr storeError(int code, const std::string& message, const std::string& path) {
  return std::make_shared<VOKError>(VOK_STORE_ERROR_DOMAIN, code,
                                    VOKStringMap{{ERROR_MESSAGE, message}, {"Path", path}});
}

// SQLite takes names starting with "file:" as URIs and ":memory:" as no file
// at all; a relative path must name a file whatever it looks like.
std::string sqliteFileName(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

std::string text(sqlite3_stmt* statement, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  const int length = sqlite3_column_bytes(statement, column);
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(length));
}

// Equality of two strings, inlined: the map walk compares thousands of short
// ones per write.
bool sameBytes(const std::string& a, const std::string& b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n) {
    if (*p++ != *q++) return false;
  }
  return true;
}

// Makes every missing folder of `folder` with mode 0700. Returns errno or 0.
int makeFolders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      // A read-only file system says EROFS even for a folder that exists.
      const int failure = errno;
      struct stat info {};
      if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return failure;
    }
    if (end == std::string::npos) return 0;
  }
}

std::string programName() {
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n > 0 && static_cast<std::size_t>(n) < exe.size()) {
    exe.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) {
      exe.resize(exe.size() - kDeleted.size());
    }
    std::string name = exe.substr(exe.rfind('/') + 1);
    if (!name.empty()) return name;
  }
  std::string name = program_invocation_short_name;
  return name.empty() ? "program" : name;
}

std::string stateFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.local/state";
  }
  return {};
}

struct StandardStore {
  std::mutex mutex;
  std::optional<std::string> path;
  std::shared_ptr<KeyValueStore> store;
};

// Never destroyed: worker threads may still ask for the store while the
// process exits.
StandardStore& standardStore() {
  static auto* standard = new StandardStore;
  return *standard;
}

}  // namespace

// One SQLite connection with its cached statements; used under the store's
// mutex only.
struct KeyValueStore::Connection {
  explicit Connection(const std::string& storePath) : path(storePath) {}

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

  // `code` is what the failing call returned (extended codes are on); the
  // connection's message is only kept while no later call has succeeded.
  VOKErrorPtr error(int code, const std::string& doing) const {
    const bool kept = db && sqlite3_errcode(db.get()) != SQLITE_OK;
    const char* message = kept ? sqlite3_errmsg(db.get()) : sqlite3_errstr(code);
    return storeError(code, doing + ": " + message, path);
  }

  // Runs SQL that takes no parameters; `first` receives the first column of
  // the first row.
  int exec(const char* sql, std::string* first = nullptr) {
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

  int prepare(SqliteStatement& statement, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement.reset(raw);
    return rc;
  }

  VOKErrorPtr open() {
    if (path.empty()) {
      return storeError(SQLITE_CANTOPEN, "cannot open the store: it has no path", path);
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(
        sqliteFileName(path).c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    db.reset(raw);
    if (rc != SQLITE_OK) return error(rc, "cannot open the store " + path);
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), static_cast<int>(kBusyTimeout.count()));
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
    // Switching a new file to WAL takes a lock SQLite does not wait for, and
    // another store may be opening the same new file right now.
    std::string mode;
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (auto pause = std::chrono::milliseconds(1);
         (rc = exec("PRAGMA journal_mode = WAL", &mode)) != SQLITE_OK &&
         (rc & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline;
         pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
      std::this_thread::sleep_for(pause);
    }
    if (rc != SQLITE_OK) {
      return error(rc, "cannot switch the store " + path + " to WAL");
    }
    if (mode != "wal") {
      return storeError(SQLITE_CANTOPEN,
                        "cannot switch the store " + path + " to WAL: journal mode is " + mode,
                        path);
    }
    if ((rc = exec("PRAGMA synchronous = NORMAL")) != SQLITE_OK) {
      return error(rc, "cannot set up the store " + path);
    }
    // A checkpoint flushes the log and the file to disk, tens of
    // milliseconds on a busy disk: let the log grow past what one large
    // upload writes (about 4,096 part records), and checkpoint it when an
    // upload's records are removed instead.
    if ((rc = exec("PRAGMA wal_autocheckpoint = 16384")) != SQLITE_OK) {
      return error(rc, "cannot set up the store " + path);
    }
    if (auto failure = createSchema()) return failure;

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
      if ((rc = prepare(statement, sql)) != SQLITE_OK) {
        return error(rc, "cannot prepare the statements of the store " + path);
      }
    }
    return nullptr;
  }

  // Under the write lock, so two processes making a new store do not race.
  VOKErrorPtr createSchema() {
    int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return error(rc, "cannot write to the store " + path);
    std::string version;
    rc = exec("PRAGMA user_version", &version);
    if (rc == SQLITE_OK && version == "0")
      rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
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

  static int bind(sqlite3_stmt* statement, int index, const std::string& value) {
    return sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
  }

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
  int syncVersion() {
    SqliteStatementUse use(dataVersion.get());
    const int rc = sqlite3_step(use.get());
    if (rc != SQLITE_ROW) return rc;
    const sqlite3_int64 now = sqlite3_column_int64(use.get(), 0);
    if (now != version) maps.clear();
    version = now;
    return SQLITE_OK;
  }

  enum class Kind { none, string, map };
  // Inside a transaction: the kind of `key` and, for a string, its value.
  int readItem(const std::string& key, Kind& kind, std::string* value) {
    SqliteStatementUse use(selectItem.get());
    int rc = bind(use.get(), 1, key);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) {
      kind = Kind::none;
      return SQLITE_OK;
    }
    if (rc != SQLITE_ROW) return rc;
    kind = text(use.get(), 0) == "map" ? Kind::map : Kind::string;
    if (value != nullptr && kind == Kind::string) *value = text(use.get(), 1);
    return SQLITE_OK;
  }

  int readEntries(const std::string& key, VOKStringMap& entries) {
    SqliteStatementUse use(selectEntries.get());
    int rc = bind(use.get(), 1, key);
    if (rc != SQLITE_OK) return rc;
    while ((rc = sqlite3_step(use.get())) == SQLITE_ROW) {
      // Rows come in BINARY order, which is std::string's order.
      entries.emplace_hint(entries.end(), text(use.get(), 0), text(use.get(), 1));
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  // The cached stored entries of map item `key`, read in if need be; nullptr
  // (with `rc` set) on failure. Inside a transaction.
  VOKStringMap* storedMap(const std::string& key, Kind kind, int& rc) {
    if (auto found = maps.find(key); found != maps.end()) return &found->second;
    if (maps.size() >= kCachedMaps) maps.clear();
    VOKStringMap& slot = maps[key];
    rc = kind == Kind::map ? readEntries(key, slot) : SQLITE_OK;
    if (rc != SQLITE_OK) {
      maps.erase(key);
      return nullptr;
    }
    return &slot;
  }

  void rollBack() {
    if (sqlite3_get_autocommit(db.get()) == 0) run(rollback);
  }
};

KeyValueStore::KeyValueStore(std::string path) : path_(std::move(path)) {}

KeyValueStore::KeyValueStore(std::string path, DefaultPathTag)
    : path_(std::move(path)), makeFolders_(true) {}

KeyValueStore::~KeyValueStore() = default;

std::string KeyValueStore::defaultPath() {
  const std::string state = stateFolder();
  if (state.empty()) return {};
  return state + "/vok/" + programName() + "/progress.sqlite3";
}

std::shared_ptr<KeyValueStore> KeyValueStore::standardUserDefaults() {
  auto& standard = standardStore();
  std::lock_guard lock(standard.mutex);
  if (!standard.store) {
    if (standard.path) {
      standard.store = std::make_shared<KeyValueStore>(*standard.path);
    } else {
      standard.store =
          std::shared_ptr<KeyValueStore>(new KeyValueStore(defaultPath(), DefaultPathTag{}));
    }
  }
  return standard.store;
}

void KeyValueStore::setStandardPath(std::string path) {
  auto& standard = standardStore();
  std::lock_guard lock(standard.mutex);
  if (path.empty()) {
    if (standard.store && standard.store->makeFolders_) return;
    standard.store.reset();
    standard.path.reset();
    return;
  }
  if (standard.store && standard.store->path() != path) standard.store.reset();
  standard.path = std::move(path);
}

bool KeyValueStore::ensureOpen(VOKErrorPtr& error) {
  if (connection_) return true;
  try {
    if (makeFolders_ && path_.rfind('/') != std::string::npos && path_.rfind('/') != 0) {
      const std::string folder = path_.substr(0, path_.rfind('/'));
      if (const int failure = makeFolders(folder); failure != 0) {
        error = storeError(SQLITE_CANTOPEN,
                           "cannot make the folder " + folder +
                               " of the store: " + std::generic_category().message(failure),
                           path_);
        return false;
      }
    }
    auto connection = std::make_unique<Connection>(path_);
    if (auto failure = connection->open()) {
      error = std::move(failure);
      return false;
    }
    connection_ = std::move(connection);
    return true;
  } catch (const std::bad_alloc&) {
    error = storeError(SQLITE_NOMEM, "cannot open the store " + path_ + ": out of memory", path_);
    return false;
  }
}

bool KeyValueStore::countWrite() {
  ++writes_;
  return failingWrite_ != 0 && writes_ == failingWrite_;
}

template <class Change>
bool KeyValueStore::write(const std::string& key, VOKErrorPtr& error, Change change) {
  const bool mustFail = countWrite();
  if (!ensureOpen(error)) return false;
  Connection& c = *connection_;
  const auto failWith = [&](int rc, const std::string& doing) {
    error = c.error(rc, doing);
    c.rollBack();
    // What the rolled-back transaction did to the cached copy is unknown.
    c.maps.erase(key);
    return false;
  };
  try {
    int rc = c.run(c.beginImmediate);
    if (rc != SQLITE_OK) return failWith(rc, "cannot write to the store " + path_);
    if ((rc = c.syncVersion()) != SQLITE_OK) return failWith(rc, "cannot read the store " + path_);
    if ((rc = change(c)) != SQLITE_OK)
      return failWith(rc, "cannot write \"" + key + "\" to the store " + path_);
    if (mustFail) {
      error = storeError(
          SQLITE_ABORT,
          "cannot write \"" + key + "\" to the store " + path_ + ": refused by the test hook",
          path_);
      c.rollBack();
      c.maps.erase(key);
      return false;
    }
    if ((rc = c.run(c.commit)) != SQLITE_OK)
      return failWith(rc, "cannot commit \"" + key + "\" to the store " + path_);
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(SQLITE_NOMEM,
                    "cannot write \"" + key + "\" to the store " + path_ + ": out of memory");
  }
}

std::optional<KeyValueStore::Value> KeyValueStore::objectForKey(const std::string& key,
                                                                VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  if (!ensureOpen(error)) return std::nullopt;
  Connection& c = *connection_;
  const auto failWith = [&](int rc) {
    error = c.error(rc, "cannot read \"" + key + "\" from the store " + path_);
    c.rollBack();
    return std::nullopt;
  };
  try {
    // One read transaction, so the kind and the entries come from one commit.
    int rc = c.run(c.begin);
    if (rc == SQLITE_OK) rc = c.syncVersion();
    if (rc != SQLITE_OK) return failWith(rc);
    std::optional<Value> value;
    if (auto cached = c.maps.find(key); cached != c.maps.end()) {
      value = cached->second;
    } else {
      Connection::Kind kind = Connection::Kind::none;
      std::string stored;
      if ((rc = c.readItem(key, kind, &stored)) != SQLITE_OK) return failWith(rc);
      if (kind == Connection::Kind::string) value = std::move(stored);
      if (kind == Connection::Kind::map) {
        const VOKStringMap* entries = c.storedMap(key, kind, rc);
        if (entries == nullptr) return failWith(rc);
        value = *entries;
      }
    }
    if ((rc = c.run(c.commit)) != SQLITE_OK) return failWith(rc);
    return value;
  } catch (const std::bad_alloc&) {
    c.maps.erase(key);
    return failWith(SQLITE_NOMEM);
  }
}

std::optional<std::string> KeyValueStore::stringForKey(const std::string& key, VOKErrorPtr& error) {
  auto value = objectForKey(key, error);
  if (auto* string = value ? std::get_if<std::string>(&*value) : nullptr) return std::move(*string);
  return std::nullopt;
}

std::optional<VOKStringMap> KeyValueStore::dictionaryForKey(const std::string& key,
                                                            VOKErrorPtr& error) {
  auto value = objectForKey(key, error);
  if (auto* map = value ? std::get_if<VOKStringMap>(&*value) : nullptr) return std::move(*map);
  return std::nullopt;
}

bool KeyValueStore::setObject(const std::string& value, const std::string& key,
                              VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  return write(key, error, [&](Connection& c) {
    c.maps.erase(key);
    int rc = c.run(c.putString, key, value);
    if (rc == SQLITE_OK) rc = c.run(c.deleteEntries, key);
    return rc;
  });
}

bool KeyValueStore::setObject(const VOKStringMap& value, const std::string& key,
                              VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  return write(key, error, [&](Connection& c) {
    int rc = SQLITE_OK;
    Connection::Kind kind = Connection::Kind::map;
    if (c.maps.find(key) == c.maps.end()) {
      if ((rc = c.readItem(key, kind, nullptr)) != SQLITE_OK) return rc;
      if (kind != Connection::Kind::map) {
        if ((rc = c.run(c.putMap, key)) != SQLITE_OK) return rc;
        if ((rc = c.run(c.deleteEntries, key)) != SQLITE_OK) return rc;
      }
    }
    VOKStringMap* stored = c.storedMap(key, kind, rc);
    if (stored == nullptr) return rc;
    // One ordered walk over both maps; the cached copy follows each change
    // (and is dropped by write() if the transaction fails). Most entries are
    // unchanged, so equality is tested first, without a call to memcmp.
    auto s = stored->begin();
    auto w = value.begin();
    while (rc == SQLITE_OK && (s != stored->end() || w != value.end())) {
      if (s != stored->end() && w != value.end() && sameBytes(s->first, w->first)) {
        if (!sameBytes(s->second, w->second)) {
          rc = c.run(c.putEntry, key, w->first, w->second);
          s->second = w->second;
        }
        ++s;
        ++w;
      } else if (s == stored->end() || (w != value.end() && w->first < s->first)) {
        rc = c.run(c.putEntry, key, w->first, w->second);
        stored->emplace_hint(s, w->first, w->second);
        ++w;
      } else {
        rc = c.run(c.deleteEntry, key, s->first);
        s = stored->erase(s);
      }
    }
    return rc;
  });
}

bool KeyValueStore::setEntry(const std::string& key, const std::string& field,
                             const std::string& value, VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  return write(key, error, [&](Connection& c) {
    int rc = SQLITE_OK;
    auto cached = c.maps.find(key);
    if (cached == c.maps.end()) {
      Connection::Kind kind = Connection::Kind::none;
      if ((rc = c.readItem(key, kind, nullptr)) != SQLITE_OK) return rc;
      if (kind != Connection::Kind::map) {
        if ((rc = c.run(c.putMap, key)) != SQLITE_OK) return rc;
        if ((rc = c.run(c.deleteEntries, key)) != SQLITE_OK) return rc;
      }
    }
    rc = c.run(c.putEntry, key, field, value);
    if (rc == SQLITE_OK && cached != c.maps.end()) cached->second.insert_or_assign(field, value);
    return rc;
  });
}

bool KeyValueStore::removeObjectForKey(const std::string& key, VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  const bool removed = write(key, error, [&](Connection& c) {
    c.maps.erase(key);
    int rc = c.run(c.deleteItem, key);
    if (rc == SQLITE_OK) rc = c.run(c.deleteEntries, key);
    return rc;
  });
  // Off the path of the parts: never waits for readers or writers, and a
  // checkpoint that cannot finish now is taken up by a later one.
  if (removed && connection_) connection_->exec("PRAGMA wal_checkpoint(PASSIVE)");
  return removed;
}

bool KeyValueStore::synchronize(VOKErrorPtr& error) {
  error.reset();
  std::lock_guard lock(mutex_);
  return ensureOpen(error);
}

void KeyValueStore::failWriteForTesting(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  writes_ = 0;
  failingWrite_ = n;
}

std::uint64_t KeyValueStore::writeCountForTesting() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace vok::platform
