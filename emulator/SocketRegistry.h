#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace vok::emulator {

// The sockets of live connections, whether each is waiting for a request,
// and the cap on how many there are. A socket is closed only here, under
// the lock, so neither a stop nor an eviction ever touches a descriptor
// number that has been reused meanwhile.
class SocketRegistry {
 public:
  enum class Admission { Admitted, Refused };

  explicit SocketRegistry(int maxConnections) : max_(maxConnections > 0 ? maxConnections : 1) {}

  // Registers a new connection, waiting for its first request. At the cap
  // the connection that has waited longest for a request is shut down to
  // make room; when none waits, the new one is refused (not registered).
  Admission admit(int fd);
  // Whether the connection is waiting for a request (and may be evicted).
  void setWaiting(int fd, bool waiting);
  // Shuts down the connection that has waited longest; false when none waits.
  bool evictOne();
  void close(int fd, bool reset);
  void stopAll();
  bool stopping() const;
  int size() const;
  // Waits until at most n connections are registered.
  bool waitForAtMost(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Entry {
    bool waiting = true;
    bool evicted = false;
    std::chrono::steady_clock::time_point since;
  };
  bool evictLocked();

  const int max_;
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_;
  std::map<int, Entry> fds_;
  int evicted_ = 0;  // shut down, not yet closed by their thread
  bool stopping_ = false;
};

}  // namespace vok::emulator
