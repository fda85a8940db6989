// Ctrl-C and friends. The termination signals are blocked in every thread and
// read from one descriptor by the thread that waits for a command's work, so
// no library thread is ever interrupted and the wait decides what an
// interrupt means: cancel a queued transfer, or leave at once.
#pragma once

#include <chrono>
#include <functional>

namespace vok::tools {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread started after it. Call first thing in main, before anything starts
// a thread.
void blockTerminationSignals();

// The exit status for the signal that ended a wait: 128 + its number.
int interruptedExitCode();

// Ends the process with `code` at once, after flushing the standard streams;
// for interrupts, while work still runs on other threads.
[[noreturn]] void leaveNow(int code);

// One piece of work done on another thread.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Any thread, any number of times.
  void notify();
  // True once notify() was called, false when a termination signal came
  // first. While waiting, runs `tick` on this thread every `interval` (never
  // when `interval` is zero).
  bool wait(const std::function<void()>& tick = {},
            std::chrono::milliseconds interval = std::chrono::milliseconds::zero());

 private:
  int event_ = -1;
};

// Runs `work` on a thread of its own and waits for it; an interrupt ends the
// process at once with interruptedExitCode(). For the blocking operations,
// which cannot be cancelled.
void runInterruptibly(const std::function<void()>& work);

}  // namespace vok::tools
