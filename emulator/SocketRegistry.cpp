#include "emulator/SocketRegistry.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vok::emulator {

SocketRegistry::Admission SocketRegistry::admit(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return Admission::Refused;
  const int live = static_cast<int>(fds_.size()) - evicted_;
  // Evicted connections close within moments; the second bound only keeps
  // a flood of new connections from outrunning them.
  if (live >= max_ && !evictLocked()) return Admission::Refused;
  if (static_cast<int>(fds_.size()) >= 2 * max_) return Admission::Refused;
  fds_[fd] = Entry{true, false, std::chrono::steady_clock::now()};
  return Admission::Admitted;
}

void SocketRegistry::setWaiting(int fd, bool waiting) {
  std::lock_guard lock(mutex_);
  const auto it = fds_.find(fd);
  if (it == fds_.end() || it->second.waiting == waiting) return;
  it->second.waiting = waiting;
  it->second.since = std::chrono::steady_clock::now();
}

bool SocketRegistry::evictOne() {
  std::lock_guard lock(mutex_);
  return evictLocked();
}

bool SocketRegistry::evictLocked() {
  auto oldest = fds_.end();
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    const Entry& e = it->second;
    if (!e.waiting || e.evicted) continue;
    if (oldest != fds_.end() && oldest->second.since <= e.since) continue;
    // Bytes already waiting mean a request is arriving: not idle after all.
    char c;
    if (::recv(it->first, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    oldest = it;
  }
  if (oldest == fds_.end()) return false;
  oldest->second.evicted = true;
  ++evicted_;
  ::shutdown(oldest->first, SHUT_RDWR);  // its thread wakes, sees the end and closes it
  return true;
}

void SocketRegistry::close(int fd, bool reset) {
  std::lock_guard lock(mutex_);
  const auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  if (it->second.evicted) --evicted_;
  fds_.erase(it);
  if (reset) {
    linger l{1, 0};  // close sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
  closed_.notify_all();
}

void SocketRegistry::stopAll() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (const auto& [fd, entry] : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool SocketRegistry::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

int SocketRegistry::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(fds_.size());
}

}  // namespace vok::emulator

namespace vok::emulator {

bool SocketRegistry::waitForAtMost(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return closed_.wait_for(lock, timeout, [&] { return static_cast<int>(fds_.size()) <= n; });
}

}  // namespace vok::emulator
