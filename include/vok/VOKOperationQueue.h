// The operation queue: runs queued calls on worker threads, at most
// maxConcurrentOperationCount at once (the client's queue: five); waiting
// calls start as slots free up, in no promised order. Each worker keeps its
// thread (and with it its event loop and kept-alive connections) between
// calls. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class VOKOperationQueue {
 public:
  VOKOperationQueue();
  // Every call the queue accepted runs: the destructor waits until the
  // running calls and those still waiting have run and the workers have
  // ended. Destroyed from inside one of its own calls, it cannot wait for
  // that call: it returns at once, and the workers run every call still
  // waiting before they end.
  ~VOKOperationQueue();

  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;
  // Queues a call and returns at once; the call runs later on a worker
  // thread, which it holds until it returns. The function object (and
  // whatever it holds) is kept until the call has run, then released on the
  // worker thread. An exception thrown by the call is swallowed.
  void addOperation(std::function<void()> operation);
  // Calls waiting or running.
  std::size_t operationCount() const;
  void waitUntilAllOperationsAreFinished() const;

  VOKOperationQueue(const VOKOperationQueue&) = delete;
  VOKOperationQueue& operator=(const VOKOperationQueue&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
