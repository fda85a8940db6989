// The resumable upload with several parts on the wire at once: acceptance
// out of order, one failing part among others in flight, resuming with
// gaps, cancel, and settings out of range.
#include <gtest/gtest.h>

#include <set>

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

  // The number of parts in flight is handed over unchecked here; a bad value shows up only in the
  // outcome of the upload.
  std::shared_ptr<VOKFile> fileFor(const std::string& key, const std::string& path, int inFlight) {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setPath(path, "application/octet-stream");
    file->setPartsInFlight(inFlight);
    return file;
  }
  // Also called from inside a progress callback, so it reads the store file while the upload is
  // still writing to it.
  std::optional<VOKStringMap> savedParts(const std::string& key, const std::string& path) {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    return store.dictionaryForKey("savedPart" + key + VOKMultipart::hashOfPath(path) + date, error);
  }
  // A multiset, because a part that is repeated appears once per send. Requests without a part
  // number give 0 and are left out.
  std::multiset<int> sentParts() {
    std::multiset<int> sent;
    for (const auto& e : emulator().journal()) {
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
  Outcome first;
  fileFor("gaps", path, 4)->resumableUploadWithCallback(first.done(), first.onProgress());
  ASSERT_TRUE(first.wait());
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.outcomes, 1);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code(), 403);
  // The outcome arrives while other parts may still be in flight. Their records and journal
  // entries settle only once the queue is empty.
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  for (const auto& e : emulator().journal()) {
    EXPECT_EQ(e.target.find("?uploadId="), std::string::npos) << "no complete request";
  }
  EXPECT_LT(sentParts().size(), parts) << "the other parts stopped";
  const auto kept = savedParts("gaps", path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->count("9"), 0u);
  for (std::size_t i = 1; i < first.progress.size(); ++i) {
    EXPECT_GE(first.progress[i], first.progress[i - 1]);
  }

  resetEmulator();
  Outcome second;
  fileFor("gaps", path, 4)->resumableUploadWithCallback(second.done(), second.onProgress());
  ASSERT_TRUE(second.wait());
  ASSERT_TRUE(second.success) << second.error->description();
  // (A part cancelled in the first run may reach the journal late.)
  std::set<int> expected;
  // The gaps need not be one run at the end: with records for 1 to 8 and 10, the parts to send are
  // 9 and 11 to 40.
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
  // The pattern fits every part, and the count of 1000 is far above the 40 parts. At 100 ms each
  // and four at a time the upload takes about a second, which leaves time to cancel it midway.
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
  // Waits for the second report, by which time the first accepted part is on record.
  ASSERT_TRUE(progressed.waitFor(2));
  upload->cancel();
  const int atCancel = calls.load();
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_LE(calls.load(), atCancel + 1) << "at most the call running at the cancel";
  // A cancelled upload reports neither success nor failure; a caller must not wait for an outcome
  // after cancelling.
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_LT(sentParts().size(), parts);
  const auto kept = savedParts("cancel", path);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->size(), 1u);

  // Much of the delay's count is still unused and would slow the second run.
  emulator().clearFaults();
  resetEmulator();
  Outcome again;
  // The same upload object is started again: a cancel ends the current run and does not prevent a
  // later one.
  upload->uploadWithPath(path, again.onProgress(), again.done());
  ASSERT_TRUE(again.wait());
  ASSERT_TRUE(again.success) << again.error->description();
  for (const int n : sentParts()) {
    EXPECT_EQ(kept->count(std::to_string(n)), 0u) << "part " << n << " was kept and sent again";
  }
  EXPECT_TRUE(emulator().object("inflight", "cancel")->data == patterned(parts * kBlock, 23));
}

TEST_F(PartsInFlight, ASettingOutOfRangeFailsBeforeAnyRequest) {
  const std::string path = dir.write("bad.bin", patterned(10, 24));
  // Just below the range, negative, and just above it. Not even the initiate request may go out.
  for (const int bad : {0, -1, VOKMultipart::kMaxPartsInFlight + 1}) {
    SCOPED_TRACE(bad);
    resetEmulator();
    Outcome outcome;
    fileFor("bad", path, bad)->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(emulator().journal().empty());
  }
  // The upper limit itself is accepted, even for a file of 10 bytes that has just one part to
  // send.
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
