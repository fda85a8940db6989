// The asynchronous request driver: its events called directly, then real
// requests on the client's queue against the emulator.
#include "vok/VOKHTTPRequest.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "MisbehavingServer.h"
#include "TestSupport.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKOperationQueue.h"

using vok::emulator::FaultKind;
using vok::platform::RunLoop;
using namespace vok::test;

namespace {

// Tests the driver that turns connection events into progress and outcome callbacks. The first
// group calls the events by hand, in the order a reply arrives, so fractions, outcomes and log
// lines can be compared exactly. The second group sends real requests through runQueued, which
// starts a driver on a queue worker and turns that worker's loop until the request ends or is
// cancelled. Callbacks write into the test's locals, which the test thread reads after the
// finished signal; whatever it touches earlier is atomic or under a mutex.
constexpr const char* kBucket = "driver";

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- events called directly ----

class DriverEvents : public ::testing::Test {
 protected:
  // Only the sender argument that each event takes; the tests make up the replies and bytes
  // themselves.
  std::shared_ptr<VOKURLConnection> connection =
      VOKURLConnection::initWithRequest(makeRequest("GET", "http://b.localhost/k"), nullptr, false);

  static VOKHTTPResponsePtr reply(std::int64_t status, Headers headers) {
    return std::make_shared<VOKHTTPResponse>("http://b.localhost/k", status, std::move(headers));
  }
  // The bytes live in a local string that is gone on return, so the driver must copy them during
  // the call if its buffer is to hold them later.
  void chunk(VOKHTTPRequest& driver, std::size_t length, char fill = 'x') {
    const std::string bytes(length, fill);
    driver.didReceiveData(
        *connection, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

TEST_F(DriverEvents, DownloadProgressIsTheShareOfContentLengthAfterEachChunk) {
  // Each fraction is the running sum over the announced size: 400, 800 and 1000 of 1000 give 0.4,
  // 0.8 and 1.0.
  std::vector<float> progress;
  VOKBufferPtr delivered;
  auto driver = VOKHTTPRequest::initWithGetProgress([&](float p) { progress.push_back(p); },
                                                    [&](VOKBufferPtr data, VOKErrorPtr error) {
                                                      EXPECT_EQ(error, nullptr);
                                                      delivered = data;
                                                    });
  LogCapture log;
  // The header name is in lower case on purpose here: the size must be found whatever the case of
  // the name.
  driver->didReceiveResponse(*connection, reply(200, {{"content-length", "1000"}}));
  EXPECT_EQ(driver->fileSize(), 1000);
  for (std::size_t length : {400u, 400u, 200u}) chunk(*driver, length);
  driver->connectionDidFinishLoading(*connection);
  EXPECT_EQ(progress, (std::vector<float>{0.4f, 0.8f, 1.0f}));
  EXPECT_EQ(delivered, driver->responseData()) << "the driver's own buffer, not a copy";
  EXPECT_EQ(delivered->size(), 1000u);
  // The full list is compared, so an extra line, another order or another wording fails. The
  // progress lines show the sum so far, not the length of the chunk.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "VOK_DEBUG: 连通服务器。。。",
                             "VOK_DEBUG: mFileSize=1000",
                             "VOK_DEBUG: 接收到服务器的数据。。。",
                             "VOK_DEBUG: current progress:400 total:1000",
                             "VOK_DEBUG: 接收到服务器的数据。。。",
                             "VOK_DEBUG: current progress:800 total:1000",
                             "VOK_DEBUG: 接收到服务器的数据。。。",
                             "VOK_DEBUG: current progress:1000 total:1000",
                             "VOK_DEBUG: 服务器的数据加载完毕。。。",
                             "VOK_DEBUG: file :1000",
                             "VOK_DEBUG: stttttt--------: 200",
                         }));
}

// With no announced size there is nothing to divide by. A body that has arrived completely is
// reported as a single 1.0 just before the data outcome; an empty one gets the outcome alone.
TEST_F(DriverEvents, WithoutContentLengthOnlyACompleteBodyReportsOneWholeFraction) {
  for (bool anyBody : {true, false}) {
    std::vector<float> progress;
    std::vector<std::string> order;
    auto driver = VOKHTTPRequest::initWithGetProgress(
        [&](float p) {
          progress.push_back(p);
          order.push_back("progress");
        },
        [&](VOKBufferPtr, VOKErrorPtr) { order.push_back("data"); });
    LogCapture log;
    driver->didReceiveResponse(*connection, reply(200, {{"Transfer-Encoding", "chunked"}}));
    // An unknown size is kept as 0, the same value an announced length of zero would give.
    EXPECT_TRUE(log.contains("VOK_DEBUG: mFileSize=0"));
    if (anyBody) {
      chunk(*driver, 300);
      chunk(*driver, 5);
      EXPECT_TRUE(progress.empty()) << "no fraction while the size is unknown";
    }
    driver->connectionDidFinishLoading(*connection);
    // Dividing 300 received bytes by a size of 0 would give infinity, which this check would
    // catch.
    for (float p : progress) EXPECT_TRUE(std::isfinite(p) && p >= 0 && p <= 1);
    if (anyBody) {
      EXPECT_EQ(order, (std::vector<std::string>{"progress", "data"}));
      EXPECT_EQ(progress, std::vector<float>{1.0f});
    } else {
      EXPECT_EQ(order, std::vector<std::string>{"data"});
    }
  }
}

// A chunked reply whose Content-Length announces less than it sends: libcurl
// reads the chunks, the fraction is taken against the announced length.
TEST(DriverProgress, NeverExceedsOneWhenMoreBodyComesThanAnnounced) {
  // Chunk sizes are hexadecimal, so 64 means 100 bytes. Three chunks make 300 bytes where the
  // header announces 100.
  std::string chunked;
  for (char fill : {'a', 'b', 'c'}) chunked += "64\r\n" + std::string(100, fill) + "\r\n";
  MisbehavingServer server;
  server.setReply("/more", reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" +
                                 chunked + "0\r\n\r\n"));
  std::vector<float> progress;
  VOKBufferPtr body;
  auto driver = VOKHTTPRequest::initWithGetProgress([&](float p) { progress.push_back(p); },
                                                    [&](VOKBufferPtr d, VOKErrorPtr) { body = d; });
  driver->runWithProgress(makeRequest("GET", server.url("/more")));
  // The callbacks run inside this call on the test's own thread, so the locals can be read after
  // it without a lock.
  RunLoop::current().run();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 300u);
  ASSERT_FALSE(progress.empty());
  // Uncapped, the fraction would go to 200/100 = 2 and 300/100 = 3; it has to stop at 1.
  for (float p : progress) EXPECT_TRUE(p >= 0 && p <= 1.0f) << p;
  EXPECT_EQ(progress.back(), 1.0f);
}

