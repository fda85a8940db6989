// What a resumed or repeated upload leaves behind and what it refuses to
// reuse: no abandoned upload at the service, no kept id that cannot be
// sent, no parts of another part size, no store that cannot be read.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// These tests make a resumable upload fail, run it again, and read the emulator's journal, the
// stored object and the progress store to see what was reused. A run's state outlives its file
// object in that store, under keys built from object key, path hash and modification date, so the
// file must stay untouched between runs that are to resume. resetEmulator() empties the journal
// but not the store. The sums given to waitForJournal() add up the expected requests; the wait
// matters because an entry can land after the client has its answer. Sizes are counted in blocks
// of 256 KiB, the default part size.
constexpr std::size_t kBlock = 262144;

// Stream iterators copy the raw bytes without skipping whitespace; a file that cannot be opened
// gives an empty string.
std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MultipartResume : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  // Looks into the shared store through a connection of its own and gives nullopt when no id is
  // kept. The key has to be put together exactly as the uploader does it, with an empty date when
  // the file has none to read; a different layout would look like a dropped id.
  std::optional<std::string> keptId(const std::string& key, const std::string& path) {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    return store.stringForKey("uploadId" + key + VOKMultipart::hashOfPath(path) + date, error);
  }
  // Makes one part fail for a whole run: the three error answers match the three tries counted in
  // the journal sums. The & ends the number, so 3 does not also match 30. The emulator is a
  // parameter because one test starts its own.
  void failPart(vok::emulator::Emulator& e, int number) {
    auto fault =
        makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=" + std::to_string(number) + "&");
    fault.count = 3;
    e.addFault(fault);
  }

  TempDir dir;
};

// Uploads the emulator keeps in its data folder that nothing completed or
// aborted.
std::size_t openUploads(const std::filesystem::path& data) {
  std::size_t n = 0;
  if (!std::filesystem::exists(data / "uploads")) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(data / "uploads")) {
    // Adds 1 for an upload's directory and 0 for anything else, tmp included.
    n += entry.is_directory() && entry.path().filename() != "tmp";
  }
  return n;
}

TEST_F(MultipartResume, AResumedRunLeavesNoAbandonedUploadAtTheService) {
  // A separate emulator with a data folder, since open uploads are counted from directories on
  // disk. It has its own faults and journal, hence service and not emulator() below.
  auto options = EmulatorEnvironment::defaultOptions();
  const auto data = dir.path() / "data";
  options.dataDir = data.string();
  vok::emulator::Emulator service(options);
  service.start();
  auto bucket = VOKBucket::initWithBucket("abandon");
  bucket->setVokHostId(service.hostId());
  bucket->setAcl(ACL_PUBLIC_READ_WRITE);
  const std::string path = dir.write("file.bin", patterned(4 * kBlock, 2));

  failPart(service, 3);
  Outcome first;
  resumable(bucket, "abandon", path, first);
  ASSERT_FALSE(first.success);
  // One initiate, parts 1 and 2, then three tries of part 3: six requests.
  ASSERT_TRUE(service.waitForJournal(1 + 2 + 3, kWait));
  EXPECT_EQ(openUploads(data), 1u) << "the kept one";

  // clearFaults() keeps the journal, so the next wait counts on from six: an initiate, an abort,
  // parts 3 and 4 and the completion make eleven.
  service.clearFaults();
  Outcome second;
  resumable(bucket, "abandon", path, second);
  ASSERT_TRUE(second.success) << second.error->description();
  EXPECT_EQ(service.object("abandon", "abandon")->data, patterned(4 * kBlock, 2));
  // The upload the resumed run's initiate request was issued is given up.
  ASSERT_TRUE(service.waitForJournal(6 + 1 + 1 + 2 + 1, kWait));
  EXPECT_EQ(openUploads(data), 0u);
}

