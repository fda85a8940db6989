// The asynchronous connection on a thread's event loop, against the emulator.
#include "platform/http/VOKURLConnection.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"

using vok::emulator::FaultKind;
using vok::platform::RunLoop;
using namespace vok::test;

namespace {

constexpr const char* kBucket = "connection";

// Records each event as a letter (R reply, D data, S body sent, F finished,
// E failed) and checks they all come on the loop's thread.
class Recorder : public VOKURLConnectionDelegate {
 public:
  std::string events;
  std::string body;
  std::vector<std::int64_t> sentTotals;
  std::int64_t expectedToWrite = 0;
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  std::thread::id thread = std::this_thread::get_id();
  bool offThread = false;

  void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr r) override {
    note('R');
    response = std::move(r);
  }
  void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t> chunk) override {
    note('D');
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t total,
                       std::int64_t expected) override {
    note('S');
    sentTotals.push_back(total);
    expectedToWrite = expected;
  }
  void connectionDidFinishLoading(VOKURLConnection&) override { note('F'); }
  void didFailWithError(VOKURLConnection&, VOKErrorPtr e) override {
    note('E');
    error = std::move(e);
  }

  // The events with runs of one letter folded: "RDDDF" becomes "RDF".
  std::string shape() const {
    std::string out;
    for (char c : events) {
      if (out.empty() || out.back() != c) out += c;
    }
    return out;
  }

 private:
  void note(char c) {
    if (std::this_thread::get_id() != thread) offThread = true;
    events += c;
  }
};

std::shared_ptr<Recorder> runToEnd(const VOKURLRequest& request) {
  auto recorder = std::make_shared<Recorder>();
  auto connection = VOKURLConnection::initWithRequest(request, recorder, true);
  // Nothing is delivered until the loop turns.
  EXPECT_EQ(recorder->events, "");
  RunLoop::current().run();
  EXPECT_FALSE(RunLoop::current().hasPendingWork());
  EXPECT_FALSE(recorder->offThread);
  return recorder;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
};