TEST_F(DriverEvents, UploadProgressIsWrittenOverExpected) {
  std::vector<float> progress;
  auto driver = VOKHTTPRequest::initWithUploadProgress([&](float p) { progress.push_back(p); },
                                                       [](bool, VOKErrorPtr) {});
  LogCapture log;
  // The three numbers are the bytes just sent, the total sent and the total expected. The fraction
  // uses the last two: 100/400 = 0.25, then 400/400 = 1.
  driver->didSendBodyData(*connection, 100, 100, 400);
  driver->didSendBodyData(*connection, 300, 400, 400);
  driver->didSendBodyData(*connection, 0, 0, 0);  // size unknown: nothing to report
  EXPECT_EQ(progress, (std::vector<float>{0.25f, 1.0f}));
  EXPECT_TRUE(log.lines().empty());
}

// Every outcome callback present, in the fixed order data, completion, meta.
struct Outcomes {
  // One entry per callback: its kind, its value and the error code, with a dash for an absent one.
  // A failed fetch with status 404 reads "data - 404".
  std::vector<std::string> calls;
  std::shared_ptr<VOKHTTPRequest> driver = VOKHTTPRequest::init();
  // The callbacks hold a plain pointer to this object, so it must not be copied or moved and must
  // outlive every event sent to its driver.
  Outcomes() {
    driver->setGetData([this](VOKBufferPtr data, VOKErrorPtr error) {
      calls.push_back(std::string("data ") + (data ? data->str() : "-") + " " +
                      (error ? std::to_string(error->code()) : "-"));
    });
    driver->setCallback([this](bool ok, VOKErrorPtr error) {
      calls.push_back(std::string("done ") + (ok ? "true" : "false") + " " +
                      (error ? std::to_string(error->code()) : "-"));
    });
    driver->setGetMeta([this](std::optional<VOKStringMap> headers, VOKErrorPtr error) {
      calls.push_back(std::string("meta ") +
                      (headers ? std::to_string(headers->size()) : std::string("-")) + " " +
                      (error ? std::to_string(error->code()) : "-"));
    });
  }
};

