// The blocking data operations against the emulator: what goes on the wire,
// the three sends of a failing request, ranges, metadata and copies.
#include <gtest/gtest.h>

#include <mutex>

#include "ObjectTest.h"
#include "platform/http/TransferTrace.h"
#include "vok/VOKData.h"
#include "vok/VOKLog.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

// Thirty characters with no repeats, so any slice shows which offsets it came from: offset 10 is
// 'a' and offset 25 is 'P'.
const std::string kContent = "0123456789abcdefghijKLMNOPQRST";

// Drives one VOKData handle at a time through blocking and queued calls, then compares three views
// of the result: what the caller got back, what the emulator stored and what its journal recorded.
// Tests use bucket names of their own, because the journal is read by bucket and target and its
// entries are counted. Those counts depend on the retry rule: a blocking request that keeps
// failing adds three entries, a successful one adds one.
class BlockingData : public ObjectTest {};

TEST_F(BlockingData, RoundTripOnASignedBucket) {
  auto bucket = privateBucket("blocking-private");
  auto data = VOKData::initWithBucket(bucket, "round/trip.txt");
  data->setData(VOKBuffer::make(kContent), "text/plain");
  // The capitals in the name are there to be lost: the stored name is lower case, while the value
  // keeps its own capitals.
  data->setMetaKey("X-VOK-Meta-Colour", "Deep Blue");
  VOKErrorPtr error;
  std::size_t sent = 0;
  // Waits until the journal holds one more entry for this target and returns that entry. Call it
  // exactly once after each call that sends one request; leaving one out would make the later
  // checks look at an older entry.
  auto last = [&] {
    ++sent;
    return waitForEntries("blocking-private", "/round/trip.txt", sent).at(sent - 1);
  };

  data->upload(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  EXPECT_EQ(last().method, "PUT");
  const auto stored = emulator().object("blocking-private", "round/trip.txt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, kContent);
  EXPECT_EQ(stored->contentType, "text/plain");
  EXPECT_EQ(stored->meta, (std::map<std::string, std::string>{{"x-vok-meta-colour", "Deep Blue"}}));

  VOKBufferPtr body = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->str(), kContent);
  EXPECT_FALSE(last().hasHeader("Range"));

  // Both bounds are included, so 10 to 19 selects ten bytes, "abcdefghij".
  data->setRangeFrom(10, 19);
  body = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->str(), "abcdefghij");
  EXPECT_EQ(last().header("Range"), "bytes=10-19");

  data->setIsRange(false);
  body = data->get(error);
  ASSERT_NE(body, nullptr) << describe(error);
  EXPECT_EQ(body->str(), kContent);
  EXPECT_FALSE(last().hasHeader("Range"));

  // This handle has never been given a range, yet getRange still sends one: bytes=0-0, which
  // selects the single byte "0".
  auto fresh = VOKData::initWithBucket(bucket, "round/trip.txt");
  body = fresh->getRange(error);
  ASSERT_NE(body, nullptr) << describe(error);
  EXPECT_EQ(body->str(), "0");
  EXPECT_EQ(last().header("Range"), "bytes=0-0");

  data->deleteObject(error);
  EXPECT_EQ(error, nullptr) << describe(error);
  const auto deletion = last();
  EXPECT_EQ(deletion.method, "DELETE");
  EXPECT_EQ(deletion.bodyLength, 0u);
  EXPECT_FALSE(emulator().object("blocking-private", "round/trip.txt"));

  body = data->get(error);
  EXPECT_EQ(body, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "vokException");
  EXPECT_EQ(error->code(), 404);

  // Six calls went through last(), so sent is 6, and the failing get added three sends: nine
  // entries are awaited.
  for (const auto& entry : waitForEntries("blocking-private", "/round/trip.txt", sent + 3)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(entry.header("Authorization").rfind(std::string("VOK ") + kAccessKeyId + ":", 0), 0u)
        << entry.method << " " << entry.target;
    EXPECT_NE(entry.status, 403) << "signature refused for " << entry.method;
  }
}

