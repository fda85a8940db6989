// The resumable upload with several parts on the wire at once: acceptance
// out of order, one failing part among others in flight, parts sent again,
// resuming with gaps, with every part kept or with the kept upload gone, a
// file changed meanwhile, cancel, and settings out of range.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// These tests run uploads with a window of several parts, started through a file handle or
// directly through VOKMultipart, and use delays and refusals to steer the order in which parts
// finish. An outcome or a cancel can come while other parts are still on the wire, so the tests
// that stop early wait for the shared client's queue to drain before they read the journal and the
// records. What the records hold at that point then decides which parts a second run may send.
constexpr std::size_t kBlock = 262144;

class PartsInFlight : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  std::shared_ptr<VOKFile> fileFor(const std::string& key, const std::string& path, int inFlight) {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setPath(path, "application/octet-stream");
    file->setPartsInFlight(inFlight);
    return file;
  }
  std::optional<VOKStringMap> savedParts(const std::string& key, const std::string& path) {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    return store.dictionaryForKey("savedPart" + key + VOKMultipart::hashOfPath(path) + date, error);
  }
  // Once every request that reached the emulator is on record: a request
  // is recorded a moment after its reply went out, so a run that has its
  // outcome may have requests still to be recorded.
  std::vector<vok::emulator::JournalEntry> journal() {
    EXPECT_TRUE(emulator().waitForNoneInFlight(kWait));
    return emulator().journal();
  }
  // The journal cleared once the requests of the run before are on record.
  void settleAndReset() {
    EXPECT_TRUE(emulator().waitForNoneInFlight(kWait));
    resetEmulator();
  }
  std::multiset<int> sentParts() {
    std::multiset<int> sent;
    for (const auto& e : journal()) {
      if (const int n = partNumberOf(e.target)) sent.insert(n);
    }
    return sent;
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("inflight");
};

TEST_F(PartsInFlight, PartsAcceptedOutOfOrderAreRecordedAndCompletedInNumberOrder) {
  const std::size_t size = 8 * kBlock - 3;
  const std::string path = dir.write("order.bin", patterned(size, 21));
  // Part 1 is answered well after the others.
  auto slow = makeFault(FaultKind::Delay, "PUT", "partNumber=1&");
  slow.delay = std::chrono::milliseconds(1500);
  emulator().addFault(slow);
  Outcome outcome;
  std::vector<bool> firstRecorded;
  auto file = fileFor("order", path, 4);
  file->resumableUploadWithCallback(outcome.done(), [&](float f) {
    // The part before this one is on record by now.
    const auto kept = savedParts("order", path);
    firstRecorded.push_back(kept && kept->count("1") != 0);
    outcome.onProgress()(f);
  });
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  // Shows that parts really overlapped; sent one by one they would pass the other checks on the
  // object too.
  EXPECT_GE(emulator().maxInFlight(), 2);
  ASSERT_EQ(outcome.progress.size(), 8u);
  // Each accepted part adds at least one byte, so the fraction has to rise with every report,
  // whichever part it is for.
  for (std::size_t i = 1; i < outcome.progress.size(); ++i) {
    EXPECT_GT(outcome.progress[i], outcome.progress[i - 1]);
  }
  EXPECT_EQ(outcome.progress.back(), 1.0f);
  ASSERT_GE(firstRecorded.size(), 2u);
  // The second report is the one to look at: by then the part accepted first is on record, so if
  // part 1 is missing, another part came before it. At the first report the record may not be
  // written yet, and its absence would prove nothing.
  EXPECT_FALSE(firstRecorded[1]) << "part 1 was not the first accepted";
  // The emulator refuses a part list out of order; the object is whole.
  const auto object = emulator().object("inflight", "order");
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->data == patterned(size, 21));
  EXPECT_FALSE(savedParts("order", path));
}

