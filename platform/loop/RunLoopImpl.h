// The inside of a thread's event loop, shared with the connections started on
// it. Members marked "loop thread" are touched only by the loop's own thread
// (`loopThread`), the others are guarded by `mutex` or atomic; the compiler
// checks both.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/Curl.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKThreadSafety.h"

class VOKURLConnection;

namespace vok::platform {

struct RunLoop::Impl {
  Impl();
  ~Impl();

  // Any thread.
  void post(std::function<void()> event) VOK_EXCLUDES(mutex);
  // The loop removes the connection's transfer on its next turn; wakes it.
  void requestCancel(std::shared_ptr<VOKURLConnection> connection) VOK_EXCLUDES(mutex);
  bool hasPendingWork() const VOK_EXCLUDES(mutex);

  // Loop thread: the connection is attached on the next turn (never from
  // inside a libcurl callback, which may be where it was started).
  void addConnection(std::shared_ptr<VOKURLConnection> connection) VOK_EXCLUDES(mutex);
  // Handles at least one item, waiting until `deadline`; with `untilIdle`
  // it also returns once nothing is pending any more.
  bool turn(Clock::time_point deadline, bool untilIdle) VOK_EXCLUDES(mutex);
  // Loop thread, when the thread ends: drops every transfer without events.
  void shutdown() VOK_EXCLUDES(mutex);
  // Loop thread: a connection handed an event to its handler during this turn.
  void noteDelivered() {
    loopThread.assertHeld();
    delivered = true;
  }
  // Loop thread: an easy handle for the next transfer, a spare one of an
  // ended transfer when there is one (`configured` then says whether it
  // already holds the options every transfer shares), else a new one.
  CurlEasy takeHandle(bool& configured);
  // Loop thread: the handle of an ended transfer, off the multi handle.
  void giveBackHandle(CurlEasy handle, bool configured) VOK_EXCLUDES(mutex);

 private:
  void wake() VOK_EXCLUDES(mutex);
  bool startWaiting() VOK_REQUIRES(loopThread);
  void processCancels() VOK_REQUIRES(loopThread) VOK_EXCLUDES(mutex);
  bool collectFinished() VOK_REQUIRES(loopThread);
  bool runPosted() VOK_EXCLUDES(mutex);
  bool nestedTurn(Clock::time_point deadline, bool untilIdle) VOK_REQUIRES(loopThread)
      VOK_EXCLUDES(mutex);
  void waitUntil(Clock::time_point deadline) VOK_REQUIRES(loopThread) VOK_EXCLUDES(mutex);

  mutable Mutex mutex;
  CondVar wakeUp;  // waits that cannot use the multi handle
  std::deque<std::function<void()>> events VOK_GUARDED_BY(mutex);
  std::vector<std::shared_ptr<VOKURLConnection>> cancels VOK_GUARDED_BY(mutex);
  CURLM* wakeTarget VOK_GUARDED_BY(mutex) = nullptr;
  bool closed VOK_GUARDED_BY(mutex) = false;
  // Counted on the loop thread, read from any thread without the lock.
  std::atomic<std::size_t> transferCount{0};

  // Loop thread: made on it, with the loop.
  ThreadRole loopThread;
  CurlMulti multi VOK_GUARDED_BY(loopThread);
  std::vector<std::shared_ptr<VOKURLConnection>> waitingToStart VOK_GUARDED_BY(loopThread);
  std::unordered_map<CURL*, std::shared_ptr<VOKURLConnection>> running VOK_GUARDED_BY(loopThread);
  bool delivered VOK_GUARDED_BY(loopThread) = false;
  bool performing VOK_GUARDED_BY(loopThread) = false;
  struct Spare {
    CurlEasy handle;
    bool configured;
  };
  std::vector<Spare> spares VOK_GUARDED_BY(loopThread);
};

}  // namespace vok::platform
