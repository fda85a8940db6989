/*
 * Checks the per-thread run loop: when run and runMode return, in which order posted work runs,
 * and on which thread. Each test takes RunLoop::current() inside a new thread, posts closures and
 * drives the loop itself. The closures capture locals by reference, so they must have run before
 * the test body returns.
 */
#include "platform/loop/RunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"

using vok::platform::RunLoop;
using vok::test::kWait;

namespace {

// Each case runs on a fresh thread, so it starts with an empty loop.
template <class Body>
void onFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(RunLoop, RunReturnsAtOnceWhenNothingIsPending) {
  onFreshThread([] {
    auto& loop = RunLoop::current();
    EXPECT_FALSE(loop.hasPendingWork());
    loop.run();
    EXPECT_FALSE(loop.runMode(RunLoop::Clock::now()));
  });
}

TEST(RunLoop, RunHandlesPostedEventsInOrderIncludingThosePostedMeanwhile) {
  onFreshThread([] {
    auto& loop = RunLoop::current();
    std::vector<int> seen;
    loop.post([&] {
      seen.push_back(1);
      // Posted while run is already handling events, yet it must run before that same call
      // returns, behind the 2 queued earlier.
      loop.post([&] { seen.push_back(3); });
    });
    loop.post([&] { seen.push_back(2); });
    loop.run();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop.hasPendingWork());
  });
}

TEST(RunLoop, PostFromAnotherThreadWakesAWaitingTurnOnTheLoopThread) {
  onFreshThread([] {
    auto& loop = RunLoop::current();
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> ranOnLoopThread{false};
    std::thread poster(
        [&] { loop.post([&] { ranOnLoopThread = std::this_thread::get_id() == loopThread; }); });
    // Far deadline: only the wake-up ends the wait.
    EXPECT_TRUE(loop.runMode(RunLoop::Clock::now() + kWait));
    // The poster uses this frame's locals, so it has to end before they do.
    poster.join();
    EXPECT_TRUE(ranOnLoopThread);
  });
}

}  // namespace
