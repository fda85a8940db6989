// The resumable upload against the emulator, with its progress kept in a
// real SQLite file: part sizes and fractions, resuming after a failure, the
// records, the exact requests and the one outcome of every run.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "FileTestSupport.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Each test writes a patterned file, runs the resumable upload on it, and compares three views of
// the result: the Outcome filled in by the callbacks, the emulator's journal and stored object,
// and the records read straight from the progress store. Faults are set up before the run they are
// meant for. The emulator is shared, so the fixture resets it before each test, and tests with
// several runs reset it between them to start with an empty journal. Kept progress outlives such a
// reset, which is what lets a second run resume. Sizes are given in blocks of 262144 bytes, the
// length of a full part.
constexpr std::size_t kBlock = 262144;

class Multipart : public ::testing::Test {
 protected:
  void SetUp() override { resetEmulator(); }

  // The seed picks the content: the same size with another seed gives a file of equal length and
  // different bytes. Writing to a name again replaces that file.
  std::string file(const std::string& name, std::size_t size, unsigned seed = 1) {
    return dir.write(name, patterned(size, seed));
  }
  std::vector<vok::emulator::JournalEntry> requests() { return emulator().journal(); }
  // A request is journaled once its reply is out, which may be after the
  // client has it: wait for a run's last one before the next run.
  void settle(std::size_t requests) { ASSERT_TRUE(emulator().waitForJournal(requests, kWait)); }
  // Picks out the part uploads in journal order. Initiate and complete requests carry no part
  // number and drop out, while a part sent three times appears three times. The list is a
  // snapshot, so a later call may hold more entries.
  std::vector<vok::emulator::JournalEntry> parts() {
    std::vector<vok::emulator::JournalEntry> out;
    for (auto& e : requests()) {
      if (partNumberOf(e.target) > 0) out.push_back(e);
    }
    return out;
  }
  // Opens the store file on its own and rebuilds the record's key from the object key, the path's
  // hash and the file's current modification date. The key here must match the one the upload
  // writes. Once the file has changed, the date differs and this no longer finds the older record.
  std::optional<VOKStringMap> savedParts(const std::string& key, const std::string& path) {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    return store.dictionaryForKey("savedPart" + key + VOKMultipart::hashOfPath(path) + date, error);
  }
  // Built like the key in savedParts, with another prefix: the upload id and the part records are
  // two separate entries, so tests check that both are gone.
  std::optional<std::string> keptId(const std::string& key, const std::string& path) {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    return store.stringForKey("uploadId" + key + VOKMultipart::hashOfPath(path) + date, error);
  }
  // Makes the first sends of one part fail. The client sends a request three times before it gives
  // up, so the default of 3 ends the upload, where a single failure would be repeated away. The
  // "&" after the number keeps part 1 from also matching part 10, and works because the upload id
  // follows the part number in the target.
  void failPart(int number, int status = 500, int sends = 3) {
    auto fault =
        makeFault(FaultKind::ErrorStatus, "PUT", "partNumber=" + std::to_string(number) + "&");
    fault.status = status;
    fault.errorCode = status == 403 ? "AccessDenied" : "InternalError";
    fault.count = sends;
    emulator().addFault(fault);
  }

  TempDir dir;
  std::shared_ptr<VOKBucket> bucket = fileBucket("multipart");
};

