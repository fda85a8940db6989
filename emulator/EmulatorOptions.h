#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vok::emulator {

// Which anonymous requests a bucket lets through. Signed requests are always
// verified, whatever the level.
enum class BucketAccess { Private, PublicRead, PublicReadWrite };

// Which signing schemes a signed request may use: the six-string form
// ("VOK ID:SIG" or "AWS ID:SIG", and its signed URLs), Signature Version 4
// (header and query form), or either.
enum class SignatureCheck { Any, V2, V4 };

// Whose names the emulator speaks: the vok service's (x-vok- headers, buckets
// made on first use) or S3's (x-amz- headers and request ids, bucket calls,
// DeleteObjects, checksums, aws-chunked bodies, part size limits).
enum class ServiceProfile { Vok, S3 };

struct EmulatorOptions {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // 0: pick a free one
  // Requests address "BUCKET." endpointHost "/KEY" or, with the Host header
  // equal to endpointHost, endpointHost "/BUCKET/KEY" (any port is ignored).
  std::string endpointHost = "localhost";
  // When set, objects and multipart uploads in progress survive restarts.
  std::optional<std::string> dataDir;
  // When both are set, connections are TLS with this certificate chain and
  // private key (PEM files).
  std::optional<std::string> tlsCertFile;
  std::optional<std::string> tlsKeyFile;
  // When both are set, requests are authenticated.
  std::optional<std::string> accessKeyId;
  std::optional<std::string> secretAccessKey;
  // The other scheme is refused with 400 InvalidRequest, as S3 refuses V2
  // where only V4 is supported.
  SignatureCheck signatures = SignatureCheck::Any;
  // The region V4 credential scopes must name.
  std::string region = "us-east-1";
  BucketAccess defaultAccess = BucketAccess::PublicReadWrite;  // for buckets made on first use
  std::map<std::string, BucketAccess> buckets;                 // configured buckets
  bool createBucketsOnFirstUse = true;
  ServiceProfile profile = ServiceProfile::Vok;
  // Under the S3 profile, every part of a multipart upload but the last must
  // hold at least this many bytes (S3's 5 MiB); tests lower it.
  std::uint64_t minPartSize = 5ull << 20;
  std::uint64_t maxBodyBytes = 5ull << 30;  // above: 400 EntityTooLarge
  // Without dataDir: the most bytes of object and part bodies kept in memory
  // (0: no limit). A write that would pass it gets 503 (SlowDown under the
  // S3 profile, ServiceUnavailable under vok's), and is stored by none; the
  // emulator goes on serving.
  std::uint64_t maxMemoryBytes = 0;
  // Connections served at once. A new one over the cap displaces the
  // connection that has waited longest for a request or, when none waits,
  // the one whose request head has gone longest without a byte; when every
  // connection is past its request head it gets a 503 and is closed.
  int maxConnections = 256;
  // For the request line and head, counted from the connection's start for
  // its first request and from the first byte for later ones (TLS handshake
  // included); a connection that has sent no complete head by then is closed.
  std::chrono::milliseconds headTimeout{10000};
  // How long a connection may wait between complete requests.
  std::chrono::milliseconds keepAliveTimeout{3600 * 1000};
  bool verbose = false;  // request log on stderr; never shows credentials
};

// Parses "private", "public-read" or "public-read-write".
std::optional<BucketAccess> parseBucketAccess(const std::string& text);
const char* bucketAccessName(BucketAccess access);
// Parses "any", "v2" or "v4".
std::optional<SignatureCheck> parseSignatureCheck(const std::string& text);
const char* signatureCheckName(SignatureCheck check);
// Parses "vok" or "s3".
std::optional<ServiceProfile> parseServiceProfile(const std::string& text);
const char* serviceProfileName(ServiceProfile profile);

}  // namespace vok::emulator