// The same request is sent up to three times while it fails, at once and
// unchanged; the caller sees the last send's result.
TEST_F(BlockingData, AFailingSendIsRepeatedUpToThreeTimesUnchanged) {
  // The number of failures is weighed against three sends. With 2, the third send gets through;
  // with 3 or 5, no send does.
  const struct Case {
    std::string name;
    FaultKind kind;
    int failures;
    bool succeeds;
    std::string domain;
  } cases[] = {
      {"error reply twice", FaultKind::ErrorStatus, 2, true, ""},
      {"error reply three times", FaultKind::ErrorStatus, 3, false, "vokException"},
      {"error reply five times", FaultKind::ErrorStatus, 5, false, "vokException"},
      {"reset twice", FaultKind::ResetBeforeReply, 2, true, ""},
      {"reset three times", FaultKind::ResetBeforeReply, 3, false, VOK_TRANSPORT_ERROR_DOMAIN},
  };
  constexpr std::size_t kSends = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bucket of its own: no kept-alive connection that libcurl would
    // quietly resend on when the server resets it.
    const std::string name = freshBucket();
    emulator().putObject(name, "obj", kContent);
    // The case with five failures uses up only three of them, so the two left over would hit the
    // next case's GET without this.
    emulator().clearFaults();
    auto fault = makeFault(c.kind, "GET", "^/obj$");
    fault.count = c.failures;
    emulator().addFault(fault);
    auto data = VOKData::initWithBucket(privateBucket(name), "obj");
    LogCapture log;
    // Starts out non-null, so the null check after a successful case proves that get clears an old
    // error instead of merely not setting one.
    VOKErrorPtr error = std::make_shared<VOKError>("stale", 1);
    const VOKBufferPtr body = data->get(error);

    const auto journal = waitForEntries(name, "/obj", kSends);
    ASSERT_EQ(journal.size(), kSends);
    for (const auto& entry : journal) {
      EXPECT_EQ(entry.header("Date"), journal[0].header("Date"));
      EXPECT_EQ(entry.header("Authorization"), journal[0].header("Authorization"));
      // Without this, entries that all lack the header would pass the comparison above as equal.
      EXPECT_FALSE(entry.header("Authorization").empty());
    }
    std::vector<std::string> sendLines;
    for (const auto& line : log.lines()) {
      // Other debug lines may be captured too; the ones with this prefix are counted as one per
      // send.
      if (line.rfind("VOK_DEBUG: thread ", 0) == 0) sendLines.push_back(line);
    }
    ASSERT_EQ(sendLines.size(), kSends);
    for (std::size_t i = 0; i < sendLines.size(); ++i) {
      EXPECT_NE(sendLines[i].find(" error :"), std::string::npos) << sendLines[i];
      const bool last = i + 1 == sendLines.size();
      const bool clean = sendLines[i].ends_with(" error :(null)");
      EXPECT_EQ(clean, last && c.succeeds) << sendLines[i];
    }
    if (c.succeeds) {
      EXPECT_EQ(error, nullptr) << describe(error);
      ASSERT_NE(body, nullptr);
      EXPECT_EQ(body->str(), kContent);
    } else {
      EXPECT_EQ(body, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), c.domain);
      // A reset connection brings no reply, so there is no status or service code to compare and
      // the domain has to do.
      if (c.kind == FaultKind::ErrorStatus) {
        EXPECT_EQ(error->code(), 500);
        EXPECT_EQ(error->details().at("Code"), "InternalError");
      }
    }
  }
}