// The parts are sent by helper threads, but every callback runs on the
// upload's worker, as with one part at a time.
TEST_F(PartsInFlight, EveryCallbackRunsOnTheUploadsWorker) {
  const std::string path = dir.write("threads.bin", patterned(12 * kBlock + 5, 31));
  // The replies to the first two parts at the service wait until both are
  // there, so parts overlap however busy the machine is.
  auto hold = makeFault(FaultKind::Hold, "PUT", "partNumber=");
  hold.count = 2;
  emulator().addFault(hold);
  Outcome outcome;
  std::mutex mutex;
  std::set<std::thread::id> progressThreads;
  auto file = fileFor("threads", path, 4);
  file->resumableUploadWithCallback(outcome.done(), [&](float f) {
    {
      std::lock_guard lock(mutex);
      progressThreads.insert(std::this_thread::get_id());
    }
    outcome.onProgress()(f);
  });
  const bool together = emulator().waitForHeldReplies(2, kWait);
  emulator().releaseHeldReplies();
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(together);
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_GE(emulator().maxInFlight(), 2);
  std::lock_guard lock(mutex);
  EXPECT_EQ(progressThreads, std::set<std::thread::id>{outcome.outcomeThread});
  EXPECT_NE(outcome.outcomeThread, std::this_thread::get_id());
}

TEST_F(PartsInFlight, OnePartFailingStopsTheOthersReportsOnceAndResumesExactlyTheGaps) {
  const std::size_t parts = 40;
  const std::string path = dir.write("gaps.bin", patterned(parts * kBlock, 22));
  // Part 9 goes out only once five parts are done, so the failure always
  // finds accepted parts on record (part 3 could fail before any was).
  auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=9&");
  refuse.status = 403;
  refuse.errorCode = "AccessDenied";
  refuse.count = 3;
  emulator().addFault(refuse);
  // The replies to the parts after it wait at the service, so it fails
  // however fast the others would go; those in flight are stopped.
  auto held = makeFault(FaultKind::Hold, "PUT", "partNumber=[1-4][0-9]&");
  held.delay = std::chrono::seconds(120);
  held.count = 100;
  emulator().addFault(held);
  Outcome first;
  fileFor("gaps", path, 4)->resumableUploadWithCallback(first.done(), first.onProgress());
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.outcomes, 1);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code(), 403);
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  for (const auto& e : journal()) {
    EXPECT_EQ(e.target.find("?uploadId="), std::string::npos) << "no complete request";
  }
  EXPECT_LT(sentParts().size(), parts) << "the other parts stopped";
  const auto kept = savedParts("gaps", path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count("9"), 0u);
  for (std::size_t i = 1; i < first.progress.size(); ++i) {
    EXPECT_GE(first.progress[i], first.progress[i - 1]);
  }

  settleAndReset();
  Outcome second;
  fileFor("gaps", path, 4)->resumableUploadWithCallback(second.done(), second.onProgress());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(second.success) << second.error->description();
  // (A part cancelled in the first run may reach the journal late.)
  std::set<int> expected;
  for (std::size_t n = 1; n <= parts; ++n) {
    if (!kept->count(std::to_string(n))) expected.insert(static_cast<int>(n));
  }
  const auto sent = sentParts();
  EXPECT_EQ(std::set<int>(sent.begin(), sent.end()), expected)
      << "exactly the parts without a record";
  EXPECT_TRUE(emulator().object("inflight", "gaps")->data == patterned(parts * kBlock, 22));
}

TEST_F(PartsInFlight, ACancelStopsThePartsAndTheCallbacksAndTheRecordsResume) {
  const std::size_t parts = 40;
  const std::string path = dir.write("cancel.bin", patterned(parts * kBlock, 23));
  auto slow = makeFault(FaultKind::Delay, "PUT", "partNumber=");
  slow.delay = std::chrono::milliseconds(100);
  slow.count = 1000;
  emulator().addFault(slow);
  auto file = fileFor("cancel", path, 4);
  auto upload = VOKMultipart::initWith(file);
  upload->setPartsInFlight(4);
  Outcome outcome;
  Signal progressed;
  std::atomic<int> calls{0};
  upload->uploadWithPath(
      path, [&](float) { ++calls, progressed.set(); }, outcome.done());
  ASSERT_TRUE(progressed.waitFor(2));
  upload->cancel();
  const int atCancel = calls.load();
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(calls.load(), atCancel) << "cancel() waits for a call running, and none starts after";
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_LT(sentParts().size(), parts);
  const auto kept = savedParts("cancel", path);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->size(), 1u);

  emulator().clearFaults();
  settleAndReset();
  Outcome again;
  upload->uploadWithPath(path, again.onProgress(), again.done());
  ASSERT_TRUE(again.wait());
  ASSERT_TRUE(again.success) << again.error->description();
  for (const int n : sentParts()) {
    EXPECT_EQ(kept->count(std::to_string(n)), 0u) << "part " << n << " was kept and sent again";
  }
  EXPECT_TRUE(emulator().object("inflight", "cancel")->data == patterned(parts * kBlock, 23));
}

