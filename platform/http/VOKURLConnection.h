// The asynchronous connection: runs one request on the event loop of the
// thread that starts it and reports to its delegate through the five events
// of VOKURLConnectionDelegate.
//
// Threads. Every event is delivered on the starting thread, only while that
// thread turns its RunLoop, never two at once. cancel() may be called from
// any thread; from its return on no event of this connection starts:
//   - from another thread that is not inside an event of any connection, it
//     marks the connection, wakes its loop and, if an event of this
//     connection is being delivered at that moment, waits until that
//     delegate call has returned; so once cancel() returns no event of this
//     connection is running or will run. A delegate call must therefore
//     never wait for a thread that cancels it from outside any event.
//   - from inside an event of any connection (one of this connection's own,
//     or of another connection on any thread) it returns at once without
//     waiting: an event of this connection already running on its loop's
//     thread may still finish, but none starts afterwards. Connections may so
//     cancel each other from their events in any combination without
//     deadlock.
//   - from the loop's own thread it never waits; no further event follows,
//     not even the rest of the current libcurl round.
// The transfer itself is removed by the loop thread on its next turn, which
// closes the connection to the server.
//
// Ownership. The connection holds its delegate until it has ended (finished,
// failed or been cancelled) and then releases it on the loop thread; it keeps
// the request's body buffer (never a copy of the bytes), the reply and its
// libcurl handle for as long, and nothing of them afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/http/TransferLimits.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKThreadSafety.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLConnectionDelegate.h"
#include "vok/VOKURLRequest.h"

class VOKURLConnection : public std::enable_shared_from_this<VOKURLConnection> {
 public:
  // With startImmediately the connection is started on the calling thread's
  // loop at once (see start()). A request that may not reach the wire (URL
  // that does not parse, CR/LF/NUL in a header) fails through
  // didFailWithError on the loop, like any transport failure.
  static std::shared_ptr<VOKURLConnection> initWithRequest(
      const VOKURLRequest& request, std::shared_ptr<VOKURLConnectionDelegate> delegate,
      bool startImmediately, const vok::platform::TransferLimits& limits = {});
  ~VOKURLConnection();

  // Schedules the connection on the calling thread's loop; it runs once that
  // thread turns the loop. Only the first call counts; after cancel() none.
  void start() VOK_EXCLUDES(mutex_);
  // See the header comment. Safe to call any number of times, before start,
  // after the end, from any thread.
  void cancel() VOK_EXCLUDES(mutex_);

  // Whether cancel() has been called; any thread.
  bool isCancelled() const VOK_EXCLUDES(mutex_);

  // The request as given, without its body: the body is held only until
  // the connection has ended. Any thread.
  const VOKURLRequest& originalRequest() const { return request_; }

  VOKURLConnection(const VOKURLConnection&) = delete;
  VOKURLConnection& operator=(const VOKURLConnection&) = delete;

 private:
  // Only initWithRequest makes one (through make_shared).
  struct Key {
    explicit Key() = default;
  };

 public:
  VOKURLConnection(Key, VOKURLRequest request, std::shared_ptr<VOKURLConnectionDelegate> delegate,
                   const vok::platform::TransferLimits& limits);

 private:
  friend struct vok::platform::RunLoop::Impl;
  class Transfer;

  // Loop thread, outside libcurl callbacks.
  // Sets up the easy handle; nullptr or the error that stops the request.
  VOKErrorPtr prepare() VOK_EXCLUDES(mutex_);
  void* easyHandle() const noexcept;
  // The transfer was removed from the multi handle with this CURLcode.
  void finish(int code) noexcept VOK_EXCLUDES(mutex_);
  void fail(VOKErrorPtr error) noexcept VOK_EXCLUDES(mutex_);
  // Removed without an ending event (cancelled, or the loop's thread ended).
  void drop() noexcept VOK_EXCLUDES(mutex_);

  // Hands one event to the delegate unless the connection was cancelled or
  // has ended. Returns false when the transfer should stop.
  template <class Event>
  bool deliver(Event&& event) noexcept VOK_EXCLUDES(mutex_);
  void end() noexcept VOK_EXCLUDES(mutex_);

  VOKURLRequest request_;               // without its body
  std::unique_ptr<Transfer> transfer_;  // loop thread, until the end; holds the body

  mutable vok::Mutex mutex_;
  std::shared_ptr<VOKURLConnectionDelegate> delegate_ VOK_GUARDED_BY(mutex_);
  // Set once by start(), kept until the connection is destroyed.
  std::shared_ptr<vok::platform::RunLoop::Impl> loop_ VOK_GUARDED_BY(mutex_);
  std::thread::id loopThread_ VOK_GUARDED_BY(mutex_);
  bool started_ VOK_GUARDED_BY(mutex_) = false;
  bool cancelled_ VOK_GUARDED_BY(mutex_) = false;
  bool ended_ VOK_GUARDED_BY(mutex_) = false;
  // Set under mutex_; a cancel from another thread waits on it without the
  // lock (a waitable atomic is smaller than a condition variable, and a
  // handle may keep a finished connection for long).
  std::atomic<bool> inCallback_{false};
};