TEST_F(Multipart, PartSizesAndProgressFractionsAtTheBlockBoundary) {
  struct Case {
    std::size_t size;
    std::vector<std::uint64_t> partSizes;
  };
  // A file of exactly one block gives one part and no empty second one; one byte more gives a part
  // of 1 byte. The last case is 786425 bytes: two full parts and one of 262137.
  const Case cases[] = {
      {kBlock, {kBlock}},
      {kBlock + 1, {kBlock, 1}},
      {3 * kBlock - 7, {kBlock, kBlock, kBlock - 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    resetEmulator();
    const std::string key = "sizes-" + std::to_string(c.size);
    const std::string path = file(key, c.size);
    Outcome outcome;
    resumable(bucket, key, path, outcome);
    ASSERT_TRUE(outcome.success) << (outcome.error ? outcome.error->description() : "");
    // The outcome callback runs on a thread other than the one that started the upload.
    EXPECT_NE(outcome.outcomeThread, std::this_thread::get_id());

    std::vector<std::uint64_t> sizes;
    for (const auto& p : parts()) sizes.push_back(p.bodyLength);
    EXPECT_EQ(sizes, c.partSizes);
    // Progress is the bytes accepted so far over the file size, reported once per part. For 262145
    // bytes that is 262144/262145 and then 1. The floats are compared exactly, so the same
    // conversion and division have to be used on both sides.
    std::vector<float> expected;
    std::uint64_t done = 0;
    for (auto s : c.partSizes) {
      done += s;
      expected.push_back(static_cast<float>(done) / static_cast<float>(c.size));
    }
    EXPECT_EQ(outcome.progress, expected);
    EXPECT_EQ(outcome.progress.back(), 1.0f);
    const auto object = emulator().object("multipart", key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->data, patterned(c.size));
    // Completion removes the kept progress.
    EXPECT_FALSE(savedParts(key, path));
    EXPECT_FALSE(keptId(key, path));
  }
}

TEST_F(Multipart, RequestFormsInitiatePartsAndCompleteInOrder) {
  const std::string path = file("forms", kBlock + 10);
  Outcome outcome;
  resumable(bucket, "dir/forms.bin", path, outcome);
  ASSERT_TRUE(outcome.success);
  // A request is journaled once its reply is out, which may be after the
  // client has it.
  ASSERT_TRUE(emulator().waitForJournal(4, kWait));
  const auto journal = requests();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].target, "/dir/forms.bin?uploads");
  // The emulator issues the id, so the test cannot know it beforehand. It is read from the first
  // part, and the second part and the complete request must then carry the same one.
  const std::string id = queryValue(journal[1].target, "uploadId");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(journal[1].target, "/dir/forms.bin?partNumber=1&uploadId=" + id);
  EXPECT_EQ(journal[2].target, "/dir/forms.bin?partNumber=2&uploadId=" + id);
  EXPECT_EQ(journal[3].method, "POST");
  EXPECT_EQ(journal[3].target, "/dir/forms.bin?uploadId=" + id);
  // Each part is sent with a digest of its body. The content type belongs to the object as a
  // whole, so the part has none.
  EXPECT_TRUE(journal[1].hasHeader("Content-Md5"));
  EXPECT_EQ(journal[1].header("Content-Type"), "");
}

TEST_F(Multipart, AnEmptyFileSendsNoPartAndAnEmptyPartList) {
  const std::string path = file("empty", 0);
  Outcome outcome;
  resumable(bucket, "empty", path, outcome);
  EXPECT_EQ(outcome.outcomes, 1);
  EXPECT_TRUE(outcome.progress.empty());
  ASSERT_TRUE(emulator().waitForJournal(2, kWait));
  const auto journal = requests();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].target, "/empty?uploads");
  EXPECT_EQ(journal[1].method, "POST");
  // Only the length is compared: the two tags and the line break between them come to 52 bytes, so
  // a list with even one part in it would not fit.
  EXPECT_EQ(journal[1].bodyLength,
            std::string("<CompleteMultipartUpload>\n</CompleteMultipartUpload>").size());
}

TEST_F(Multipart, AFailedPartResumesFromTheKeptRecordsWithTheKeptUploadId) {
  // Four blocks and a byte: parts 1 to 3 are accepted, part 4 fails three
  // times, so the records hold parts 1 to 3.
  const std::size_t size = 4 * kBlock + 1;
  const std::string path = file("resume", size);
  failPart(4);
  Outcome first;
  resumable(bucket, "resume", path, first);
  EXPECT_FALSE(first.success);
  EXPECT_EQ(first.outcomes, 1);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code(), 500);
  // One initiate, one send each for parts 1 to 3, and three sends of part 4. Without this wait a
  // late entry could land in the journal after the reset below and be counted for the second run.
  settle(1 + 3 + 3);
  const auto kept = savedParts("resume", path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  const std::string firstId = queryValue(parts().front().target, "uploadId");
  EXPECT_EQ(keptId("resume", path), firstId);

  // The fault is spent after its three sends, so part 4 now goes through. The parts accepted in
  // the first run are still held by the emulator, or the completed object could not be whole.
  resetEmulator();
  Outcome second;
  resumable(bucket, "resume", path, second);
  ASSERT_TRUE(second.success) << second.error->description();
  std::vector<int> numbers;
  for (const auto& p : parts()) {
    numbers.push_back(partNumberOf(p.target));
    // The upload id just issued is dropped for the kept one.
    EXPECT_EQ(queryValue(p.target, "uploadId"), firstId);
  }
  EXPECT_EQ(numbers, (std::vector<int>{4, 5}));
  EXPECT_EQ(parts()[0].bodyLength, kBlock);
  EXPECT_EQ(parts()[1].bodyLength, 1u);
  // The fractions count the kept parts as well: the first report comes after part 4 and is
  // 1048576/1048577, not the share of this run alone.
  EXPECT_EQ(second.progress, (std::vector<float>{static_cast<float>(4 * kBlock) / size, 1.0f}));
  const auto object = emulator().object("multipart", "resume");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->data, patterned(size));
  EXPECT_FALSE(savedParts("resume", path));
}

