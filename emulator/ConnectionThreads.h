#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// One thread per connection: an idle keep-alive client holds its thread,
// so a fixed pool would let a few idle clients starve the next one. How
// many there are is bounded by the connection cap.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads();  // waits for every connection to end
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs fn on a new thread; false when no thread (or memory for it) could
  // be had, and fn has not run. fn must not throw.
  bool start(std::function<void()> fn) VOK_EXCLUDES(mutex_);
  void waitForAll() VOK_EXCLUDES(mutex_);
  // Waits until some connection's thread has ended (and may be reaped).
  bool waitForOneToEnd(std::chrono::milliseconds timeout) VOK_EXCLUDES(mutex_);

 private:
  void reap() VOK_EXCLUDES(mutex_);  // joins the threads that have finished
  vok::Mutex mutex_;
  vok::CondVar idle_;
  std::map<std::uint64_t, std::thread> running_ VOK_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> finished_ VOK_GUARDED_BY(mutex_);
  std::uint64_t next_ VOK_GUARDED_BY(mutex_) = 0;
};

}  // namespace vok::emulator
