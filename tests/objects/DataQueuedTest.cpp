// The queued data operations: one outcome per call on a worker thread,
// progress, cancellation, requests refused before sending, and the queue's
// limit of five at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "ObjectTest.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Runs the queued calls of VOKData against the emulator and judges each from two sides: what the
// callbacks delivered, held in an Outcome, and what the emulator's journal recorded. A test plants
// its objects and faults first, starts the call, waits for the outcome and then reads the journal.
// Where the number of callbacks matters, drainQueue() comes before the count, so that a late
// second callback would still be seen. Journal entries are looked up by bucket name, so a test
// works in buckets of its own.
class QueuedData : public ObjectTest {};

// Byte i is 'a' + i % 26, so byte 27 is 'b'. Lost, repeated or shifted bytes change the text
// unless the shift is a multiple of 26, which a run of one letter would hide.
std::string pattern(std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// One row of the table that the tests loop over. The method is what a fault rule matches on, which
// is why a copy is listed as a PUT.
struct Operation {
  std::string name;
  std::string method;
  std::function<void(VOKData&, Outcome&)> start;
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The lambdas capture nothing and one table serves several tests. Copy and delete take no
// progress callback, so progress can be checked for get and upload alone.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"get", "GET", [](VOKData& d, Outcome& o) { d.getWithDataCallback(o.data(), o.progress()); }},
      {"upload", "PUT",
       [](VOKData& d, Outcome& o) { d.uploadWithUploadCallback(o.completion(), o.progress()); }},
      {"copy", "PUT",
       [](VOKData& d, Outcome& o) {
         // The source is fixed, so a test that expects the copy to succeed must plant
         // queued-ops/source first. The refusal test need not, as its requests are not sent.
         d.copyFromWithBucket("queued-ops", "source", o.completion());
       }},
      {"delete", "DELETE",
       [](VOKData& d, Outcome& o) { d.deleteWithDeleteCallback(o.completion()); }},
  };
  return all;
}

// Four operations in three modes give twelve cases, each with its own key, handle and outcome.
TEST_F(QueuedData, EachCallEndsWithOneOutcomeOnAWorkerThread) {
  const std::string content = pattern(300000);
  enum class Mode { Succeeds, ErrorReply, Reset };
  emulator().putObject("queued-ops", "source", "copied bytes");
  for (const Operation& op : operations()) {
    for (const Mode mode : {Mode::Succeeds, Mode::ErrorReply, Mode::Reset}) {
      // Gives keys such as "upload-1" for the error reply. As no two cases share a key, the
      // journal size checked below counts the attempts of this case alone.
      const std::string key = op.name + "-" + std::to_string(static_cast<int>(mode));
      SCOPED_TRACE(key);
      // A reset needs a host no worker kept a connection to: libcurl quietly
      // resends once on a reused connection that dies.
      const std::string name = mode == Mode::Reset ? freshBucket() : "queued-ops";
      auto bucket = privateBucket(name);
      // Planted for all operations. For the upload it is the old content: 300,000 bytes against
      // the 200,000 sent, so the final comparison proves that the object was replaced.
      emulator().putObject(name, key, content);
      if (mode != Mode::Succeeds) {
        // The pattern is anchored at both ends, so the fault hits this key and no longer one that
        // contains it.
        auto fault =
            makeFault(mode == Mode::Reset ? FaultKind::ResetBeforeReply : FaultKind::ErrorStatus,
                      op.method, "^/" + key + "$");
        // Both values must come back to the caller: 503 as the error's code and SlowDown under
        // "Code" in its details.
        fault.status = 503;
        fault.errorCode = "SlowDown";
        emulator().addFault(fault);
      }
      auto data = VOKData::initWithBucket(bucket, key);
      const std::string uploaded = pattern(200000);
      data->setData(VOKBuffer::make(uploaded), "text/plain");
      Outcome outcome;
      op.start(*data, outcome);
      ASSERT_TRUE(outcome.wait());
      // Waiting for the outcome proves only that one callback came. The queue has to run empty
      // before a count of 1 can mean that no second one follows.
      ASSERT_TRUE(drainQueue());
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_NE(outcome.thread(), std::this_thread::get_id());
      const auto journal = waitForEntries(name, "/" + key);
      // A retry after the 503 or the reset would add a second entry. This has to be an ASSERT
      // because journal[0] is read below.
      ASSERT_EQ(journal.size(), 1u) << "one attempt only";
      const auto error = outcome.error();
      switch (mode) {
        case Mode::Succeeds:
          EXPECT_TRUE(outcome.ok());
          EXPECT_EQ(error, nullptr) << describe(error);
          // Any status under 300 will do, as the four operations need not share one success code.
          EXPECT_LT(journal[0].status, 300);
          break;
        case Mode::ErrorReply:
          EXPECT_FALSE(outcome.ok());
          ASSERT_NE(error, nullptr);
          EXPECT_EQ(error->domain(), "vokException");
          EXPECT_EQ(error->code(), 503);
          EXPECT_EQ(error->details().at("Code"), "SlowDown");
          break;
        case Mode::Reset:
          EXPECT_FALSE(outcome.ok());
          ASSERT_NE(error, nullptr);
          // No reply arrived, so there is no status to report; the domain is what tells a broken
          // connection from an error the service sent.
          EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN);
          break;
      }
      if (mode != Mode::Succeeds) {
        EXPECT_EQ(outcome.body(), nullptr);
      }
      if (mode == Mode::Succeeds && (op.name == "get" || op.name == "upload")) {
        const auto progress = outcome.progressSeen();
        ASSERT_FALSE(progress.empty());
        // Equal neighbours pass: 0.5, 0.5, 1.0 is in order, while 0.6, 0.5 is not.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        for (float p : progress) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        // 1.0f is exact in floating point, so the comparison needs no tolerance.
        EXPECT_EQ(progress.back(), 1.0f);
      }
      if (mode == Mode::Succeeds && op.name == "get") {
        ASSERT_NE(outcome.body(), nullptr);
        EXPECT_EQ(outcome.body()->str(), content);
      }
      if (mode == Mode::Succeeds && op.name == "upload") {
        EXPECT_EQ(emulator().object(name, key)->data, uploaded);
      }
    }
  }
}