TEST_F(PartsInFlight, APartThatFailsStopsThePartsStillInFlight) {
  const std::string path = dir.write("stops.bin", patterned(8 * kBlock, 25));
  // Part 1's reply waits until parts 2 to 4 are at the service too; once
  // it is accepted, part 5 goes out and is refused on every send. Parts 2
  // to 4 wait far longer than any run: only the upload stopping them ends
  // them.
  auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=5&");
  refuse.status = 403;
  refuse.errorCode = "AccessDenied";
  refuse.count = 3;
  emulator().addFault(refuse);
  emulator().addFault(makeFault(FaultKind::Hold, "PUT", "partNumber=1&"));
  auto slow = makeFault(FaultKind::Delay, "PUT", "partNumber=[2-8]&");
  slow.delay = std::chrono::seconds(120);
  slow.count = 100;
  emulator().addFault(slow);
  Outcome outcome;
  fileFor("stops", path, 4)->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
  const bool together =
      emulator().waitForHeldReplies(1, kWait) && emulator().waitForInFlight(4, kWait);
  emulator().releaseHeldReplies();
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(together);
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 403);
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  std::multiset<int> stopped;
  for (const auto& e : journal()) {
    const int n = partNumberOf(e.target);
    if (n < 2 || n == 5) continue;
    stopped.insert(n);
    EXPECT_TRUE(e.clientClosedEarly) << "part " << n << " was not stopped";
  }
  EXPECT_EQ(stopped, (std::multiset<int>{2, 3, 4}));
  EXPECT_EQ(sentParts().count(5), 3u);
  EXPECT_EQ(outcome.progress, std::vector<float>{1.0f / 8}) << "part 1 only";
}

// Parts 1 to 3 of eight are kept (one removed from the record for a gap);
// a run with parts in flight counts them from its first progress call.
TEST_F(PartsInFlight, AResumedRunStartsItsProgressAtTheKeptShare) {
  struct Case {
    const char* label;
    const char* dropped;  // from the record, or nullptr
    std::set<int> sent;
  };
  const Case cases[] = {
      {"parts 1 to 3 kept", nullptr, {4, 5, 6, 7, 8}},
      {"parts 1 and 3 kept", "2", {2, 4, 5, 6, 7, 8}},
  };
  int seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settleAndReset();
    const std::string key = "share-" + std::to_string(seed);
    const std::string path = dir.write(key, patterned(8 * kBlock, ++seed));
    auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=4&");
    refuse.count = 3;
    emulator().addFault(refuse);
    Outcome first;
    fileFor(key, path, 1)->resumableUploadWithCallback(first.done(), first.onProgress());
    ASSERT_TRUE(first.wait());
    ASSERT_FALSE(first.success);
    ASSERT_TRUE(emulator().waitForJournal(1 + 3 + 3, kWait));
    auto kept = savedParts(key, path);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 3u);
    if (c.dropped != nullptr) {
      kept->erase(c.dropped);
      vok::platform::KeyValueStore store(progressStorePath());
      VOKErrorPtr error;
      const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
      ASSERT_TRUE(
          store.setObject(*kept, "savedPart" + key + VOKMultipart::hashOfPath(path) + date, error));
    }

    settleAndReset();
    Outcome second;
    fileFor(key, path, 4)->resumableUploadWithCallback(second.done(), second.onProgress());
    ASSERT_TRUE(second.wait());
    ASSERT_TRUE(second.success) << second.error->description();
    ASSERT_EQ(second.progress.size(), c.sent.size());
    EXPECT_EQ(second.progress.front(), static_cast<float>(kept->size() + 1) / 8);
    for (std::size_t i = 1; i < second.progress.size(); ++i) {
      EXPECT_GT(second.progress[i], second.progress[i - 1]);
    }
    EXPECT_EQ(second.progress.back(), 1.0f);
    const auto sent = sentParts();
    EXPECT_EQ(std::set<int>(sent.begin(), sent.end()), c.sent);
    EXPECT_TRUE(emulator().object("inflight", key)->data == patterned(8 * kBlock, seed));
  }
}

