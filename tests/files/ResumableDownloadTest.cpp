// The resumable download: a run that fails or is cancelled keeps its
// finished ranges and a later run fetches only the others with If-Match; a
// changed object, or a partial file gone or cut, starts afresh in the same
// call; two downloads to one file exclude each other; objects that gain
// nothing from records keep none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "FileTestSupport.h"
#include "core/ObjectRequest.h"
#include "files/DownloadRecord.h"
#include "files/RangedDownload.h"
#include "files/ResumableDownload.h"
#include "files/TransferCancel.h"
#include "platform/files/DownloadFile.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/system/RangeChecksum.h"

using vok::emulator::FaultKind;
using vok::files::kDownloadRangeSize;
using namespace vok::test;

namespace {

constexpr std::uint64_t kRange = kDownloadRangeSize;

// Replaces the file and closes it before returning, so a download started next sees all the bytes.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The index of the range a GET asked for ("bytes=B-E"), or -1 for a GET of
// the whole object.
int rangeIndexOf(const vok::emulator::JournalEntry& e) {
  const std::string range = e.header("Range");
  if (range.empty()) return -1;
  // stoull stops at the first character that is no digit, so "B-E" gives B. A GET that starts at 3
  // * kRange gives 3; a start inside a range rounds down to that range.
  return static_cast<int>(std::stoull(range.substr(range.find('=') + 1)) / kRange);
}

// The record of the download to `target`, as the download names it.
// The signed GET of one range of `object` (of all of it for nullptr), for a
// download run without a handle.
std::function<VOKURLRequest(const VOKRange*)> rangeRequests(
    const vok::core::ObjectRequest& object) {
  return [object](const VOKRange* range) {
    return vok::core::buildRequest(
        object, {.method = "GET",
                 .range = range != nullptr ? std::make_shared<const VOKRange>(*range) : nullptr});
  };
}

vok::files::DownloadRecord recordOf(const std::string& target) {
  const auto folder = std::filesystem::absolute(target).parent_path();
  struct stat found {};
  EXPECT_EQ(::stat(folder.c_str(), &found), 0);
  return vok::files::DownloadRecord(
      vok::platform::StandardStore::get(),
      {static_cast<std::uint64_t>(found.st_dev), static_cast<std::uint64_t>(found.st_ino)},
      std::filesystem::path(target).filename().string());
}

std::set<std::uint64_t> indicesOf(const vok::files::DownloadRecord::Kept& kept) {
  std::set<std::uint64_t> indices;
  for (const auto& [index, checksum] : kept.ranges) indices.insert(index);
  return indices;
}

class ResumableDownload : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  std::shared_ptr<VOKFile> handle(int ranges = 1, const std::string& key = "big") {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setRangesInFlight(ranges);
    return file;
  }
  std::vector<vok::emulator::JournalEntry> gets() {
    std::vector<vok::emulator::JournalEntry> found;
    for (auto& e : emulator().journal()) {
      if (e.method == "GET") found.push_back(e);
    }
    return found;
  }
  // The ranges fetched (206) since the journal was cleared, each range of a
  // GET that asked for several.
  std::multiset<int> fetched() {
    std::multiset<int> indices;
    for (const auto& e : gets()) {
      if (e.status != 206) continue;
      const std::string range = e.header("Range");
      const auto last = std::stoull(range.substr(range.find('-') + 1)) / kRange;
      for (auto i = static_cast<std::uint64_t>(rangeIndexOf(e)); i <= last; ++i) {
        indices.insert(static_cast<int>(i));
      }
    }
    return indices;
  }
  std::optional<vok::files::DownloadRecord::Kept> kept() {
    VOKErrorPtr error;
    bool found = false;
    auto record = recordOf(target).kept(found, error);
    EXPECT_FALSE(error);
    return record;
  }
  std::string partial() const { return vok::platform::DownloadFile::partialPathOf(target); }
  // A first run whose second GET (the rest of the object after range 0)
  // is cut in range 3 in each of its sends: ranges 0 to 2 are kept, each as
  // its last byte came.
  void failAtRangeThree(const std::string& data, const std::string& key = "big") {
    emulator().putObject("resume", key, data);
    auto fault = makeFault(FaultKind::ResetAfterBytes, "GET");
    fault.skip = 1;
    fault.count = 3;
    fault.afterBytes = 2 * kRange + 1000;
    emulator().addFault(fault);
    VOKErrorPtr error;
    handle(1, key)->resumableDownloadTo(target, error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), VOK_TRANSPORT_ERROR_DOMAIN) << error->description();
    EXPECT_EQ(error->details().count("Resume"), 1u) << error->description();
    const auto record = kept();
    ASSERT_TRUE(record);
    EXPECT_EQ(indicesOf(*record), (std::set<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(std::filesystem::file_size(partial()), data.size());
    emulator().clearFaults();
    // A request is journaled once its reply is out, maybe after the client
    // has read it.
    ASSERT_TRUE(emulator().waitForJournal(4, std::chrono::seconds(60)));
    emulator().clearJournal();
  }

  TempDir dir;
  std::string target = (dir.path() / "out.bin").string();
  std::shared_ptr<VOKBucket> bucket = fileBucket("resume");
};

TEST_F(ResumableDownload, AFailedRunResumesWithOnlyTheMissingRangesAndCleansUp) {
  const std::string data = patterned(5 * kRange + 123, 1);
  writeFile(target, "old");
  // A failed ASSERT in the helper only returns from the helper, so the caller has to check for it
  // and stop as well.
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
  EXPECT_EQ(slurp(target), "old");

  Outcome outcome;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> resumed;
  handle()->resumableDownloadTo(target, outcome.done(), outcome.onProgress(),
                                [&](std::uint64_t k, std::uint64_t length) {
                                  // The callbacks' results are shared with the test body, so both
                                  // sides take the mutex of outcome.
                                  std::lock_guard lock(outcome.mutex);
                                  resumed.emplace_back(k, length);
                                });
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  // The object has six ranges, the last of 123 bytes. The 1000 bytes of range 3 from the first run
  // do not count, and the range is fetched whole.
  EXPECT_EQ(fetched(), (std::multiset<int>{3, 4, 5}));
  EXPECT_EQ(gets().size(), 1u) << "one range at a time, the missing ones come in one request";
  const std::string etag = emulator().object("resume", "big")->etag;
  // If-Match makes the server refuse a changed object, so new bytes are never joined to ranges of
  // the old one.
  for (const auto& e : gets()) EXPECT_EQ(e.header("If-Match"), etag) << e.header("Range");
  {
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(resumed.size(), 1u);
    // The callback is told the first byte still to fetch and the size of the whole object, once
    // for the run.
    EXPECT_EQ(resumed[0], std::make_pair(3 * kRange, std::uint64_t{data.size()}));
    ASSERT_FALSE(outcome.progress.empty());
    // Progress starts at the share already kept, a little under 0.6 here, and not at 0.
    EXPECT_FLOAT_EQ(outcome.progress.front(),
                    static_cast<float>(3 * kRange) / static_cast<float>(data.size()));
    EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
    EXPECT_FLOAT_EQ(outcome.progress.back(), 1.0f);
  }
  // Nothing left: the next download starts from the first range.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  EXPECT_FALSE(kept());
  // The entry of the resumed GET must be in before the journal is cleared, or it would be added to
  // the ranges of the next run.
  ASSERT_TRUE(emulator().waitForJournal(1, std::chrono::seconds(60)));
  emulator().clearJournal();
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(fetched(), (std::multiset<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(gets().front().hasHeader("If-Match"));
}

TEST_F(ResumableDownload, KeptRangesWithGapsAreFilledWithTheMissingOnesOnly) {
  const std::string data = patterned(6 * kRange - 5, 2);
  emulator().putObject("resume", "big", data);
  const std::string etag = emulator().object("resume", "big")->etag;
  // A partial file with ranges 0, 2 and 4 in place and zeros between, as
  // several ranges in flight leave it.
  std::string bytes(data.size(), '\0');
  auto record = recordOf(target);
  VOKErrorPtr error;
  ASSERT_TRUE(record.start(
      {.bucket = "resume", .key = "big", .etag = etag, .length = data.size()},
      vok::platform::DownloadFile::partialPathOf(std::filesystem::absolute(target).string()),
      kRange, error));
  for (const std::uint64_t index : {0u, 2u, 4u}) {
    bytes.replace(index * kRange, kRange, data, index * kRange, kRange);
    ASSERT_TRUE(record.keepRange(
        index, vok::platform::RangeChecksum::of(data.data() + index * kRange, kRange), error));
  }
  writeFile(partial(), bytes);
  // An existing target keeps its permission bits.
  writeFile(target, "old");
  namespace fs = std::filesystem;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  handle(3)->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fetched(), (std::multiset<int>{1, 3, 5}));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(ResumableDownload, AnObjectChangedBetweenRunsStartsAfreshOnce) {
  // The new object of the same size (only the ETag tells) or of another.
  for (const std::uint64_t newSize : {5 * kRange + 123, 3 * kRange + 7}) {
    SCOPED_TRACE(newSize);
    resetEmulator();
    ASSERT_NO_FATAL_FAILURE(failAtRangeThree(patterned(5 * kRange + 123, 3)));
    const std::string changed = patterned(newSize, 4);
    emulator().putObject("resume", "big", changed);
    emulator().clearJournal();

    LogCapture log;
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(slurp(target) == changed);
    const auto all = gets();
    ASSERT_GE(all.size(), 2u);
    // The resumed GET still asks from range 3 with the old ETag and is refused. The second request
    // begins again without If-Match, since the old ETag is of no more use.
    EXPECT_EQ(all[0].status, 412);
    EXPECT_EQ(rangeIndexOf(all[0]), 3);
    EXPECT_FALSE(all[1].hasHeader("If-Match"));
    std::multiset<int> expected;
    // Rounds up to whole ranges: 3 * kRange + 7 bytes make 4 ranges, 0 to 3, and 5 * kRange + 123
    // make 6. Each must come once, with nothing kept from the old object.
    for (int i = 0; i < static_cast<int>((newSize + kRange - 1) / kRange); ++i) expected.insert(i);
    EXPECT_EQ(fetched(), expected);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
    bool said = false;
    // A fresh start inside the same call reports no error, so the log is where it can be seen.
    for (const auto& line : log.lines()) said = said || line.find("afresh") != std::string::npos;
    EXPECT_TRUE(said);
  }
}

TEST_F(ResumableDownload, APartialFileGoneOrResizedStartsAfresh) {
  const std::string data = patterned(4 * kRange + 9, 5);
  // Gone, cut to 100 bytes, and one byte too long: any size but the object's must make the record
  // void, a larger one too.
  const std::vector<std::function<void(const std::string&)>> changes = {
      [](const std::string& path) { std::filesystem::remove(path); },
      [](const std::string& path) { std::filesystem::resize_file(path, 100); },
      [&](const std::string& path) { std::filesystem::resize_file(path, data.size() + 1); },
  };
  for (std::size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(c);
    resetEmulator();
    ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
    changes[c](partial());
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(fetched(), (std::multiset<int>{0, 1, 2, 3, 4}));
    // The partial file is checked before anything is sent, so the first GET is already that of a
    // fresh start, with no 412 in between as for a changed object.
    EXPECT_FALSE(gets().front().hasHeader("If-Match"));
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(ResumableDownload, ASecondDownloadToTheSameFileIsRefusedAtOnce) {
  const std::string data = patterned(2 * kRange + 1, 6);
  emulator().putObject("resume", "big", data);
  auto hold = makeFault(FaultKind::HoldAfterBytes, "GET");
  hold.afterBytes = 1000;
  emulator().addFault(hold);
  Outcome first;
  // The queued form returns at once, which leaves this thread free to start the second download
  // while the first is held.
  handle()->resumableDownloadTo(target, first.done(), nullptr);
  // Once its reply is held, the first download is surely under way and has its claim on the file.
  ASSERT_TRUE(emulator().waitForHeldReplies(1, std::chrono::seconds(60)));

  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BUSY);
  EXPECT_NE(error->description().find("another download to this file is in progress"),
            std::string::npos)
      << error->description();
  // The held GET enters the journal only when its reply has gone out, so even the first download
  // is not counted yet and the number must be 0.
  EXPECT_EQ(gets().size(), 0u) << "the refused one sent nothing";

  emulator().releaseHeldReplies();
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(first.success) << first.error->description();
  EXPECT_TRUE(slurp(target) == data);
}

TEST_F(ResumableDownload, ACancelKeepsTheRangesAndALaterRunFinishes) {
  const std::string data = patterned(4 * kRange + 77, 7);
  emulator().putObject("resume", "big", data);
  writeFile(target, "old");
  // Ranges 0 and 1 come; range 2 is held on the wire.
  auto hold = makeFault(FaultKind::HoldAfterBytes, "GET");
  hold.skip = 1;
  hold.afterBytes = kRange + 1000;
  emulator().addFault(hold);
  auto file = handle();
  Outcome outcome;
  // Range 1 is kept while its last piece is written, right after that
  // piece's progress: a cancel made once the progress is seen comes later.
  const float twoRanges = static_cast<float>(2 * kRange) / static_cast<float>(data.size());
  Signal twoRangesIn;
  file->resumableDownloadTo(target, outcome.done(),
                            [&, progress = outcome.onProgress()](float fraction) {
                              progress(fraction);
                              if (fraction >= twoRanges) twoRangesIn.set();
                            });
  ASSERT_TRUE(emulator().waitForHeldReplies(1, std::chrono::seconds(60)));
  ASSERT_TRUE(twoRangesIn.waitFor(1));
  file->cancel();
  emulator().clearFaults();
  emulator().releaseHeldReplies();
  // No outcome: the worker ends, and with it the download's hold on its
  // record, which a blocking run below takes.
  VOKClient::sharedInstanceManage()->queue()->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(outcome.outcomes, 0);
  EXPECT_EQ(slurp(target), "old");
  const auto record = kept();
  ASSERT_TRUE(record);
  EXPECT_EQ(indicesOf(*record), (std::set<std::uint64_t>{0, 1}));

  // The held reply is journaled once it has gone out.
  ASSERT_TRUE(emulator().waitForJournal(2, std::chrono::seconds(60)));
  emulator().clearJournal();
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_EQ(fetched(), (std::multiset<int>{2, 3, 4}));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

// The blocking run, cancelled from inside its own progress (which must not
// wait for itself), ends with the cancel's error and keeps its ranges.
TEST_F(ResumableDownload, ACancelledBlockingRunEndsCancelledAndKeepsItsRanges) {
  const std::string data = patterned(4 * kRange + 77, 36);
  emulator().putObject("resume", "big", data);
  const auto object = vok::core::describeRequest(
      bucket, "big", VOKClient::sharedInstanceManage()->requestSettings());
  auto cancel = std::make_shared<vok::files::TransferCancel>();
  const float twoRanges = static_cast<float>(2 * kRange) / static_cast<float>(data.size());
  std::atomic<int> lateCalls{0};
  vok::files::ResumableDownloadSettings settings{.target = target,
                                                 .bucket = "resume",
                                                 .key = "big",
                                                 .request = rangeRequests(object),
                                                 .progress =
                                                     [&](float fraction) {
                                                       if (cancel->cancelled()) ++lateCalls;
                                                       if (fraction >= twoRanges) cancel->cancel();
                                                     },
                                                 .cancel = cancel};
  const VOKErrorPtr error = vok::files::runResumableDownload(settings);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_CANCELLED);
  EXPECT_EQ(error->details().at(ERROR_MESSAGE), "the download was cancelled");
  EXPECT_EQ(error->details().count("Resume"), 1u);
  EXPECT_EQ(lateCalls, 0);
  const auto record = kept();
  ASSERT_TRUE(record);
  EXPECT_EQ(indicesOf(*record), (std::set<std::uint64_t>{0, 1}));
}

TEST_F(ResumableDownload, ObjectsThatGainNothingFromRecordsKeepNone) {
  struct Case {
    const char* name;
    std::uint64_t size;
    bool wholeReply;  // the first ranged GET is answered 200 with the whole object
    std::size_t requests;
  };
  const Case cases[] = {
      {"empty", 0, false, 2},
      {"one range", 1000, false, 1},
      {"exactly one range", kRange, false, 1},
      {"whole reply to a range", 2 * kRange + 3, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string data = patterned(c.size, 8);
    emulator().putObject("resume", "big", data);
    if (c.wholeReply) {
      auto whole = makeFault(FaultKind::Scripted, "GET");
      // A 200 carries the whole object from its first byte, so it must be taken as complete and no
      // second GET may follow, though the object is longer than two ranges.
      whole.scripted.status = 200;
      whole.scripted.headers = {{"ETag", "\"whole\""}};
      whole.scripted.body = data;
      emulator().addFault(whole);
    }
    Outcome outcome;
    std::vector<float> progress;
    handle()->resumableDownloadTo(target, outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.success) << outcome.error->description();
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(gets().size(), c.requests);
    EXPECT_FALSE(kept());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(ResumableDownload, AFailureBeforeAnythingIsKeptLeavesNoPartialFile) {
  emulator().putObject("resume", "big", patterned(3 * kRange, 9));
  writeFile(target, "old");
  auto fault = makeFault(FaultKind::ErrorStatus, "GET");
  // Enough to fail each send of the blocking form, so not even range 0 arrives.
  fault.count = 3;
  emulator().addFault(fault);
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_TRUE(error);
  // Nothing was kept, so the error must not promise a resume, and neither record nor partial file
  // may stay behind.
  EXPECT_EQ(error->details().count("Resume"), 0u) << error->description();
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(kept());
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(ResumableDownload, AnObjectWithoutETagComesWholeWithoutRecords) {
  const std::string data = patterned(kRange + 10, 10);
  emulator().putObject("resume", "big", data);
  // Both ranges answered without ETag.
  for (const std::uint64_t begin : {std::uint64_t{0}, kRange}) {
    auto reply = makeFault(FaultKind::Scripted, "GET");
    // For the first range this is kRange - 1. For the second the object's end comes first: kRange
    // + 9, which gives a body of 10 bytes.
    const std::uint64_t last = std::min<std::uint64_t>(begin + kRange, data.size()) - 1;
    reply.scripted.status = 206;
    reply.scripted.headers = {{"Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(data.size())}};
    reply.scripted.body = data.substr(begin, last - begin + 1);
    emulator().addFault(reply);  // taken in the order added
  }
  Outcome outcome;
  bool sawRecord = false;
  // Looks for a record during the run, because a successful download removes its record and a
  // check at the end would prove nothing.
  handle()->resumableDownloadTo(target, outcome.done(), [&](float) { sawRecord |= !!kept(); });
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_FALSE(sawRecord);
  ASSERT_EQ(gets().size(), 2u);
  // Without an ETag there is nothing to send as If-Match, and a later run could not tell whether
  // the object had changed.
  EXPECT_FALSE(gets()[1].hasHeader("If-Match"));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(ResumableDownload, AStoreThatCannotBeUsedFailsBeforeAnythingIsSent) {
  emulator().putObject("resume", "big", patterned(2 * kRange, 11));
  // A folder where the store's file should be.
  const std::string blocked = (dir.path() / "store").string();
  std::filesystem::create_directory(blocked);
  auto file = handle();
  file->client()->setEnv(
      std::make_shared<StoreEnv>(std::make_shared<vok::platform::KeyValueStore>(blocked)));
  VOKErrorPtr error;
  file->resumableDownloadTo(target, error);
  file->client()->setEnv(nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_STORE_ERROR_DOMAIN);
  EXPECT_EQ(gets().size(), 0u);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"store"});
}

TEST_F(ResumableDownload, ARangeThatDisagreesFailsKeepsTheRestAndTheNextRunMendsIt) {
  const std::uint64_t total = 3 * kRange + 100;
  const std::string data = patterned(total, 12);
  const std::string second =
      "bytes " + std::to_string(kRange) + "-" + std::to_string(2 * kRange - 1) + "/";
  struct Case {
    const char* name;
    std::string etag;  // empty: the object's
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"short", "", second + std::to_string(total), std::string(1000, 'x')},
      {"another ETag", "\"other\"", second + std::to_string(total), std::string(kRange, 'x')},
      {"another size", "", second + std::to_string(total + 1), std::string(kRange, 'x')},
      {"another range", "", "bytes 5-10/" + std::to_string(total), std::string(6, 'x')},
      {"only its start", "",
       "bytes " + std::to_string(kRange + 1) + "-" + std::to_string(2 * kRange) + "/" +
           std::to_string(total),
       std::string(kRange, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject("resume", "big", data);
    const std::string etag = emulator().object("resume", "big")->etag;
    auto fault = makeFault(FaultKind::Scripted, "GET");
    fault.skip = 1;
    fault.count = 100;  // every repeat of a send as well
    fault.scripted.status = 206;
    fault.scripted.headers = {{"ETag", c.etag.empty() ? etag : c.etag},
                              {"Content-Range", c.contentRange},
                              {"Content-Length", std::to_string(c.body.size())}};
    fault.scripted.body = c.body;
    emulator().addFault(fault);
    writeFile(target, "old");
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->details().count("Resume"), 1u) << error->description();
    EXPECT_EQ(slurp(target), "old");
    const auto record = kept();
    ASSERT_TRUE(record);
    EXPECT_EQ(indicesOf(*record), (std::set<std::uint64_t>{0}));

    emulator().clearFaults();
    // A reply the client refuses is not sent again.
    ASSERT_TRUE(emulator().waitForJournal(2, std::chrono::seconds(60)));
    emulator().clearJournal();
    handle()->resumableDownloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(fetched(), (std::multiset<int>{1, 2, 3}));
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(ResumableDownload, ABadRangesSettingIsRefusedAndNothingIsSent) {
  emulator().putObject("resume", "big", "data");
  for (const int ranges : {0, VOKFile::kMaxRangesInFlight + 1}) {
    SCOPED_TRACE(ranges);
    Outcome outcome;
    // The queued form returns nothing, so the refusal has to come through the done callback.
    handle(ranges)->resumableDownloadTo(target, outcome.done(), nullptr);
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(gets().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ResumableDownload, AnotherObjectToTheSameFileNeverTakesItsRanges) {
  const std::string first = patterned(5 * kRange + 123, 21);
  const std::string other = patterned(5 * kRange + 123, 22);
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(first, "big"));
  // The other object of the same size, to the same file, cut as well.
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(other, "other"));
  EXPECT_EQ(kept()->object.key, "other");

  VOKErrorPtr error;
  handle(1, "big")->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == first);
  EXPECT_EQ(fetched(), (std::multiset<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(gets().front().hasHeader("If-Match"));
}

TEST_F(ResumableDownload, OneFileThroughTwoSpellingsHasOneLockAndOneRecord) {
  namespace fs = std::filesystem;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink("real", dir.path() / "alias");
  target = (dir.path() / "real" / "out.bin").string();
  const std::string alias = (dir.path() / "alias" / "out.bin").string();
  const std::string data = patterned(5 * kRange + 123, 23);

  // A second download through the other spelling is refused at once.
  emulator().putObject("resume", "big", data);
  auto hold = makeFault(FaultKind::HoldAfterBytes, "GET");
  hold.afterBytes = 1000;
  emulator().addFault(hold);
  Outcome running;
  handle()->resumableDownloadTo(target, running.done(), nullptr);
  ASSERT_TRUE(emulator().waitForHeldReplies(1, std::chrono::seconds(60)));
  VOKErrorPtr error;
  handle()->resumableDownloadTo(alias, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BUSY) << error->description();
  emulator().releaseHeldReplies();
  ASSERT_TRUE(running.wait());
  ASSERT_TRUE(running.success) << running.error->description();
  EXPECT_TRUE(slurp(target) == data);
  emulator().clearFaults();

  // Ranges kept through one spelling are taken through the other.
  resetEmulator();
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
  handle()->resumableDownloadTo(alias, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_EQ(fetched(), (std::multiset<int>{3, 4, 5}));
}

TEST_F(ResumableDownload, AFirstRangeNarrowerThanAskedFails) {
  const std::string data = patterned(3 * kRange + 5, 24);
  for (const int ranges : {1, 3}) {
    SCOPED_TRACE(ranges);
    resetEmulator();
    emulator().putObject("resume", "big", data);
    auto narrow = makeFault(FaultKind::Scripted, "GET");
    narrow.scripted.status = 206;
    narrow.scripted.headers = {{"ETag", emulator().object("resume", "big")->etag},
                               {"Content-Range", "bytes 0-999/" + std::to_string(data.size())},
                               {"Content-Length", "1000"}};
    narrow.scripted.body = data.substr(0, 1000);
    emulator().addFault(narrow);
    writeFile(target, "old");
    VOKErrorPtr error;
    handle(ranges)->resumableDownloadTo(target, error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY) << error->description();
    EXPECT_EQ(slurp(target), "old");
    EXPECT_FALSE(kept());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(ResumableDownload, AResumedRangeOfAnotherObjectStartsAfreshOnce) {
  // A store that ignores If-Match answers for the object as it is now.
  const std::uint64_t size = 5 * kRange + 123;
  struct Case {
    const char* name;
    int status;
    bool otherETag;
    std::uint64_t total;
  };
  const Case cases[] = {
      {"another ETag", 206, true, size},
      {"another total", 206, false, size + 1},
      {"the whole object", 200, true, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    ASSERT_NO_FATAL_FAILURE(failAtRangeThree(patterned(size, 25)));
    const std::string oldETag = emulator().object("resume", "big")->etag;
    const std::string changed = patterned(c.total, 26);
    emulator().putObject("resume", "big", changed);
    auto reply = makeFault(FaultKind::Scripted, "GET");
    reply.scripted.status = c.status;
    const std::string body =
        c.status == 200 ? changed : changed.substr(3 * kRange, c.total - 3 * kRange);
    reply.scripted.headers = {
        {"ETag", c.otherETag ? emulator().object("resume", "big")->etag : oldETag},
        {"Content-Length", std::to_string(body.size())}};
    if (c.status == 206) {
      reply.scripted.headers.emplace_back("Content-Range", "bytes " + std::to_string(3 * kRange) +
                                                               "-" + std::to_string(c.total - 1) +
                                                               "/" + std::to_string(c.total));
    }
    reply.scripted.body = body;
    emulator().addFault(reply);
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(slurp(target) == changed);
    EXPECT_FALSE(kept());
  }
}

TEST_F(ResumableDownload, KeptBytesAreCheckedBeforeTheyAreTrusted) {
  const std::string data = patterned(6 * kRange - 5, 27);
  const std::string absolute = std::filesystem::absolute(target).string();
  struct Case {
    const char* name;
    std::function<void(const std::string& partial, const std::string& target)> tamper;
    std::multiset<int> fetched;
  };
  const Case cases[] = {
      {"4 KiB changed inside a kept range",
       [](const std::string& partial, const std::string&) {
         std::fstream f(partial, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(kRange + 4096));
         f << std::string(4096, 'z');
       },
       {1, 3, 4, 5}},
      {"ranges added to the record",
       [](const std::string&, const std::string& target) {
         VOKErrorPtr error;
         auto record = recordOf(target);
         EXPECT_TRUE(record.keepRange(3, "1", error));
         EXPECT_TRUE(record.keepRange(4, "0123456789abcdef", error));
       },
       {3, 4, 5}},
      {"a record of the earlier form",
       [absolute, &data](const std::string&, const std::string& target) {
         recordOf(target).clear();
         VOKErrorPtr error;
         auto store = vok::platform::StandardStore::get();
         EXPECT_TRUE(store->setObject(
             VOKStringMap{{"etag", emulator().object("resume", "big")->etag},
                          {"length", std::to_string(data.size())},
                          {"partial", vok::platform::DownloadFile::partialPathOf(absolute)},
                          {"rangeSize", std::to_string(kRange)},
                          {"range 0", "1"},
                          {"range 1", "1"},
                          {"range 2", "1"}},
             "download" + VOKMultipart::hashOfPath(absolute) + " resume/big", error));
       },
       {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
    c.tamper(partial(), target);
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_FALSE(error) << error->description();
    EXPECT_TRUE(slurp(target) == data);
    EXPECT_EQ(fetched(), c.fetched);
    VOKErrorPtr ignored;
    EXPECT_FALSE(vok::platform::StandardStore::get()->objectForKey(
        "download" + VOKMultipart::hashOfPath(absolute) + " resume/big", ignored));
  }
}

TEST_F(ResumableDownload, TheWholeFileMustHaveTheObjectsMd5) {
  const std::string data = patterned(1000, 28);
  emulator().putObject("resume", "big", data);
  const std::string etag = emulator().object("resume", "big")->etag;
  const std::string md5 = etag.substr(1, etag.size() - 2);
  std::string upper = md5;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string wrong = data;
  wrong[500] = static_cast<char>(wrong[500] ^ 1);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string etag;  // as the reply gives it
    Headers headers;
    int wrongReplies;  // replies with a flipped byte before the store's own
    bool verify;
    bool succeeds;
  };
  const Case cases[] = {
      {"wrong bytes once", "\"" + md5 + "\"", {}, 1, true, true},
      {"wrong bytes always", "\"" + md5 + "\"", {}, 100, true, false},
      {"upper-case ETag", "\"" + upper + "\"", {}, 100, true, false},
      {"a multipart ETag", "\"" + md5 + "-2\"", {}, 100, true, true},
      {"SSE-KMS",
       "\"" + md5 + "\"",
       {{"x-amz-server-side-encryption", "aws:kms"}},
       100,
       true,
       true},
      {"SSE-C",
       "\"" + md5 + "\"",
       {{"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
       100,
       true,
       true},
      {"SSE-S3", "\"" + md5 + "\"", {{"x-amz-server-side-encryption", "AES256"}}, 100, true, false},
      {"MD5 metadata differs", "\"other\"", {{"x-vok-meta-md5", md5}}, 100, true, false},
      {"the check off", "\"" + md5 + "\"", {}, 100, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    emulator().putObject("resume", "big", data);
    auto reply = makeFault(FaultKind::Scripted, "GET");
    reply.count = c.wrongReplies;
    reply.scripted.status = 206;
    reply.scripted.headers = {
        {"ETag", c.etag}, {"Content-Range", "bytes 0-999/1000"}, {"Content-Length", "1000"}};
    for (const auto& header : c.headers) reply.scripted.headers.push_back(header);
    reply.scripted.body = wrong;
    emulator().addFault(reply);
    writeFile(target, "old");
    auto file = handle();
    file->setVerifyDownload(c.verify);
    VOKErrorPtr error;
    file->resumableDownloadTo(target, error);
    // Every GET on record (each is recorded a moment after its reply).
    ASSERT_TRUE(emulator().waitForNoneInFlight(kWait));
    if (c.succeeds) {
      ASSERT_FALSE(error) << error->description();
      EXPECT_EQ(slurp(target), c.wrongReplies == 1 ? data : wrong);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
      EXPECT_NE(error->description().find("not the object's"), std::string::npos)
          << error->description();
      EXPECT_EQ(slurp(target), "old");
      EXPECT_EQ(gets().size(), 2u) << "one fresh fetch, then the failure";
    }
    EXPECT_FALSE(kept());
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  }
}

TEST_F(ResumableDownload, APartialFileThatIsNotOursIsLeftAlone) {
  namespace fs = std::filesystem;
  emulator().putObject("resume", "big", patterned(2 * kRange, 29));
  const std::string victim = (dir.path() / "victim").string();
  struct Case {
    const char* name;
    std::function<void(const std::string& partial)> plant;
    bool asRootOnly;
  };
  const Case cases[] = {
      {"a hard link to another file",
       [&](const std::string& p) { fs::create_hard_link(victim, p); }, false},
      {"a symbolic link", [&](const std::string& p) { fs::create_symlink(victim, p); }, false},
      {"writable by others",
       [](const std::string& p) {
         writeFile(p, "planted");
         fs::permissions(p, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                ~fs::perms::others_exec);
       },
       false},
      {"another user's",
       [](const std::string& p) {
         writeFile(p, "planted");
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
         EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRootOnly && ::geteuid() != 0) continue;
    writeFile(victim, "victim");
    c.plant(partial());
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find(partial()), std::string::npos) << error->description();
    EXPECT_EQ(slurp(victim), "victim");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(gets().size(), 0u);
    fs::remove(partial());
    fs::remove(victim);
  }
}

TEST_F(ResumableDownload, APartialFileIsPrivateAndTheNewTargetIsNot) {
  namespace fs = std::filesystem;
  const std::string data = patterned(5 * kRange + 1, 30);
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
  EXPECT_EQ(fs::status(partial()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // One kept by an earlier release, readable by others, is taken and made
  // private.
  fs::permissions(partial(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_FALSE(error) << error->description();
  EXPECT_EQ(fetched(), (std::multiset<int>{3, 4, 5}));
  EXPECT_EQ(static_cast<mode_t>(fs::status(target).permissions() & fs::perms::all), 0666 & ~mask);
}

TEST_F(ResumableDownload, EveryRangeComesFromTheBucketAsTheDownloadBegan) {
  const std::string data = patterned(3 * kRange + 1, 31);
  emulator().putObject("resume", "big", data);
  auto hold = makeFault(FaultKind::HoldAfterBytes, "GET");
  hold.afterBytes = 1000;
  emulator().addFault(hold);
  auto renamed = fileBucket("resume");
  auto file = VOKFile::initWithBucket(renamed, "big");
  Outcome outcome;
  file->resumableDownloadTo(target, outcome.done(), nullptr);
  ASSERT_TRUE(emulator().waitForHeldReplies(1, std::chrono::seconds(60)));
  renamed->setBucketName("elsewhere");
  emulator().releaseHeldReplies();
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  for (const auto& e : gets()) {
    EXPECT_EQ((e.header("Host") + e.target).find("elsewhere"), std::string::npos) << e.target;
  }
}

TEST_F(ResumableDownload, ARecordWithEveryRangeKeptFinishesWithoutAGet) {
  const std::string data = patterned(4 * kRange + 9, 32);
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
  VOKErrorPtr error;
  auto record = recordOf(target);
  for (const std::uint64_t index : {3u, 4u}) {
    const std::uint64_t length = std::min<std::uint64_t>(kRange, data.size() - index * kRange);
    ASSERT_TRUE(record.keepRange(
        index, vok::platform::RangeChecksum::of(data.data() + index * kRange, length), error));
  }
  std::fstream f(partial(), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(3 * kRange));
  f << data.substr(3 * kRange);
  f.close();
  Outcome outcome;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> resumed;
  handle()->resumableDownloadTo(target, outcome.done(), outcome.onProgress(),
                                [&](std::uint64_t k, std::uint64_t length) {
                                  std::lock_guard lock(outcome.mutex);
                                  resumed.emplace_back(k, length);
                                });
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_EQ(gets().size(), 0u);
  std::lock_guard lock(outcome.mutex);
  EXPECT_EQ(resumed,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{data.size(), data.size()}}));
  ASSERT_FALSE(outcome.progress.empty());
  EXPECT_FLOAT_EQ(outcome.progress.back(), 1.0f);
}

TEST_F(ResumableDownload, AFailureWithRangesInFlightKeepsEveryRangeWrittenWhole) {
  const std::string data = patterned(8 * kRange, 33);
  emulator().putObject("resume", "big", data);
  auto fault = makeFault(FaultKind::ResetAfterBytes, "GET");
  fault.skip = 4;
  fault.count = 100;
  fault.afterBytes = 1000;
  emulator().addFault(fault);
  VOKErrorPtr error;
  handle(3)->resumableDownloadTo(target, error);
  ASSERT_TRUE(error);
  const auto record = kept();
  ASSERT_TRUE(record) << error->description();
  const std::string bytes = slurp(partial());
  ASSERT_EQ(bytes.size(), data.size());
  for (std::uint64_t index = 0; index < 8; ++index) {
    SCOPED_TRACE(index);
    const bool whole = bytes.compare(index * kRange, kRange, data, index * kRange, kRange) == 0;
    EXPECT_EQ(record->ranges.count(index) == 1, whole);
  }
  EXPECT_EQ(record->ranges.count(0), 1u);
}

TEST_F(ResumableDownload, TwoDownloadsToDifferentFilesRunAtOnce) {
  const std::string data = patterned(2 * kRange + 1, 34);
  emulator().putObject("resume", "big", data);
  auto hold = makeFault(FaultKind::HoldAfterBytes, "GET");
  hold.afterBytes = 1000;
  hold.count = 2;
  emulator().addFault(hold);
  const std::string second = (dir.path() / "second.bin").string();
  Outcome one, two;
  handle()->resumableDownloadTo(target, one.done(), nullptr);
  handle()->resumableDownloadTo(second, two.done(), nullptr);
  ASSERT_TRUE(emulator().waitForHeldReplies(2, std::chrono::seconds(60)));
  emulator().releaseHeldReplies();
  ASSERT_TRUE(one.wait());
  ASSERT_TRUE(two.wait());
  ASSERT_TRUE(one.success) << one.error->description();
  ASSERT_TRUE(two.success) << two.error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_TRUE(slurp(second) == data);
}

// The file's system calls, counting the flushes.
class CountingCalls : public vok::platform::EnvWrapper {
 public:
  CountingCalls() : EnvWrapper(vok::platform::Env::standard()) {}
  int syncData(int fd) override {
    ++syncs;
    return EnvWrapper::syncData(fd);
  }
  std::shared_ptr<vok::platform::KeyValues> store() override { return wrapped; }
  std::atomic<int> syncs{0};
  std::shared_ptr<vok::platform::KeyValues> wrapped;
};

// Notes each range entry written without a flush of the partial file since
// the one before.
class FlushOrderStore : public vok::platform::KeyValuesWrapper {
 public:
  FlushOrderStore(std::shared_ptr<KeyValues> target, CountingCalls& calls)
      : KeyValuesWrapper(std::move(target)), calls_(calls) {}
  bool setEntry(const std::string& key, const std::string& field, const std::string& value,
                VOKErrorPtr& error) override {
    if (field.rfind("range ", 0) == 0) {
      std::lock_guard lock(mutex);
      ranges.push_back(field);
      if (calls_.syncs <= flushesSeen) unflushed.push_back(field);
      flushesSeen = calls_.syncs;
    }
    return KeyValuesWrapper::setEntry(key, field, value, error);
  }
  std::mutex mutex;
  std::vector<std::string> ranges, unflushed;
  int flushesSeen = 0;

 private:
  CountingCalls& calls_;
};

TEST_F(ResumableDownload, EveryRangeIsRecordedOnlyAfterThePartialFileIsFlushed) {
  const std::string data = patterned(4 * kRange + 1, 35);
  emulator().putObject("resume", "big", data);
  auto env = std::make_shared<CountingCalls>();
  CountingCalls& calls = *env;
  auto store = std::make_shared<FlushOrderStore>(vok::platform::StandardStore::get(), calls);
  env->wrapped = store;
  const auto object = vok::core::describeRequest(
      bucket, "big", VOKClient::sharedInstanceManage()->requestSettings());
  vok::files::ResumableDownloadSettings settings{.target = target,
                                                 .bucket = "resume",
                                                 .key = "big",
                                                 .request = rangeRequests(object),
                                                 .env = env};
  const VOKErrorPtr error = vok::files::runResumableDownload(settings);
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(slurp(target) == data);
  std::lock_guard lock(store->mutex);
  EXPECT_EQ(store->ranges.size(), 5u);
  EXPECT_TRUE(store->unflushed.empty()) << store->unflushed.front();
}

TEST_F(ResumableDownload, NoProgressIsReportedOnceCancelHasReturned) {
  emulator().putObject("resume", "big", patterned(4 * kRange, 36));
  auto file = handle(3);
  Signal inside, returned;
  std::atomic<bool> cancelReturned{false};
  std::atomic<int> calls{0}, lateCalls{0};
  Outcome outcome;
  const std::weak_ptr<VOKFile> weak = file;
  std::atomic<bool> held{false};
  file->resumableDownloadTo(target, outcome.done(), [&](float fraction) {
    if (cancelReturned) ++lateCalls;
    ++calls;
    // Past the first range, which runs alone.
    if (fraction <= 0.3f || held.exchange(true)) return;
    inside.set();
    // Held until the cancel has begun, while the other ranges go on.
    const auto self = weak.lock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

}  // namespace
