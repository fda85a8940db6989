// The cancel of one upload run: a flag the part loops look at before each
// part, and the connections in flight, which a cancel stops at once.
//
// Threads: cancel() from any thread; add() and the flag on the upload's
// thread.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "vok/VOKThreadSafety.h"

class VOKURLConnection;

namespace vok::files {

class UploadCancel {
 public:
  void cancel() VOK_EXCLUDES(mutex_);
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // A connection of the run; cancelled at once if the run already is.
  void add(const std::shared_ptr<VOKURLConnection>& connection) VOK_EXCLUDES(mutex_);

 private:
  std::atomic<bool> cancelled_{false};
  vok::Mutex mutex_;
  std::vector<std::weak_ptr<VOKURLConnection>> connections_ VOK_GUARDED_BY(mutex_);
};

}  // namespace vok::files
