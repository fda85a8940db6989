#include "emulator/SocketRegistry.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vok::emulator {

bool SocketRegistry::add(int fd) {
  std::lock_guard lock(mutex_);
  fds_.insert(fd);
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
  return !stopping_;
}

void SocketRegistry::close(int fd, bool reset) {
  std::lock_guard lock(mutex_);
  if (fds_.erase(fd) == 0) return;
  if (reset) {
    linger l{1, 0};  // close sends RST instead of FIN
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

void SocketRegistry::stopAll() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool SocketRegistry::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

}  // namespace vok::emulator