TEST_F(DriverEvents, OutcomesComeOnceInTheFixedOrder) {
  Outcomes ok;
  ok.driver->didReceiveResponse(*connection, reply(200, {{"Content-Length", "2"}, {"ETag", "e"}}));
  chunk(*ok.driver, 2, 'o');
  ok.driver->connectionDidFinishLoading(*connection);
  // The meta entry counts the headers of the reply, here Content-Length and ETag.
  EXPECT_EQ(ok.calls, (std::vector<std::string>{"data oo -", "done true -", "meta 2 -"}));

  Outcomes missing;
  missing.driver->didReceiveResponse(*connection, reply(404, {}));
  // The three bytes of the error body arrive, yet the data callback gets null with the 404. The
  // blocking executor differs: it returns the body of an error reply.
  chunk(*missing.driver, 3, 'e');
  missing.driver->connectionDidFinishLoading(*connection);
  EXPECT_EQ(missing.calls,
            (std::vector<std::string>{"data - 404", "done false 404", "meta - 404"}));

  Outcomes failed;
  // An error from the connection is passed on to all three callbacks with its code unchanged.
  failed.driver->didFailWithError(*connection, std::make_shared<VOKError>("d", 7));
  EXPECT_EQ(failed.calls, (std::vector<std::string>{"data - 7", "done false 7", "meta - 7"}));

  // Told of a failure without an error object, the driver still fails.
  Outcomes unexplained;
  // The driver makes up an error with code 56, so a callback that tests the error for null still
  // sees the failure.
  unexplained.driver->didFailWithError(*connection, nullptr);
  EXPECT_EQ(unexplained.calls,
            (std::vector<std::string>{"data - 56", "done false 56", "meta - 56"}));
}

// Every callback is optional, so each event must check before it calls. The failure event after
// the finish is an extra step, and the received byte must survive it.
TEST_F(DriverEvents, ADriverWithoutCallbacksRunsToTheEndSilently) {
  auto driver = VOKHTTPRequest::init();
  driver->didSendBodyData(*connection, 1, 1, 2);
  driver->didReceiveResponse(*connection, reply(200, {{"Content-Length", "1"}}));
  chunk(*driver, 1);
  driver->connectionDidFinishLoading(*connection);
  driver->didFailWithError(*connection, nullptr);
  EXPECT_EQ(driver->responseData()->size(), 1u);
}

