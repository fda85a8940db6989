#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "emulator/Md5.h"

namespace vok::emulator {

// Incremental SHA-256 over a body as it arrives, for the payload hash that
// Signature V4 requests announce in x-amz-content-sha256.
class Sha256 {
 public:
  using Digest = std::array<unsigned char, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  Digest finish();  // the object may not be updated afterwards

 private:
  EVP_MD_CTX* ctx_;
};

inline std::string toHex(const Sha256::Digest& d) { return toHex(d.data(), d.size()); }

}  // namespace vok::emulator
