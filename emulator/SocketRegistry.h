#pragma once

#include <mutex>
#include <set>

namespace vok::emulator {

// The sockets of live connections, so that stop() can wake every connection
// thread. A socket is closed only here, under the lock, so a stop never
// touches a descriptor number that has been reused meanwhile.
class SocketRegistry {
 public:
  bool add(int fd);  // false when stopping: the socket is shut down at once
  void close(int fd, bool reset);
  void stopAll();
  bool stopping() const;

 private:
  mutable std::mutex mutex_;
  std::set<int> fds_;
  bool stopping_ = false;
};

}  // namespace vok::emulator
