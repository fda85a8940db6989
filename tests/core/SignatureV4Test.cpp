// Signature Version 4: the two published vectors (a header signature and a
// signed URL) through the library's own request construction, canonical
// request and VOKTool helpers; the canonical path and query; what a V4
// request carries at each access level; the bounds of a signed URL's
// validity.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/ObjectRequest.h"
#include "core/SignatureV4.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

using vok::core::ObjectRequest;
using vok::core::RequestQuery;

constexpr const char* kKeyId = "AKIAIOSFODNN7EXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
constexpr const char* kScope = "20130524/us-east-1/s3/aws4_request";

// 2013-05-24T00:00:00Z, the vectors' time.
std::chrono::system_clock::time_point vectorTime() {
  return std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
}

// Signs as an application would with a day's key: derived from the secret
// for the day, region and service of the scope it is handed.
struct RecordingSigner {
  std::shared_ptr<std::vector<std::string>> strings = std::make_shared<std::vector<std::string>>();

  V4SignerCallback callback() const {
    return [strings = strings](const std::string& stringToSign, const std::string& scope) {
      strings->push_back(stringToSign);
      const std::string day = scope.substr(0, scope.find('/'));
      return VOKTool::signV4WithKey(VOKTool::deriveV4SigningKey(kSecret, day, "us-east-1", "s3"),
                                    stringToSign);
    };
  }
};

ObjectRequest v4Target(const RecordingSigner& signer, std::string key = "test.txt") {
  ObjectRequest t;
  t.bucket.bucketName = "examplebucket";
  t.bucket.vokHostId = "s3.amazonaws.com";
  t.bucket.acl = ACL_PRIVATE;
  t.bucket.signing = VOKSigning::V4;
  t.bucket.v4Signer = signer.callback();
  t.bucket.accessKeyId = kKeyId;
  t.key = std::move(key);
  return t;
}