TEST_F(Multipart, APartRefusedWith403EndsWithOneOutcomeAndNoCompleteRequest) {
  const std::string path = file("refused", 3 * kBlock);
  failPart(2, 403);
  Outcome outcome;
  resumable(bucket, "refused", path, outcome);
  // A 403 is repeated like a 500: one initiate, one send of part 1, three of part 2.
  settle(1 + 1 + 3);
  EXPECT_EQ(outcome.outcomes, 1);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code(), 403);
  EXPECT_EQ(outcome.error->details().at("Code"), "AccessDenied");
  // Only the complete request has the upload id as its first parameter. In a part request it comes
  // after the part number and is preceded by "&", so this search does not match parts.
  for (const auto& e : requests()) EXPECT_EQ(e.target.find("?uploadId="), std::string::npos);
  // Part 1 was accepted before the refusal, and its record stays for a later run.
  EXPECT_EQ(savedParts("refused", path)->size(), 1u);
}

TEST_F(Multipart, AModifiedFileStartsAfreshAndTheOldRecordsStay) {
  const std::string path = file("modified", 3 * kBlock);
  failPart(2);
  Outcome first;
  resumable(bucket, "modified", path, first);
  ASSERT_FALSE(first.success);
  settle(1 + 1 + 3);
  // Taken before the file is rewritten, since the old record's key cannot be rebuilt from the
  // changed file.
  const auto oldDate = VOKMultipart::modificationDateOfPath(path);
  ASSERT_TRUE(savedParts("modified", path));

  // Same size and new content, with the modification time set back to the
  // old one (as cp -p or rsync -t would): still another file.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  dir.write("modified", patterned(3 * kBlock, 7));
  // UTIME_OMIT leaves the access time as it is; only the modification time is put back.
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Size and modification time are now both the same as before, so the date string has to draw on
  // something more than these two. Otherwise the second run would join parts of the old content to
  // parts of the new.
  ASSERT_NE(VOKMultipart::modificationDateOfPath(path), oldDate);

  resetEmulator();
  Outcome second;
  resumable(bucket, "modified", path, second);
  ASSERT_TRUE(second.success);
  EXPECT_EQ(partNumberOf(parts().front().target), 1);
  EXPECT_EQ(emulator().object("multipart", "modified")->data, patterned(3 * kBlock, 7));

  // savedParts would use the file's new date, so the old record is looked up with the date saved
  // earlier.
  vok::platform::KeyValueStore store(progressStorePath());
  VOKErrorPtr error;
  EXPECT_TRUE(store.dictionaryForKey(
      "savedPartmodified" + VOKMultipart::hashOfPath(path) + *oldDate, error));
}

TEST_F(Multipart, FailuresOfTheInitiateAndCompleteRequests) {
  struct Case {
    const char* name;
    const char* pattern;
    std::size_t requests;  // in the journal
    bool recordsAfter;
  };
  // The initiate case ends after its three sends. The complete case has one initiate, two parts
  // and three sends of the complete request, 6 in all. In both, no part records are left under
  // this file's key, even though the second had two parts accepted.
  const Case cases[] = {
      {"initiate", "\\?uploads$", 3, false},
      {"complete", "\\?uploadId=", 1 + 2 + 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string key = std::string("fails-") + c.name;
    const std::string path = file(key, 2 * kBlock);
    auto fault = makeFault(FaultKind::ErrorStatus, "POST", c.pattern);
    fault.count = 3;
    emulator().addFault(fault);
    Outcome outcome;
    resumable(bucket, key, path, outcome);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.outcomes, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), 500);
    ASSERT_TRUE(emulator().waitForJournal(c.requests, kWait));
    EXPECT_EQ(requests().size(), c.requests);
    EXPECT_EQ(savedParts(key, path).has_value(), c.recordsAfter);
  }
}

