// One event loop per thread: posted events plus, once started, the thread's
// transfers. Events of a loop are handled only on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vok::platform {

class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The calling thread's loop, made on first use.
  static RunLoop& current();

  // Turns while anything is pending and returns when nothing is; returns at
  // once when nothing is pending.
  void run();
  // Handles one pending item, waiting for one until `deadline` at most.
  // Returns whether an item was handled.
  bool runMode(Clock::time_point deadline);
  // Queues `event` to run on this loop's thread and wakes the loop. May be
  // called from any thread. A posted event counts as pending work.
  void post(std::function<void()> event);
  bool hasPendingWork() const;

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

 private:
  RunLoop();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vok::platform
