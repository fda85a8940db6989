// Downloads in ranges fetched at once into one file: the object arrives whole
// for any size, a reply that disagrees with the first range fails and leaves
// the target as it was, and a bad setting sends nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "FileTestSupport.h"
#include "files/RangedDownload.h"
#include "platform/http/VOKURLConnection.h"

using vok::emulator::FaultKind;
using vok::files::kDownloadRangeSize;
using namespace vok::test;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on. An existing file is replaced.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts what lies directly in the folder, so a temporary file left beside the target shows up as
// a count of 2.
std::size_t entryCount(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so each has its own folder. The emulator outlives
// the fixture and has to be reset in SetUp.
class RangedDownload : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }
  // The setting is handed on as it is, 0 and negative numbers too, because the last test needs the
  // download itself to refuse them.
  std::shared_ptr<VOKFile> handle(int ranges) {
    auto file = VOKFile::initWithBucket(bucket, "big");
    file->setRangesInFlight(ranges);
    return file;
  }
  // Copies the GETs out in journal order, which lets a test look at the last request with back().
  std::vector<vok::emulator::JournalEntry> gets() {
    std::vector<vok::emulator::JournalEntry> found;
    for (auto& e : emulator().journal()) {
      if (e.method == "GET") found.push_back(e);
    }
    return found;
  }

  TempDir dir;
  // Must stay declared after dir, which it is built from: members are initialized in the order of
  // their declaration.
  std::string target = (dir.path() / "out.bin").string();
  std::shared_ptr<VOKBucket> bucket = fileBucket("files");
};

TEST_F(RangedDownload, TheObjectArrivesWholeForAnySize) {
  const std::uint64_t range = kDownloadRangeSize;
  struct Case {
    std::uint64_t size;
    std::size_t requests;
  };
  // An empty object has no first byte: its ranged GET is refused (and
  // repeated, as any failed send), then it comes whole.
  for (const Case c : {Case{0, 4}, Case{1000, 1}, Case{range, 1}, Case{2 * range + 12345, 3},
                       Case{3 * range + 1, 4}}) {
    SCOPED_TRACE(c.size);
    // Each case counts its own requests, so the journal must start empty. The target of the case
    // before stays in the folder and is replaced.
    resetEmulator();
    const std::string data = patterned(c.size, static_cast<unsigned>(c.size));
    emulator().putObject("files", "big", data);
    VOKErrorPtr error;
    handle(3)->downloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents, which may be
    // several ranges long.
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(gets().size(), c.requests);
    std::set<std::string> asked;
    for (const auto& e : gets()) asked.insert(e.header("Range"));
    // For the empty object three refused GETs share one Range and the last has none, which
    // header() gives as an empty string: two distinct values. Otherwise each request must ask for
    // a different range, so one fetched twice fails here.
    EXPECT_EQ(asked.size(), c.size == 0 ? 2u : c.requests);
    EXPECT_EQ(gets().back().hasHeader("Range"), c.size != 0);
    EXPECT_EQ(entryCount(dir.path()), 1u);
  }
}

TEST_F(RangedDownload, TheQueuedFormReportsGrowingProgress) {
  const std::string data = patterned(4 * kDownloadRangeSize + 777, 9);
  emulator().putObject("files", "big", data);
  Outcome outcome;
  handle(4)->downloadTo(target, outcome.done(), outcome.onProgress());
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  // Four full ranges and a fifth of 777 bytes.
  EXPECT_EQ(gets().size(), 5u);
  std::lock_guard lock(outcome.mutex);
  ASSERT_FALSE(outcome.progress.empty());
  // Equal neighbours pass, but a fraction that falls back as ranges finish out of order does not.
  EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
  EXPECT_FLOAT_EQ(outcome.progress.back(), 1.0f);
}