// Both ends of the range count, so 0 to 99 is 100 bytes of the 1,000. Progress measured against
// the whole object would end at 0.1 and fail the last check.
TEST_F(QueuedData, ARangedDownloadReportsProgressOverTheRange) {
  const std::string content = pattern(1000);
  emulator().putObject("queued-range", "obj", content);
  auto data = VOKData::initWithBucket(privateBucket("queued-range"), "obj");
  data->setRangeFrom(0, 99);
  Outcome outcome;
  data->getWithDataCallback(outcome.data(), outcome.progress());
  ASSERT_TRUE(outcome.wait());
  ASSERT_EQ(outcome.error(), nullptr) << describe(outcome.error());
  ASSERT_NE(outcome.body(), nullptr);
  EXPECT_EQ(outcome.body()->str(), content.substr(0, 100));
  // No key is given, so the one entry must be all that the bucket received.
  const auto journal = waitForEntries("queued-range");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("Range"), "bytes=0-99");
  const auto progress = outcome.progressSeen();
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  for (float p : progress) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
  EXPECT_EQ(progress.back(), 1.0f);
}

// A null body stands for failure elsewhere in these tests, so an object of no bytes must arrive as
// a buffer that exists and is empty, in the blocking form as well as the queued one.
TEST_F(QueuedData, AnEmptyObjectDownloadsAsAnEmptyBuffer) {
  emulator().putObject("queued-empty", "empty", "");
  auto data = VOKData::initWithBucket(privateBucket("queued-empty"), "empty");
  VOKErrorPtr error;
  const VOKBufferPtr blocking = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_NE(blocking, nullptr);
  EXPECT_TRUE(blocking->empty());

  Outcome outcome;
  data->getWithDataCallback(outcome.data(), outcome.progress());
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.error(), nullptr) << describe(outcome.error());
  ASSERT_NE(outcome.body(), nullptr);
  EXPECT_TRUE(outcome.body()->empty());
  // With a total of zero a plain division would give NaN, which fails both comparisons. Having no
  // progress calls at all is accepted here.
  for (float p : outcome.progressSeen()) EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
}

// Each block ends right after its call and drops the test's only reference to the handle, so the
// queued work must itself keep what it needs. The outcomes stand outside the blocks because the
// callbacks come later.
TEST_F(QueuedData, AHandleDroppedRightAfterTheCallStillCompletes) {
  emulator().putObject("queued-dropped", "obj", "still here");
  Outcome download, upload;
  {
    auto data = VOKData::initWithBucket(privateBucket("queued-dropped"), "obj");
    data->getWithDataCallback(download.data(), nullptr);
  }
  {
    auto data = VOKData::initWithBucket(privateBucket("queued-dropped"), "new");
    data->setData(VOKBuffer::make("fresh"), "");
    data->uploadWithUploadCallback(upload.completion(), nullptr);
  }
  ASSERT_TRUE(download.wait());
  ASSERT_NE(download.body(), nullptr) << describe(download.error());
  EXPECT_EQ(download.body()->str(), "still here");
  ASSERT_TRUE(upload.wait());
  EXPECT_TRUE(upload.ok()) << describe(upload.error());
  EXPECT_EQ(emulator().object("queued-dropped", "new")->data, "fresh");
}

