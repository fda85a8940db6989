// A table of keys, each through put, head, get, a resource URL fetched by
// plain libcurl, copy and delete on s3rver: once signed (a private bucket),
// once unsigned (a public one), so a fault in the URL and a fault in the
// signed resource show apart.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>

#include "S3rverEnvironment.h"
#include "StoreCheck.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKMeta.h"

namespace vok::test::stores {
namespace {

// Where s3rver itself departs from the V2 rules for a key.
enum class S3rverQuirk {
  None,
  // It signs its own re-encoding of the decoded path (JavaScript's
  // encodeURIComponent: "%3D" for "=", ".." as it is), not the path as sent,
  // so a signed request for a key whose path differs from that form ("a=b"
  // sent raw, "../x" sent as "%2E%2E/x") is refused with
  // SignatureDoesNotMatch.
  ReencodedResource,
  // Its router matches no path with an empty segment: every request for
  // "a//b" gets 404 without an error document.
  EmptySegment,
};

struct KeyCase {
  const char* name;
  std::string key;
  S3rverQuirk quirk = S3rverQuirk::None;
  // s3rver reads the copy source with JavaScript's decodeURI, which leaves
  // "%2B", "%3F" and "%23" as they are: it looks for a source key holding
  // them and answers 404 NoSuchKey.
  bool copySourceHalfDecoded = false;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

// 1,024 bytes, a "/" after every 200: s3rver keeps a key as a file path, and
// one segment longer than a file name may be ends its process.
std::string longKey() {
  std::string key;
  while (key.size() < 1024) key += key.size() % 201 == 200 ? '/' : 'k';
  return key;
}

const KeyCase kKeys[] = {
    {"blank", "my photo.jpg"},
    {"plus", "a+b", S3rverQuirk::None, true},
    {"percent", "100%"},
    {"question", "what?", S3rverQuirk::None, true},
    {"hash", "#1", S3rverQuirk::None, true},
    {"ampersand", "a&b", S3rverQuirk::ReencodedResource},
    {"equals", "a=b", S3rverQuirk::ReencodedResource},
    {"semicolon", "a;b", S3rverQuirk::ReencodedResource},
    {"e_acute", "caf\xc3\xa9"},
    {"emoji", "\xf0\x9f\x93\xb7.jpg"},
    {"double_slash", "a//b", S3rverQuirk::EmptySegment},
    // Sent as "%2E%2E/x": an ordinary client would remove a raw dot segment
    // and ask for bucket "x".
    {"dot_dot", "../x", S3rverQuirk::ReencodedResource},
    {"long_1024", longKey()},
};

using Param = std::tuple<KeyCase, bool>;

class S3rverKeyTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (!s3rverAvailable()) GTEST_SKIP() << s3rverUnavailableReason();
    bucketName_ = signedRequests() ? kSignedKeysBucket : kOpenKeysBucket;
    bucket_ = s3rverBucket(bucketName_, signedRequests());
  }

  const KeyCase& keyCase() const { return std::get<0>(GetParam()); }
  bool signedRequests() const { return std::get<1>(GetParam()); }
  // Whether s3rver refuses this key's requests for a reason of its own.
  bool refusedByS3rver() const {
    return keyCase().quirk == S3rverQuirk::EmptySegment ||
           (signedRequests() && keyCase().quirk == S3rverQuirk::ReencodedResource);
  }
  // Checks that s3rver refused a put for its known reason.
  static void expectQuirk(S3rverQuirk quirk, const VOKErrorPtr& error) {
    ASSERT_NE(error, nullptr) << "s3rver took a key it used to refuse";
    if (quirk == S3rverQuirk::ReencodedResource) {
      EXPECT_EQ(serviceCode(error), "SignatureDoesNotMatch") << describe(error);
    } else {
      EXPECT_EQ(error->code(), 404) << describe(error);
    }
  }
  std::string body() const { return std::string("the object of ") + keyCase().name; }

  VOKErrorPtr put(const std::string& key) {
    auto data = VOKData::initWithBucket(bucket_, key);
    data->setData(VOKBuffer::make(body()), "text/plain");
    data->setMetaKey("x-amz-meta-case", keyCase().name);
    VOKErrorPtr error;
    data->upload(error);
    return error;
  }

  void expectStored(const std::string& key) {
    VOKErrorPtr error;
    auto headers = VOKMeta::initWithBucket(bucket_, key)->getMeta(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(headers);
    EXPECT_EQ(header(*headers, "Content-Length"), std::to_string(body().size()));
    EXPECT_EQ(header(*headers, "x-amz-meta-case"), keyCase().name);
    auto got = VOKData::initWithBucket(bucket_, key)->get(error);
    ASSERT_EQ(error, nullptr) << describe(error);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->str(), body());
  }

  void removeAndExpectGone(const std::string& key) {
    VOKErrorPtr error;
    VOKData::initWithBucket(bucket_, key)->deleteObject(error);
    EXPECT_EQ(error, nullptr) << describe(error);
    VOKMeta::initWithBucket(bucket_, key)->getMeta(error);
    ASSERT_NE(error, nullptr) << "still there after delete";
    EXPECT_EQ(error->code(), 404) << describe(error);
  }

  std::string bucketName_;
  std::shared_ptr<VOKBucket> bucket_;
};

TEST_P(S3rverKeyTest, PutHeadGetDelete) {
  const std::string& key = keyCase().key;
  VOKErrorPtr error = put(key);
  if (refusedByS3rver()) {
    expectQuirk(keyCase().quirk, error);
    return;
  }
  ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();
  expectStored(key);
  removeAndExpectGone(key);
}

TEST_P(S3rverKeyTest, ResourceURLFetchedByPlainLibcurl) {
  if (refusedByS3rver()) GTEST_SKIP() << "s3rver refuses the put of this key";
  const std::string& key = keyCase().key;
  ASSERT_EQ(put(key), nullptr);
  auto data = VOKData::initWithBucket(bucket_, key);
  auto url =
      signedRequests() ? data->getResourceURL(kS3rverAccessKeyId, 600) : data->getResourceURL();
  ASSERT_TRUE(url);
  const PlainReply reply = plainGet(*url);
  EXPECT_TRUE(reply.sent) << reply.body;
  EXPECT_EQ(reply.status, 200) << *url << "\n" << reply.body;
  EXPECT_EQ(reply.body, body()) << *url;
  removeAndExpectGone(key);
}

TEST_P(S3rverKeyTest, CopyThenDelete) {
  if (refusedByS3rver()) GTEST_SKIP() << "s3rver refuses the put of this key";
  const std::string& key = keyCase().key;
  const std::string target = key + ".copy";
  ASSERT_EQ(put(key), nullptr);
  auto copy = VOKData::initWithBucket(bucket_, target);
  VOKErrorPtr error;
  copy->copyFromBucket(bucketName_, key, error);
  if (keyCase().copySourceHalfDecoded) {
    ASSERT_NE(error, nullptr) << "s3rver found a copy source it used to miss";
    EXPECT_EQ(serviceCode(error), "NoSuchKey") << describe(error);
  } else {
    ASSERT_EQ(error, nullptr) << describe(error) << "\n" << s3rverLogTail();
    expectStored(target);
    removeAndExpectGone(target);
  }
  removeAndExpectGone(key);
}

INSTANTIATE_TEST_SUITE_P(Keys, S3rverKeyTest,
                         ::testing::Combine(::testing::ValuesIn(kKeys), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_signed" : "_unsigned");
                         });

}  // namespace
}  // namespace vok::test::stores
