// One event loop per thread: posted events plus the thread's asynchronous
// transfers (one libcurl multi handle per loop). Events of a loop, and every
// event of a connection started on its thread, are handled only on that
// thread, while it turns the loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace vok::platform {

class RunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The calling thread's loop, made on first use and destroyed when the
  // thread ends (transfers still running then are dropped without events).
  static RunLoop& current();

  // Turns while anything is pending (posted events, connections that have
  // not ended or been cancelled) and returns when nothing is; returns at
  // once when nothing is pending.
  //
  // Turned from inside an event of one of this loop's connections (nested),
  // the loop cannot move transfers: it handles posted events, fails every
  // connection waiting to start with a transport error
  // (CURLE_RECURSIVE_API_CALL) through its own didFailWithError, and
  // returns as soon as nothing else can be handled.
  void run();
  // Handles at least one pending item (a posted event, or the connection
  // events that one round of transfer work produced), waiting until
  // `deadline` at most. Returns whether anything was handled. Nested, it
  // waits only for posted events.
  bool runMode(Clock::time_point deadline);
  // Queues `event` to run on this loop's thread and wakes the loop. May be
  // called from any thread. A posted event counts as pending work.
  void post(std::function<void()> event);
  bool hasPendingWork() const;

  // The loop's shared state, for the HTTP layer (platform/RunLoopImpl.h).
  // Connections keep it so that a cancel from another thread stays safe even
  // after the loop's thread has ended.
  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

 private:
  RunLoop();
  std::shared_ptr<Impl> impl_;
};

}  // namespace vok::platform
