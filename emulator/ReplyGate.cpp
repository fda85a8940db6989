/*
 * Matches waiting replies to releases by a counter: enter hands out the current count as a ticket,
 * waitReleased takes that ticket, and leave ends the wait.
 */
#include "emulator/ReplyGate.h"

namespace vok::emulator {

std::uint64_t ReplyGate::enter() {
  std::lock_guard lock(mutex_);
  ++held_;
  changed_.notify_all();
  return releases_;
}

void ReplyGate::leave() {
  std::lock_guard lock(mutex_);
  --held_;
  changed_.notify_all();
}

bool ReplyGate::waitReleased(std::uint64_t ticket, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // Ticket 2 is freed once releases_ reaches 3, even if that release came between enter and this
  // call.
  return changed_.wait_for(lock, wait, [&] { return releases_ > ticket; });
}

void ReplyGate::releaseAll() {
  std::lock_guard lock(mutex_);
  ++releases_;
  changed_.notify_all();
}

int ReplyGate::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool ReplyGate::waitForHeld(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

}  // namespace vok::emulator