// A cancel can land while an event runs, between two of its callbacks: made
// inside another request's callback it does not wait for this event. Here a
// callback cancels at that point itself; the driver must ask again before
// each callback, so the cancelling one is the last.
TEST_F(DriverEvents, NoCallbackFollowsACancelMadeDuringTheSameEvent) {
  enum class Event { Chunk, Finish, Failure };
  const struct Case {
    std::string cancelsIn;
    bool sized;
    Event last;  // the event whose callback cancels
    std::vector<std::string> calls;
  } cases[] = {
      {"chunk", true, Event::Chunk, {"chunk"}},
      {"progress", false, Event::Finish, {"chunk", "progress"}},  // the unsized body's 1.0
      {"data", true, Event::Finish, {"chunk", "progress", "data"}},
      {"done", true, Event::Finish, {"chunk", "progress", "data", "done"}},
      {"data", true, Event::Failure, {"chunk", "progress", "data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelsIn + (c.sized ? " of a sized reply" : " of an unsized reply"));
    auto target = VOKURLConnection::initWithRequest(makeRequest("GET", "http://b.localhost/k"),
                                                    nullptr, false);
    std::vector<std::string> calls;
    const auto call = [&](const std::string& name) {
      calls.push_back(name);
      if (name == c.cancelsIn) target->cancel();
    };
    auto driver = VOKHTTPRequest::initWithGetProgress(
        [&](float) { call("progress"); }, [&](VOKBufferPtr, VOKErrorPtr) { call("data"); });
    driver->setCallback([&](bool, VOKErrorPtr) { call("done"); });
    driver->setGetMeta([&](std::optional<VOKStringMap>, VOKErrorPtr) { call("meta"); });
    driver->setBodyChunk([&](std::span<const std::uint8_t>) -> VOKErrorPtr {
      call("chunk");
      return nullptr;
    });
    driver->didReceiveResponse(*target,
                               reply(200, c.sized ? Headers{{"Content-Length", "2"}} : Headers{}));
    const std::string bytes = "ab";
    driver->didReceiveData(*target,
                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 2));
    if (c.last == Event::Finish) driver->connectionDidFinishLoading(*target);
    if (c.last == Event::Failure) driver->didFailWithError(*target, nullptr);
    EXPECT_EQ(calls, c.calls);
  }
}

// ---- real requests on the client's queue ----

// What one queued request's callbacks saw.
struct Observed {
  std::vector<float> progress;
  // A set, so that one entry at the end proves that all callbacks of the request ran on the same
  // thread.
  std::set<std::thread::id> threads;
  // Counted rather than flagged, so that a second outcome for the same request would show.
  int outcomes = 0;
  VOKBufferPtr data;
  VOKErrorPtr error;
  bool ok = false;

  // Needs no lock as long as callbacks stay on one worker and the test thread reads only after the
  // finished signal.
  void note() { threads.insert(std::this_thread::get_id()); }
};

// Runs `start` on a worker of the client's queue, then turns that worker's
// loop until the driver has ended, as the queued operations do. Returns the
// worker's thread id through `worker`.
void runQueued(std::function<std::shared_ptr<VOKHTTPRequest>()> start, Signal& finished,
               std::thread::id* worker = nullptr, std::function<void()> afterRun = {}) {
  // The operation outlives this call, so it copies the two functions but refers to the signal and
  // the thread id. Those, and everything the start function captures by reference, must live until
  // the test has waited for the signal.
  VOKClient::sharedInstanceManage()->queue()->addOperation([start, &finished, worker, afterRun] {
    if (worker != nullptr) *worker = std::this_thread::get_id();
    // This local keeps the driver alive while the loop runs, and it is released only after the
    // signal has been set.
    auto driver = start();
    RunLoop::current().run();
    // Runs while the operation still holds its place in the queue, before the signal.
    if (afterRun) afterRun();
    finished.set();
  });
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  // Waits until the emulator has recorded a request for `target`.
  static vok::emulator::JournalEntry entryFor(const std::string& target) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Works on a copy of the journal, so an entry recorded during the search is found on the
      // next round.
      const auto journal = emulator().journal();
      for (const auto& entry : journal) {
        if (entry.target == target) return entry;
      }
      if (std::chrono::steady_clock::now() > until) {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty entry returned.
        ADD_FAILURE() << "no request for " << target;
        return {};
      }
      // Asks for one entry more than the copy held, so one that came in since then ends the wait
      // at once. The short limit lets the loop look at its own deadline again.
      emulator().waitForJournal(journal.size() + 1, std::chrono::milliseconds(200));
    }
  }
};

