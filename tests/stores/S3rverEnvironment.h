// s3rver, an S3-style server written by others, as the store of the tests in
// this folder: it checks V2 signatures with its own code, so the client and
// our emulator cannot agree on a mistake of their own. One server per test
// executable, started by scripts/s3rver.sh on 127.0.0.1 with a free port and
// a temporary data folder, stopped by its PID after the last test. Where it
// is not installed every test is skipped with a message saying so.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "vok/VOKBucket.h"
#include "vok/VOKTypes.h"

namespace vok::test::stores {

// s3rver's built-in key pair.
inline constexpr const char* kS3rverAccessKeyId = "S3RVER";
inline constexpr const char* kS3rverSecret = "S3RVER";

// Buckets the server makes at start.
inline constexpr const char* kOperationsBucket = "vok-operations";
inline constexpr const char* kSignedKeysBucket = "vok-signed-keys";
inline constexpr const char* kOpenKeysBucket = "vok-open-keys";

class S3rverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Whether the server runs; when it does not, why (for GTEST_SKIP).
bool s3rverAvailable();
std::string s3rverUnavailableReason();
// "127.0.0.1:PORT".
std::string s3rverHostId();
// The server's output so far, for a failure message.
std::string s3rverLogTail();

// The Authorization value V2 stores check: "AWS ID:" Base64(HMAC-SHA1(secret,
// the six strings)). `calls`, when given, counts the requests it signed.
TokenCallback awsV2Signer(const std::string& accessKeyId, const std::string& secret,
                          std::shared_ptr<std::atomic<int>> calls = nullptr);

// A V4 signer over `secret` for the day and region of the library's scope;
// `calls`, when given, counts the strings it signed.
V4SignerCallback awsV4Signer(const std::string& secret,
                             std::shared_ptr<std::atomic<int>> calls = nullptr);

// One GET with plain libcurl and its default settings, as any program would
// fetch a URL the library made.
struct PlainReply {
  bool sent = false;  // false: libcurl failed, `body` says why
  long status = 0;
  std::string body;
};
PlainReply plainGet(const std::string& url);

// A handle on one of the server's buckets. A private one has every request
// signed by `signer`; a public-read-write one sends none signed.
std::shared_ptr<VOKBucket> s3rverBucket(const std::string& name, bool signedRequests,
                                        TokenCallback signer = {});

}  // namespace vok::test::stores
