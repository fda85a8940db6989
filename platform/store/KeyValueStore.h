// The SQLite key-value store: string values and string-map values under
// string keys, kept in one file. It holds the progress of unfinished
// resumable uploads (StandardStore says which file).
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
// The write-ahead log is copied back into the file every 256 pages (about
// 128 part records) and cut back to 1 MiB when it restarts, so the file
// and its log stay a few MiB through an upload of 10,000 parts.
//
// Errors. An operation clears `error` on entry and fills it exactly when it
// failed: domain VOK_STORE_ERROR_DOMAIN, code the SQLite extended result
// code, details ERROR_MESSAGE (what was being done and SQLite's message) and
// "Path" (the store's path). Nothing here throws. The file is opened on the
// first operation; while it cannot be opened (missing folder, locked,
// read-only file or folder) every operation reports why and the next one
// tries again. A file that is no readable store (garbage, cut short, a page
// damaged) is left as it is and reported, unless the store was made with
// `moveAsideUnreadable`: then it is renamed to "PATH.unreadable-TIME" (with
// its -wal and -shm files), one "VOK_WARNING: ..." line says so, and a fresh
// store is made in its place. A file that is merely locked or read-only is
// never moved.
//
// File format, schema version 1 (PRAGMA user_version = 1):
//   items(key TEXT PRIMARY KEY, kind TEXT NOT NULL, value TEXT) WITHOUT ROWID
//     kind is 'string' (value holds it) or 'map' (value is NULL);
//   entries(key TEXT, field TEXT, value TEXT NOT NULL, PRIMARY KEY (key, field))
//     WITHOUT ROWID: one row per field of a map item.
// Writing a map inserts, updates and deletes only the rows of the entries
// that differ from what is stored (a copy of recently written maps is kept
// in memory for the comparison), so the file work per write does not grow
// with the map. A test may make writes fail with a trigger on these tables
// that calls RAISE(ABORT, ...), fail the file's writes through a VFS of its
// own (Options::vfs), or wrap the store (KeyValuesWrapper).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/store/KeyValues.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

class SqliteConnection;

class KeyValueStore final : public KeyValues {
 public:
  static constexpr std::chrono::milliseconds kBusyTimeout{10000};

  struct Options {
    // Make the file's missing folders (mode 0700) on first use.
    bool makeFolders = false;
    // Move a file that is no readable store aside and start a fresh one.
    bool moveAsideUnreadable = false;
    // The name of a registered SQLite file-system layer (VFS) to open the
    // file with; empty for the default. A test registers one that wraps the
    // default and fails a chosen write, as a storage engine's tests wrap its
    // environment.
    std::string vfs;
  };

  // A store on `path`; the file is created on first use if it does not exist.
  explicit KeyValueStore(std::string path) : KeyValueStore(std::move(path), Options{}) {}
  KeyValueStore(std::string path, Options options);
  ~KeyValueStore() override;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  const std::string& path() const override { return path_; }

  std::optional<Value> objectForKey(const std::string& key, VOKErrorPtr& error) override
      VOK_EXCLUDES(mutex_);
  bool setObject(const std::string& value, const std::string& key, VOKErrorPtr& error) override
      VOK_EXCLUDES(mutex_);
  // Compares every field with the stored map in memory (about 20 ns each
  // here) to find the few rows to write.
  bool setObject(const VOKStringMap& value, const std::string& key, VOKErrorPtr& error) override
      VOK_EXCLUDES(mutex_);
  // Its cost does not depend on the map's size.
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override VOK_EXCLUDES(mutex_);
  bool removeObjectForKey(const std::string& key, VOKErrorPtr& error) override VOK_EXCLUDES(mutex_);
  // Every write is already committed; reports whether the store is usable.
  bool synchronize(VOKErrorPtr& error) override VOK_EXCLUDES(mutex_);

 private:
  // False (and `error` set) when the file cannot be used.
  bool ensureOpen(VOKErrorPtr& error) VOK_REQUIRES(mutex_);
  bool openOnce(VOKErrorPtr& error) VOK_REQUIRES(mutex_);
  // Renames the unreadable file (and its -wal, -shm) aside; false when it
  // could not be moved.
  bool moveAside(const VOKErrorPtr& why) VOK_REQUIRES(mutex_);
  // Runs `change` in a write transaction on `key`.
  template <class Change>
  bool write(const std::string& key, VOKErrorPtr& error, Change change) VOK_REQUIRES(mutex_);

  const std::string path_;
  const Options options_;

  mutable vok::Mutex mutex_;
  std::unique_ptr<SqliteConnection> connection_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::platform
