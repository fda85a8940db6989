#include "vok/VOKOperationQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

struct VOKOperationQueue::Impl {
  mutable std::mutex mutex;
  std::condition_variable work;
  mutable std::condition_variable idle;
  std::deque<std::function<void()>> waiting;
  std::vector<std::thread> workers;
  int maxConcurrent = 1;
  int running = 0;
  // Set by the destructor: workers end once nothing is waiting.
  bool draining = false;

  void workerLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] {
        return (!waiting.empty() && running < maxConcurrent) || (draining && waiting.empty());
      });
      if (waiting.empty()) return;
      auto operation = std::move(waiting.front());
      waiting.pop_front();
      ++running;
      lock.unlock();
      try {
        operation();
      } catch (...) {
        // A call that throws ends like any other; the worker stays.
      }
      operation = nullptr;  // release what the call held before counting it done
      lock.lock();
      --running;
      if (draining) {
        work.notify_all();  // the last call done lets every worker end
      } else {
        work.notify_one();
      }
      idle.notify_all();
    }
  }
};

VOKOperationQueue::VOKOperationQueue() : impl_(std::make_shared<Impl>()) {}

VOKOperationQueue::~VOKOperationQueue() {
  std::vector<std::thread> workers;
  bool fromOwnCall = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->draining = true;
    workers.swap(impl_->workers);
    for (const auto& worker : workers) {
      if (worker.get_id() == std::this_thread::get_id()) fromOwnCall = true;
    }
  }
  impl_->work.notify_all();
  for (auto& worker : workers) {
    // Inside one of its own calls the queue cannot wait for that call, and
    // waiting for the other workers could wait for a call that waits for
    // this one. The workers share the state and finish the calls alone.
    if (fromOwnCall) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

void VOKOperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->maxConcurrent = std::max(1, count);
  }
  impl_->work.notify_all();
}

int VOKOperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->maxConcurrent;
}

void VOKOperationQueue::addOperation(std::function<void()> operation) {
  if (!operation) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->waiting.push_back(std::move(operation));
    // A worker per slot, made when first needed. A queue being destroyed
    // makes none: a call of its own queued this one, so a worker is there.
    if (!impl_->draining && static_cast<int>(impl_->workers.size()) < impl_->maxConcurrent &&
        impl_->running + static_cast<int>(impl_->waiting.size()) >
            static_cast<int>(impl_->workers.size())) {
      // The worker shares the state: a queue destroyed by its own last call
      // detaches that worker, which still has to finish its loop.
      impl_->workers.emplace_back([impl = impl_] { impl->workerLoop(); });
    }
  }
  impl_->work.notify_one();
}

std::size_t VOKOperationQueue::operationCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->waiting.size() + static_cast<std::size_t>(impl_->running);
}

void VOKOperationQueue::waitUntilAllOperationsAreFinished() const {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait(lock, [&] { return impl_->waiting.empty() && impl_->running == 0; });
}