TEST_F(Driver, EachRequestEndsWithOneOutcomeOnTheWorkerThread) {
  // 2 << 20 is 2097152 bytes, used for both the download and the upload.
  const std::string data(2 << 20, 'd');
  emulator().putObject(kBucket, "whole", data);
  // Each of the four requests writes to its own record, so workers running side by side do not
  // share one.
  Observed download, upload, meta, failure;
  std::thread::id downloadWorker, uploadWorker, metaWorker, failureWorker;
  Signal finished;

  runQueued(
      [&] {
        auto driver = VOKHTTPRequest::initWithGetProgress(
            [&](float p) {
              download.note();
              download.progress.push_back(p);
            },
            [&](VOKBufferPtr d, VOKErrorPtr e) {
              download.note();
              ++download.outcomes;
              download.data = d;
              download.error = e;
            });
        driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "whole")));
        return driver;
      },
      finished, &downloadWorker);

  runQueued(
      [&] {
        auto request = makeRequest("PUT", objectURL(kBucket, "uploaded"));
        request.setHTTPBody(VOKBuffer::make(data));
        auto driver = VOKHTTPRequest::initWithUploadProgress(
            [&](float p) {
              upload.note();
              upload.progress.push_back(p);
            },
            [&](bool ok, VOKErrorPtr e) {
              upload.note();
              ++upload.outcomes;
              upload.ok = ok;
              upload.error = e;
            });
        driver->runWithProgress(request);
        return driver;
      },
      finished, &uploadWorker);

  runQueued(
      [&] {
        auto driver =
            VOKHTTPRequest::initWithMetaBlock([&](std::optional<VOKStringMap> h, VOKErrorPtr e) {
              meta.note();
              ++meta.outcomes;
              // On an error the driver passes no headers, unlike the blocking HEAD call, which
              // returns them together with the error.
              meta.ok = h.has_value();
              meta.error = e;
            });
        driver->runWithProgress(makeRequest("HEAD", objectURL(kBucket, "not-there")));
        return driver;
      },
      finished, &metaWorker);

  runQueued(
      [&] {
        auto driver = VOKHTTPRequest::initWithCallback([&](bool ok, VOKErrorPtr e) {
          failure.note();
          ++failure.outcomes;
          failure.ok = ok;
          failure.error = e;
        });
        // This request is expected to end in a transport error, so the outcome is also checked for
        // a request that gets no usable reply.
        driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "bad key")));
        return driver;
      },
      finished, &failureWorker);

  // Waits for one signal from each request. From here on the workers are done with the records.
  ASSERT_TRUE(finished.waitFor(4));
  const auto self = std::this_thread::get_id();
  for (auto* o : {&download, &upload, &meta, &failure}) {
    EXPECT_EQ(o->outcomes, 1);
    ASSERT_EQ(o->threads.size(), 1u);
    EXPECT_NE(*o->threads.begin(), self);
  }
  EXPECT_EQ(*download.threads.begin(), downloadWorker);
  EXPECT_EQ(*upload.threads.begin(), uploadWorker);
  EXPECT_EQ(*meta.threads.begin(), metaWorker);
  EXPECT_EQ(*failure.threads.begin(), failureWorker);

  EXPECT_EQ(download.error, nullptr);
  EXPECT_TRUE(download.data && download.data->view() == data);
  ASSERT_FALSE(download.progress.empty());
  // Equal neighbours are allowed; a fraction that falls back is not.
  EXPECT_TRUE(std::is_sorted(download.progress.begin(), download.progress.end()));
  EXPECT_EQ(download.progress.back(), 1.0f);

  EXPECT_TRUE(upload.ok);
  ASSERT_FALSE(upload.progress.empty());
  EXPECT_TRUE(std::is_sorted(upload.progress.begin(), upload.progress.end()));
  EXPECT_EQ(upload.progress.back(), 1.0f);
  EXPECT_TRUE(emulator().object(kBucket, "uploaded")->data == data);

  EXPECT_FALSE(meta.ok);
  ASSERT_NE(meta.error, nullptr);
  EXPECT_EQ(meta.error->code(), 404);

  EXPECT_FALSE(failure.ok);
  ASSERT_NE(failure.error, nullptr);
  EXPECT_EQ(failure.error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
}

TEST_F(Driver, AFinishedQueuedUploadLeavesItsBodyToTheCallerAlone) {
  const auto body = VOKBuffer::make(std::string(1 << 20, 'q'));
  Signal finished;
  bool ok = false;
  std::shared_ptr<VOKURLConnection> kept;  // as a handle keeps its latest, for cancel
  runQueued(
      [&] {
        auto request = makeRequest("PUT", objectURL(kBucket, "kept"));
        request.setHTTPBody(body);
        auto driver = VOKHTTPRequest::initWithCallback([&](bool done, VOKErrorPtr) { ok = done; });
        driver->runWithProgress(request);
        // Taken inside the operation, once runWithProgress has been called, because the driver is
        // not visible outside it.
        kept = driver->connection();
        return driver;
      },
      finished);
  ASSERT_TRUE(finished.waitFor(1));
  EXPECT_TRUE(ok);
  ASSERT_TRUE(kept);
  // The only owner left must be the local above. The connection is still held here, and the driver
  // may be too, as it goes after the signal, so the body has to be let go when the request ends
  // and not when these objects are destroyed.
  EXPECT_EQ(body.use_count(), 1);
}

TEST_F(Driver, TheQueueRunsFiveRequestsAtOnceAndNeverSix) {
  for (int i = 0; i < 6; ++i) emulator().putObject(kBucket, "slow-" + std::to_string(i), "s");
  auto delay = makeFault(FaultKind::Delay, "GET", "slow");
  // One fault covers all six requests, so every reply is held back.
  delay.count = 6;
  // The delay keeps the first five open together; a sixth let in too early would overlap them and
  // be counted.
  delay.delay = std::chrono::seconds(2);
  emulator().addFault(delay);
  Signal finished;
  // Atomic because several workers add to it at the same time.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    runQueued(
        [&, i] {
          auto driver =
              VOKHTTPRequest::initWithGetProgress(nullptr, [&](VOKBufferPtr d, VOKErrorPtr) {
                if (d) ++ok;
              });
          driver->runWithProgress(
              makeRequest("GET", objectURL(kBucket, "slow-" + std::to_string(i))));
          return driver;
        },
        finished, nullptr,
        [i] {
          // The slot is freed only once the emulator has counted this request
          // as ended, so its bookkeeping cannot overlap the next one's arrival.
          entryFor("/slow-" + std::to_string(i));
        });
  }
  ASSERT_TRUE(finished.waitFor(6));
  EXPECT_EQ(ok, 6);
  ASSERT_TRUE(emulator().waitForJournal(6, kWait));
  // Fails both ways: a lower number means the requests did not run side by side, a higher one that
  // the limit was passed.
  EXPECT_EQ(emulator().maxInFlight(), 5);
}

