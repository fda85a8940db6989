// The bucket calls and copies with a metadata directive against the
// emulator: under the vok profile the bucket calls are refused before
// anything is sent, in both forms; a copy says what it keeps or replaces in
// the names of the client's profile, and reports the source's size.
#include <gtest/gtest.h>

#include "ObjectTest.h"
#include "vok/VOKBucketAdmin.h"
#include "vok/VOKConstants.h"
#include "vok/VOKCopy.h"

using namespace vok::test;

namespace {

class BucketAdmin : public ObjectTest {};

void expectUnsupported(const VOKErrorPtr& error, const std::string& call) {
  ASSERT_NE(error, nullptr) << call;
  EXPECT_EQ(error->domain(), VOK_CLIENT_ERROR_DOMAIN);
  EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_UNSUPPORTED);
  EXPECT_NE(error->description().find(call), std::string::npos) << error->description();
}

TEST_F(BucketAdmin, UnderTheVokProfileEveryBucketCallIsRefusedBeforeAnythingIsSent) {
  auto admin = VOKBucketAdmin::initWithBucket(privateBucket("no-bucket-calls"));
  VOKErrorPtr error;
  EXPECT_FALSE(admin->listBuckets(error));
  expectUnsupported(error, "ListBuckets");
  admin->createBucket(error);
  expectUnsupported(error, "CreateBucket");
  admin->deleteBucket(error);
  expectUnsupported(error, "DeleteBucket");
  const VOKDeleteResult result = admin->deleteObjects({"a", "b"}, true, error);
  expectUnsupported(error, "DeleteObjects");
  EXPECT_TRUE(result.deleted.empty() && result.failed.empty());

  Outcome listed, made, removed, batch;
  admin->listBucketsWithCallback(
      [done = listed.completion()](std::optional<std::vector<VOKBucketEntry>> buckets,
                                   VOKErrorPtr e) { done(buckets.has_value(), std::move(e)); });
  admin->createBucketWithCallback(made.completion());
  admin->deleteBucketWithCallback(removed.completion());
  admin->deleteObjectsWithCallback({"a"}, false,
                                   [done = batch.completion()](VOKDeleteResult r, VOKErrorPtr e) {
                                     done(r.deleted.empty() && r.failed.empty(), std::move(e));
                                   });
  const std::pair<Outcome*, const char*> queued[] = {{&listed, "ListBuckets"},
                                                     {&made, "CreateBucket"},
                                                     {&removed, "DeleteBucket"},
                                                     {&batch, "DeleteObjects"}};
  for (const auto& [outcome, call] : queued) {
    ASSERT_TRUE(outcome->wait()) << call;
    expectUnsupported(outcome->error(), call);
  }
  ASSERT_TRUE(drainQueue());
  EXPECT_TRUE(emulator().journal().empty()) << "a refused call reached the emulator";
}

TEST_F(BucketAdmin, CopyKeepsOrReplacesMetadataInTheNamesOfEachProfile) {
  const struct Case {
    VOKServiceProfile profile;
    VOKMetadataDirective directive;
    const char* metaName;
    const char* directiveHeader;  // "" when none is sent
    bool typeOnly;                // Replace with a content type and no metadata
    const char* metaSent;         // on the copy request ("" for none)
  } cases[] = {
      {VOKServiceProfile::Vok, VOKMetadataDirective::Copy, "x-vok-meta-colour", "", false, ""},
      {VOKServiceProfile::Vok, VOKMetadataDirective::Replace, "x-vok-meta-colour", "", false,
       "blue"},
      {VOKServiceProfile::Vok, VOKMetadataDirective::Replace, "x-vok-meta-colour", "", true, "red"},
      {VOKServiceProfile::S3, VOKMetadataDirective::Copy, "x-amz-meta-colour", "COPY", false, ""},
      {VOKServiceProfile::S3, VOKMetadataDirective::Replace, "x-amz-meta-colour", "REPLACE", false,
       "blue"},
      // The metadata left out of a Replace is the source's, sent again.
      {VOKServiceProfile::S3, VOKMetadataDirective::Replace, "x-amz-meta-colour", "REPLACE", true,
       "red"},
  };
  // Unsigned: the signature schemes of the profiles are tested elsewhere.
  auto bucket = publicBucket("copy-directive");
  for (const Case& c : cases) {
    const bool replace = c.directive == VOKMetadataDirective::Replace;
    SCOPED_TRACE(std::string(c.metaName) + (replace ? " replace" : " copy") +
                 (c.typeOnly ? " type only" : ""));
    resetEmulator();
    emulator().putObject("copy-directive", "src", "twelve bytes", "text/plain",
                         {{c.metaName, "red"}});
    auto client = VOKClient::init();
    client->setServiceProfile(c.profile);
    auto copy = VOKCopy::initWithBucket(bucket, "dst");
    copy->setClient(client);
    VOKCopyOptions options;
    options.directive = c.directive;
    options.contentType = "image/png";
    if (!c.typeOnly) options.metaDictionary = VOKStringMap{{c.metaName, "blue"}};
    VOKErrorPtr error;
    const auto result = copy->copyFrom("copy-directive", "src", options, error);
    ASSERT_TRUE(result) << describe(error);
    EXPECT_EQ(result->size, 12);
    EXPECT_EQ(result->parts, 0);
    EXPECT_EQ(result->etag, emulator().object("copy-directive", "src")->etag);

    const auto puts = waitForEntries("copy-directive", "/dst");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].method, "PUT");
    EXPECT_EQ(puts[0].header("x-amz-metadata-directive"), c.directiveHeader);
    EXPECT_EQ(puts[0].header(c.metaName), c.metaSent);
    EXPECT_EQ(puts[0].header("Content-Type"), replace ? "image/png" : "");
    EXPECT_EQ(puts[0].bodyLength, 0u);
    EXPECT_EQ(emulator().object("copy-directive", "dst")->data, "twelve bytes");
  }
}

TEST_F(BucketAdmin, CopyOfAMissingSourceOrWithPartsOutOfRangeFails) {
  auto bucket = privateBucket("copy-fails");
  auto copy = VOKCopy::initWithBucket(bucket, "dst");
  VOKErrorPtr error;
  EXPECT_FALSE(copy->copyFrom("copy-fails", "missing", {}, error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 404);
  EXPECT_FALSE(emulator().object("copy-fails", "dst"));

  for (const std::int64_t partSize : {std::int64_t{1} << 20, std::int64_t{6} << 30}) {
    SCOPED_TRACE(partSize);
    resetEmulator();
    VOKCopyOptions options;
    options.partSize = partSize;
    EXPECT_FALSE(copy->copyFrom("copy-fails", "missing", options, error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), VOK_CLIENT_ERROR_INVALID_ARGUMENT);
    EXPECT_TRUE(emulator().journal().empty());
  }

  Outcome queued;
  copy->copyFromWithCallback(
      "copy-fails", "missing", {},
      [done = queued.completion()](std::optional<VOKCopyResult> r, VOKErrorPtr e) {
        done(r.has_value(), std::move(e));
      });
  ASSERT_TRUE(queued.wait());
  EXPECT_FALSE(queued.ok());
  ASSERT_NE(queued.error(), nullptr);
  EXPECT_EQ(queued.error()->code(), 404);
}

}  // namespace