// The other ranges start at the first reply's head, not after its body:
// with every reply held after its first bytes, all of them are on the wire
// at once, and the download ends whole once they are let go.
TEST_F(RangedDownload, EveryRangeStartsWhileTheFirstBodyIsHeld) {
  struct Case {
    const char* name;
    bool resumable;
  };
  const std::string data = patterned(4 * kDownloadRangeSize + 99, 12);
  for (const Case c : {Case{"ranged", false}, Case{"resumable", true}}) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject("files", "big", data);
    vok::emulator::Fault hold;
    hold.method = "GET";
    hold.count = 100;
    hold.kind = FaultKind::HoldAfterBytes;
    hold.afterBytes = 10;  // the last range is 99 bytes long
    emulator().addFault(hold);
    auto file = handle(5);
    Outcome outcome;
    if (c.resumable) {
      file->resumableDownloadTo(target, outcome.done(), outcome.onProgress());
    } else {
      file->downloadTo(target, outcome.done(), outcome.onProgress());
    }
    ASSERT_TRUE(emulator().waitForHeldReplies(5, std::chrono::seconds(60)));
    emulator().clearFaults();
    emulator().releaseHeldReplies();
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.success) << outcome.error->description();
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(gets().size(), 5u);
  }
}

TEST_F(RangedDownload, CancelStopsEveryRangeAndTheTargetStays) {
  emulator().putObject("files", "big", patterned(4 * kDownloadRangeSize, 6));
  writeFile(target, "old");
  // The first range comes; the others are held on the wire.
  vok::emulator::Fault hold;
  hold.method = "GET";
  hold.skip = 1;
  hold.count = 100;
  hold.kind = FaultKind::HoldAfterBytes;
  hold.afterBytes = 1000;
  emulator().addFault(hold);
  auto file = handle(3);
  Outcome outcome;
  file->downloadTo(target, outcome.done(), outcome.onProgress());
  ASSERT_TRUE(emulator().waitForHeldReplies(3, std::chrono::seconds(60)));
  file->cancel();
  emulator().clearFaults();
  emulator().releaseHeldReplies();
  // The worker ends without an outcome: a cancelled download reports nothing.
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

// A progress call holds the others back (they come one at a time); those
// waiting behind it when the download is cancelled must not be made, and
// cancel() returns only once the one running has.
TEST_F(RangedDownload, NoProgressIsReportedOnceCancelHasReturned) {
  emulator().putObject("files", "big", patterned(4 * kDownloadRangeSize, 7));
  auto file = handle(3);
  Signal inside, returned;
  std::atomic<bool> cancelReturned{false};
  std::atomic<int> calls{0}, lateCalls{0};
  Outcome outcome;
  const std::weak_ptr<VOKFile> weak = file;
  std::atomic<bool> held{false};
  file->downloadTo(target, outcome.done(), [&](float fraction) {
    if (cancelReturned) ++lateCalls;
    ++calls;
    // Past the first range, which runs alone.
    if (fraction <= 0.3f || held.exchange(true)) return;
    inside.set();
    // Held until the cancel has begun, while the other ranges go on.
    const auto self = weak.lock();
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (self && !self->connection()->isCancelled() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    // cancel() waits for this call: it must not have returned while the
    // call runs (the bound only keeps a faulty cancel from passing unseen).
    if (returned.waitFor(1, std::chrono::milliseconds(300))) ++lateCalls;
  });
  ASSERT_TRUE(inside.waitFor(1));
  file->cancel();
  cancelReturned = true;
  returned.set();
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_EQ(lateCalls, 0) << calls << " progress calls in all";
}

TEST_F(RangedDownload, AnObjectReplacedMidDownloadFailsAndTheTargetStays) {
  const std::string data = patterned(3 * kDownloadRangeSize, 3);
  emulator().putObject("files", "big", data);
  writeFile(target, "old");
  VOKErrorPtr error;
  bool replaced = false;
  // A second writer between the first range and the rest: same size, other
  // content, so only the ETag tells.
  handle(2)->downloadTo(target, error, [&](const VOKHTTPResponsePtr&) {
    // The flag keeps the object from being put again if the callback runs for a later reply.
    if (!replaced) emulator().putObject("files", "big", patterned(3 * kDownloadRangeSize, 4));
    replaced = true;
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_NE(error->description().find("changed"), std::string::npos) << error->description();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST_F(RangedDownload, ARangeThatDisagreesFailsAndTheTargetStays) {
  const std::uint64_t total = 2 * kDownloadRangeSize + 100;
  const std::string data = patterned(total, 5);
  const std::string second = "bytes " + std::to_string(kDownloadRangeSize) + "-" +
                             std::to_string(2 * kDownloadRangeSize - 1) + "/" +
                             std::to_string(total);
  struct Case {
    const char* name;
    vok::emulator::Fault fault;
  };
  auto scripted = [&](std::string contentRange, std::string body) {
    vok::emulator::Fault f;
    f.method = "GET";
    f.skip = 1;
    f.count = 100;  // every repeat of a send as well
    f.kind = FaultKind::Scripted;
    f.scripted.status = 206;
    // The cases are built before the loop resets the emulator, so the object is put here just to
    // read its ETag. With the right ETag in the reply, the refusal must come from the range or the
    // body.
    emulator().putObject("files", "big", data);
    f.scripted.headers = {{"ETag", emulator().object("files", "big")->etag},
                          {"Content-Range", std::move(contentRange)},
                          {"Content-Length", std::to_string(body.size())}};
    // Moved only now, because Content-Length above still needed the size.
    f.scripted.body = std::move(body);
    return f;
  };
  vok::emulator::Fault refused;
  refused.method = "GET";
  refused.skip = 1;
  refused.count = 100;
  refused.status = 416;
  refused.errorCode = "InvalidRange";
  // The total is 2 ranges and 100 bytes, so the last valid position is total - 1. The rows give a
  // full range with 1000 bytes of body, an end at total + 10, a consistent reply of 6 bytes nobody
  // asked for, a total one too large, and a plain refusal.
  const Case cases[] = {
      {"short", scripted(second, std::string(1000, 'x'))},
      {"past the end", scripted("bytes " + std::to_string(kDownloadRangeSize) + "-" +
                                    std::to_string(total + 10) + "/" + std::to_string(total),
                                std::string(100, 'x'))},
      {"another range", scripted("bytes 5-10/" + std::to_string(total), std::string(6, 'x'))},
      {"another size",
       scripted("bytes " + std::to_string(kDownloadRangeSize) + "-" +
                    std::to_string(2 * kDownloadRangeSize - 1) + "/" + std::to_string(total + 1),
                std::string(kDownloadRangeSize, 'x'))},
      {"416", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject("files", "big", data);
    emulator().addFault(c.fault);
    writeFile(target, "old");
    VOKErrorPtr error;
    handle(2)->downloadTo(target, error);
    EXPECT_TRUE(error);
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(entryCount(dir.path()), 1u);
  }
}

TEST_F(RangedDownload, ABadSettingIsRefusedAndNothingIsSent) {
  emulator().putObject("files", "big", "data");
  for (const int ranges : {0, -1, VOKFile::kMaxRangesInFlight + 1}) {
    SCOPED_TRACE(ranges);
    VOKErrorPtr error;
    handle(ranges)->downloadTo(target, error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    Outcome outcome;
    // The queued form must report the refusal through its callback, or this wait would fail.
    handle(ranges)->downloadTo(target, outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
  }
  // Covers all six refused calls: three settings, each in both forms.
  EXPECT_TRUE(emulator().journal().empty());
  EXPECT_FALSE(std::filesystem::exists(target));
  // The largest setting works, and a selected range stays one GET.
  auto file = handle(VOKFile::kMaxRangesInFlight);
  // Both ends are included: bytes 1 to 2 of "data" are "at".
  file->setRangeFrom(1, 2);
  VOKErrorPtr error;
  file->downloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(slurp(target), "at");
  EXPECT_EQ(gets().size(), 1u);
}

}  // namespace
