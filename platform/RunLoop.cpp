/*
 * Implements a per-thread event loop as a mutex-guarded queue: post appends and wakes, while
 * runMode waits for the oldest event and runs it.
 */
#include "platform/RunLoop.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace vok::platform {

struct RunLoop::Impl {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> events;
};

RunLoop::RunLoop() : impl_(std::make_unique<Impl>()) {}
RunLoop::~RunLoop() = default;

RunLoop& RunLoop::current() {
  thread_local RunLoop loop;
  return loop;
}

void RunLoop::post(std::function<void()> event) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->events.push_back(std::move(event));
  }
  impl_->wake.notify_all();
}

bool RunLoop::hasPendingWork() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->events.empty();
}

bool RunLoop::runMode(Clock::time_point deadline) {
  std::function<void()> event;
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->wake.wait_until(lock, deadline, [&] { return !impl_->events.empty(); })) {
      return false;
    }
    event = std::move(impl_->events.front());
    impl_->events.pop_front();
  }
  // Runs after the lock is released, so the event may itself post to this loop; with the mutex
  // still held, that would deadlock.
  event();
  return true;
}

// Events posted by a running event are handled too before this returns.
void RunLoop::run() {
  while (hasPendingWork()) runMode(Clock::time_point::max());
}

}  // namespace vok::platform