// Checks that a refused range leaves both the flag and the bounds as they were, on a handle that
// already had a range and on a new one.
TEST_F(BlockingData, AnIllegalRangeThrowsAndChangesNothing) {
  auto data = VOKData::initWithBucket(publicBucket("blocking-ranges"), "k");
  data->setRangeFrom(2, 7);
  // End before begin, negative begin, negative end. A negative end does not mean "open" here;
  // VOKRange::from expresses that.
  const std::pair<std::int64_t, std::int64_t> illegal[] = {{5, 4}, {-1, 3}, {3, -1}};
  for (const auto& [begin, end] : illegal) {
    SCOPED_TRACE(std::to_string(begin) + "-" + std::to_string(end));
    for (const auto& handle :
         {data, VOKData::initWithBucket(publicBucket("blocking-ranges"), "k")}) {
      const bool wasRange = handle->isRange();
      // Copied by value, so a change made to the handle's range cannot also change what it is
      // compared with.
      const VOKRange before = *handle->range();
      try {
        handle->setRangeFrom(begin, end);
        ADD_FAILURE() << "no exception";
      } catch (const VOKException& e) {
        EXPECT_EQ(e.name(), "illegal range");
        EXPECT_EQ(e.reason(), "illegal range");
      }
      EXPECT_EQ(handle->isRange(), wasRange);
      EXPECT_EQ(handle->range()->begin(), before.begin());
      EXPECT_EQ(handle->range()->end(), before.end());
    }
  }
  // Equal bounds are legal and mean one byte, even at offset 0.
  for (std::int64_t at : {0, 5}) {
    auto handle = VOKData::initWithBucket(publicBucket("blocking-ranges"), "k");
    EXPECT_NO_THROW(handle->setRangeFrom(at, at));
    EXPECT_TRUE(handle->isRange());
    EXPECT_EQ(handle->range()->begin(), at);
    EXPECT_EQ(handle->range()->end(), at);
  }
}

TEST_F(BlockingData, OpenAndSuffixRangesGoOutAsTheyAreAndSelectTheirBytes) {
  auto bucket = publicBucket("blocking-open-ranges");
  emulator().putObject("blocking-open-ranges", "k", kContent);
  struct Case {
    VOKRange range;
    const char* header;
    std::string body;
  };
  // On the 30 bytes of kContent, 3-5 gives "345", 25- gives the five bytes "PQRST" and -4 gives
  // "QRST".
  const Case cases[] = {
      {VOKRange(3, 5), "bytes=3-5", kContent.substr(3, 3)},
      {VOKRange::from(25), "bytes=25-", kContent.substr(25)},
      {VOKRange::from(0), "bytes=0-", kContent},
      {VOKRange::lastBytes(4), "bytes=-4", kContent.substr(kContent.size() - 4)},
      // More than there is: the whole object.
      {VOKRange::lastBytes(1000), "bytes=-1000", kContent},
  };
  // Runs on across the cases, because they all ask for the same target and the journal keeps the
  // earlier entries.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(c.range.headerValue(), c.header);
    auto data = VOKData::initWithBucket(bucket, "k");
    data->setByteRange(c.range);
    VOKErrorPtr error;
    const VOKBufferPtr body = data->get(error);
    ASSERT_NE(body, nullptr) << describe(error);
    EXPECT_EQ(body->str(), c.body);
    ++sent;
    EXPECT_EQ(waitForEntries("blocking-open-ranges", "/k", sent).at(sent - 1).header("Range"),
              c.header);
  }
  // Refused before anything is sent, and the handle keeps what it had.
  auto data = VOKData::initWithBucket(bucket, "k");
  // A legal range set first, so that the loop can show it surviving each refusal.
  data->setByteRange(VOKRange::from(7));
  for (const VOKRange& illegal :
       {VOKRange::from(-1), VOKRange::lastBytes(0), VOKRange::lastBytes(-3), VOKRange(4, 2)}) {
    // An illegal range still yields a header text, which serves as the label here.
    SCOPED_TRACE(illegal.headerValue());
    EXPECT_FALSE(illegal.isLegal());
    EXPECT_THROW(data->setByteRange(illegal), VOKException);
    EXPECT_EQ(data->range()->headerValue(), "bytes=7-");
  }
}

TEST_F(BlockingData, MetadataKeysAreTrimmedOfBlanksAndLowerCased) {
  auto data = VOKData::initWithBucket(publicBucket("blocking-meta"), "k");
  data->setMetaKey("  X-VOK-Meta-Name  ", "  Mixed Case  ");
  // Only spaces are trimmed: tabs stay in both the name and the value.
  data->setMetaKey("\tx-vok-meta-tab\t", "\tkept\t");
  EXPECT_EQ(data->metaDictionary(),
            (VOKStringMap{{"x-vok-meta-name", "Mixed Case"}, {"\tx-vok-meta-tab\t", "\tkept\t"}}));
  // Once trimmed and lower-cased this is the same name as the first, so the value is replaced and
  // the map still has two entries.
  data->setMetaKey("x-vok-meta-NAME ", " Second");
  EXPECT_EQ(data->metaDictionary(),
            (VOKStringMap{{"x-vok-meta-name", "Second"}, {"\tx-vok-meta-tab\t", "\tkept\t"}}));
}