TEST_F(Multipart, AKeptUploadTheServiceForgotIsStartedAfreshUnderTheNewId) {
  const std::string path = file("forgotten", 3 * kBlock);
  failPart(2);
  Outcome first;
  resumable(bucket, "forgotten", path, first);
  settle(1 + 1 + 3);
  ASSERT_TRUE(savedParts("forgotten", path));
  // Copied out now because the second run removes the entry.
  const std::string keptUpload = *keptId("forgotten", path);

  // The service no longer knows the kept upload (the emulator answers the
  // real NoSuchUpload once its uploads are gone; a scripted reply stands for
  // that here).
  resetEmulator();
  // The pattern names the kept id, so parts sent under a newly issued id are not touched by the
  // fault.
  auto fault = makeFault(FaultKind::Scripted, "PUT", "uploadId=" + keptUpload);
  fault.scripted.status = 404;
  fault.scripted.headers = {{"Content-Type", "application/xml"}};
  fault.scripted.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchUpload</Code>"
      "<Message>The specified upload does not exist.</Message></Error>";
  fault.count = 3;
  emulator().addFault(fault);
  Outcome second;
  resumable(bucket, "forgotten", path, second);
  ASSERT_TRUE(second.success) << second.error->description();
  // One initiate, three refused sends under the kept id, then parts 1 to 3 and the complete
  // request under the new id. The run's own initiate already supplies that id, so no second one is
  // counted.
  settle(1 + 3 + 3 + 1);
  std::vector<int> numbers;
  for (const auto& p : parts()) {
    if (queryValue(p.target, "uploadId") != keptUpload) numbers.push_back(partNumberOf(p.target));
  }
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
  // Part 1 is sent again and progress starts over from it. Had the old record still been counted,
  // the first value would be 2/3.
  EXPECT_EQ(second.progress.front(), 1.0f / 3);
  EXPECT_EQ(emulator().object("multipart", "forgotten")->data, patterned(3 * kBlock));
  EXPECT_FALSE(savedParts("forgotten", path));
}

// Here no upload was kept beforehand, so the lost upload is the run's own. It is not started
// afresh as a kept one is: the run fails, and clearing both entries makes the next run begin with
// part 1.
TEST_F(Multipart, NoSuchUploadMidWayEndsTheRunAndClearsTheRecords) {
  const std::string path = file("midway", 3 * kBlock);
  auto fault = makeFault(FaultKind::Scripted, "PUT", "partNumber=2&");
  fault.scripted.status = 404;
  fault.scripted.body = "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>";
  fault.count = 3;
  emulator().addFault(fault);
  Outcome outcome;
  resumable(bucket, "midway", path, outcome);
  ASSERT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error->details().at("Code"), "NoSuchUpload");
  EXPECT_FALSE(savedParts("midway", path));
  EXPECT_FALSE(keptId("midway", path));
}

TEST_F(Multipart, RepliesThatLackWhatTheUploadNeedsFailClearly) {
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
    std::string body;
  };
  // Both replies have status 200, yet the upload cannot go on: without an upload id no part can be
  // addressed, and without an ETag the part cannot be listed in the complete request.
  const Case cases[] = {
      {"no UploadId", "POST", "\\?uploads$", "<InitiateMultipartUploadResult/>"},
      {"no ETag", "PUT", "partNumber=1&", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetEmulator();
    const std::string key = std::string("lacking-") + c.method;
    const std::string path = file(key, 2 * kBlock);
    auto fault = makeFault(FaultKind::Scripted, c.method, c.pattern);
    fault.scripted.status = 200;
    fault.scripted.body = c.body;
    emulator().addFault(fault);
    Outcome outcome;
    resumable(bucket, key, path, outcome);
    EXPECT_EQ(outcome.outcomes, 1);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), VOK_CLIENT_ERROR_DOMAIN);
    EXPECT_EQ(outcome.error->code(), VOK_CLIENT_ERROR_BAD_REPLY);
    // Nothing follows the reply that lacked it.
    for (const auto& e : requests()) EXPECT_EQ(e.target.find("?uploadId="), std::string::npos);
  }
}