// Part 3 refused twice goes through on its third send; refused three times
// it ends the upload. Progress comes once per accepted part and never goes
// down, whatever was sent again.
TEST_F(PartsInFlight, APartRefusedTwiceIsAcceptedOnItsThirdSend) {
  struct Case {
    int inFlight;
    int refusals;
    bool success;
  };
  const Case cases[] = {{1, 2, true}, {4, 2, true}, {4, 3, false}};
  const std::size_t parts = 6;
  for (const auto& c : cases) {
    const std::string key =
        "thrice-" + std::to_string(c.inFlight) + "-" + std::to_string(c.refusals);
    SCOPED_TRACE(key);
    settleAndReset();
    const std::string path = dir.write(key, patterned(parts * kBlock, 26));
    auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=3&");
    refuse.count = c.refusals;
    emulator().addFault(refuse);
    Outcome outcome;
    fileFor(key, path, c.inFlight)
        ->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.success, c.success) << (outcome.error ? outcome.error->description() : "");
    VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sentParts().count(3), 3u);
    float last = 0;
    for (const float f : outcome.progress) {
      EXPECT_GE(f, last);
      last = f;
    }
    if (!c.success) continue;
    EXPECT_EQ(outcome.progress.size(), parts);
    EXPECT_EQ(outcome.progress.back(), 1.0f);
    EXPECT_TRUE(emulator().object("inflight", key)->data == patterned(parts * kBlock, 26));
  }
}

// A run cancelled in the progress call of its last part keeps every part,
// the last one included; the next run sends no part and completes.
TEST_F(PartsInFlight, ARecordHoldingTheLastPartIsHonoured) {
  for (const int inFlight : {1, 4}) {
    SCOPED_TRACE(inFlight);
    settleAndReset();
    const std::string key = "last-" + std::to_string(inFlight);
    const std::string path = dir.write(key, patterned(3 * kBlock - 5, 27));
    auto upload = VOKMultipart::initWith(fileFor(key, path, inFlight));
    upload->setPartsInFlight(inFlight);
    Outcome first;
    upload->uploadWithPath(
        path,
        [&](float f) {
          if (f == 1.0f) upload->cancel();
        },
        first.done());
    VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(first.outcomes, 0);
    const auto kept = savedParts(key, path);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 3u);
    ASSERT_EQ(kept->count("3"), 1u);

    settleAndReset();
    Outcome second;
    fileFor(key, path, inFlight)->resumableUploadWithCallback(second.done(), second.onProgress());
    ASSERT_TRUE(second.wait());
    ASSERT_TRUE(second.success) << second.error->description();
    EXPECT_TRUE(sentParts().empty());
    EXPECT_TRUE(emulator().object("inflight", key)->data == patterned(3 * kBlock - 5, 27));
    EXPECT_FALSE(savedParts(key, path));
  }
}