TEST(SignatureV4, TheHeaderVectorThroughTheLibrarysOwnRequest) {
  const RecordingSigner signer;
  VOKURLRequest request = vok::core::buildRequest(
      v4Target(signer), {.method = "GET", .range = std::make_shared<const VOKRange>(0, 9)});
  ASSERT_FALSE(request.refusal());
  // The request was signed as it was built; signed again at the vector's time.
  vok::core::signV4(request, vok::core::v4CredentialOf(v4Target(signer)), vectorTime());

  const std::string canonical =
      "GET\n/test.txt\n\n"
      "host:examplebucket.s3.amazonaws.com\n"
      "range:bytes=0-9\n"
      "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
      "x-amz-date:20130524T000000Z\n\n"
      "host;range;x-amz-content-sha256;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(vok::core::canonicalRequest(request).text, canonical);
  ASSERT_EQ(signer.strings->size(), 2u);
  EXPECT_EQ(signer.strings->back(),
            std::string("AWS4-HMAC-SHA256\n20130524T000000Z\n") + kScope +
                "\n7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(request.valueForHTTPHeaderField("Authorization"),
            std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/") + kScope +
                ",SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(request.valueForHTTPHeaderField("x-amz-date"), "20130524T000000Z");
}

TEST(SignatureV4, TheQueryVectorThroughTheLibrarysSignedURL) {
  const RecordingSigner signer;
  const auto url = vok::core::signedURLV4(v4Target(signer), kKeyId, 86400, vectorTime());
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "http://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SignatureV4, TheSigningKeyHelpers) {
  // The day's key of the vectors, recomputed with Python's hmac.
  EXPECT_EQ(VOKTool::deriveV4SigningKey(kSecret, "20130524", "us-east-1", "s3"),
            "dbb893acc010964918f1fd433add87c70e8b0db6be30c1fbeafefa5ec6ba8378");
  // Any letter case of the key; a key that is not 32 bytes of hex signs nothing.
  const std::string key = VOKTool::deriveV4SigningKey(kSecret, "20130524", "us-east-1", "s3");
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(VOKTool::signV4WithKey(upper, "x"), VOKTool::signV4WithKey(key, "x"));
  EXPECT_EQ(VOKTool::signV4WithKey(key, "x").size(), 64u);
  for (const std::string& bad : {std::string(), key.substr(2), key + "00", "zz" + key.substr(2)}) {
    EXPECT_EQ(VOKTool::signV4WithKey(bad, "x"), "") << bad;
  }
}

TEST(SignatureV4, CanonicalPathAndQuery) {
  const struct {
    const char* path;
    const char* canonical;
  } paths[] = {
      {"", "/"},
      {"/", "/"},
      {"/b/a%20b", "/b/a%20b"},
      {"/b/a!b$c'(*),;=:@&", "/b/a%21b%24c%27%28%2A%29%2C%3B%3D%3A%40%26"},
      {"/b/%2E%2E/x", "/b/../x"},
      {"/b/caf%C3%A9~_-.", "/b/caf%C3%A9~_-."},
      {"/b/100%25", "/b/100%25"},
      {"/b/a%2fb", "/b/a/b"},
  };
  for (const auto& c : paths) EXPECT_EQ(vok::core::canonicalPath(c.path), c.canonical) << c.path;

  const struct {
    const char* query;
    const char* canonical;
  } queries[] = {
      {"", ""},
      {"uploads", "uploads="},
      {"uploadId=x%26y&partNumber=2", "partNumber=2&uploadId=x%26y"},
      {"b=2&a=1&a=0", "a=0&a=1&b=2"},
      {"prefix=a%20b%2F&list-type=2", "list-type=2&prefix=a%20b%2F"},
      {"continuation-token=1/a+b==", "continuation-token=1%2Fa%2Bb%3D%3D"},
      {"a=&b", "a=&b="},
      {"&&x=1&", "x=1"},
  };
  for (const auto& c : queries) {
    EXPECT_EQ(vok::core::canonicalQuery(c.query), c.canonical) << c.query;
  }
}

TEST(SignatureV4, WhatARequestCarriesUnderEachLevel) {
  const struct {
    std::int32_t acl;
    const char* method;
    bool signed_;
  } cases[] = {
      {ACL_PRIVATE, "GET", true},
      {ACL_PRIVATE, "PUT", true},
      {ACL_PUBLIC_READ, "GET", false},
      {ACL_PUBLIC_READ, "HEAD", true},
      {ACL_PUBLIC_READ_WRITE, "PUT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.acl) + " " + c.method);
    const RecordingSigner signer;
    ObjectRequest target = v4Target(signer, "a b!");
    target.bucket.acl = c.acl;
    const VOKURLRequest request = vok::core::buildRequest(target, {.method = c.method});
    EXPECT_EQ(request.URL(), "http://examplebucket.s3.amazonaws.com/a%20b%21");
    EXPECT_EQ(request.valueForHTTPHeaderField("Host"), "examplebucket.s3.amazonaws.com");
    EXPECT_EQ(request.valueForHTTPHeaderField("x-amz-content-sha256"),
              vok::core::kEmptyPayloadHash);
    EXPECT_EQ(request.valueForHTTPHeaderField("x-amz-date").value_or("").size(), 16u);
    // An empty Content-Type is not sent, so that it is never signed.
    EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Type"));
    EXPECT_EQ(request.valueForHTTPHeaderField("Authorization").has_value(), c.signed_);
    EXPECT_EQ(signer.strings->size(), c.signed_ ? 1u : 0u);
    EXPECT_EQ(static_cast<bool>(request.resigner()), c.signed_);
  }
}

TEST(SignatureV4, SessionTokenUnsignedPayloadAndSignedHeaders) {
  const RecordingSigner signer;
  ObjectRequest target = v4Target(signer);
  target.client.sessionToken = "token/with+chars";
  target.client.region = "eu-central-1";
  target.client.serviceName = "s3x";
  target.client.pathStyle = true;
  const VOKURLRequest request = vok::core::buildRequest(
      target, {.method = "PUT",
               .md5 = "MD5==",
               .contentType = "text/plain",
               .serviceHeaders = VOKStringMap{{"x-amz-meta-a", "  two  blanks  "},
                                              {"x-vok-meta-b", "not signed"}},
               .payloadHash = "ab12"});
  EXPECT_EQ(request.URL(), "http://s3.amazonaws.com/examplebucket/test.txt");
  EXPECT_EQ(request.valueForHTTPHeaderField("x-amz-security-token"), "token/with+chars");
  EXPECT_EQ(request.valueForHTTPHeaderField("x-amz-content-sha256"), "ab12");
  const std::string authorization = request.valueForHTTPHeaderField("Authorization").value_or("");
  EXPECT_NE(authorization.find("Credential=AKIAIOSFODNN7EXAMPLE/"), std::string::npos);
  EXPECT_NE(authorization.find("/eu-central-1/s3x/aws4_request,"), std::string::npos);
  EXPECT_NE(authorization.find(",SignedHeaders=content-md5;content-type;host;x-amz-content-sha256;"
                               "x-amz-date;x-amz-meta-a;x-amz-security-token,"),
            std::string::npos)
      << authorization;
  const std::string canonical = vok::core::canonicalRequest(request).text;
  EXPECT_NE(canonical.find("\nx-amz-meta-a:two blanks\n"), std::string::npos) << canonical;
  EXPECT_NE(canonical.find("\n/examplebucket/test.txt\n"), std::string::npos) << canonical;

  target.client.unsignedPayload = true;
  EXPECT_EQ(vok::core::buildRequest(target, {.method = "PUT", .payloadHash = "ab12"})
                .valueForHTTPHeaderField("x-amz-content-sha256"),
            "UNSIGNED-PAYLOAD");
  EXPECT_FALSE(vok::core::needsPayloadHash(target));
}

// Log lines written while the object lives.
class LogLines {
 public:
  LogLines() {
    VOKLog::enableLog(true);
    VOKLog::setSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() {
    VOKLog::setSink({});
    VOKLog::enableLog(false);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(SignatureV4, SignedURLValidityAndSessionToken) {
  const struct {
    std::int64_t expires;
    bool made;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {604800, true}, {604801, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    LogLines log;
    const RecordingSigner signer;
    const auto url = vok::core::signedURLV4(v4Target(signer), "", c.expires, vectorTime());
    EXPECT_EQ(url.has_value(), c.made);
    EXPECT_EQ(log.has("VOK_ERROR: no resource URL: a V4 signed URL is valid for 1 to 604800 "
                      "seconds, not " +
                      std::to_string(c.expires)),
              !c.made);
    // The bucket's own key id stands in for an empty one.
    if (url) {
      EXPECT_NE(url->find("&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F"), std::string::npos);
    }
  }

  const RecordingSigner signer;
  ObjectRequest target = v4Target(signer);
  target.client.sessionToken = "tok/en=";
  const auto url = vok::core::signedURLV4(target, "OTHER", 60, vectorTime());
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("&X-Amz-Credential=OTHER%2F"), std::string::npos);
  EXPECT_NE(url->find("&X-Amz-Expires=60&X-Amz-Security-Token=tok%2Fen%3D&X-Amz-SignedHeaders=host"
                      "&X-Amz-Signature="),
            std::string::npos)
      << *url;
  // The token is signed: without it the same URL has another signature.
  const auto signature = [](const std::string& text) { return text.substr(text.rfind('=') + 1); };
  const auto without = vok::core::signedURLV4(v4Target(signer), "OTHER", 60, vectorTime());
  ASSERT_TRUE(without);
  EXPECT_NE(signature(*url), signature(*without));

  ObjectRequest unsignedTarget = v4Target(signer);
  unsignedTarget.bucket.v4Signer = nullptr;
  EXPECT_FALSE(vok::core::signedURLV4(unsignedTarget, "", 60, vectorTime()));
}

}  // namespace