TEST_F(Multipart, TheUploadIdIsReadWholeAcrossEntitiesAndLineBreaks) {
  const std::string path = file("split", 10);
  auto fault = makeFault(FaultKind::Scripted, "POST", "\\?uploads$");
  fault.scripted.status = 200;
  // The reference &#x63; is the letter c and &amp; is an ampersand, so the id reads abcd&ef. An
  // XML parser may hand over such text in several pieces, and keeping only one of them would cut
  // the id short.
  fault.scripted.body =
      "<InitiateMultipartUploadResult><UploadId>ab&#x63;d&amp;ef</UploadId>"
      "</InitiateMultipartUploadResult>";
  emulator().addFault(fault);
  Outcome outcome;
  resumable(bucket, "split", path, outcome);
  ASSERT_FALSE(parts().empty());
  // One id, encoded: sent raw, its "&" would start a second parameter.
  EXPECT_EQ(parts().front().target, "/split?partNumber=1&uploadId=abcd%26ef");
}

// An id holding bytes that mean something in a query goes out as one
// encoded value in the part and complete requests, and is signed as sent: the
// emulator verifies the signature over the query as it arrived, then finds
// no such upload (it never issued the id), where a bad encoding or a
// signature over other bytes would be refused as such.
TEST_F(Multipart, AnUploadIdHoldingQueryBytesIsEncodedAndSignedAsSent) {
  struct Case {
    const char* id;  // as the reply's XML writes it
    const char* sent;
  };
  // The id is first decoded from XML and then percent-encoded: "a&amp;b" is a&b and goes out as
  // a%26b. A literal "%" becomes %25, and a space becomes %20 rather than "+".
  const Case cases[] = {
      {"a&amp;b", "a%26b"}, {"50%", "50%25"}, {"x#y", "x%23y"}, {"a=b+c d", "a%3Db%2Bc%20d"}};
  auto signedBucket = privateBucket("multipart-signed-ids");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    resetEmulator();
    // A key of its own each: a kept id would be used again.
    const std::string key = "ids-" + std::to_string(++n);
    const std::string path = file(key, 10);
    auto fault = makeFault(FaultKind::Scripted, "POST", "\\?uploads$");
    fault.scripted.status = 200;
    fault.scripted.body = std::string("<InitiateMultipartUploadResult><UploadId>") + c.id +
                          "</UploadId></InitiateMultipartUploadResult>";
    emulator().addFault(fault);
    Outcome outcome;
    resumable(signedBucket, key, path, outcome);
    ASSERT_FALSE(parts().empty());
    EXPECT_EQ(parts().front().target, "/" + key + "?partNumber=1&uploadId=" + c.sent);
    // A 404 shows that the request got past the signature check, as the emulator looks for the
    // upload only after it.
    EXPECT_EQ(parts().front().status, 404);
    EXPECT_FALSE(outcome.success);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->details().at("Code"), "NoSuchUpload");
  }
}

TEST_F(Multipart, AMissingFileFailsBeforeAnyRequest) {
  Outcome outcome;
  resumable(bucket, "missing", (dir.path() / "nothing-here").string(), outcome);
  EXPECT_EQ(outcome.outcomes, 1);
  EXPECT_FALSE(outcome.success);
  ASSERT_TRUE(outcome.error);
  // A file that cannot be opened is reported in the file error domain with the errno value as its
  // code, and through the same callback as other failures.
  EXPECT_EQ(outcome.error->domain(), VOK_FILE_ERROR_DOMAIN);
  EXPECT_EQ(outcome.error->code(), ENOENT);
  EXPECT_TRUE(requests().empty());
}

