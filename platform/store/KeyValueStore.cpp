/*
 * Carries out each store operation on a single SQLite connection, opened on first need and guarded
 * by the store's mutex. Reads and writes share one order: begin a transaction, call syncVersion,
 * use the cached maps or the rows, then commit. Writes go through write(), which takes the change
 * as a function and rolls back if it fails. The cached maps must follow the rows exactly, because
 * both reads and the comparison of a new map rely on them.
 */
#include "platform/store/KeyValueStore.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <utility>

#include "platform/store/SqliteConnection.h"
#include "platform/system/LogSink.h"
#include "vok/VOKConstants.h"

namespace vok::platform {
namespace {

// Equality of two strings, inlined: the map walk compares thousands of short
// ones per write.
bool sameBytes(const std::string& a, const std::string& b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  // Whole words first, then the tail: two 19-byte strings take two steps of eight bytes and three
  // of one. memcpy loads the words because string data need not be aligned for a 64-bit read.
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
  // The search starts at index 1 so that a leading slash gives no empty prefix. For "/a/b" the
  // prefixes are "/a" and then "/a/b", where end is npos and substr takes the whole string.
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

// The moment a damaged store was moved aside, in its new name.
std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// The low byte of an extended result code is its primary code, so SQLITE_CORRUPT_VTAB (267) gives
// 267 & 0xff = 11, SQLITE_CORRUPT. The error must not be null.
bool unreadable(const VOKErrorPtr& error) {
  const auto code = error->code() & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

}  // namespace

KeyValueStore::KeyValueStore(std::string path, Options options)
    : path_(std::move(path)), options_(std::move(options)) {}

KeyValueStore::~KeyValueStore() = default;

// A failed open leaves connection_ null, which is what makes the next operation try again. After a
// successful move there is exactly one more attempt; if the move fails, the caller keeps the error
// of the first open.
bool KeyValueStore::ensureOpen(VOKErrorPtr& error) {
  if (connection_) return true;
  if (openOnce(error)) return true;
  if (!options_.moveAsideUnreadable || !unreadable(error) || !moveAside(error)) return false;
  error.reset();
  return openOnce(error);
}

bool KeyValueStore::moveAside(const VOKErrorPtr& why) {
  const std::string aside = path_ + ".unreadable-" + utcStamp();
  // The main file goes first: if it cannot be renamed, its companions are still in place beside it
  // and nothing has changed.
  if (::rename(path_.c_str(), aside.c_str()) != 0) return false;
  // A log or index of the old file must not be applied to the new one.
  for (const char* companion : {"-wal", "-shm"}) {
    const std::string from = path_ + companion;
    const std::string to = aside + companion;
    // ENOENT only means there was no such companion. One that exists but cannot be renamed is
    // deleted.
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
  }
  const auto message = why->details().find(ERROR_MESSAGE);
  writeLogLine("VOK_WARNING: the progress store " + path_ + " could not be read (" +
               (message != why->details().end() ? message->second : why->description()) +
               "); it was moved to " + aside +
               " and a fresh store was made: unfinished uploads start afresh");
  return true;
}

bool KeyValueStore::openOnce(VOKErrorPtr& error) {
  try {
    const auto slash = path_.rfind('/');
    // A path without a slash lies in the working directory and one whose only slash is the first
    // lies in the root, so neither has a folder to make.
    if (options_.makeFolders && slash != std::string::npos && slash != 0) {
      const std::string folder = path_.substr(0, slash);
      if (const int failure = makeFolders(folder); failure != 0) {
        error = storeError(SQLITE_CANTOPEN,
                           "cannot make the folder " + folder +
                               " of the store: " + std::generic_category().message(failure),
                           path_);
        return false;
      }
    }
    auto connection = std::make_unique<SqliteConnection>(path_, options_);
    if (auto failure = connection->open()) {
      error = std::move(failure);
      return false;
    }
    // Set only after open() has succeeded, so a non-null connection_ can be used without a further
    // check.
    connection_ = std::move(connection);
    return true;
  } catch (const std::bad_alloc&) {
    error = storeError(SQLITE_NOMEM, "cannot open the store " + path_ + ": out of memory", path_);
    return false;
  }
}

// The change returns an SQLite result code, and anything but SQLITE_OK undoes the whole
// transaction. syncVersion runs after BEGIN IMMEDIATE has taken the write lock, so no other writer
// can alter the file between that call and the commit.
template <class Change>
bool KeyValueStore::write(const std::string& key, VOKErrorPtr& error, Change change) {
  if (!ensureOpen(error)) return false;
  SqliteConnection& c = *connection_;
  const auto failWith = [&](int rc, const std::string& doing) {
    // Built before the rollback, which runs on the same connection and could replace its last
    // error message.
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
    if ((rc = c.run(c.commit)) != SQLITE_OK)
      return failWith(rc, "cannot commit \"" + key + "\" to the store " + path_);
    return true;
  } catch (const std::bad_alloc&) {
    return failWith(SQLITE_NOMEM,
                    "cannot write \"" + key + "\" to the store " + path_ + ": out of memory");
  }
}

// An empty result has two meanings, told apart by the error: null when the key holds nothing, set
// when the read failed.
std::optional<KeyValueStore::Value> KeyValueStore::objectForKey(const std::string& key,
                                                                VOKErrorPtr& error) {
  error.reset();
  vok::MutexLock lock(mutex_);
  if (!ensureOpen(error)) return std::nullopt;
  SqliteConnection& c = *connection_;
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
    // Only maps are cached, so a string is read from the file each time. The caller gets a copy,
    // which later writes to the cached map do not touch.
    if (auto cached = c.maps.find(key); cached != c.maps.end()) {
      value = cached->second;
    } else {
      SqliteConnection::Kind kind = SqliteConnection::Kind::none;
      std::string stored;
      if ((rc = c.readItem(key, kind, &stored)) != SQLITE_OK) return failWith(rc);
      if (kind == SqliteConnection::Kind::string) value = std::move(stored);
      if (kind == SqliteConnection::Kind::map) {
        const VOKStringMap* entries = c.storedMap(key, kind, rc);
        if (entries == nullptr) return failWith(rc);
        value = *entries;
      }
    }
    if ((rc = c.run(c.commit)) != SQLITE_OK) return failWith(rc);
    return value;
  } catch (const std::bad_alloc&) {
    // Memory may have run out while the cached map was being filled, and a partial one would pass
    // for the whole value on the next read.
    c.maps.erase(key);
    return failWith(SQLITE_NOMEM);
  }
}

bool KeyValueStore::setObject(const std::string& value, const std::string& key,
                              VOKErrorPtr& error) {
  error.reset();
  vok::MutexLock lock(mutex_);
  return write(key, error, [&](SqliteConnection& c) {
    // A map left in the cache would hide the new string, since reads look there first. The rows of
    // a former map go in the same transaction.
    c.maps.erase(key);
    int rc = c.run(c.putString, key, value);
    if (rc == SQLITE_OK) rc = c.run(c.deleteEntries, key);
    return rc;
  });
}

bool KeyValueStore::setObject(const VOKStringMap& value, const std::string& key,
                              VOKErrorPtr& error) {
  error.reset();
  vok::MutexLock lock(mutex_);
  return write(key, error, [&](SqliteConnection& c) {
    int rc = SQLITE_OK;
    // A cached key is known to be a map, so the file is asked for the kind only when the key is
    // not cached.
    SqliteConnection::Kind kind = SqliteConnection::Kind::map;
    if (c.maps.find(key) == c.maps.end()) {
      if ((rc = c.readItem(key, kind, nullptr)) != SQLITE_OK) return rc;
      if (kind != SqliteConnection::Kind::map) {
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
    // With a=1, b=2, d=4 stored and a=1, c=3, d=5 given, a is skipped, b is deleted, c is inserted
    // and d is updated: three statements. This needs both maps in the same key order.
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
        // The new entry belongs just before s, which makes s the right hint; s stays valid and is
        // compared with the next given entry.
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

// Writes one row without loading the map. A key that held a string or nothing first becomes a map
// with no entries.
bool KeyValueStore::setEntry(const std::string& key, const std::string& field,
                             const std::string& value, VOKErrorPtr& error) {
  error.reset();
  vok::MutexLock lock(mutex_);
  return write(key, error, [&](SqliteConnection& c) {
    int rc = SQLITE_OK;
    auto cached = c.maps.find(key);
    if (cached == c.maps.end()) {
      SqliteConnection::Kind kind = SqliteConnection::Kind::none;
      if ((rc = c.readItem(key, kind, nullptr)) != SQLITE_OK) return rc;
      if (kind != SqliteConnection::Kind::map) {
        if ((rc = c.run(c.putMap, key)) != SQLITE_OK) return rc;
        if ((rc = c.run(c.deleteEntries, key)) != SQLITE_OK) return rc;
      }
    }
    rc = c.run(c.putEntry, key, field, value);
    // A map that is not cached stays that way: caching just this field would make it look like the
    // complete map.
    if (rc == SQLITE_OK && cached != c.maps.end()) cached->second.insert_or_assign(field, value);
    return rc;
  });
}

bool KeyValueStore::removeObjectForKey(const std::string& key, VOKErrorPtr& error) {
  error.reset();
  vok::MutexLock lock(mutex_);
  const bool removed = write(key, error, [&](SqliteConnection& c) {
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
  vok::MutexLock lock(mutex_);
  // The first call may create the file; once a connection exists this returns true without
  // touching it.
  return ensureOpen(error);
}

}  // namespace vok::platform
