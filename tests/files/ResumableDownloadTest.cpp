// The resumable download: a run that fails or is cancelled keeps its
// finished ranges and a later run fetches only the others with If-Match; a
// changed object, or a partial file gone or cut, starts afresh in the same
// call; two downloads to one file exclude each other; objects that gain
// nothing from records keep none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "FileTestSupport.h"
#include "files/DownloadRecord.h"
#include "files/RangedDownload.h"
#include "platform/files/DownloadFile.h"
#include "platform/system/RangeChecksum.h"

using vok::emulator::FaultKind;
using vok::files::kDownloadRangeSize;
using namespace vok::test;

namespace {

constexpr std::uint64_t kRange = kDownloadRangeSize;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The index of the range a GET asked for ("bytes=B-E"), or -1 for a GET of
// the whole object.
int rangeIndexOf(const vok::emulator::JournalEntry& e) {
  const std::string range = e.header("Range");
  if (range.empty()) return -1;
  return static_cast<int>(std::stoull(range.substr(range.find('=') + 1)) / kRange);
}

// The record of the download to `target`, as the download names it.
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

  std::shared_ptr<VOKFile> handle(int ranges = 1) {
    auto file = VOKFile::initWithBucket(bucket, "big");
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
  void failAtRangeThree(const std::string& data) {
    emulator().putObject("resume", "big", data);
    auto fault = makeFault(FaultKind::ResetAfterBytes, "GET");
    fault.skip = 1;
    fault.count = 3;
    fault.afterBytes = 2 * kRange + 1000;
    emulator().addFault(fault);
    VOKErrorPtr error;
    handle()->resumableDownloadTo(target, error);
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
  ASSERT_NO_FATAL_FAILURE(failAtRangeThree(data));
  EXPECT_EQ(slurp(target), "old");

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
  EXPECT_EQ(fetched(), (std::multiset<int>{3, 4, 5}));
  EXPECT_EQ(gets().size(), 1u) << "one range at a time, the missing ones come in one request";
  const std::string etag = emulator().object("resume", "big")->etag;
  for (const auto& e : gets()) EXPECT_EQ(e.header("If-Match"), etag) << e.header("Range");
  {
    std::lock_guard lock(outcome.mutex);
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0], std::make_pair(3 * kRange, std::uint64_t{data.size()}));
    ASSERT_FALSE(outcome.progress.empty());
    EXPECT_FLOAT_EQ(outcome.progress.front(),
                    static_cast<float>(3 * kRange) / static_cast<float>(data.size()));
    EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
    EXPECT_FLOAT_EQ(outcome.progress.back(), 1.0f);
  }
  // Nothing left: the next download starts from the first range.
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
  EXPECT_FALSE(kept());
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
    EXPECT_EQ(all[0].status, 412);
    EXPECT_EQ(rangeIndexOf(all[0]), 3);
    EXPECT_FALSE(all[1].hasHeader("If-Match"));
    std::multiset<int> expected;
    for (int i = 0; i < static_cast<int>((newSize + kRange - 1) / kRange); ++i) expected.insert(i);
    EXPECT_EQ(fetched(), expected);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
    bool said = false;
    for (const auto& line : log.lines()) said = said || line.find("afresh") != std::string::npos;
    EXPECT_TRUE(said);
  }
}

TEST_F(ResumableDownload, APartialFileGoneOrResizedStartsAfresh) {
  const std::string data = patterned(4 * kRange + 9, 5);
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
  handle()->resumableDownloadTo(target, first.done(), nullptr);
  ASSERT_TRUE(emulator().waitForHeldReplies(1, std::chrono::seconds(60)));

  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_BUSY);
  EXPECT_NE(error->description().find("another download to this file is in progress"),
            std::string::npos)
      << error->description();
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
  ASSERT_TRUE(outcome.wait());
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  EXPECT_NE(outcome.error->description().find("cancelled"), std::string::npos);
  EXPECT_EQ(outcome.error->details().count("Resume"), 1u);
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
  fault.count = 3;
  emulator().addFault(fault);
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  ASSERT_TRUE(error);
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
  handle()->resumableDownloadTo(target, outcome.done(), [&](float) { sawRecord |= !!kept(); });
  ASSERT_TRUE(outcome.wait());
  ASSERT_TRUE(outcome.success) << outcome.error->description();
  EXPECT_TRUE(slurp(target) == data);
  EXPECT_FALSE(sawRecord);
  ASSERT_EQ(gets().size(), 2u);
  EXPECT_FALSE(gets()[1].hasHeader("If-Match"));
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST_F(ResumableDownload, AStoreThatCannotBeUsedFailsBeforeAnythingIsSent) {
  emulator().putObject("resume", "big", patterned(2 * kRange, 11));
  // A folder where the store's file should be.
  const std::string blocked = (dir.path() / "store").string();
  std::filesystem::create_directory(blocked);
  vok::platform::StandardStore::setStore(std::make_shared<vok::platform::KeyValueStore>(blocked));
  VOKErrorPtr error;
  handle()->resumableDownloadTo(target, error);
  vok::platform::StandardStore::setStore(nullptr);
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
    handle(ranges)->resumableDownloadTo(target, outcome.done(), nullptr);
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.success);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(gets().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
