#include "platform/system/Crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <climits>
#include <new>

namespace vok::platform {
namespace {

// Fetched once: an implicit fetch on every init would look the algorithm up
// in the provider store each time.
const EVP_MD* md5Algorithm() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

const EVP_MD* sha1Algorithm() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
  }();
  return md;
}

const EVP_MD* sha256Algorithm() {
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

evp_md_ctx_st* newContext(const EVP_MD* algorithm) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex(ctx, algorithm, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

template <class Digest>
Digest hmac(const EVP_MD* algorithm, const void* key, std::size_t keyLength, const void* bytes,
            std::size_t length) {
  Digest digest{};
  unsigned int size = 0;
  // HMAC() takes an int key length; hashing a longer key first is what
  // RFC 2104 does with any key longer than a block anyway.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> hashedKey{};
  if (keyLength > static_cast<std::size_t>(INT_MAX)) {
    EVP_Digest(key, keyLength, hashedKey.data(), &size, algorithm, nullptr);
    key = hashedKey.data();
    keyLength = size;
  }
  // A null key with length zero is refused by some releases; any pointer will do.
  static const unsigned char none = 0;
  HMAC(algorithm, keyLength != 0 ? key : &none, static_cast<int>(keyLength),
       static_cast<const unsigned char*>(bytes), length, digest.data(), &size);
  return digest;
}

}  // namespace

Md5::Md5() : ctx_(newContext(md5Algorithm())) {}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::update(const void* bytes, std::size_t length) { EVP_DigestUpdate(ctx_, bytes, length); }

Md5Digest Md5::finish() {
  Md5Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &length);
  return digest;
}

Md5Digest md5(const void* bytes, std::size_t length) {
  Md5Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes, length, digest.data(), &size, md5Algorithm(), nullptr);
  return digest;
}

Sha1Digest hmacSha1(const void* key, std::size_t keyLength, const void* bytes, std::size_t length) {
  return hmac<Sha1Digest>(sha1Algorithm(), key, keyLength, bytes, length);
}

Sha256::Sha256() : ctx_(newContext(sha256Algorithm())) {}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* bytes, std::size_t length) {
  EVP_DigestUpdate(ctx_, bytes, length);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &length);
  return digest;
}

Sha256Digest sha256(const void* bytes, std::size_t length) {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_Digest(bytes, length, digest.data(), &size, sha256Algorithm(), nullptr);
  return digest;
}

Sha256Digest hmacSha256(const void* key, std::size_t keyLength, const void* bytes,
                        std::size_t length) {
  return hmac<Sha256Digest>(sha256Algorithm(), key, keyLength, bytes, length);
}

std::string hex(const void* bytes, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(length * 2, '\0');
  const auto* in = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[in[i] >> 4];
    text[2 * i + 1] = kDigits[in[i] & 0x0F];
  }
  return text;
}

std::string base64(const void* bytes, std::size_t length) {
  // EVP_EncodeBlock takes an int length; whole groups of three keep the
  // pieces' outputs free of padding in the middle.
  constexpr std::size_t kPiece = std::size_t{3} << 20;
  std::string text((length + 2) / 3 * 4, '\0');
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  const auto* in = static_cast<const unsigned char*>(bytes);
  while (length != 0) {
    const std::size_t piece = length < kPiece ? length : kPiece;
    out += EVP_EncodeBlock(out, in, static_cast<int>(piece));
    in += piece;
    length -= piece;
  }
  return text;
}

}  // namespace vok::platform