TEST_F(MultipartResume, AKeptIdThatCannotServeTheUploadIsDropped) {
  // An id holding bytes a URL cannot carry raw, which the service never
  // issued: encoded, it goes out and is refused as unknown (sent raw it
  // would be refused before sending); either way no later run may reuse it.
  const std::string path = dir.write("refused.bin", patterned(2 * kBlock, 3));
  auto bucket = fileBucket("refusedid");
  // The $ limits the scripted answer to the initiate request, whose target ends in ?uploads.
  auto fault = makeFault(FaultKind::Scripted, "POST", "\\?uploads$");
  fault.scripted.status = 200;
  fault.scripted.body =
      "<InitiateMultipartUploadResult><UploadId>no blanks\nhere</UploadId>"
      "</InitiateMultipartUploadResult>";
  emulator().addFault(fault);
  Outcome first;
  resumable(bucket, "refused", path, first);
  ASSERT_FALSE(first.success);
  ASSERT_TRUE(first.error);
  // Looked up before the second run, which keeps records of its own under the same key.
  EXPECT_FALSE(keptId("refused", path)) << "a kept id that cannot be sent blocks every run";

  resetEmulator();
  Outcome second;
  resumable(bucket, "refused", path, second);
  ASSERT_TRUE(second.success) << second.error->description();
  EXPECT_EQ(emulator().object("refusedid", "refused")->data, patterned(2 * kBlock, 3));
}

TEST_F(MultipartResume, ARunWithAnotherPartSizeStartsAfresh) {
  const std::size_t size = 5 * kBlock;
  const std::string path = dir.write("sizes.bin", patterned(size, 4));
  auto bucket = fileBucket("partsize");
  // Every run gets a new file object, so what carries over comes from the store. A failed
  // assertion in here leaves just the lambda, so the callers check the outcome themselves.
  const auto run = [&](std::optional<std::uint64_t> partSize, Outcome& outcome) {
    auto file = VOKFile::initWithBucket(bucket, "sizes");
    file->setPath(path, "application/octet-stream");
    file->setPartSize(partSize);
    file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
  };
  const auto partLengths = [&] {
    std::vector<std::uint64_t> lengths;
    for (const auto& e : emulator().journal()) {
      // Refused tries are left out, so a part that failed and was repeated counts once.
      if (partNumberOf(e.target) > 0 && e.status < 300) lengths.push_back(e.bodyLength);
    }
    return lengths;
  };

  // In parts of three blocks the five-block file has two, of 3 and 2 blocks. Part 1 is accepted
  // and recorded, part 2 fails.
  failPart(emulator(), 2);
  Outcome first;
  run(3 * kBlock, first);
  ASSERT_FALSE(first.success);
  ASSERT_TRUE(emulator().waitForJournal(1 + 1 + 3, kWait));
  // Read now, while the failed run's id is still the kept one.
  const std::string firstId = *keptId("sizes", path);

  resetEmulator();
  Outcome second;
  run(std::nullopt, second);
  ASSERT_TRUE(second.success) << second.error->description();
  ASSERT_TRUE(emulator().waitForJournal(1 + 1 + 5 + 1, kWait));
  // Had the old part 1 been taken over, it would stand for three blocks where the new numbering
  // expects one, and with parts 2 to 5 the object would come to 3 + 4 = 7 blocks.
  EXPECT_EQ(partLengths(), std::vector<std::uint64_t>(5, kBlock)) << "all five, from part 1";
  for (const auto& e : emulator().journal()) {
    if (partNumberOf(e.target) > 0) {
      EXPECT_EQ(e.target.find(firstId), std::string::npos);
    }
  }
  EXPECT_EQ(emulator().object("partsize", "sizes")->data, patterned(size, 4));

  // Records written before part sizes were recorded count as 256 KiB: a
  // default run resumes them.
  resetEmulator();
  failPart(emulator(), 3);
  Outcome third;
  run(std::nullopt, third);
  ASSERT_FALSE(third.success);
  {
    // Takes away the size record alone and leaves the id and the accepted parts. The inner scope
    // ends this store object before the next run.
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    ASSERT_TRUE(store.removeObjectForKey(
        "partSize" + std::string("sizes") + VOKMultipart::hashOfPath(path) + date, error));
  }
  ASSERT_TRUE(emulator().waitForJournal(1 + 2 + 3, kWait));
  // The wait above comes first so that late entries of the third run cannot count among the fourth
  // run's parts.
  resetEmulator();
  Outcome fourth;
  run(std::nullopt, fourth);
  ASSERT_TRUE(fourth.success);
  EXPECT_EQ(partLengths().size(), 3u) << "parts 3 to 5 only";
}

