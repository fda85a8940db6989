// The library's operations against s3rver through the public API, path style,
// with V2 signatures and with V4: what the emulator accepts, a store of
// others must too. s3rver (3.7.1) checks V2 signatures but not V4 ones: it
// parses a V4 Authorization header or signed URL and knows the key id, then
// takes whatever signature it carries. Under V4 it therefore shows that the
// library's V4 requests and URLs address the right objects and carry the
// parts it reads, not that they are signed right (the emulator and Ceph
// check that); a wrong secret cannot be checked, an unknown key id is.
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

class S3rverTest : public ::testing::TestWithParam<VOKSigning> {
 protected:
  void SetUp() override {
    if (!s3rverAvailable()) GTEST_SKIP() << s3rverUnavailableReason();
    bucket_ = bucket(kS3rverAccessKeyId, kS3rverSecret);
  }

  static bool isV4() { return GetParam() == VOKSigning::V4; }

  // A private bucket signed with `secret` by the scheme under test. Under
  // V4 its token generator signs with a wrong secret, so a request that
  // still went out with V2 would be refused.
  std::shared_ptr<VOKBucket> bucket(const std::string& accessKeyId, const std::string& secret) {
    auto b = s3rverBucket(kOperationsBucket, true,
                          awsV2Signer(accessKeyId, isV4() ? "not-the-secret" : secret, signed_));
    if (isV4()) {
      b->setSigning(VOKSigning::V4);
      b->setV4Signer(awsV4Signer(secret, signedV4_));
      b->setAccessKeyId(accessKeyId);
    }
    return b;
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

  std::shared_ptr<std::atomic<int>> signed_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> signedV4_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<VOKBucket> bucket_;
};

TEST_P(S3rverTest, PutWithContentMd5AndMetadataThenHead) {
  const std::string body = "an object with metadata\n";
  put("ops/put-head", body);
  // s3rver refuses a Content-Md5 that does not match the body, and the V2
  // signature covers it: the put passing shows both were right.
  EXPECT_GT((isV4() ? signedV4_ : signed_)->load(), 0);
  if (isV4()) {
    EXPECT_EQ(signed_->load(), 0);
  }

  VOKErrorPtr error;
  auto headers = VOKMeta::initWithBucket(bucket_, "ops/put-head")->getMeta(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(headers);
  EXPECT_EQ(header(*headers, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header(*headers, "Content-Type"), "text/plain");
  EXPECT_EQ(header(*headers, "x-amz-meta-colour"), "blue");
  EXPECT_EQ(header(*headers, "ETag"), "\"" + VOKTool::calMd5SumWithData(body) + "\"");
}

TEST_P(S3rverTest, WholeAndRangedGet) {
  const std::string body = "0123456789abcdef";
  put("ops/ranged", body);

  auto data = VOKData::initWithBucket(bucket_, "ops/ranged");
  VOKErrorPtr error;
  auto whole = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->str(), body);

  data->setRangeFrom(3, 9);
  auto part = data->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->str(), body.substr(3, 7));
}

TEST_P(S3rverTest, CopyOntoAnotherKey) {
  const std::string body = "copied bytes";
  put("ops/copy-source", body);
  auto copy = VOKData::initWithBucket(bucket_, "ops/copy-target");
  VOKErrorPtr error;
  copy->copyFromBucket(kOperationsBucket, "ops/copy-source", error);
  ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();
  auto got = copy->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str(), body);
}

TEST_P(S3rverTest, DeleteThenHeadIsNotFound) {
  put("ops/deleted", "soon gone");
  auto data = VOKData::initWithBucket(bucket_, "ops/deleted");
  VOKErrorPtr error;
  data->deleteObject(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  VOKMeta::initWithBucket(bucket_, "ops/deleted")->getMeta(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 404) << describe(error);
}

TEST_P(S3rverTest, SignedURLFetchedByPlainLibcurl) {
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
TEST_P(S3rverTest, ResumableUploadInParts) {
  char folder[] = "/tmp/vok-s3rver-upload-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::filesystem::path dir(folder);
  VOKMultipart::setProgressStorePath((dir / "progress.sqlite3").string());
  // Four whole parts and a short last one.
  std::string content(4 * MULTIPART_UPLOAD_BLOCK_SIZE + 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string path = (dir / "upload.bin").string();
  std::ofstream(path, std::ios::binary) << content;

  auto file = VOKFile::initWithBucket(bucket_, "ops/resumable");
  file->setPath(path, "application/octet-stream");
  auto outcome = std::make_shared<std::promise<VOKErrorPtr>>();
  auto future = outcome->get_future();
  file->resumableUploadWithCallback(
      [outcome](bool ok, VOKErrorPtr error) {
        outcome->set_value(ok ? nullptr
                              : (error ? error : VOKTool::buildErrorWithString("failed")));
      },
      {});
  ASSERT_EQ(future.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  VOKErrorPtr error = future.get();
  ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();

  auto got = VOKData::initWithBucket(bucket_, "ops/resumable")->get(error);
  ASSERT_EQ(error, nullptr) << describe(error);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), content.size());
  EXPECT_TRUE(got->str() == content);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// The rest would prove nothing if s3rver took any signature: under V2 one
// made with another secret is refused, and the error object says why. Under
// V4 s3rver takes any signature of a key id it knows (see above).
TEST_P(S3rverTest, WrongSecretIsRefused) {
  if (isV4()) GTEST_SKIP() << "s3rver does not check V4 signatures";
  auto data =
      VOKData::initWithBucket(bucket(kS3rverAccessKeyId, "not-the-secret"), "ops/wrong-secret");
  data->setData(VOKBuffer::make("never stored"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 403) << describe(error);
  EXPECT_EQ(serviceCode(error), "SignatureDoesNotMatch") << describe(error);
}

// What s3rver does check of a V4 request: the key id it names.
TEST_P(S3rverTest, UnknownKeyIdIsRefused) {
  auto data = VOKData::initWithBucket(bucket("NOT-A-KEY-ID", kS3rverSecret), "ops/unknown-id");
  data->setData(VOKBuffer::make("never stored"), "text/plain");
  VOKErrorPtr error;
  data->upload(error);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), 403) << describe(error);
  EXPECT_EQ(serviceCode(error), "InvalidAccessKeyId") << describe(error);
}

INSTANTIATE_TEST_SUITE_P(Signing, S3rverTest,
                         ::testing::Values(VOKSigning::TokenGenerator, VOKSigning::V4),
                         [](const auto& info) {
                           return info.param == VOKSigning::V4 ? "V4" : "V2";
                         });

}  // namespace
}  // namespace vok::test::stores
