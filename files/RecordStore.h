// The progress store as the records of the transfers reach it (the upload's
// UploadRecord and the download's DownloadRecord): every read, write, flush
// and removal of a record, and the lock two runs of one record share, go
// through here and nowhere else. What a record holds and how its keys are
// spelled is the record's own.
//
// Threads: any; the store itself is thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/store/KeyValues.h"
#include "platform/store/RecordLock.h"
#include "vok/VOKTypes.h"

namespace vok::files {

class RecordStore {
 public:
  using Value = vok::platform::KeyValues::Value;

  explicit RecordStore(std::shared_ptr<vok::platform::KeyValues> store)
      : store_(std::move(store)) {}

  // Whether the store can be used at all; asked before anything is sent.
  bool check(VOKErrorPtr& error) { return store_->synchronize(error); }
  // nullopt when nothing is stored under `key` (or on error).
  std::optional<Value> read(const std::string& key, VOKErrorPtr& error) {
    return store_->objectForKey(key, error);
  }
  template <class V>
  bool write(const std::string& key, const V& value, VOKErrorPtr& error) {
    return store_->setObject(value, key, error);
  }
  bool writeEntry(const std::string& key, const std::string& field, const std::string& value,
                  VOKErrorPtr& error) {
    return store_->setEntry(key, field, value, error);
  }
  // Makes what was written durable.
  bool flush(VOKErrorPtr& error) { return store_->synchronize(error); }
  // Removes `key`; a failure is only logged, naming `what` (unless that is
  // nullptr): the record's readers cope with one left behind. Whether it
  // was removed.
  bool remove(const std::string& key, const char* what);
  // The lock on `name`; nullptr with `busy` when another run holds it.
  std::unique_ptr<vok::platform::RecordLock> lock(const std::string& name, bool& busy,
                                                  VOKErrorPtr& error) {
    return vok::platform::RecordLock::tryLock(*store_, name, busy, error);
  }
  // Where the store keeps its file, for error texts.
  const std::string& path() const { return store_->path(); }

 private:
  std::shared_ptr<vok::platform::KeyValues> store_;
};

}  // namespace vok::files
