#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vok::emulator {

// Which anonymous requests a bucket lets through. Signed requests are always
// verified, whatever the level.
enum class BucketAccess { Private, PublicRead, PublicReadWrite };

struct EmulatorOptions {
  std::string bindAddress = "127.0.0.1";
  int port = 0;  // 0: pick a free one
  // The bucket is the first label of the Host header; the rest must equal
  // this (any port is ignored).
  std::string endpointHost = "localhost";
  // When set, objects and multipart uploads in progress survive restarts.
  std::optional<std::string> dataDir;
  // When both are set, requests are authenticated.
  std::optional<std::string> accessKeyId;
  std::optional<std::string> secretAccessKey;
  BucketAccess defaultAccess = BucketAccess::PublicReadWrite;  // for buckets made on first use
  std::map<std::string, BucketAccess> buckets;                 // configured buckets
  bool createBucketsOnFirstUse = true;
  std::uint64_t maxBodyBytes = 5ull << 30;  // above: 400 EntityTooLarge
  bool verbose = false;  // request log on stderr; never shows credentials
};

// Parses "private", "public-read" or "public-read-write".
std::optional<BucketAccess> parseBucketAccess(const std::string& text);
const char* bucketAccessName(BucketAccess access);

}  // namespace vok::emulator
