#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vok::emulator {

// Incremental MD5 over a body as it arrives.
class Md5 {
 public:
  using Digest = std::array<unsigned char, 16>;
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* data, std::size_t size);
  Digest finish();  // the object may not be updated afterwards

  static Digest of(std::string_view data);

 private:
  EVP_MD_CTX* ctx_;
};

std::string toHex(const unsigned char* data, std::size_t size);
inline std::string toHex(const Md5::Digest& d) { return toHex(d.data(), d.size()); }
std::string base64Encode(std::string_view data);
std::optional<std::string> base64Decode(std::string_view text);       // nullopt when malformed
std::string hmacSha1(std::string_view key, std::string_view data);    // raw bytes
std::string hmacSha256(std::string_view key, std::string_view data);  // raw bytes
std::string sha256Hex(std::string_view data);
std::string randomHex(std::size_t bytes);
// Constant-time comparison; different lengths compare unequal.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace vok::emulator