TEST_F(BlockingData, AnEmptyBufferGoesOutAsAnEmptyBodyWithItsDigest) {
  auto data = VOKData::initWithBucket(privateBucket("blocking-empty"), "empty");
  // A buffer with no bytes counts as data, unlike a handle that was never given a buffer, which
  // the next test covers.
  data->setData(VOKBuffer::make(), "");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  const auto journal = waitForEntries("blocking-empty");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "PUT");
  // The length and the digest are both sent although there is no body to describe.
  EXPECT_EQ(journal[0].header("Content-Length"), "0");
  EXPECT_EQ(journal[0].header("Content-Md5"), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(journal[0].bodyLength, 0u);
  ASSERT_TRUE(emulator().object("blocking-empty", "empty"));
  EXPECT_EQ(emulator().object("blocking-empty", "empty")->data, "");
}

// The missing data is reported with the same domain and code by the blocking call, through its
// error argument, and by the queued call, through its completion.
TEST_F(BlockingData, AnUploadWithoutDataSendsNothing) {
  auto data = VOKData::initWithBucket(privateBucket("blocking-nodata"), "k");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_NO_DATA);

  Outcome queued;
  data->uploadWithUploadCallback(queued.completion(), nullptr);
  ASSERT_TRUE(queued.wait());
  EXPECT_FALSE(queued.ok());
  ASSERT_NE(queued.error(), nullptr);
  EXPECT_EQ(queued.error()->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(queued.error()->code(), VOK_CLIENT_ERROR_NO_DATA);
  // Even an error that needs no request is delivered on another thread, so a caller must not
  // expect the completion to run inside the call.
  EXPECT_NE(queued.thread(), std::this_thread::get_id());

  // The queue has to be empty before the count and the journal are read, or a late second call or
  // request would go unnoticed.
  ASSERT_TRUE(drainQueue());
  EXPECT_EQ(queued.calls(), 1);
  EXPECT_TRUE(entriesFor("blocking-nodata").empty());
}

