// Runs queued calls on worker threads, at most maxConcurrentOperationCount at
// once; waiting calls start as slots free up. Each worker keeps its thread
// (and with it its event loop and kept-alive connections) between calls.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace vok::platform {

class OperationQueue {
 public:
  OperationQueue();
  // Lets running calls finish; calls still waiting are dropped.
  ~OperationQueue();

  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;
  // Queues a call; the function object (and whatever it holds) is kept until
  // the call has run, then released on the worker thread.
  void addOperation(std::function<void()> operation);
  // Calls waiting or running.
  std::size_t operationCount() const;
  void waitUntilAllOperationsAreFinished() const;

  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vok::platform
