#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  bool start(std::function<void()> fn);
  void waitForAll();
  // Waits until some connection's thread has ended (and may be reaped).
  bool waitForOneToEnd(std::chrono::milliseconds timeout);

 private:
  void reap();  // joins the threads that have finished
  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace vok::emulator
