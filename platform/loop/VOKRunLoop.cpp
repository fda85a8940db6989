/*
 * Gives each thread one shared handle on its event loop, pairing the loop's state with the id of
 * the thread that asked for it. Posting and the pending-work query go straight to that state, so
 * they work from any thread; turning the loop happens only on the recorded thread.
 */
#include "vok/VOKRunLoop.h"

#include <thread>

#include "platform/loop/RunLoop.h"
#include "platform/loop/RunLoopImpl.h"

struct VOKRunLoop::Impl {
  // The loop's shared state outlives its thread, so a kept handle may still
  // post (to nothing) once the thread has ended.
  std::shared_ptr<vok::platform::RunLoop::Impl> loop;
  std::thread::id thread;
};

VOKRunLoop::VOKRunLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VOKRunLoop::~VOKRunLoop() = default;

std::shared_ptr<VOKRunLoop> VOKRunLoop::currentRunLoop() {
  thread_local const std::shared_ptr<VOKRunLoop> current(new VOKRunLoop(std::make_unique<Impl>(
      Impl{vok::platform::RunLoop::current().impl(), std::this_thread::get_id()})));
  return current;
}

bool VOKRunLoop::onLoopThread() const { return impl_->thread == std::this_thread::get_id(); }

void VOKRunLoop::run() {
  if (onLoopThread()) vok::platform::RunLoop::current().run();
}

bool VOKRunLoop::runUntil(const std::function<bool()>& condition, Clock::time_point deadline) {
  // On another thread nothing is turned or waited for: the condition is tested once, and an empty
  // one gives false, though on the loop's thread it gives true.
  if (!onLoopThread()) return condition && condition();
  auto& loop = vok::platform::RunLoop::current();
  for (;;) {
    if (!condition || condition()) return true;
    if (Clock::now() >= deadline) return false;
    loop.runMode(deadline);
  }
}

void VOKRunLoop::post(std::function<void()> event) {
  if (event) impl_->loop->post(std::move(event));
}

bool VOKRunLoop::hasPendingWork() const { return impl_->loop->hasPendingWork(); }