TEST_F(PartsInFlight, NoSuchUploadForTheKeptIdStartsAfresh) {
  const std::string path = dir.write("gone.bin", patterned(6 * kBlock, 28));
  auto refuse = makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=3&");
  refuse.count = 3;
  emulator().addFault(refuse);
  Outcome first;
  fileFor("gone", path, 1)->resumableUploadWithCallback(first.done(), first.onProgress());
  ASSERT_TRUE(first.wait());
  ASSERT_FALSE(first.success);
  ASSERT_TRUE(emulator().waitForJournal(1 + 2 + 3, kWait));
  std::string keptId;
  for (const auto& e : journal()) {
    if (partNumberOf(e.target) > 0) keptId = queryValue(e.target, "uploadId");
  }
  ASSERT_FALSE(keptId.empty());

  settleAndReset();
  auto forgotten = makeFault(FaultKind::Scripted, "PUT", "uploadId=" + keptId);
  forgotten.scripted.status = 404;
  forgotten.scripted.headers = {{"Content-Type", "application/xml"}};
  forgotten.scripted.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchUpload</Code>"
      "<Message>The specified upload does not exist.</Message></Error>";
  forgotten.count = 100;
  emulator().addFault(forgotten);
  Outcome second;
  fileFor("gone", path, 4)->resumableUploadWithCallback(second.done(), second.onProgress());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(second.success) << second.error->description();
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  std::set<int> afresh;
  for (const auto& e : journal()) {
    const int n = partNumberOf(e.target);
    if (n > 0 && queryValue(e.target, "uploadId") != keptId) afresh.insert(n);
  }
  EXPECT_EQ(afresh, (std::set<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(second.progress.empty());
  EXPECT_EQ(second.progress.front(), 1.0f / 6) << "nothing of the lost upload counts";
  EXPECT_EQ(second.progress.back(), 1.0f);
  EXPECT_TRUE(emulator().object("inflight", "gone")->data == patterned(6 * kBlock, 28));
  EXPECT_FALSE(savedParts("gone", path));
}

// The file gets other bytes of the same length while its parts go out,
// written into it or put in its place; its modification time was an hour
// back, so the change shows however coarse the clock.
TEST_F(PartsInFlight, AFileRewrittenAtTheSameSizeFailsAndSendsNoComplete) {
  struct Case {
    int inFlight;
    bool replaced;
  };
  const Case cases[] = {{1, false}, {1, true}, {4, false}, {4, true}};
  const std::size_t size = 6 * kBlock;
  for (const auto& c : cases) {
    const std::string key = std::string("rewritten-") + std::to_string(c.inFlight) +
                            (c.replaced ? "-replaced" : "-in-place");
    SCOPED_TRACE(key);
    settleAndReset();
    const std::string path = dir.write(key, patterned(size, 29));
    const timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
    const std::string other = patterned(size, 30);
    bool rewritten = false;
    Outcome outcome;
    fileFor(key, path, c.inFlight)->resumableUploadWithCallback(outcome.done(), [&](float f) {
      outcome.onProgress()(f);
      if (std::exchange(rewritten, true)) return;
      if (c.replaced) {
        dir.write(key + ".new", other);
        std::filesystem::rename(dir.path() / (key + ".new"), path);
      } else {
        std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << other;
      }
    });
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_FILE_CHANGED);
    VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
    for (const auto& e : journal()) {
      EXPECT_FALSE(e.method == "POST" && e.target.find("?uploadId=") != std::string::npos)
          << "a complete request";
    }
    EXPECT_FALSE(emulator().object("inflight", key));
  }
}

TEST_F(PartsInFlight, ASettingOutOfRangeFailsBeforeAnyRequest) {
  const std::string path = dir.write("bad.bin", patterned(10, 24));
  for (const int bad : {0, -1, VOKMultipart::kMaxPartsInFlight + 1}) {
    SCOPED_TRACE(bad);
    settleAndReset();
    Outcome outcome;
    fileFor("bad", path, bad)->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(emulator().journal().empty());
  }
  Outcome most;
  fileFor("most", path, VOKMultipart::kMaxPartsInFlight)
      ->resumableUploadWithCallback(most.done(), most.onProgress());
  ASSERT_TRUE(most.wait());
  EXPECT_TRUE(most.success);
}

}  // namespace

// The file handle's own cancel reaches the upload it started.
TEST_F(PartsInFlight, TheFileHandlesCancelStopsItsResumableUpload) {
  const std::size_t parts = 40;
  const std::string path = dir.write("handle.bin", patterned(parts * kBlock, 24));
  auto slow = makeFault(FaultKind::Delay, "PUT", "partNumber=");
  slow.delay = std::chrono::milliseconds(100);
  slow.count = 1000;
  emulator().addFault(slow);
  auto file = fileFor("handle", path, 2);
  Outcome outcome;
  Signal progressed;
  file->resumableUploadWithCallback(outcome.done(), [&](float) { progressed.set(); });
  // One report means one part was accepted, so there is something on record when the cancel comes.
  ASSERT_TRUE(progressed.waitFor(1));
  file->cancel();
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_LT(sentParts().size(), parts);
  // Without a complete request the accepted parts never become an object, but their records stay
  // so that a later run can resume.
  EXPECT_FALSE(emulator().object("inflight", "handle"));
  const auto kept = savedParts("handle", path);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->size(), 1u);
}