// A download long enough to be cancelled half-way.
const std::string& bigObject() {
  // 64 << 20 is 67108864 bytes. The static is built once and shared by the tests that cancel a
  // download, so the returned reference stays valid.
  static const std::string data(64 << 20, 'c');
  return data;
}

TEST_F(Driver, CancelFromInsideTheProgressCallbackStopsEveryCallback) {
  emulator().putObject(kBucket, "cancel-inside", bigObject());
  Signal finished;
  std::atomic<int> progressCalls{0}, outcomes{0};
  runQueued(
      [&] {
        // Weak: a callback stored in the driver must not own it.
        auto self = std::make_shared<std::weak_ptr<VOKHTTPRequest>>();
        auto driver = VOKHTTPRequest::initWithGetProgress(
            [self, &progressCalls](float) {
              // The cancel is called by the very callback it would otherwise wait for, so it has
              // to return without waiting here, or the worker would block itself.
              if (++progressCalls == 1) self->lock()->connection()->cancel();
            },
            [&](VOKBufferPtr, VOKErrorPtr) { ++outcomes; });
        *self = driver;
        // The weak pointer has to be filled before the request starts, because the first progress
        // call locks it without a check.
        driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "cancel-inside")));
        return driver;
      },
      finished);
  ASSERT_TRUE(finished.waitFor(1));
  EXPECT_EQ(progressCalls, 1);
  EXPECT_EQ(outcomes, 0);
  // The emulator must have seen the connection close before the body was complete, so the transfer
  // itself stopped and not just the callbacks.
  EXPECT_TRUE(entryFor("/cancel-inside").clientClosedEarly);
}

TEST_F(Driver, CancelFromAnotherThreadMidDownloadWaitsForTheRunningCallback) {
  emulator().putObject(kBucket, "cancel-across", bigObject());
  Signal finished, firstChunk;
  // The worker sets the one and the test thread the other, each reading its counterpart's flag,
  // hence atomic.
  std::atomic<bool> cancelReturned{false}, callbackDone{false};
  std::atomic<int> progressCalls{0}, lateCalls{0}, outcomes{0};
  std::shared_ptr<VOKURLConnection> connection;
  std::mutex connectionMutex;
  runQueued(
      [&] {
        auto self = std::make_shared<std::weak_ptr<VOKHTTPRequest>>();
        auto driver = VOKHTTPRequest::initWithGetProgress(
            [&, self](float) {
              // Counts calls that begin after the cancel has returned, when none may come any
              // more.
              if (cancelReturned) ++lateCalls;
              if (++progressCalls > 1) return;
              {
                // Released before the signal below, so the test thread can take the lock as soon
                // as it wakes.
                std::lock_guard lock(connectionMutex);
                connection = self->lock()->connection();
              }
              firstChunk.set();
              // Stay inside the callback until the cancel has begun, so it has
              // to wait for this call to return.
              const auto until = std::chrono::steady_clock::now() + kWait;
              // Bounded, so a cancel that does not begin makes the test fail instead of hanging
              // it.
              while (!connection->isCancelled() && std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
              }
              callbackDone = true;
            },
            [&](VOKBufferPtr, VOKErrorPtr) {
              if (cancelReturned) ++lateCalls;
              ++outcomes;
            });
        *self = driver;
        driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "cancel-across")));
        return driver;
      },
      finished);
  ASSERT_TRUE(firstChunk.waitFor(1));
  std::shared_ptr<VOKURLConnection> target;
  {
    // Copies the pointer and lets go of the lock before cancelling. The cancel blocks until the
    // running callback returns, so holding a lock that a callback takes could make both wait for
    // each other.
    std::lock_guard lock(connectionMutex);
    target = connection;
  }
  target->cancel();
  // The flag is the last thing the callback sets, so seeing it proves that the cancel waited for
  // the whole call.
  EXPECT_TRUE(callbackDone) << "cancel returned while a callback was still running";
  cancelReturned = true;
  ASSERT_TRUE(finished.waitFor(1));
  EXPECT_EQ(progressCalls, 1);
  EXPECT_EQ(lateCalls, 0);
  EXPECT_EQ(outcomes, 0);
  EXPECT_TRUE(entryFor("/cancel-across").clientClosedEarly);
}

