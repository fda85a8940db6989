// Digest and encoding primitives of the platform, over OpenSSL's EVP layer.
// Callers above platform/ see only byte arrays and strings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace vok::platform {

using Md5Digest = std::array<std::uint8_t, 16>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental MD5 over one context for the whole input, so feeding small
// pieces costs no more than a call each.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* bytes, std::size_t length);
  // Ends the digest; the object is spent afterwards.
  Md5Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

// Incremental SHA-256, as Md5.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* bytes, std::size_t length);
  // Ends the digest; the object is spent afterwards.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

Md5Digest md5(const void* bytes, std::size_t length);
Sha256Digest sha256(const void* bytes, std::size_t length);
Sha256Digest hmacSha256(const void* key, std::size_t keyLength, const void* bytes,
                        std::size_t length);
Sha1Digest hmacSha1(const void* key, std::size_t keyLength, const void* bytes, std::size_t length);
// Lower-case hex, two digits a byte.
std::string hex(const void* bytes, std::size_t length);
// Standard alphabet with padding and no line breaks.
std::string base64(const void* bytes, std::size_t length);

}  // namespace vok::platform
