// The end check of a download that the library's resumable download does
// not make itself (to standard output, or with --no-resumable), by the same
// rules: the bytes' MD5 must equal the object's ETag when that is the MD5 of
// its bytes (32 hex digits, not of an object encrypted with SSE-KMS or
// SSE-C), and the MD5 the program keeps in the object's metadata when it
// has one.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vok/VOKThreadSafety.h"

class VOKHTTPResponse;

namespace vok::tools {

class DownloadCheck {
 public:
  // `metaPrefix`: "x-vok-meta-" or "x-amz-meta-".
  explicit DownloadCheck(std::string metaPrefix) : metaPrefix_(std::move(metaPrefix)) {}

  // Any thread: a reply head of the download; the last one below 300 counts.
  void see(const VOKHTTPResponse& reply) VOK_EXCLUDES(mutex_);
  // Why bytes of MD5 `md5Hex` are not the object's; nullopt when they are,
  // or when the object vouches for no MD5.
  std::optional<std::string> mismatch(const std::string& md5Hex) const VOK_EXCLUDES(mutex_);

 private:
  std::string metaPrefix_;
  mutable vok::Mutex mutex_;
  std::string etagMd5_ VOK_GUARDED_BY(mutex_);
  std::string metaMd5_ VOK_GUARDED_BY(mutex_);
};

// The MD5 of bytes given in pieces, in order.
class StreamMd5 {
 public:
  StreamMd5();
  void add(std::span<const std::uint8_t> piece);
  std::string hex();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace vok::tools
