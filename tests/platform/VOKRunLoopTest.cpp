// The public event loop: run, runUntil and post, by thread.
#include "vok/VOKRunLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "MisbehavingServer.h"
#include "TestSupport.h"
#include "vok/VOKHTTPRequest.h"

using namespace vok::test;

namespace {

// Gives the body a thread whose loop no other test has touched. The join means that whatever the
// body captured by reference stays valid, and that the thread has ended when this returns.
template <class Body>
void onFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(VOKRunLoop, RunAndRunUntilHandlePostedEventsOnTheLoopThreadOnly) {
  onFreshThread([] {
    auto loop = VOKRunLoop::currentRunLoop();
    EXPECT_EQ(loop, VOKRunLoop::currentRunLoop()) << "one loop per thread";
    EXPECT_FALSE(loop->hasPendingWork());
    loop->run();  // nothing pending: returns at once

    // Another thread's turns handle nothing of this loop.
    std::vector<int> seen;
    loop->post([&] { seen.push_back(1); });
    std::thread([loop] {
      loop->run();
      EXPECT_FALSE(loop->runUntil([] { return false; }, VOKRunLoop::Clock::now() + kWait));
      EXPECT_NE(VOKRunLoop::currentRunLoop(), loop);
    }).join();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(loop->hasPendingWork());
    loop->run();
    EXPECT_EQ(seen, std::vector<int>{1});

    // A far deadline: only the posted event that makes the condition true
    // ends the wait.
    std::atomic<bool> done{false};
    // The posted call runs on the loop's thread, inside runUntil, and not on the poster's. The
    // poster only hands it over.
    std::thread poster([&] { loop->post([&] { done = true; }); });
    EXPECT_TRUE(loop->runUntil([&] { return done.load(); }, VOKRunLoop::Clock::now() + kWait));
    poster.join();
    // A deadline already past: the condition's value, without waiting.
    EXPECT_FALSE(loop->runUntil([] { return false; }, VOKRunLoop::Clock::now()));
    EXPECT_FALSE(loop->hasPendingWork());
  });
}

TEST(VOKRunLoop, AHandleKeptPastItsThreadDropsWhatIsPostedToIt) {
  std::shared_ptr<VOKRunLoop> kept;
  // The thread has ended by the time this line is done. The handle keeps the loop object alive,
  // but no thread is left to run what is posted to it.
  onFreshThread([&] { kept = VOKRunLoop::currentRunLoop(); });
  bool ran = false;
  kept->post([&] { ran = true; });
  EXPECT_FALSE(kept->hasPendingWork());
  EXPECT_FALSE(ran);
}

TEST(VOKRunLoop, RunDeliversARequestsCallbacksOnThisThread) {
  MisbehavingServer server;
  server.setReply("/k", reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  onFreshThread([&] {
    const auto self = std::this_thread::get_id();
    VOKBufferPtr body;
    bool onThisThread = false;
    auto driver = VOKHTTPRequest::initWithGetProgress(nullptr, [&](VOKBufferPtr data, VOKErrorPtr) {
      body = data;
      onThisThread = std::this_thread::get_id() == self;
    });
    // Started on this thread, so the callbacks belong to this thread's loop and wait there until
    // run() is called below. That is why work is pending before run() and none after it, and why
    // body can be a plain local without a lock.
    driver->runWithProgress(makeRequest("GET", server.url("/k")));
    auto loop = VOKRunLoop::currentRunLoop();
    EXPECT_TRUE(loop->hasPendingWork());
    loop->run();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->str(), "hello");
    EXPECT_TRUE(onThisThread);
    EXPECT_FALSE(loop->hasPendingWork());
  });
}

}  // namespace
