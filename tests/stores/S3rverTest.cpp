// The library's operations against s3rver through the public API, path style
// and V2 signatures: what the emulator accepts, a store of others must too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "S3rverEnvironment.h"
#include "StoreCheck.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKFile.h"
#include "vok/VOKMeta.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKTool.h"

namespace vok::test::stores {
namespace {

// gtest builds a new fixture for each test, so the bucket handle and the signature count are never
// shared between tests. The objects do share one bucket name, which is why each test works under
// keys of its own.
class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no test runs with
    // a null bucket_.
    if (!s3rverAvailable()) GTEST_SKIP() << s3rverUnavailableReason();
    bucket_ = s3rverBucket(kOperationsBucket, true,
                           awsV2Signer(kS3rverAccessKeyId, kS3rverSecret, signed_));
  }

  // Puts `body` under `key` with a content type and one metadata entry.
  void put(const std::string& key, const std::string& body) {
    auto data = VOKData::initWithBucket(bucket_, key);
    data->setData(VOKBuffer::make(body), "text/plain");
    data->setMetaKey("x-amz-meta-colour", "blue");
    VOKErrorPtr error;
    data->upload(error);
    // A fatal assertion ends only this helper. The calling test carries on with the failure
    // recorded, and its later checks may fail as a result.
    ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();
  }

  // Starts at zero for each test, so a count above zero can only come from requests made since
  // SetUp.
  std::shared_ptr<std::atomic<int>> signed_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<VOKBucket> bucket_;
};

TEST_F(S3rverTest, PutWithContentMd5AndMetadataThenHead) {
  const std::string body = "an object with metadata\n";
  put("ops/put-head", body);
  // s3rver refuses a Content-Md5 that does not match the body, and the
  // signature covers it: the put passing shows both were right.
  EXPECT_GT(signed_->load(), 0);

  VOKErrorPtr error;
  auto headers = VOKMeta::initWithBucket(bucket_, "ops/put-head")->getMeta(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(headers);
  // 24 bytes here, the closing newline included.
  EXPECT_EQ(header(*headers, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header(*headers, "Content-Type"), "text/plain");
  EXPECT_EQ(header(*headers, "x-amz-meta-colour"), "blue");
  // For an object stored in one put, the ETag is the hex MD5 of the body inside double quotes.
  // That does not hold for multipart objects, so the check belongs with this small upload.
  EXPECT_EQ(header(*headers, "ETag"), "\"" + VOKTool::calMd5SumWithData(body) + "\"");
}

TEST_F(S3rverTest, WholeAndRangedGet) {
  const std::string body = "0123456789abcdef";
  put("ops/ranged", body);

  auto data = VOKData::initWithBucket(bucket_, "ops/ranged");
  VOKErrorPtr error;
  // Read before a range is set: the range below stays on the same object and would limit this get
  // too.
  auto whole = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->str(), body);

  // Both ends are included: 3 to 9 is seven bytes, "3456789", hence substr(3, 7).
  data->setRangeFrom(3, 9);
  auto part = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->str(), body.substr(3, 7));
}

TEST_F(S3rverTest, CopyOntoAnotherKey) {
  const std::string body = "copied bytes";
  put("ops/copy-source", body);
  auto copy = VOKData::initWithBucket(bucket_, "ops/copy-target");
  VOKErrorPtr error;
  // The object is built for the target key and only the source is passed in, so the get below
  // reads the new copy.
  copy->copyFromBucket(kOperationsBucket, "ops/copy-source", error);
  ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();
  auto got = copy->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str(), body);
}

TEST_F(S3rverTest, DeleteThenHeadIsNotFound) {
  put("ops/deleted", "soon gone");
  auto data = VOKData::initWithBucket(bucket_, "ops/deleted");
  VOKErrorPtr error;
  data->deleteObject(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  // The returned headers are dropped, since the outcome is in error. It was null after the delete,
  // so a value now comes from this call.
  VOKMeta::initWithBucket(bucket_, "ops/deleted")->getMeta(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 404) << describe(error);
}

TEST_F(S3rverTest, SignedURLFetchedByPlainLibcurl) {
  const std::string body = "fetched without the library";
  put("ops/signed-url", body);
  auto url =
      VOKData::initWithBucket(bucket_, "ops/signed-url")->getResourceURL(kS3rverAccessKeyId, 600);
  ASSERT_TRUE(url);
  const PlainReply reply = plainGet(*url);
  ASSERT_TRUE(reply.sent) << reply.body;
  EXPECT_EQ(reply.status, 200) << *url << "\n" << reply.body;
  EXPECT_EQ(reply.body, body);
}

// The multipart requests carry their sub-resource in the query ("?uploads",
// "?partNumber=N&uploadId=ID", "?uploadId=ID"), which V2 signs too.
TEST_F(S3rverTest, ResumableUploadInParts) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char folder[] = "/tmp/vok-s3rver-upload-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path dir(folder);
  // Set before the upload starts, so its progress records go to the temporary folder and are
  // deleted with it.
  VOKMultipart::setProgressStorePath((dir / "progress.sqlite3").string());
  // Four whole parts and a short last one.
  std::string content(4 * MULTIPART_UPLOAD_BLOCK_SIZE + 1000, '\0');
  // The letters a to w repeat every 23 bytes. Parts that change places therefore alter the
  // content, unless the part size is a multiple of 23.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string path = (dir / "upload.bin").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the upload reads it.
  std::ofstream(path, std::ios::binary) << content;

  auto file = VOKFile::initWithBucket(bucket_, "ops/resumable");
  file->setPath(path, "application/octet-stream");
  // Shared with the callback because a promise can't be copied, and so that a callback arriving
  // after the wait has timed out still finds it alive.
  auto outcome = std::make_shared<std::promise<VOKErrorPtr>>();
  auto future = outcome->get_future();
  file->resumableUploadWithCallback(
      [outcome](bool ok, VOKErrorPtr error) {
        // A failure reported without an error gets one built for it; otherwise the null would read
        // as success below.
        outcome->set_value(ok ? nullptr
                              : (error ? error : VOKTool::buildErrorWithString("failed")));
      },
      {});
  // Waits with a limit first, because future.get() would block without end if the callback never
  // came.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  VOKErrorPtr error = future.get();
  ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();

  auto got = VOKData::initWithBucket(bucket_, "ops/resumable")->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print both contents in full.
  EXPECT_TRUE(got->str() == content);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The rest would prove nothing if s3rver took any signature: one made with
// another secret is refused, and the error object says why.
TEST_F(S3rverTest, WrongSecretIsRefused) {
  // Keeps the access key id and bucket name of the fixture and changes only the secret, so the
  // refusal can be put down to the signature.
  auto bucket =
      s3rverBucket(kOperationsBucket, true, awsV2Signer(kS3rverAccessKeyId, "not-the-secret"));
  auto data = VOKData::initWithBucket(bucket, "ops/wrong-secret");
  data->setData(VOKBuffer::make("never stored"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 403) << describe(error);
  EXPECT_EQ(serviceCode(error), "SignatureDoesNotMatch") << describe(error);
}

}  // namespace
}  // namespace vok::test::stores