TEST_F(Connection, DownloadDeliversTheReplyThenTheBodyInOrderThenFinishes) {
  std::string data(3 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  emulator().putObject(kBucket, "down", data);
  auto r = runToEnd(makeRequest("GET", objectURL(kBucket, "down")));
  EXPECT_EQ(r->shape(), "RDF");
  EXPECT_EQ(r->response->statusCode(), 200);
  EXPECT_TRUE(r->body == data);
}

TEST_F(Connection, UploadReportsBodySentBeforeTheReply) {
  const std::string data(5 << 20, 'u');
  auto request = makeRequest("PUT", objectURL(kBucket, "up"));
  request.setHTTPBody(VOKBuffer::make(data));
  auto r = runToEnd(request);
  EXPECT_EQ(r->shape().substr(0, 2), "SR");
  EXPECT_EQ(r->shape().back(), 'F');
  ASSERT_FALSE(r->sentTotals.empty());
  EXPECT_TRUE(std::is_sorted(r->sentTotals.begin(), r->sentTotals.end()));
  EXPECT_EQ(r->sentTotals.back(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(r->expectedToWrite, static_cast<std::int64_t>(data.size()));
  auto stored = emulator().object(kBucket, "up");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == data);
}

TEST_F(Connection, AnErrorStatusEndsWithFinishedAndAHeadWithoutData) {
  auto missing = runToEnd(makeRequest("GET", objectURL(kBucket, "missing")));
  EXPECT_EQ(missing->shape(), "RDF");
  EXPECT_EQ(missing->response->statusCode(), 404);
  auto head = runToEnd(makeRequest("HEAD", objectURL(kBucket, "missing")));
  EXPECT_EQ(head->shape(), "RF");
}

TEST_F(Connection, FailuresArriveOnTheLoopAsOneFailedEvent) {
  struct Case {
    const char* label;
    std::string url;
    std::string headerValue;
    long code;
  };
  const Case cases[] = {
      {"blank in key", objectURL(kBucket, "a b"), "v", 3},
      {"CR LF in header", objectURL(kBucket, "k"), "v\r\nInjected: 1", 43},
      {"reset before reply", objectURL(freshBucket(), "reset"), "v", 52},
  };
  for (const Case& c : cases) {
    resetEmulator();
    if (c.code == 52) emulator().addFault(makeFault(FaultKind::ResetBeforeReply));
    auto request = makeRequest("GET", c.url);
    request.setValue(c.headerValue, "x-vok-meta-a");
    auto r = runToEnd(request);
    EXPECT_EQ(r->events, "E") << c.label;
    ASSERT_NE(r->error, nullptr) << c.label;
    EXPECT_EQ(r->error->domain(), VOK_TRANSPORT_ERROR_DOMAIN) << c.label;
    if (c.code != 52) {
      EXPECT_EQ(r->error->code(), c.code) << c.label;
    } else {
      EXPECT_TRUE(r->error->code() == 52 || r->error->code() == 56) << r->error->code();
    }
  }
  // The emulator records the reset request as it ends, which may come just
  // after the client has seen the reset.
  EXPECT_TRUE(emulator().waitForJournal(1, kWait));
  EXPECT_EQ(emulator().journal().size(), 1u) << "only the reset request reached the server";
}

TEST_F(Connection, ConnectionsOfOneThreadReuseTheKeptAliveConnection) {
  emulator().putObject(kBucket, "again", "x");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(runToEnd(makeRequest("GET", objectURL(kBucket, "again")))->shape(), "RDF");
  }
  ASSERT_TRUE(emulator().waitForJournal(5, kWait));
  const auto journal = emulator().journal();
  for (const auto& entry : journal) EXPECT_EQ(entry.connectionId, journal.front().connectionId);
}

TEST_F(Connection, ACancelBeforeTheLoopTurnsDeliversNothingAndLeavesNothingPending) {
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> watch = recorder;
  auto connection = VOKURLConnection::initWithRequest(
      makeRequest("GET", objectURL(kBucket, "never")), recorder, true);
  recorder.reset();
  connection->cancel();
  RunLoop::current().run();
  EXPECT_FALSE(RunLoop::current().hasPendingWork());
  EXPECT_TRUE(watch.expired()) << "the delegate is released once the connection has ended";
}

// Two downloads on two threads cancel each other from inside their first
// data event; `first` cancels while the other is still inside its own event,
// then the other cancels `first` while that one is still inside its event.
// Waiting in either cancel would wait for a thread that waits for it.
TEST_F(Connection, TransfersOnTwoThreadsCancelEachOtherFromInsideTheirEvents) {
  emulator().putObject(kBucket, "crossed", std::string(8 << 20, 'x'));
  for (int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "first transfer cancels first" : "second transfer cancels first");
    struct Scene {
      std::array<std::shared_ptr<VOKURLConnection>, 2> connections;
      std::array<Signal, 2> inside, cancelReturned;
      std::array<std::atomic<int>, 2> dataEvents{}, otherEvents{};
      std::array<std::atomic<bool>, 2> sawPeerInside{}, sawCancelReturn{}, peerCancelled{};
    } scene;

    class Crossing : public VOKURLConnectionDelegate {
     public:
      Crossing(Scene& scene, int self, int first) : s_(scene), self_(self), first_(first) {}
      void didReceiveResponse(VOKURLConnection&, VOKHTTPResponsePtr) override {}
      void didReceiveData(VOKURLConnection&, std::span<const std::uint8_t>) override {
        if (++s_.dataEvents[self_] > 1) return;
        const int peer = 1 - self_;
        s_.inside[self_].set();
        s_.sawPeerInside[self_] = s_.inside[peer].waitFor(1);
        if (self_ == first_) {
          s_.connections[peer]->cancel();
          s_.cancelReturned[self_].set();
          // Still inside this event while the peer cancels this transfer.
          s_.sawCancelReturn[self_] = s_.cancelReturned[peer].waitFor(1);
        } else {
          // The first one's cancel must return while this event still runs.
          s_.sawCancelReturn[self_] = s_.cancelReturned[peer].waitFor(1);
          if (!s_.sawCancelReturn[self_]) return;  // it blocks: do not deadlock the test
          s_.connections[peer]->cancel();
          s_.cancelReturned[self_].set();
        }
        s_.peerCancelled[self_] = s_.connections[peer]->isCancelled();
      }
      void didSendBodyData(VOKURLConnection&, std::int64_t, std::int64_t, std::int64_t) override {
        ++s_.otherEvents[self_];
      }
      void connectionDidFinishLoading(VOKURLConnection&) override { ++s_.otherEvents[self_]; }
      void didFailWithError(VOKURLConnection&, VOKErrorPtr) override { ++s_.otherEvents[self_]; }

     private:
      Scene& s_;
      int self_, first_;
    };

    for (int i : {0, 1}) {
      scene.connections[i] =
          VOKURLConnection::initWithRequest(makeRequest("GET", objectURL(kBucket, "crossed")),
                                            std::make_shared<Crossing>(scene, i, first), false);
    }
    std::array<std::thread, 2> threads;
    std::array<bool, 2> idle{};
    for (int i : {0, 1}) {
      threads[i] = std::thread([&, i] {
        scene.connections[i]->start();
        RunLoop::current().run();
        idle[i] = !RunLoop::current().hasPendingWork();
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i : {0, 1}) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(scene.sawPeerInside[i]);
      EXPECT_TRUE(scene.sawCancelReturn[i]) << "a cancel made inside an event waited";
      EXPECT_TRUE(scene.peerCancelled[i]);
      EXPECT_EQ(scene.dataEvents[i], 1) << "an event started after the cancel returned";
      EXPECT_EQ(scene.otherEvents[i], 0);
      EXPECT_TRUE(scene.connections[i]->isCancelled());
      EXPECT_TRUE(idle[i]);
    }
  }
}

// A callback that starts a second transfer and turns its own thread's loop
// to wait for it. libcurl cannot be entered from its own callback, so that
// turn cannot serve the new transfer: it must fail it at once, not spin.
TEST_F(Connection, ANestedTurnFailsTheTransferItCannotServeAndStillHandlesPostedEvents) {
  emulator().putObject(kBucket, "outer", "outer body");
  struct Scene {
    Signal done;
    std::shared_ptr<Recorder> outer, inner;
    std::string innerEventsAfterNestedRun;
    bool postedRanNested = false;
    bool idle = false;
  };
  auto scene = std::make_shared<Scene>();

  class Nesting : public Recorder {
   public:
    // Not owning: the scene holds this delegate.
    explicit Nesting(Scene* scene) : scene_(scene) {}
    void didReceiveResponse(VOKURLConnection& c, VOKHTTPResponsePtr r) override {
      Recorder::didReceiveResponse(c, std::move(r));
      auto& loop = RunLoop::current();
      auto inner = VOKURLConnection::initWithRequest(
          makeRequest("GET", objectURL(kBucket, "outer")), scene_->inner, true);
      loop.run();
      scene_->innerEventsAfterNestedRun = scene_->inner->events;
      // A nested wait for a posted event still wakes up for it.
      std::thread poster(
          [&loop, scene = scene_] { loop.post([scene] { scene->postedRanNested = true; }); });
      loop.runMode(RunLoop::Clock::now() + kWait);
      poster.join();
    }

   private:
    Scene* scene_;
  };

  // Detached, so that a turn that never returns fails the test instead of
  // hanging the run.
  std::thread([scene] {
    scene->outer = std::make_shared<Nesting>(scene.get());
    scene->inner = std::make_shared<Recorder>();
    auto outer = VOKURLConnection::initWithRequest(makeRequest("GET", objectURL(kBucket, "outer")),
                                                   scene->outer, true);
    RunLoop::current().run();
    scene->idle = !RunLoop::current().hasPendingWork();
    scene->done.set();
  }).detach();
  ASSERT_TRUE(scene->done.waitFor(1)) << "a nested turn of the loop never returned";

  EXPECT_EQ(scene->innerEventsAfterNestedRun, "E") << "the nested turn must end the inner transfer";
  EXPECT_EQ(scene->inner->events, "E");
  ASSERT_NE(scene->inner->error, nullptr);
  EXPECT_EQ(scene->inner->error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
  EXPECT_EQ(scene->inner->error->code(), 93);  // CURLE_RECURSIVE_API_CALL
  EXPECT_NE(scene->inner->error->details().at(ERROR_MESSAGE).find("turned from inside a callback"),
            std::string::npos);
  EXPECT_TRUE(scene->postedRanNested);
  EXPECT_EQ(scene->outer->shape(), "RDF") << "the outer transfer goes on once its event returns";
  EXPECT_EQ(scene->outer->body, "outer body");
  EXPECT_TRUE(scene->idle);
}

}  // namespace