// A copy is a PUT without body that names its source; the source stays in
// the metadata map, but an upload through the same handle must not carry it:
// the service would take that upload for a copy and drop its bytes.
TEST_F(BlockingData, TheCopySourceIsSentByCopiesOnly) {
  emulator().putObject("src", "a/b.txt", "first source");
  emulator().putObject("src", "c.txt", "second source");
  // Both passes make the same three requests, two copies and an upload, under different keys, so
  // each target's journal holds exactly its own entries.
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "blocking");
    auto data = VOKData::initWithBucket(privateBucket("copy-target"), queued ? "q" : "b");
    const std::string target = queued ? "/q" : "/b";
    data->setMetaKey("x-vok-meta-kept", "yes");
    // Hides which kind of copy is in use and returns the error of either, so the checks below are
    // written once.
    auto copy = [&](const std::string& key) {
      if (!queued) {
        VOKErrorPtr error;
        data->copyFromBucket("src", key, error);
        return error;
      }
      Outcome outcome;
      data->copyFromWithBucket("src", key, outcome.completion());
      EXPECT_TRUE(outcome.wait());
      // The success flag and the error must agree: success comes with a null error and failure
      // with a set one.
      EXPECT_EQ(outcome.ok(), outcome.error() == nullptr);
      return outcome.error();
    };

    VOKErrorPtr error = copy("a/b.txt");
    ASSERT_EQ(error, nullptr) << describe(error);
    auto entries = waitForEntries("copy-target", target, 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, "PUT");
    EXPECT_EQ(entries[0].header("x-vok-copy-source"), "/src/a/b.txt");
    EXPECT_EQ(entries[0].header("x-vok-meta-kept"), "yes");
    EXPECT_EQ(entries[0].bodyLength, 0u);
    EXPECT_EQ(entries[0].header("Content-Length"), "0");
    // With no body there is nothing to digest, so a copy carries no Content-Md5 header.
    EXPECT_FALSE(entries[0].hasHeader("Content-Md5"));
    EXPECT_EQ(emulator().object("copy-target", target.substr(1))->data, "first source");
    EXPECT_EQ(data->metaDictionary()->at("x-vok-copy-source"), "/src/a/b.txt");

    error = copy("c.txt");
    ASSERT_EQ(error, nullptr) << describe(error);
    entries = waitForEntries("copy-target", target, 2);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].header("x-vok-copy-source"), "/src/c.txt");
    // The second copy replaces the source in the map, so a handle names one source at a time.
    EXPECT_EQ(data->metaDictionary()->at("x-vok-copy-source"), "/src/c.txt");
    EXPECT_EQ(emulator().object("copy-target", target.substr(1))->data, "second source");

    data->setData(VOKBuffer::make(kContent), "text/plain");
    if (!queued) {
      data->upload(error);
    } else {
      Outcome outcome;
      data->uploadWithUploadCallback(outcome.completion(), nullptr);
      ASSERT_TRUE(outcome.wait());
      error = outcome.error();
    }
    ASSERT_EQ(error, nullptr) << describe(error);
    entries = waitForEntries("copy-target", target, 3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[2].hasHeader("x-vok-copy-source"));
    EXPECT_EQ(entries[2].header("x-vok-meta-kept"), "yes");
    EXPECT_EQ(entries[2].bodyLength, kContent.size());
    // The upload leaves the source out of its request but does not remove it from the map.
    EXPECT_EQ(data->metaDictionary()->at("x-vok-copy-source"), "/src/c.txt");

    // Reading the object back proves that the uploaded bytes were stored and not the source of the
    // last copy.
    const VOKBufferPtr body = data->get(error);
    ASSERT_NE(body, nullptr) << describe(error);
    EXPECT_EQ(body->str(), kContent);
  }
}

// Debug lines show headers, but never the Authorization value.
TEST_F(BlockingData, EveryRequestOnTheWireReachesTheRequestSinkOnce) {
  auto bucket = publicBucket("blocking-trace");
  std::mutex mutex;
  std::vector<VOKLog::Request> seen;
  VOKLog::setRequestSink([&](const VOKLog::Request& r) {
    // The test also makes queued downloads, whose records may come from another thread than the
    // one running the test.
    std::lock_guard lock(mutex);
    seen.push_back(r);
  });
  auto data = VOKData::initWithBucket(bucket, "t");
  data->setData(VOKBuffer::make(kContent), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  Outcome download;
  data->getWithDataCallback(download.data(), download.progress());
  ASSERT_TRUE(download.wait());
  auto missing = VOKData::initWithBucket(bucket, "absent");
  missing->get(error);  // 404, three sends
  emulator().addFault(makeFault(FaultKind::ErrorStatus, "DELETE", "^/t$"));
  data->deleteObject(error);  // 500, then a send that succeeds
  // A second bucket object with the same name, so that changing its host leaves the first one
  // pointing at the emulator.
  auto nowhere = publicBucket("blocking-trace");
  nowhere->setVokHostId("localhost:1");
  Outcome unreachable;
  VOKData::initWithBucket(nowhere, "t")
      ->getWithDataCallback(unreachable.data(), unreachable.progress());
  ASSERT_TRUE(unreachable.wait());
  // Refused before sending: no record.
  VOKData::initWithBucket(bucket, "")->get(error);
  // With an empty sink the get that follows leaves no record, which the exact count below
  // confirms.
  VOKLog::setRequestSink({});
  data->get(error);

  std::lock_guard lock(mutex);
  // Upload 1, queued download 1, missing object 3, delete 2 and unreachable host 1. The queued
  // download that finds no server is recorded once, whereas a failing blocking get is recorded for
  // each of its three sends.
  ASSERT_EQ(seen.size(), 8U);
  const std::string base = "http://blocking-trace." + emulatorHostId();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].url, base + "/t");
  EXPECT_EQ(seen[0].status, 200);
  EXPECT_EQ(seen[0].bytesSent, static_cast<std::int64_t>(kContent.size()));
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_EQ(seen[1].bytesReceived, static_cast<std::int64_t>(kContent.size()));
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(seen[i].url, base + "/absent");
    EXPECT_EQ(seen[i].status, 404);
    // The error text is for transfers that got no reply; a 404 is a reply, so it stays empty.
    EXPECT_EQ(seen[i].error, "");
  }
  EXPECT_EQ(seen[5].method, "DELETE");
  EXPECT_EQ(seen[5].status, 500);
  EXPECT_EQ(seen[6].method, "DELETE");
  EXPECT_EQ(seen[6].status, 204);
  // No reply: status 0 and the transport error's text.
  EXPECT_EQ(seen[7].url, "http://blocking-trace.localhost:1/t");
  EXPECT_EQ(seen[7].status, 0);
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(seen[7].error.find("onnect"), std::string::npos) << seen[7].error;
  for (const auto& r : seen) {
    EXPECT_GE(r.seconds, 0.0);
    EXPECT_LT(r.seconds, 60.0);
  }
}

