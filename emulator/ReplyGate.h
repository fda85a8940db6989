#pragma once

#include <chrono>
#include <cstdint>

#include "vok/VOKThreadSafety.h"

namespace vok::emulator {

// Where replies held by a fault wait until a test lets them go: a count of
// the replies waiting now, and a release that frees every one of them
// (replies held later wait for the next).
class ReplyGate {
 public:
  // A reply starts to wait; the answer is the release it waits for.
  std::uint64_t enter();
  void leave();
  // True once the release after `ticket` has come; false when `wait` has
  // passed first.
  bool waitReleased(std::uint64_t ticket, std::chrono::milliseconds wait);
  void releaseAll();
  int held() const;
  // Waits until at least n replies are held.
  bool waitForHeld(int n, std::chrono::milliseconds timeout) const;

 private:
  mutable vok::Mutex mutex_;
  mutable vok::CondVar changed_;
  std::uint64_t releases_ VOK_GUARDED_BY(mutex_) = 0;
  int held_ VOK_GUARDED_BY(mutex_) = 0;
};

}  // namespace vok::emulator
