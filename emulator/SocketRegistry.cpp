#include "emulator/SocketRegistry.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vok::emulator {

SocketRegistry::Admission SocketRegistry::admit(int fd) {
  vok::MutexLock lock(mutex_);
  if (stopping_) return Admission::Refused;
  const int live = static_cast<int>(fds_.size()) - evicted_;
  // Evicted connections close within moments; the second bound only keeps
  // a flood of new connections from outrunning them.
  if (live >= max_ && !evictLocked()) return Admission::Refused;
  if (static_cast<int>(fds_.size()) >= 2 * max_) return Admission::Refused;
  fds_[fd] = Entry{Phase::Waiting, false, std::chrono::steady_clock::now(), 0};
  return Admission::Admitted;
}

void SocketRegistry::setWaiting(int fd, bool waiting) {
  vok::MutexLock lock(mutex_);
  const auto it = fds_.find(fd);
  const Phase phase = waiting ? Phase::Waiting : Phase::Head;
  if (it == fds_.end() || it->second.phase == phase) return;
  it->second.phase = phase;
  it->second.since = std::chrono::steady_clock::now();
  it->second.headBytes = 0;
}

void SocketRegistry::headProgress(int fd, std::size_t bytes) {
  vok::MutexLock lock(mutex_);
  const auto it = fds_.find(fd);
  if (it == fds_.end() || it->second.phase != Phase::Head) return;
  it->second.since = std::chrono::steady_clock::now();
  it->second.headBytes += bytes;
}

void SocketRegistry::headComplete(int fd) {
  vok::MutexLock lock(mutex_);
  const auto it = fds_.find(fd);
  if (it != fds_.end()) it->second.phase = Phase::Busy;
}

bool SocketRegistry::evictOne() {
  vok::MutexLock lock(mutex_);
  return evictLocked();
}

bool SocketRegistry::evictLocked() {
  auto idle = fds_.end();
  auto stalled = fds_.end();
  for (auto it = fds_.begin(); it != fds_.end(); ++it) {
    const Entry& e = it->second;
    if (e.evicted) continue;
    if (e.phase == Phase::Head) {
      // Ties, as in a flood that sent its heads at once: the one that has
      // sent least.
      if (stalled == fds_.end() || e.since < stalled->second.since ||
          (e.since == stalled->second.since && e.headBytes < stalled->second.headBytes)) {
        stalled = it;
      }
      continue;
    }
    if (e.phase != Phase::Waiting) continue;
    if (idle != fds_.end() && idle->second.since <= e.since) continue;
    // Bytes already waiting mean a request is arriving: not idle after all.
    char c;
    if (::recv(it->first, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0) continue;
    idle = it;
  }
  const auto victim = idle != fds_.end() ? idle : stalled;
  if (victim == fds_.end()) return false;
  victim->second.evicted = true;
  ++evicted_;
  ::shutdown(victim->first, SHUT_RDWR);  // its thread wakes, sees the end and closes it
  return true;
}

void SocketRegistry::close(int fd, bool reset) {
  vok::MutexLock lock(mutex_);
  const auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  if (it->second.evicted) --evicted_;
  fds_.erase(it);
  if (reset) {
    linger l{1, 0};  // close sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
  closed_.notifyAll();
}

void SocketRegistry::stopAll() {
  vok::MutexLock lock(mutex_);
  stopping_ = true;
  for (const auto& [fd, entry] : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool SocketRegistry::stopping() const {
  vok::MutexLock lock(mutex_);
  return stopping_;
}

int SocketRegistry::size() const {
  vok::MutexLock lock(mutex_);
  return static_cast<int>(fds_.size());
}

}  // namespace vok::emulator

namespace vok::emulator {

bool SocketRegistry::waitForAtMost(int n, std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(mutex_);
  return closed_.waitFor(lock, timeout,
                         [&]() VOK_REQUIRES(mutex_) { return static_cast<int>(fds_.size()) <= n; });
}

}  // namespace vok::emulator
