// The bucket calls, batch deletes and copies against an emulator of their
// own under the S3 profile (buckets made by CreateBucket alone), both
// addressing styles: what each sends, what the store holds afterwards, and
// how each failure reaches the caller, in both forms.
#include <gtest/gtest.h>

#include <set>

#include "ObjectTest.h"
#include "emulator/Emulator.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKConstants.h"
#include "vok/VOKCopy.h"
#include "vok/VOKData.h"

using vok::emulator::FaultKind;
using namespace vok::test;

namespace {

class BucketAdminS3 : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    vok::emulator::EmulatorOptions options;
    options.profile = vok::emulator::ServiceProfile::S3;
    options.createBucketsOnFirstUse = false;
    emulator_ = std::make_unique<vok::emulator::Emulator>(options);
    emulator_->start();
    client_ = VOKClient::init();
    client_->setServiceProfile(VOKServiceProfile::S3);
    client_->setPathStyle(GetParam());
  }
  void TearDown() override {
    client_->queue()->waitUntilAllOperationsAreFinished();
    emulator_.reset();
  }

  std::shared_ptr<VOKBucket> bucket(const std::string& name) {
    auto handle = VOKBucket::initWithBucket(name);
    handle->setVokHostId(emulator_->hostId());
    handle->setAcl(ACL_PUBLIC_READ_WRITE);
    return handle;
  }
  std::shared_ptr<VOKBucketAdmin> admin(const std::string& name) {
    auto handle = VOKBucketAdmin::initWithBucket(bucket(name));
    handle->setClient(client_);
    return handle;
  }
  std::shared_ptr<VOKBucketAdmin> made(const std::string& name) {
    auto handle = admin(name);
    VOKErrorPtr error;
    handle->createBucket(error);
    EXPECT_EQ(error, nullptr) << describe(error);
    return handle;
  }
  std::set<std::string> bucketNames() {
    VOKErrorPtr error;
    const auto buckets = admin("any")->listBuckets(error);
    EXPECT_TRUE(buckets) << describe(error);
    std::set<std::string> names;
    for (const auto& entry : buckets.value_or(std::vector<VOKBucketEntry>{})) {
      names.insert(entry.name);
    }
    return names;
  }
  // The requests of `method` whose target holds `piece`, once at least
  // `atLeast` of them are recorded (the emulator records a request after its
  // reply went out, so the last one may come a moment after its caller).
  std::vector<vok::emulator::JournalEntry> requests(const std::string& method,
                                                    const std::string& piece, std::size_t atLeast) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      std::vector<vok::emulator::JournalEntry> found;
      const auto journal = emulator_->journal();
      for (const auto& entry : journal) {
        if (entry.method == method && entry.target.find(piece) != std::string::npos) {
          found.push_back(entry);
        }
      }
      if (found.size() >= atLeast || std::chrono::steady_clock::now() > until) return found;
      emulator_->waitForJournal(journal.size() + 1, std::chrono::milliseconds(200));
    }
  }

  std::unique_ptr<vok::emulator::Emulator> emulator_;
  std::shared_ptr<VOKClient> client_;
};

TEST_P(BucketAdminS3, ABucketIsMadeListedAndDeletedOnlyOnceEmpty) {
  auto photos = made("photos");
  EXPECT_EQ(bucketNames(), std::set<std::string>{"photos"});
  // In us-east-1 S3 wants no configuration body.
  const auto creates = requests("PUT", "", 1);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].bodyLength, 0u);

  emulator_->putObject("photos", "cat.jpg", "meow");
  VOKErrorPtr error;
  photos->deleteBucket(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 409);
  EXPECT_EQ(error->details().at("Code"), "BucketNotEmpty");

  emulator_->clearJournal();
  Outcome queued;
  photos->deleteObjectsWithCallback({"cat.jpg"}, true,
                                    [done = queued.completion()](VOKDeleteResult r, VOKErrorPtr e) {
                                      done(r.deleted.size() == 1, std::move(e));
                                    });
  ASSERT_TRUE(queued.wait());
  ASSERT_TRUE(queued.ok()) << describe(queued.error());
  Outcome removed;
  photos->deleteBucketWithCallback(removed.completion());
  ASSERT_TRUE(removed.wait());
  EXPECT_TRUE(removed.ok()) << describe(removed.error());
  EXPECT_TRUE(bucketNames().empty());

  Outcome listed;
  admin("any")->listBucketsWithCallback(
      [done = listed.completion()](std::optional<std::vector<VOKBucketEntry>> b, VOKErrorPtr e) {
        done(b && b->empty(), std::move(e));
      });
  ASSERT_TRUE(listed.wait());
  EXPECT_TRUE(listed.ok()) << describe(listed.error());
}