TEST(RequestSink, TheSignatureOfASignedURLIsMasked) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://b.h/k?VOKAccessKeyId=ID&Expires=1&Signature=abc%2Bdef",
       "http://b.h/k?VOKAccessKeyId=ID&Expires=1&Signature=<masked>"},
      {"http://b.h/k?Signature=abc&Expires=1", "http://b.h/k?Signature=<masked>&Expires=1"},
      {"http://b.h/k?partNumber=1&uploadId=x", "http://b.h/k?partNumber=1&uploadId=x"},
      {"http://b.h/k?X-Amz-Date=D&X-Amz-Security-Token=tok%2F&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=0af",
       "http://b.h/k?X-Amz-Date=D&X-Amz-Security-Token=<masked>&X-Amz-SignedHeaders=host"
       "&X-Amz-Signature=<masked>"},
      {"http://b.h/k", "http://b.h/k"},
  };
  for (const auto& [url, masked] : cases) {
    EXPECT_EQ(vok::platform::maskedURL(url, VOKLog::maskText()), masked);
  }
}

// Collects the signatures the emulator really received and searches every captured log line for
// each of them, so a leak is found whatever format the line has.
TEST_F(BlockingData, NoDebugLineShowsASignature) {
  emulator().putObject("src", "log.txt", "source");
  auto bucket = privateBucket("blocking-log");
  auto data = VOKData::initWithBucket(bucket, "obj");
  data->setData(VOKBuffer::make(kContent), "text/plain");
  data->setMetaKey("x-vok-meta-a", "1");
  // Capturing starts before the first request, so the lines of all ten sends are searched.
  LogCapture log;
  VOKErrorPtr error;
  data->upload(error);
  data->get(error);
  data->setRangeFrom(1, 2);
  data->get(error);
  data->copyFromBucket("src", "log.txt", error);
  Outcome download, upload;
  data->getWithDataCallback(download.data(), download.progress());
  ASSERT_TRUE(download.wait());
  data->uploadWithUploadCallback(upload.completion(), upload.progress());
  ASSERT_TRUE(upload.wait());
  data->deleteObject(error);
  data->get(error);  // 404, three times

  // Upload, get, ranged get, copy, queued get, queued upload and delete make seven; the last get
  // fails and is sent three times, which makes ten.
  const auto journal = waitForEntries("blocking-log", "/obj", 10);
  ASSERT_EQ(journal.size(), 10u);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& entry : journal) {
    const std::string authorization = entry.header("Authorization");
    // The header reads "VOK", the access key id, a colon and the signature, so the part after the
    // colon is what must stay out of the log.
    const std::string signature = authorization.substr(authorization.find(':') + 1);
    // Makes sure a real signature was cut out; a very short piece could turn up in a log line by
    // chance.
    ASSERT_GT(signature.size(), 20u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(signature), std::string::npos) << entry.method << ": " << line;
    }
  }
}

}  // namespace
