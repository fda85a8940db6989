#include "vok/VOKOperationQueue.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "vok/VOKThreadSafety.h"

using vok::MutexLock;

struct VOKOperationQueue::Impl {
  mutable vok::Mutex mutex;
  vok::CondVar work;
  mutable vok::CondVar idle;
  std::deque<std::function<void()>> waiting VOK_GUARDED_BY(mutex);
  std::vector<std::thread> workers VOK_GUARDED_BY(mutex);
  int maxConcurrent VOK_GUARDED_BY(mutex) = 1;
  int running VOK_GUARDED_BY(mutex) = 0;
  // Set by the destructor: workers end once nothing is waiting.
  bool draining VOK_GUARDED_BY(mutex) = false;

  void workerLoop() VOK_EXCLUDES(mutex) {
    MutexLock lock(mutex);
    for (;;) {
      work.wait(lock, [&]() VOK_REQUIRES(mutex) {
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
        work.notifyAll();  // the last call done lets every worker end
      } else {
        work.notifyOne();
      }
      idle.notifyAll();
    }
  }
};

VOKOperationQueue::VOKOperationQueue() : impl_(std::make_shared<Impl>()) {}

VOKOperationQueue::~VOKOperationQueue() {
  std::vector<std::thread> workers;
  bool fromOwnCall = false;
  {
    MutexLock lock(impl_->mutex);
    impl_->draining = true;
    workers.swap(impl_->workers);
    for (const auto& worker : workers) {
      if (worker.get_id() == std::this_thread::get_id()) fromOwnCall = true;
    }
  }
  impl_->work.notifyAll();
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
    MutexLock lock(impl_->mutex);
    impl_->maxConcurrent = std::max(1, count);
  }
  impl_->work.notifyAll();
}

int VOKOperationQueue::maxConcurrentOperationCount() const {
  MutexLock lock(impl_->mutex);
  return impl_->maxConcurrent;
}

void VOKOperationQueue::addOperation(std::function<void()> operation) {
  if (!operation) return;
  {
    MutexLock lock(impl_->mutex);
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
  impl_->work.notifyOne();
}

std::size_t VOKOperationQueue::operationCount() const {
  MutexLock lock(impl_->mutex);
  return impl_->waiting.size() + static_cast<std::size_t>(impl_->running);
}

void VOKOperationQueue::waitUntilAllOperationsAreFinished() const {
  MutexLock lock(impl_->mutex);
  impl_->idle.wait(lock, [&]() VOK_REQUIRES(impl_->mutex) {
    return impl_->waiting.empty() && impl_->running == 0;
  });
}
