// Input that would change which request goes out, or break its head, never
// reaches the wire; input that is merely unusual goes out exactly as given.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "ObjectTest.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"

using namespace vok::test;

namespace {

// Makes requests that the client has to stop and then asks the emulator's journal whether anything
// arrived. An empty entriesFor for the bucket name is the proof, so each refusal is checked twice:
// by the error the caller gets and by the silence on the wire. Empty keys run through
// runEveryOperation, while bad headers and the empty bucket name run through an upload, a copy and
// a queued upload. Unusual keys are the counterpart, where the journal must show the request.
class BadInput : public ObjectTest {};

// Every blocking operation on one handle, with its error.
std::vector<std::pair<std::string, VOKErrorPtr>> runEveryOperation(
    const std::shared_ptr<VOKBucket>& bucket, const std::string& key) {
  std::vector<std::pair<std::string, VOKErrorPtr>> errors;
  auto data = VOKData::initWithBucket(bucket, key);
  // An upload without data fails with an error of its own, which could hide the refusal of the
  // key.
  data->setData(VOKBuffer::make("body"), "text/plain");
  // All five calls share this variable and each result is copied into the list at once, so a call
  // that left it alone would show up with the error of the call before.
  VOKErrorPtr error;
  EXPECT_EQ(data->get(error), nullptr);
  errors.emplace_back("get", error);
  data->upload(error);
  errors.emplace_back("upload", error);
  data->copyFromBucket("src", "k", error);
  errors.emplace_back("copy", error);
  data->deleteObject(error);
  errors.emplace_back("delete", error);
  EXPECT_FALSE(VOKMeta::initWithBucket(bucket, key)->getMeta(error));
  errors.emplace_back("meta", error);
  return errors;
}

// Every other key is usable (KeyTest.cpp): its bytes are encoded.
TEST_F(BadInput, TheEmptyKeyIsRefusedBeforeSending) {
  const struct Case {
    std::string name;
    std::string key;
    std::string domain;
    std::int64_t code;
  } cases[] = {
      {"empty", "", VOK_CLIENT_ERROR_DOMAIN, VOK_CLIENT_ERROR_INVALID_ARGUMENT},
  };
  auto bucket = privateBucket("bad-keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [operation, error] : runEveryOperation(bucket, c.key)) {
      // Fatal, because the checks below dereference the error.
      ASSERT_NE(error, nullptr) << operation;
      EXPECT_EQ(error->domain(), c.domain) << operation;
      EXPECT_EQ(error->code(), c.code) << operation;
      EXPECT_FALSE(error->details().at(ERROR_MESSAGE).empty()) << operation;
    }
    EXPECT_TRUE(entriesFor("bad-keys").empty());
  }
}

TEST_F(BadInput, UnusualKeysGoOutExactlyAsGiven) {
  auto bucket = privateBucket("odd-keys");
  for (const std::string& key : {std::string("..x/.y"), std::string(10000, 'k')}) {
    SCOPED_TRACE(key.substr(0, 10));
    VOKErrorPtr error;
    // Nothing is stored under these keys here, so the error is ignored and only the request target
    // in the journal counts.
    VOKData::initWithBucket(bucket, key)->get(error);
    EXPECT_FALSE(waitForEntries("odd-keys", "/" + key).empty()) << "not sent as given";
  }
}

// Header text with a line break would let the application's input forge
// headers of its own; the request must fail whole.
TEST_F(BadInput, LineBreaksInHeadersAndAnEmptyBucketNameSendNothing) {
  const struct Case {
    std::string name;
    // Called when the case runs, so the two cases that alter their bucket do so just before it is
    // used.
    std::function<std::shared_ptr<VOKBucket>()> bucket;
    std::function<void(VOKData&)> prepare;
    std::string domain;
  } cases[] = {
      {"metadata name with CR LF", [] { return privateBucket("bad-headers"); },
       [](VOKData& d) { d.setMetaKey("x-vok-meta-a\r\nx-vok-meta-forged", "v"); },
       VOK_TRANSPORT_ERROR_DOMAIN},
      {"metadata value with LF", [] { return privateBucket("bad-headers"); },
       [](VOKData& d) { d.setMetaKey("x-vok-meta-a", "v\nx-vok-meta-forged: 1"); },
       VOK_TRANSPORT_ERROR_DOMAIN},
      {"metadata value with CR", [] { return privateBucket("bad-headers"); },
       [](VOKData& d) { d.setMetaKey("x-vok-meta-a", "v\rw"); }, VOK_TRANSPORT_ERROR_DOMAIN},
      {"empty bucket name",
       [] {
         auto bucket = privateBucket("bad-headers");
         bucket->setBucketName("");
         return bucket;
       },
       [](VOKData&) {}, VOK_CLIENT_ERROR_DOMAIN},
      {"token with CR LF",
       [] {
         auto bucket = privateBucket("bad-headers");
         // Accepts whatever arguments the token callback is given; the line break would turn the
         // rest of the text into a header named X-Forged.
         bucket->setGenerateToken([](auto&&...) { return std::string("VOK a:b\r\nX-Forged: 1"); });
         return bucket;
       },
       [](VOKData&) {}, VOK_TRANSPORT_ERROR_DOMAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = VOKData::initWithBucket(c.bucket(), "k");
    data->setData(VOKBuffer::make("body"), "text/plain");
    c.prepare(*data);
    VOKErrorPtr error;
    data->upload(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), c.domain);
    EXPECT_FALSE(error->details().at(ERROR_MESSAGE).empty());
    data->copyFromBucket("src", "k", error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), c.domain);

    Outcome queued;
    data->uploadWithUploadCallback(queued.completion(), nullptr);
    ASSERT_TRUE(queued.wait());
    ASSERT_NE(queued.error(), nullptr);
    EXPECT_EQ(queued.error()->domain(), c.domain);
    // Draining before the count lets a second completion call show itself, which wait() alone
    // would miss.
    ASSERT_TRUE(drainQueue());
    EXPECT_EQ(queued.calls(), 1);
    EXPECT_TRUE(entriesFor("bad-headers").empty());
    // A request sent with the emptied name would not be listed under bad-headers, so the empty
    // name is looked up as well.
    EXPECT_TRUE(entriesFor("").empty());
  }
}

}  // namespace