TEST_P(BucketAdminS3, OutsideUsEast1TheRegionGoesAsTheLocationConstraint) {
  vok::emulator::EmulatorOptions options;
  options.profile = vok::emulator::ServiceProfile::S3;
  options.createBucketsOnFirstUse = false;
  options.region = "eu-west-1";
  emulator_ = std::make_unique<vok::emulator::Emulator>(options);
  emulator_->start();
  client_->setRegion("eu-west-1");
  Outcome created;
  admin("far")->createBucketWithCallback(created.completion());
  ASSERT_TRUE(created.wait());
  ASSERT_TRUE(created.ok()) << describe(created.error());
  const auto creates = requests("PUT", "", 1);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_GT(creates[0].bodyLength, 0u);
  EXPECT_EQ(bucketNames(), std::set<std::string>{"far"});
}

TEST_P(BucketAdminS3, DeleteObjectsSendsAThousandKeysARequestAndKeysXmlCannotCarryAlone) {
  auto tree = made("tree");
  std::vector<std::string> keys;
  for (int i = 0; i < 2100; ++i) keys.push_back("k/" + std::to_string(i));
  keys.push_back("k/a&b <c> \"d\"");
  keys.push_back("k/tab\tand\r\nbreak");
  keys.push_back(std::string("k/ctl\x01", 6));
  for (const std::string& key : keys) emulator_->putObject("tree", key, "x");
  keys.push_back("k/never-there");
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "verbose");
    emulator_->clearJournal();
    VOKErrorPtr error;
    const VOKDeleteResult result = tree->deleteObjects(keys, quiet, error);
    ASSERT_EQ(error, nullptr) << describe(error);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(std::set<std::string>(result.deleted.begin(), result.deleted.end()),
              std::set<std::string>(keys.begin(), keys.end()));
    EXPECT_EQ(requests("POST", "delete", 3).size(), 3u);
    // The key with a control byte, on its own.
    EXPECT_EQ(requests("DELETE", "ctl%01", 1).size(), 1u);
    for (const std::string& key : keys) EXPECT_FALSE(emulator_->object("tree", key)) << key;
  }
}

TEST_P(BucketAdminS3, KeysTheStoreFailsOnAndABatchThatFailsAreReported) {
  auto tree = made("fails");
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) keys.push_back("k" + std::to_string(i));
  vok::emulator::Fault partly;
  partly.method = "POST";
  partly.kind = FaultKind::Scripted;
  partly.scripted.body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult><Error><Key>k7</Key>"
      "<Code>AccessDenied</Code><Message>Access Denied</Message></Error></DeleteResult>";
  emulator_->addFault(partly);
  VOKErrorPtr error;
  VOKDeleteResult result = tree->deleteObjects(keys, true, error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_PARTLY_DONE);
  EXPECT_NE(error->description().find("1 of 1500"), std::string::npos) << describe(error);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].key, "k7");
  EXPECT_EQ(result.failed[0].code, "AccessDenied");
  EXPECT_EQ(result.deleted.size(), 1499u);

  // A batch the store fails ends the call: the next is not sent.
  emulator_->clearFaults();
  emulator_->clearJournal();
  vok::emulator::Fault busy;
  busy.method = "POST";
  busy.count = 3;
  busy.status = 503;
  busy.errorCode = "SlowDown";
  emulator_->addFault(busy);
  result = tree->deleteObjects(keys, false, error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 503);
  EXPECT_TRUE(result.deleted.empty() && result.failed.empty());
  EXPECT_EQ(requests("POST", "delete", 3).size(), 3u) << "three sends of the first batch only";

  result = tree->deleteObjects({"ok", ""}, true, error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(requests("POST", "delete", 3).size(), 3u) << "an empty key sent something";
}

