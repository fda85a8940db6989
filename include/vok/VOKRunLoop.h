// A thread's event loop: the loop on which the library's asynchronous
// requests (VOKHTTPRequest::runWithProgress) deliver their events and
// callbacks, and on which other threads may post work.
//
// Threads. Each thread has its own loop, made on first use and ended with
// the thread (transfers still running then end without callbacks; events
// still posted are dropped). run() and runUntil() turn the loop and may be
// called only on the loop's own thread: elsewhere they return at once
// without handling anything. post() may be called from any thread, also
// after the loop's thread has ended (the event is then dropped).
//
// A turn made from inside a callback of one of this loop's own transfers
// cannot move transfers: it handles posted events only, fails every request
// started on this thread that is waiting to start (a transport error, code
// 93), and run() returns once nothing else can be handled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

class VOKRunLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The calling thread's loop. The handle may be kept and handed to other
  // threads for post(); it does not keep the thread alive.
  static std::shared_ptr<VOKRunLoop> currentRunLoop();

  // Turns while anything is pending (posted events, requests that have not
  // ended or been cancelled) and returns when nothing is; returns at once
  // when nothing is pending.
  void run();
  // Turns until `condition` holds or `deadline` passes, and returns the
  // condition's last value. The condition is checked on this thread before
  // the first turn and after each item the loop handles; another thread
  // that makes it true should post() an event (an empty one will do), or
  // the loop waits on until the deadline.
  bool runUntil(const std::function<bool()>& condition, Clock::time_point deadline);
  // Queues `event` to run on the loop's thread, in posting order, the next
  // time that thread turns the loop, and wakes a waiting turn. A posted
  // event counts as pending work for run().
  void post(std::function<void()> event);
  // Whether anything is pending. Any thread.
  bool hasPendingWork() const;

  ~VOKRunLoop();
  VOKRunLoop(const VOKRunLoop&) = delete;
  VOKRunLoop& operator=(const VOKRunLoop&) = delete;

 private:
  struct Impl;
  explicit VOKRunLoop(std::unique_ptr<Impl> impl);
  bool onLoopThread() const;

  std::unique_ptr<Impl> impl_;
};