// The record as earlier releases wrote it: the upload id and the whole map
// of parts, each under its key, and no part size. It resumes where it was.
TEST_F(MultipartResume, ARecordOfAnEarlierReleaseResumes) {
  const std::string path = dir.write("earlier.bin", patterned(5 * kBlock, 5));
  auto bucket = fileBucket("earlier");
  failPart(emulator(), 3);
  Outcome first;
  resumable(bucket, "earlier", path, first);
  ASSERT_FALSE(first.success);
  const std::string names = "earlier" + VOKMultipart::hashOfPath(path) +
                            VOKMultipart::modificationDateOfPath(path).value_or("");
  {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto id = store.stringForKey("uploadId" + names, error);
    const auto parts = store.dictionaryForKey("savedPart" + names, error);
    ASSERT_TRUE(id && parts);
    ASSERT_EQ(parts->size(), 2u);
    for (const char* prefix : {"uploadId", "savedPart", "partSize"}) {
      ASSERT_TRUE(store.removeObjectForKey(prefix + names, error));
    }
    ASSERT_TRUE(store.setObject(*id, "uploadId" + names, error));
    ASSERT_TRUE(store.setObject(*parts, "savedPart" + names, error));
    ASSERT_TRUE(store.synchronize(error));
  }
  ASSERT_TRUE(emulator().waitForJournal(1 + 2 + 3, kWait));
  resetEmulator();
  Outcome second;
  resumable(bucket, "earlier", path, second);
  ASSERT_TRUE(second.success) << second.error->description();
  std::vector<int> sent;
  for (const auto& e : emulator().journal()) {
    if (partNumberOf(e.target) > 0) sent.push_back(partNumberOf(e.target));
  }
  EXPECT_EQ(sent, (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(emulator().object("earlier", "earlier")->data, patterned(5 * kBlock, 5));
}

TEST_F(MultipartResume, APartSizeOutOfRangeFailsBeforeAnyRequest) {
  const std::string path = dir.write("bad.bin", patterned(10, 4));
  auto bucket = fileBucket("badsize");
  // The values just outside the range on both sides: zero, and one more than the largest size.
  for (const std::uint64_t bad : {std::uint64_t{0}, VOKMultipart::kMaxPartSize + 1}) {
    SCOPED_TRACE(bad);
    resetEmulator();
    auto file = VOKFile::initWithBucket(bucket, "bad");
    file->setPath(path, "application/octet-stream");
    file->setPartSize(bad);
    Outcome outcome;
    file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(emulator().journal().empty());
  }
}

TEST_F(MultipartResume, UnderTheS3ProfilePartsAre8MiBAndAtLeast5MiB) {
  auto client = VOKClient::init();
  client->setServiceProfile(VOKServiceProfile::S3);
  auto bucket = fileBucket("s3parts");
  const auto upload = [&](const std::string& key, const std::string& path,
                          std::optional<std::uint64_t> partSize, Outcome& outcome) {
    auto file = VOKFile::initWithBucket(bucket, key);
    file->setClient(client);
    file->setPath(path, "application/octet-stream");
    file->setPartSize(partSize);
    file->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
  };
  const std::size_t size = (8u << 20) + 5;
  const std::string path = dir.write("s3.bin", patterned(size, 31));
  Outcome fine;
  upload("s3-default", path, std::nullopt, fine);
  ASSERT_TRUE(fine.success) << fine.error->description();
  ASSERT_TRUE(emulator().waitForJournal(1 + 2 + 1, kWait));
  std::vector<std::uint64_t> lengths;
  for (const auto& e : emulator().journal()) {
    if (partNumberOf(e.target) > 0) lengths.push_back(e.bodyLength);
  }
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{8u << 20, 5}));

  // At the smallest part such stores take: one byte under it is refused
  // before anything is sent, the size itself goes out.
  struct Case {
    const char* label;
    std::uint64_t partSize;
    std::vector<std::uint64_t> parts;  // empty: refused
  };
  const Case cases[] = {
      {"5 MiB - 1", (5u << 20) - 1, {}},
      {"5 MiB", 5u << 20, {5u << 20, (3u << 20) + 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    resetEmulator();
    Outcome outcome;
    const std::string key = "s3-edge-" + std::to_string(c.partSize);
    upload(key, path, c.partSize, outcome);
    if (c.parts.empty()) {
      EXPECT_FALSE(outcome.success);
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
      EXPECT_TRUE(emulator().journal().empty());
      continue;
    }
    ASSERT_TRUE(outcome.success) << outcome.error->description();
    ASSERT_TRUE(emulator().waitForJournal(1 + c.parts.size() + 1, kWait));
    std::vector<std::uint64_t> sent;
    for (const auto& e : emulator().journal()) {
      if (partNumberOf(e.target) > 0) sent.push_back(e.bodyLength);
    }
    EXPECT_EQ(sent, c.parts);
    const auto object = emulator().object("s3parts", key);
    EXPECT_TRUE(object && object->data == patterned(size, 31));
  }
}

TEST_F(MultipartResume, AnUnreadableStoreIsMovedAsideAndTheUploadGoesOn) {
  const std::string path = dir.write("store.bin", patterned(2 * kBlock, 8));
  auto bucket = fileBucket("corrupt");
  // A store of a few hundred kept parts, to be cut in half.
  TempDir scratch;
  const std::string full = (scratch.path() / "s.sqlite3").string();
  {
    vok::platform::KeyValueStore store(full);
    VOKErrorPtr error;
    VOKStringMap parts;
    for (int i = 1; i <= 2000; ++i) parts[std::to_string(i)] = "\"etag" + std::to_string(i) + "\"";
    ASSERT_TRUE(store.setObject(parts, "k", error));
  }
  const std::string real = readBytes(full);
  // Guards the half case: the cut then takes away at least 20000 bytes and not just a short tail.
  ASSERT_GT(real.size(), 40000u);
  struct Case {
    const char* label;
    std::string content;
  };
  const Case cases[] = {
      {"garbage", patterned(64 * 1024, 77)},
      {"half", real.substr(0, real.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A folder per case, so exactly one moved store is expected in it.
    TempDir folder;
    const auto store = folder.path() / "progress.sqlite3";
    { std::ofstream(store, std::ios::binary) << c.content; }
    // The path holds for the whole program, so it is set back right after the upload, before an
    // assertion could leave the test.
    VOKMultipart::setProgressStorePath(store.string());
    LogCapture log(false);
    Outcome outcome;
    resumable(bucket, std::string("k-") + c.label, path, outcome);
    VOKMultipart::setProgressStorePath(progressStorePath());
    EXPECT_TRUE(outcome.success) << outcome.error->description();
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      const auto name = entry.path().filename().string();
      // rfind at position 0 tests for a prefix. SQLite's -wal and -shm side files may lie beside
      // the moved store and are not counted.
      if (name.rfind("progress.sqlite3.unreadable-", 0) == 0 &&
          name.find("-wal") == std::string::npos && name.find("-shm") == std::string::npos) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(readBytes(aside[0]) == c.content) << "kept for anyone who wants to look";
    int warnings = 0;
    for (const auto& line : log.lines()) {
      // One warning is expected per case, and it must name the moved file so that a reader of the
      // log can find it.
      if (line.rfind("VOK_WARNING: ", 0) == 0) {
        ++warnings;
        EXPECT_NE(line.find(aside[0].string()), std::string::npos) << line;
      }
    }
    EXPECT_EQ(warnings, 1);
    // The label is part of the key, so the object of one case cannot stand in for that of the
    // other.
    const auto object = emulator().object("corrupt", std::string("k-") + c.label);
    EXPECT_TRUE(object && object->data == patterned(2 * kBlock, 8));
  }
}

}  // namespace
