#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok::emulator {

// The additional checksums S3 clients may send with a body.
enum class ChecksumAlgorithm { Crc32, Crc32c, Crc64Nvme, Sha1, Sha256 };

struct ChecksumKind {
  ChecksumAlgorithm algorithm;
  const char* name;     // "CRC32", as x-amz-sdk-checksum-algorithm names it
  const char* header;   // "x-amz-checksum-crc32"
  const char* element;  // "ChecksumCRC32", in XML documents
  std::size_t bytes;    // of the raw digest
};

const std::vector<ChecksumKind>& checksumKinds();
// By name ("crc32c", any letter case) or by header name.
const ChecksumKind* checksumNamed(std::string_view name);
const ChecksumKind* checksumByHeader(std::string_view header);

// One checksum computed over a body as it arrives; the result is Base64 of
// the digest's bytes, most significant first for the CRCs, as S3 gives it.
class Checksum {
 public:
  explicit Checksum(ChecksumAlgorithm algorithm);
  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;
  void update(const void* data, std::size_t size);
  std::string finishBase64();  // the object may not be updated afterwards
  std::string finishRaw();

  static std::string ofBase64(ChecksumAlgorithm algorithm, std::string_view data);

 private:
  struct Digest;
  ChecksumAlgorithm algorithm_;
  std::uint64_t crc_ = 0;
  std::unique_ptr<Digest> digest_;  // SHA-1 and SHA-256
};

}  // namespace vok::emulator