// Downloads cancelled from inside another download's progress callback, on
// another worker: such a cancel returns at once, while the cancelled one may
// be inside an event. A callback that has seen the cancel return is in the
// cancelled one's past, so no callback of it may follow: here the body
// chunk, then the progress of the same event. The race lands only now and
// then, so it is looped.
TEST_F(Driver, NoCallbackFollowsOnceACancelFromAnotherCallbackHasReturned) {
  constexpr int kVictims = 4;  // with the canceller, as many as the queue runs at once
  emulator().putObject(kBucket, "raced", std::string(4 << 20, 'r'));
  struct Victim {
    std::atomic<std::shared_ptr<VOKURLConnection>> connection;
    std::atomic<int> chunks{0};
    std::atomic<bool> cancelReturned{false};
    // The cancel had returned when one of this download's callbacks ended.
    std::atomic<bool> seenCancelled{false};
    std::atomic<int> lateCalls{0};
  };
  struct Round {
    std::array<Victim, kVictims> victims;
  };
  int cancels = 0, lateRounds = 0;
  for (int round = 0; round < 200; ++round) {
    auto r = std::make_shared<Round>();
    // Weak: the drivers hold their callbacks, and the round holds their connections.
    const std::weak_ptr<Round> weak = r;
    Signal finished;
    for (int v = 0; v < kVictims; ++v) {
      // The callback's own victim, while the round lives.
      const auto victimOf = [weak, v]() -> std::pair<std::shared_ptr<Round>, Victim*> {
        auto round = weak.lock();
        return {round, round ? &round->victims[v] : nullptr};
      };
      runQueued(
          [victimOf] {
            auto driver = VOKHTTPRequest::initWithGetProgress(
                [victimOf](float) {
                  auto [round, victim] = victimOf();
                  if (!victim) return;
                  if (victim->seenCancelled) ++victim->lateCalls;
                  if (victim->cancelReturned) victim->seenCancelled = true;
                },
                [victimOf](VOKBufferPtr, VOKErrorPtr) {
                  auto [round, victim] = victimOf();
                  if (victim && victim->seenCancelled) ++victim->lateCalls;
                });
            driver->setBodyChunk([victimOf](std::span<const std::uint8_t> chunk) -> VOKErrorPtr {
              auto [round, victim] = victimOf();
              if (!victim) return nullptr;
              if (victim->seenCancelled) ++victim->lateCalls;
              ++victim->chunks;
              // What a caller does with a chunk: look at each of its bytes.
              volatile std::uint8_t sum = 0;
              for (const std::uint8_t byte : chunk) sum = sum + byte;
              if (victim->cancelReturned) victim->seenCancelled = true;
              return nullptr;
            });
            driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "raced")));
            if (auto [round, victim] = victimOf(); victim)
              victim->connection = driver->connection();
            return driver;
          },
          finished);
    }
    runQueued(
        [weak] {
          auto driver = VOKHTTPRequest::initWithGetProgress(
              [weak](float) {
                auto round = weak.lock();
                if (!round) return;
                for (Victim& victim : round->victims) {
                  auto connection = victim.connection.load();
                  if (victim.cancelReturned || victim.chunks == 0 || !connection) continue;
                  connection->cancel();
                  victim.cancelReturned = true;
                }
              },
              nullptr);
          driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "raced")));
          return driver;
        },
        finished);
    ASSERT_TRUE(finished.waitFor(kVictims + 1));
    bool late = false;
    for (Victim& victim : r->victims) {
      cancels += victim.cancelReturned ? 1 : 0;
      late = late || victim.lateCalls > 0;
    }
    lateRounds += late ? 1 : 0;
  }
  EXPECT_EQ(lateRounds, 0) << "rounds in which a cancelled download ran a callback after one of "
                              "its callbacks had seen the cancel return ("
                           << cancels << " cancels in 200 rounds)";
  EXPECT_GT(cancels, 0);
}