// The download is held in mid-body, cancelled from the test's thread, and must then stay silent:
// neither an outcome nor further progress.
TEST_F(QueuedData, CancelDuringADownloadStopsEveryCallback) {
  emulator().putObject("queued-cancel", "stalled", pattern(1 << 20));
  auto stall = makeFault(FaultKind::StallAfterBytes, "GET", "stalled");
  // The object has 1,048,576 bytes, so the stall comes after about a fifth of it, and the 15
  // seconds leave ample time to cancel while the transfer is open.
  stall.afterBytes = 200000;
  stall.delay = std::chrono::seconds(15);
  emulator().addFault(stall);
  auto data = VOKData::initWithBucket(privateBucket("queued-cancel"), "stalled");
  Outcome outcome;
  auto someBytes = std::make_shared<Signal>();
  data->getWithDataCallback(outcome.data(), [someBytes](float) { someBytes->set(); });
  // Part of the body is in; the rest will not come for a long time.
  ASSERT_TRUE(someBytes->waitFor(1));
  data->cancel();
  // Read after cancel() has returned. Read before it, a progress call that slipped in between
  // would fail the last check although nothing was wrong.
  const int progressAtCancel = someBytes->count();

  const auto entries = waitForEntries("queued-cancel", "/stalled");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].clientClosedEarly);
  ASSERT_TRUE(drainQueue()) << "the cancelled worker must return long before the server answers";
  EXPECT_EQ(outcome.calls(), 0);
  EXPECT_EQ(someBytes->count(), progressAtCancel);
}

// Here cancel() is called on the thread that runs the transfer, so it must not wait for that same
// transfer to end.
TEST_F(QueuedData, CancelFromInsideTheUploadProgressStopsTheUpload) {
  // 33,554,432 bytes, large enough that the first progress call comes long before the whole body
  // is sent; the check on bodyLength depends on that.
  const std::size_t size = 32u << 20;
  auto data = VOKData::initWithBucket(privateBucket("queued-cancel-up"), "big");
  data->setData(VOKBuffer::make(std::string(size, 'u')), "");
  Outcome outcome;
  auto progressCalls = std::make_shared<std::atomic<int>>(0);
  // The callback holds the handle weakly. A strong reference would make a cycle if the handle in
  // turn kept its callback.
  std::weak_ptr<VOKData> weak = data;
  data->uploadWithUploadCallback(outcome.completion(), [weak, progressCalls](float) {
    // Counted before the comparison, so the first call alone cancels, while a later call would
    // still raise the count and fail the check for 1.
    if (++*progressCalls == 1) {
      if (auto self = weak.lock()) self->cancel();
    }
  });
  const auto entries = waitForEntries("queued-cancel-up", "/big");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].clientClosedEarly);
  EXPECT_LT(entries[0].bodyLength, size);
  ASSERT_TRUE(drainQueue());
  EXPECT_EQ(outcome.calls(), 0);
  EXPECT_EQ(*progressCalls, 1);
  // A body cut short must not be stored as an object.
  EXPECT_FALSE(emulator().object("queued-cancel-up", "big"));
}

// With nothing running there is nothing to cancel, and the early cancel must not be remembered:
// the download started afterwards on the same handle has to deliver its bytes.
TEST_F(QueuedData, CancelOnAFreshHandleDoesNothing) {
  emulator().putObject("queued-fresh", "obj", "bytes");
  auto data = VOKData::initWithBucket(privateBucket("queued-fresh"), "obj");
  data->cancel();
  EXPECT_EQ(data->connection(), nullptr);
  Outcome outcome;
  data->getWithDataCallback(outcome.data(), nullptr);
  ASSERT_TRUE(outcome.wait());
  ASSERT_NE(outcome.body(), nullptr) << describe(outcome.error());
  EXPECT_EQ(outcome.body()->str(), "bytes");
}