// A file of more than 10,000 parts of the part size set goes in larger
// parts, and a resumed run takes the records of that size up again.
TEST_F(Multipart, AFileOfMoreThan10000PartsGoesInLargerPartsThatTheRecordsKeep) {
  // 10,000 parts of 32 bytes hold 320,000: 400,000 go in two of 256 KiB.
  const std::size_t size = 400000;
  const std::string path = file("grown", size, 12);
  const auto upload = [&](Outcome& outcome) {
    auto handle = VOKFile::initWithBucket(bucket, "grown");
    handle->setPath(path, "application/octet-stream");
    handle->setPartSize(32);
    handle->resumableUploadWithCallback(outcome.done(), outcome.onProgress());
    ASSERT_TRUE(outcome.wait());
  };
  failPart(2);
  Outcome first;
  {
    LogCapture log;
    upload(first);
    ASSERT_FALSE(first.success);
    EXPECT_TRUE(log.contains("VOK_DEBUG: part size 262144: the 400000 bytes of " + path +
                             " would need more than 10000 parts of 32"));
  }
  settle(1 + 1 + 3);
  std::vector<std::uint64_t> sizes;
  for (const auto& p : parts()) sizes.push_back(p.bodyLength);
  EXPECT_EQ(sizes,
            (std::vector<std::uint64_t>{kBlock, size - kBlock, size - kBlock, size - kBlock}));
  {
    vok::platform::KeyValueStore store(progressStorePath());
    VOKErrorPtr error;
    const auto date = VOKMultipart::modificationDateOfPath(path).value_or("");
    EXPECT_EQ(store.stringForKey(
                  "partSize" + std::string("grown") + VOKMultipart::hashOfPath(path) + date, error),
              std::to_string(kBlock));
  }

  resetEmulator();
  Outcome second;
  upload(second);
  ASSERT_TRUE(second.success) << second.error->description();
  std::vector<int> numbers;
  for (const auto& p : parts()) numbers.push_back(partNumberOf(p.target));
  EXPECT_EQ(numbers, (std::vector<int>{2})) << "part 1 taken from the records";
  EXPECT_EQ(emulator().object("multipart", "grown")->data, patterned(size, 12));
}

TEST(PartSizeFor, TheSmallestMultipleOf256KiBThatHoldsTheFileIn10000Parts) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, odd = 300000;
  struct Case {
    std::uint64_t length;
    std::uint64_t partSize;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 256 * KiB, 256 * KiB},
      {10000 * 256 * KiB, 256 * KiB, 256 * KiB},
      {10000 * 256 * KiB + 1, 256 * KiB, 512 * KiB},
      {4 * GiB, 256 * KiB, 512 * KiB},
      {10000 * 512 * KiB + 1, 256 * KiB, 768 * KiB},
      {10000, 1, 1},
      {10001, 1, 256 * KiB},
      // A size set that is no multiple of 256 KiB.
      {10000 * odd, odd, odd},
      {10000 * odd + 1, odd, 512 * KiB},
      // The S3-style profile's default and smallest sizes.
      {10000 * 8 * MiB, 8 * MiB, 8 * MiB},
      {10000 * 8 * MiB + 1, 8 * MiB, 8 * MiB + 256 * KiB},
      {10000 * 5 * MiB + 1, 5 * MiB, 5 * MiB + 256 * KiB},
      {5 * 1024 * GiB, 8 * MiB, 2098 * 256 * KiB},
      // Past 10,000 parts of 5 GiB (which the upload then refuses).
      {10000 * 5 * GiB + 1, 256 * KiB, 5 * GiB + 256 * KiB},
      {UINT64_MAX, 256 * KiB, (UINT64_MAX / 10000 / (256 * KiB) + 1) * 256 * KiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, " + std::to_string(c.partSize));
    const std::uint64_t got = VOKMultipart::partSizeFor(c.length, c.partSize);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(c.length / got + (c.length % got != 0), VOKMultipart::kMaxParts) << "fits";
  }
}

TEST(MakeXML, OnePartBlockPerPartWithEscapedETags) {
  // Ampersands and angle brackets in an ETag are escaped so that the XML stays well formed; the
  // quotes are part of the ETag and may stand as they are in element text.
  const auto body = VOKMultipart::makeXML({VOKPart("1", "\"a&b\""), VOKPart("2", "<x>")});
  EXPECT_EQ(body->str(),
            "<CompleteMultipartUpload>\n"
            "<Part>\n<PartNumber>1</PartNumber>\n<ETag>\"a&amp;b\"</ETag>\n</Part>\n"
            "<Part>\n<PartNumber>2</PartNumber>\n<ETag>&lt;x&gt;</ETag>\n</Part>\n"
            "</CompleteMultipartUpload>");
  EXPECT_EQ(VOKMultipart::makeXML({})->str(),
            "<CompleteMultipartUpload>\n</CompleteMultipartUpload>");
}

TEST(PathHash, IsFnv1a64InDecimal) {
  // The empty string gives the FNV offset basis itself, as no byte is mixed in. The hash is part
  // of the store keys, so a change in its value would leave existing records unfound and their
  // uploads starting over.
  EXPECT_EQ(VOKMultipart::hashOfPath(""), "14695981039346656037");
  EXPECT_EQ(VOKMultipart::hashOfPath("a"), "12638187200555641996");
  EXPECT_NE(VOKMultipart::hashOfPath("/tmp/a"), VOKMultipart::hashOfPath("/tmp/b"));
}

}  // namespace
