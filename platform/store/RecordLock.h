// A lock on one name (one upload of one file to one key), held in a file
// beside the progress store: a byte-range lock of the open file description
// (F_OFD_SETLK), so it excludes other threads of this process as well as
// other processes, and the kernel drops it when its holder closes it or
// dies: a killed upload never blocks the next one. The lock file is shared
// by every name (one byte each, at an offset from the name's hash) and
// never removed.
#pragma once

#include <memory>
#include <string>

#include "platform/store/KeyValues.h"
#include "vok/VOKTypes.h"

namespace vok::platform {

class RecordLock {
 public:
  // Takes the lock on `name` in "STOREPATH.locks", beside the store's file,
  // without waiting. nullptr when it cannot be had: `busy` true when another
  // holder has it, else `error` says why the lock file could not be used.
  // The lock file is made 0600; a symbolic link, a hard link, anything but a
  // plain file of this user's in its place, or a folder that fails
  // checkStoreFolder, is refused.
  static std::unique_ptr<RecordLock> tryLock(const KeyValues& store, const std::string& name,
                                             bool& busy, VOKErrorPtr& error);
  ~RecordLock();  // releases it
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  explicit RecordLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace vok::platform
