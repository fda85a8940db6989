#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include "vok/VOKThreadSafety.h"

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
  // one connection is shut down to make room (see evictOne); when every
  // connection is past its request head, the new one is refused (not
  // registered).
  Admission admit(int fd);
  // Whether the connection is waiting for a request (true), or has begun
  // to send one (false).
  void setWaiting(int fd, bool waiting);
  // Bytes of a request head have come in.
  void headProgress(int fd, std::size_t bytes);
  // The request head is complete: from now on the connection is never
  // displaced.
  void headComplete(int fd);
  // Shuts down, to make room, the connection that has waited longest for a
  // request or, when none waits, the one whose request head has gone
  // longest without a byte: half-sent heads must not hold every slot.
  // False when every connection is past its head.
  bool evictOne();
  void close(int fd, bool reset);
  void stopAll();
  bool stopping() const;
  int size() const;
  // Waits until at most n connections are registered.
  bool waitForAtMost(int n, std::chrono::milliseconds timeout) const;

 private:
  enum class Phase { Waiting, Head, Busy };
  struct Entry {
    Phase phase = Phase::Waiting;
    bool evicted = false;
    std::chrono::steady_clock::time_point since;  // of the phase, or of the head's last byte
    std::size_t headBytes = 0;
  };
  bool evictLocked() VOK_REQUIRES(mutex_);

  const int max_;
  mutable vok::Mutex mutex_;
  mutable vok::CondVar closed_;
  std::map<int, Entry> fds_ VOK_GUARDED_BY(mutex_);
  int evicted_ VOK_GUARDED_BY(mutex_) = 0;  // shut down, not yet closed by their thread
  bool stopping_ VOK_GUARDED_BY(mutex_) = false;
};

}  // namespace vok::emulator