TEST_F(Driver, CancelFromAnotherThreadStopsADownloadStalledMidBody) {
  emulator().putObject(kBucket, "stalled-body", std::string(1 << 20, 's'));
  auto stall = makeFault(FaultKind::StallAfterBytes, "GET", "stalled-body");
  // The reply stops after 200000 of 1048576 bytes, so progress has begun but stands at about 0.19.
  stall.afterBytes = 200000;
  stall.delay = std::chrono::seconds(15);
  emulator().addFault(stall);
  Signal finished, someBytes;
  std::atomic<int> outcomes{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> lateCallbacks{0};
  std::shared_ptr<VOKHTTPRequest> shared;
  std::mutex sharedMutex;
  runQueued(
      [&] {
        auto driver = VOKHTTPRequest::initWithGetProgress(
            [&](float) {
              if (cancelled) ++lateCallbacks;
              someBytes.set();
            },
            [&](VOKBufferPtr, VOKErrorPtr) { ++outcomes; });
        {
          // The driver is handed over before the request starts, so the pointer is set by the time
          // the first progress call signals.
          std::lock_guard lock(sharedMutex);
          shared = driver;
        }
        driver->runWithProgress(makeRequest("GET", objectURL(kBucket, "stalled-body")));
        return driver;
      },
      finished);
  // Part of the body is in; the rest will not come for a long time.
  ASSERT_TRUE(someBytes.waitFor(1));
  {
    // Here the lock may be held during the cancel, because neither callback takes it.
    std::lock_guard lock(sharedMutex);
    shared->connection()->cancel();
  }
  cancelled = true;
  // Ten seconds is below the fifteen of the stall, so the wait cannot be met by the server
  // resuming.
  ASSERT_TRUE(finished.waitFor(1, std::chrono::seconds(10)))
      << "the cancel must end the wait long before the server would";
  EXPECT_EQ(outcomes, 0);
  EXPECT_EQ(lateCallbacks, 0);
  EXPECT_TRUE(entryFor("/stalled-body").clientClosedEarly);
}

TEST_F(Driver, CancelFromAnotherThreadWakesALoopWaitingOnAStalledServer) {
  auto stall = makeFault(FaultKind::Stall, "PUT");
  stall.delay = std::chrono::seconds(15);
  emulator().addFault(stall);
  Signal finished, bodySent;
  std::atomic<int> outcomes{0};
  std::shared_ptr<VOKHTTPRequest> shared;
  std::mutex sharedMutex;
  runQueued(
      [&] {
        auto driver = VOKHTTPRequest::initWithUploadProgress(
            [&](float p) {
              // The exact comparison holds because the last fraction is 1000/1000.
              if (p == 1.0f) bodySent.set();
            },
            [&](bool, VOKErrorPtr) { ++outcomes; });
        {
          std::lock_guard lock(sharedMutex);
          shared = driver;
        }
        auto request = makeRequest("PUT", objectURL(kBucket, "stalled"));
        request.setHTTPBody(VOKBuffer::make(std::string(1000, 'p')));
        driver->runWithProgress(request);
        return driver;
      },
      finished);
  // The whole body is out; the loop now waits for a reply that does not come.
  ASSERT_TRUE(bodySent.waitFor(1));
  {
    std::lock_guard lock(sharedMutex);
    // No bytes move in either direction at this point, so the cancel itself has to wake the
    // waiting loop.
    shared->connection()->cancel();
  }
  ASSERT_TRUE(finished.waitFor(1, std::chrono::seconds(10)))
      << "the cancel must end the wait long before the server would";
  EXPECT_EQ(outcomes, 0);
  EXPECT_TRUE(entryFor("/stalled").clientClosedEarly);
}

TEST_F(Driver, TheStallTimeoutFailsARequestWhoseServerGoesQuiet) {
  auto stall = makeFault(FaultKind::Stall, "GET");
  // Far longer than the limit of one second set on the request, so the limit has to act first.
  stall.delay = std::chrono::seconds(15);
  emulator().addFault(stall);
  Signal finished;
  // Plain, not atomic: the worker writes it before the signal and the test reads it after.
  VOKErrorPtr error;
  runQueued(
      [&] {
        auto driver = VOKHTTPRequest::initWithGetProgress(
            nullptr, [&](VOKBufferPtr, VOKErrorPtr e) { error = e; });
        // The request carries its limits (from its handle's client).
        auto request = makeRequest("GET", objectURL(kBucket, "quiet"));
        request.setStallTimeout(1);
        driver->runWithProgress(request);
        return driver;
      },
      finished);
  ASSERT_TRUE(finished.waitFor(1));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), 28);  // CURLE_OPERATION_TIMEDOUT, not the server's close
}

}  // namespace