TEST_P(BucketAdminS3, CopiesReplaceOrKeepMetadataAndGoInPartsAboveTheThreshold) {
  made("copies");
  std::string bytes(11 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  emulator_->putObject("copies", "src", bytes, "application/x-first",
                       {{"x-amz-meta-kind", "first"}});
  const struct Case {
    std::string key;
    VOKMetadataDirective directive;
    std::int64_t threshold;
    std::int32_t parts;
    std::string kind, type;
  } cases[] = {
      {"whole-replaced", VOKMetadataDirective::Replace, std::int64_t{5} << 30, 0, "second",
       "image/png"},
      {"whole-kept", VOKMetadataDirective::Copy, std::int64_t{5} << 30, 0, "first",
       "application/x-first"},
      {"parts-kept", VOKMetadataDirective::Copy, 0, 3, "first", "application/x-first"},
      {"parts-replaced", VOKMetadataDirective::Replace, 0, 3, "second", "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    emulator_->clearJournal();
    VOKCopyOptions options;
    options.directive = c.directive;
    options.contentType = "image/png";
    options.metaDictionary = VOKStringMap{{"x-amz-meta-kind", "second"}};
    options.partThreshold = c.threshold;
    options.partSize = std::int64_t{5} << 20;
    auto copy = VOKCopy::initWithBucket(bucket("copies"), c.key);
    copy->setClient(client_);
    VOKErrorPtr error;
    const auto result = copy->copyFrom("copies", "src", options, error);
    ASSERT_TRUE(result) << describe(error);
    EXPECT_EQ(result->size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(result->parts, c.parts);
    const auto stored = emulator_->object("copies", c.key);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->data == bytes);
    EXPECT_EQ(stored->etag, result->etag);
    EXPECT_EQ(stored->meta.at("x-amz-meta-kind"), c.kind);
    EXPECT_EQ(stored->contentType, c.type);
    const auto parts = requests("PUT", "partNumber=", static_cast<std::size_t>(c.parts));
    ASSERT_EQ(parts.size(), static_cast<std::size_t>(c.parts));
    if (c.parts == 0) continue;
    EXPECT_EQ(parts[0].header("x-amz-copy-source-range"), "bytes=0-5242879");
    EXPECT_EQ(parts[2].header("x-amz-copy-source-range"),
              "bytes=10485760-" + std::to_string(bytes.size() - 1));
    EXPECT_EQ(parts[1].header("x-amz-copy-source-if-match"),
              emulator_->object("copies", "src")->etag);
  }
}

TEST_P(BucketAdminS3, APartCopyThatFailsAbortsTheUploadAndLeavesNoObject) {
  made("broken");
  emulator_->putObject("broken", "src", std::string(12 * 1024 * 1024, 'a'));
  vok::emulator::Fault fault;
  fault.method = "PUT";
  fault.targetPattern = "partNumber=2";
  fault.count = 1;  // the queued form makes one attempt
  emulator_->addFault(fault);
  VOKCopyOptions options;
  options.partThreshold = 0;
  options.partSize = std::int64_t{5} << 20;
  auto copy = VOKCopy::initWithBucket(bucket("broken"), "dst");
  copy->setClient(client_);
  Outcome queued;
  copy->copyFromWithCallback(
      "broken", "src", options,
      [done = queued.completion()](std::optional<VOKCopyResult> r, VOKErrorPtr e) {
        done(r.has_value(), std::move(e));
      });
  ASSERT_TRUE(queued.wait());
  EXPECT_FALSE(queued.ok());
  ASSERT_NE(queued.error(), nullptr);
  EXPECT_EQ(queued.error()->code(), 500);
  EXPECT_EQ(requests("DELETE", "uploadId=", 1).size(), 1u) << "the upload was not aborted";
  EXPECT_TRUE(requests("POST", "uploadId=", 0).empty()) << "a broken copy was completed";
  EXPECT_FALSE(emulator_->object("broken", "dst"));
}

INSTANTIATE_TEST_SUITE_P(Styles, BucketAdminS3, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "PathStyle" : "BucketHost"; });

}  // namespace
