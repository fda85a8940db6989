#include "emulator/ReplyGate.h"

namespace vok::emulator {

std::uint64_t ReplyGate::enter() {
  vok::MutexLock lock(mutex_);
  ++held_;
  changed_.notifyAll();
  return releases_;
}

void ReplyGate::leave() {
  vok::MutexLock lock(mutex_);
  --held_;
  changed_.notifyAll();
}

bool ReplyGate::waitReleased(std::uint64_t ticket, std::chrono::milliseconds wait) {
  vok::MutexLock lock(mutex_);
  return changed_.waitFor(lock, wait, [&]() VOK_REQUIRES(mutex_) { return releases_ > ticket; });
}

void ReplyGate::releaseAll() {
  vok::MutexLock lock(mutex_);
  ++releases_;
  changed_.notifyAll();
}

int ReplyGate::held() const {
  vok::MutexLock lock(mutex_);
  return held_;
}

bool ReplyGate::waitForHeld(int n, std::chrono::milliseconds timeout) const {
  vok::MutexLock lock(mutex_);
  return changed_.waitFor(lock, timeout, [&]() VOK_REQUIRES(mutex_) { return held_ >= n; });
}

}  // namespace vok::emulator
