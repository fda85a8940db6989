// The persistent per-application key-value store: string values and
// string-map values under string keys, kept in one SQLite file. It holds the
// progress of unfinished resumable uploads.
//
// Threads. Every operation may be called from any thread, also on one store
// from several threads at once: a store owns one SQLite connection behind a
// mutex, so the operations of one store run one after the other (a write
// holds the mutex for about one commit). Several stores on the same file, in
// this process or in other processes, may write at the same time: each write
// is one BEGIN IMMEDIATE transaction that waits up to kBusyTimeout for the
// file's write lock.
//
// Durability. Every write commits before it returns, in WAL mode with
// synchronous=NORMAL: a committed write survives a crash of the process; a
// power loss or a crash of the system may lose the last commits, never the
// file's consistency. FULL would add an fdatasync per commit (about six
// times the cost of a commit here) for a record that at worst makes an
// upload send a part again. synchronize() thus has nothing left to write.
//
// Errors. An operation clears `error` on entry and fills it exactly when it
// failed: domain VOK_STORE_ERROR_DOMAIN, code the SQLite extended result
// code, details ERROR_MESSAGE (what was being done and SQLite's message) and
// "Path" (the store's path). Nothing here throws. The file is opened on the
// first operation; while it cannot be opened (missing folder, corrupt file,
// read-only file or folder) every operation reports why and the next one
// tries again. A file the store cannot use is never changed, deleted or
// replaced.
//
// File format, schema version 1 (PRAGMA user_version = 1):
//   items(key TEXT PRIMARY KEY, kind TEXT NOT NULL, value TEXT) WITHOUT ROWID
//     kind is 'string' (value holds it) or 'map' (value is NULL);
//   entries(key TEXT, field TEXT, value TEXT NOT NULL, PRIMARY KEY (key, field))
//     WITHOUT ROWID: one row per field of a map item.
// Writing a map inserts, updates and deletes only the rows of the entries
// that differ from what is stored (a copy of recently written maps is kept
// in memory for the comparison), so the file work per write does not grow
// with the map. A
// test may make writes fail with a trigger on these tables that calls
// RAISE(ABORT, ...), or with failWriteForTesting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vok/VOKTypes.h"

namespace vok::platform {

class KeyValueStore {
 public:
  using Value = std::variant<std::string, VOKStringMap>;

  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

  // A store on `path`, used as given (folders are not made); the file is
  // created on first use if it does not exist.
  explicit KeyValueStore(std::string path);
  ~KeyValueStore();
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  // The application's store, made on the first call and shared by all
  // callers. Its path is the one last given to setStandardPath, else
  // defaultPath(), whose missing folders are made (mode 0700) on first use.
  static std::shared_ptr<KeyValueStore> standardUserDefaults();
  // Where standardUserDefaults keeps its file; empty for defaultPath(). Meant
  // to be called before the first use; a later call makes the next
  // standardUserDefaults() return a store on the new path, while holders of
  // the old one keep using it.
  static void setStandardPath(std::string path);
  // "$XDG_STATE_HOME/vok/<program>/progress.sqlite3", with
  // "$HOME/.local/state" when XDG_STATE_HOME is unset or relative, and the
  // program's file name from /proc/self/exe. Empty when there is no home.
  static std::string defaultPath();

  const std::string& path() const { return path_; }

  // The value under `key`; nullopt when there is none (or on error).
  std::optional<Value> objectForKey(const std::string& key, VOKErrorPtr& error);
  // The value when it is of that kind; nullopt otherwise (no error for a
  // value of the other kind).
  std::optional<std::string> stringForKey(const std::string& key, VOKErrorPtr& error);
  std::optional<VOKStringMap> dictionaryForKey(const std::string& key, VOKErrorPtr& error);

  // Replaces whatever is stored under `key`. Returns whether it was written.
  bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error);
  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error);
  // Sets one field of the map under `key` and leaves its other fields as
  // they are; a key holding a string or nothing gets a map of that one field.
  // Its cost does not depend on the map's size, while setObject of a map
  // compares every field in memory (about 20 ns each here) to find the few
  // rows to write.
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error);
  // Removing a key that holds nothing succeeds.
  bool removeObjectForKey(const std::string& key, VOKErrorPtr& error);
  // Every write is already committed; reports whether the store is usable.
  bool synchronize(VOKErrorPtr& error);

  // Test hook: write call number `n` (setObject, setEntry, removeObjectForKey),
  // counted from this call, fails with code SQLITE_ABORT after its statements
  // ran, and is rolled back like any failed write. 0 turns it off.
  void failWriteForTesting(std::uint64_t n);
  // Write calls made since the last failWriteForTesting (or construction):
  // below `n` means the fault has not fired.
  std::uint64_t writeCountForTesting() const;

 private:
  struct Connection;
  struct DefaultPathTag {};

  KeyValueStore(std::string path, DefaultPathTag);

  // With mutex_ held. False (and `error` set) when the file cannot be used.
  bool ensureOpen(VOKErrorPtr& error);
  // With mutex_ held: counts the write and says whether it must fail.
  bool countWrite();
  // With mutex_ held: runs `change` in a write transaction on `key`.
  template <class Change>
  bool write(const std::string& key, VOKErrorPtr& error, Change change);

  const std::string path_;
  const bool makeFolders_ = false;

  mutable std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  std::uint64_t writes_ = 0;
  std::uint64_t failingWrite_ = 0;
};

}  // namespace vok::platform
