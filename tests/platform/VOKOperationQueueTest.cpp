#include "vok/VOKOperationQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"

using vok::test::Signal;

namespace {

TEST(OperationQueue, RunsAtMostTheLimitAtOnceAndStartsWaitingCallsAsSlotsFree) {
  VOKOperationQueue queue;
  queue.setMaxConcurrentOperationCount(3);
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  int running = 0, most = 0, done = 0;
  Signal started;
  for (int i = 0; i < 8; ++i) {
    queue.addOperation([&] {
      std::unique_lock lock(mutex);
      most = std::max(most, ++running);
      lock.unlock();
      started.set();
      lock.lock();
      released.wait(lock, [&] { return open; });
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(started.waitFor(3));
  EXPECT_EQ(queue.operationCount(), 8u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(running, 3);
    open = true;
  }
  released.notify_all();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(most, 3);
}

TEST(OperationQueue, HoldsWhatACallCapturedUntilItHasRunThenReleasesIt) {
  VOKOperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::mutex gate;
  gate.lock();
  queue.addOperation([&] { std::lock_guard hold(gate); });  // keeps the next one waiting

  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> watch = target;
  int seen = 0;
  queue.addOperation([&seen, target] { seen = *target; });
  target.reset();
  EXPECT_FALSE(watch.expired()) << "a waiting call must keep its target";
  gate.unlock();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(seen, 7);
  EXPECT_TRUE(watch.expired()) << "a call that has run must let go of its target";
}

TEST(OperationQueue, WorkersKeepTheirThreadsAndSurviveACallThatThrows) {
  VOKOperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  std::set<std::thread::id> threads;
  queue.addOperation([] { throw std::runtime_error("boom"); });
  for (int i = 0; i < 5; ++i) {
    queue.addOperation([&] { threads.insert(std::this_thread::get_id()); });
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(OperationQueue, MayBeDestroyedByItsOwnLastCall) {
  auto queue = std::make_shared<VOKOperationQueue>();
  Signal finished;
  std::weak_ptr<VOKOperationQueue> watch = queue;
  queue->addOperation([queue, &finished]() mutable {
    queue.reset();  // not the last reference yet: the test still holds one
    finished.set();
  });
  // Handing the last reference to a call makes that worker destroy the queue.
  queue->addOperation([held = queue, &finished]() mutable {
    held.reset();
    finished.set();
  });
  queue.reset();
  ASSERT_TRUE(finished.waitFor(2));
  EXPECT_TRUE(watch.expired());
  // The worker that ran the destructor must still finish its own loop
  // cleanly (a crash or a hang here fails the run).
}

// Every accepted call runs, however the queue ends: destroyed from another
// thread while calls wait (the destructor waits for them), or by one of its
// own calls (the workers run the rest on their own).
TEST(OperationQueue, CallsStillWaitingWhenTheQueueIsDestroyedRunAllTheSame) {
  for (bool fromOwnCall : {false, true}) {
    SCOPED_TRACE(fromOwnCall ? "destroyed by its own call" : "destroyed from another thread");
    constexpr int kWaiting = 6;
    auto queue = std::make_shared<VOKOperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    Signal ran;
    std::atomic<bool> destroyed{false};
    Signal gate;
    if (fromOwnCall) {
      // Holds the last reference once the test lets go of it; the calls
      // queued behind it are still waiting when it destroys the queue.
      queue->addOperation([held = queue, &gate, &destroyed]() mutable {
        gate.waitFor(1);
        held.reset();
        destroyed = true;
      });
    } else {
      queue->addOperation([&gate] { gate.waitFor(1); });
    }
    for (int i = 0; i < kWaiting; ++i) queue->addOperation([&ran] { ran.set(); });
    if (fromOwnCall) {
      std::weak_ptr<VOKOperationQueue> watch = queue;
      queue.reset();
      gate.set();
      EXPECT_TRUE(ran.waitFor(kWaiting));
      EXPECT_TRUE(destroyed);
      EXPECT_TRUE(watch.expired());
    } else {
      std::thread opener([&gate] { gate.set(); });
      queue.reset();  // the destructor waits for every call
      EXPECT_EQ(ran.count(), kWaiting);
      opener.join();
    }
  }
}

}  // namespace