// A request that construction refuses has no connection and no event; the
// operation must still end, once.
TEST_F(QueuedData, ARequestRefusedBeforeSendingDeliversOneOutcome) {
  const struct Target {
    std::string name;
    std::string bucket;
    std::string key;
  } targets[] = {{"bucket name", "bad/name", "obj"}, {"key", "queued-refused", ""}};
  for (const Target& t : targets) {
    // The handle is made under a valid name and renamed afterwards, so the bad name first matters
    // when a request is built. For the empty key the rename changes nothing.
    auto bucket = privateBucket("queued-refused");
    bucket->setBucketName(t.bucket);
    for (const Operation& op : operations()) {
      SCOPED_TRACE(t.name + " " + op.name);
      auto data = VOKData::initWithBucket(bucket, t.key);
      data->setData(VOKBuffer::make("x"), "");
      Outcome outcome;
      op.start(*data, outcome);
      ASSERT_TRUE(outcome.wait());
      ASSERT_TRUE(drainQueue());
      EXPECT_EQ(outcome.calls(), 1);
      EXPECT_NE(outcome.thread(), std::this_thread::get_id());
      EXPECT_FALSE(outcome.ok());
      ASSERT_NE(outcome.error(), nullptr);
      EXPECT_EQ(outcome.error()->domain(), VOK_CLIENT_ERROR_DOMAIN);
      EXPECT_EQ(outcome.error()->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
      // Both names are searched, so a request that went out under either would be found.
      EXPECT_TRUE(entriesFor("queued-refused").empty());
      EXPECT_TRUE(entriesFor("bad/name").empty());
    }
    Outcome meta;
    // The handle is a temporary that is gone before the wait begins, so this call also has to
    // finish without its caller holding on to it.
    VOKMeta::initWithBucket(bucket, t.key)->getWithMetaCallback(meta.meta());
    ASSERT_TRUE(meta.wait());
    ASSERT_TRUE(drainQueue());
    EXPECT_EQ(meta.calls(), 1);
    ASSERT_NE(meta.error(), nullptr);
    EXPECT_EQ(meta.error()->domain(), VOK_CLIENT_ERROR_DOMAIN);
  }
}

// The limit is proved from the journal's times: the fifth request must arrive before any of the
// first five ends, the sixth not until one has.
TEST_F(QueuedData, FiveDownloadsRunAtOnceAndTheSixthWaitsForASlot) {
  constexpr int kDownloads = 6;
  for (int i = 0; i < kDownloads; ++i) {
    emulator().putObject("queued-six", "slow-" + std::to_string(i), "s");
  }
  auto delay = makeFault(FaultKind::Delay, "GET", "slow-");
  // One rule covers all six requests. The three seconds keep the first five open together even if
  // their workers start at slightly different moments.
  delay.count = kDownloads;
  delay.delay = std::chrono::seconds(3);
  emulator().addFault(delay);
  auto bucket = publicBucket("queued-six");
  // Given its full size before the first call and not resized later, so the elements stay in place
  // while callbacks record into them.
  std::vector<Outcome> outcomes(kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    const std::string target = "/slow-" + std::to_string(i);
    DataCallback record = outcomes[i].data();
    // Holds the slot until the emulator has recorded the request's end, so
    // the next arrival cannot be stamped before it.
    VOKData::initWithBucket(bucket, target.substr(1))
        ->getWithDataCallback(
            [record, target](VOKBufferPtr body, VOKErrorPtr error) {
              waitForEntries("queued-six", target);
              record(std::move(body), std::move(error));
            },
            nullptr);
  }
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.wait());
    EXPECT_NE(outcome.body(), nullptr) << describe(outcome.error());
  }
  auto journal = waitForEntries("queued-six", "", kDownloads);
  ASSERT_EQ(journal.size(), static_cast<std::size_t>(kDownloads));
  // Requests may arrive in any order of their names. After sorting, index 4 is the fifth to arrive
  // and index 5 the sixth.
  std::sort(journal.begin(), journal.end(),
            [](const auto& a, const auto& b) { return a.arrival < b.arrival; });
  // The earliest end among the first five is when a slot first comes free. If they arrive near 0 s
  // and end near 3 s, the fifth must arrive before 3 s and the sixth at that time or later.
  const auto firstEnd =
      std::min_element(journal.begin(), journal.begin() + 5, [](const auto& a, const auto& b) {
        return a.end < b.end;
      })->end;
  EXPECT_LT(journal[4].arrival, firstEnd) << "five requests were never in flight together";
  EXPECT_GE(journal[5].arrival, firstEnd) << "the sixth started before a slot was free";
  // A second proof that does not rest on comparing times: the emulator's own peak of open
  // requests.
  EXPECT_EQ(emulator().maxInFlight(), 5);
}

}  // namespace
