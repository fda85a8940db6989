#include "emulator/Checksum.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "emulator/HTTPText.h"
#include "emulator/Md5.h"

namespace vok::emulator {
namespace {

// Table-driven reflected CRC: OpenSSL has none of S3's three.
template <typename T>
struct CrcTable {
  std::array<T, 256> entries{};
  explicit CrcTable(T reflectedPoly) {
    for (unsigned i = 0; i < 256; ++i) {
      T c = static_cast<T>(i);
      for (int k = 0; k < 8; ++k)
        c = (c & 1) != 0 ? static_cast<T>((c >> 1) ^ reflectedPoly) : static_cast<T>(c >> 1);
      entries[i] = c;
    }
  }
};

template <typename T>
T crcUpdate(const CrcTable<T>& table, T crc, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = table.entries[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

const CrcTable<std::uint32_t>& crc32Table() {
  static const CrcTable<std::uint32_t> t(0xEDB88320u);
  return t;
}
const CrcTable<std::uint32_t>& crc32cTable() {
  static const CrcTable<std::uint32_t> t(0x82F63B78u);
  return t;
}
const CrcTable<std::uint64_t>& crc64NvmeTable() {
  static const CrcTable<std::uint64_t> t(0x9A6C9329AC4BC9B5ull);
  return t;
}

std::string bigEndian(std::uint64_t v, std::size_t bytes) {
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    out[bytes - 1 - i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

}  // namespace

const std::vector<ChecksumKind>& checksumKinds() {
  static const std::vector<ChecksumKind> kinds = {
      {ChecksumAlgorithm::Crc32, "CRC32", "x-amz-checksum-crc32", "ChecksumCRC32", 4},
      {ChecksumAlgorithm::Crc32c, "CRC32C", "x-amz-checksum-crc32c", "ChecksumCRC32C", 4},
      {ChecksumAlgorithm::Crc64Nvme, "CRC64NVME", "x-amz-checksum-crc64nvme", "ChecksumCRC64NVME",
       8},
      {ChecksumAlgorithm::Sha1, "SHA1", "x-amz-checksum-sha1", "ChecksumSHA1", 20},
      {ChecksumAlgorithm::Sha256, "SHA256", "x-amz-checksum-sha256", "ChecksumSHA256", 32},
  };
  return kinds;
}

const ChecksumKind* checksumNamed(std::string_view name) {
  for (const auto& k : checksumKinds()) {
    if (lowerAscii(std::string(name)) == lowerAscii(k.name)) return &k;
  }
  return nullptr;
}

const ChecksumKind* checksumByHeader(std::string_view header) {
  for (const auto& k : checksumKinds()) {
    if (lowerAscii(std::string(header)) == k.header) return &k;
  }
  return nullptr;
}

struct Checksum::Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

Checksum::Checksum(ChecksumAlgorithm algorithm) : algorithm_(algorithm) {
  switch (algorithm) {
    case ChecksumAlgorithm::Crc32:
    case ChecksumAlgorithm::Crc32c:
      crc_ = 0xFFFFFFFFu;
      break;
    case ChecksumAlgorithm::Crc64Nvme:
      crc_ = ~0ull;
      break;
    case ChecksumAlgorithm::Sha1:
    case ChecksumAlgorithm::Sha256:
      digest_ = std::make_unique<Digest>();
      if (digest_->ctx == nullptr ||
          EVP_DigestInit_ex(digest_->ctx,
                            algorithm == ChecksumAlgorithm::Sha1 ? EVP_sha1() : EVP_sha256(),
                            nullptr) != 1) {
        throw std::runtime_error("digest unavailable");
      }
      break;
  }
}

Checksum::~Checksum() = default;

void Checksum::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  switch (algorithm_) {
    case ChecksumAlgorithm::Crc32:
      crc_ = crcUpdate(crc32Table(), static_cast<std::uint32_t>(crc_), p, size);
      break;
    case ChecksumAlgorithm::Crc32c:
      crc_ = crcUpdate(crc32cTable(), static_cast<std::uint32_t>(crc_), p, size);
      break;
    case ChecksumAlgorithm::Crc64Nvme:
      crc_ = crcUpdate(crc64NvmeTable(), crc_, p, size);
      break;
    case ChecksumAlgorithm::Sha1:
    case ChecksumAlgorithm::Sha256:
      EVP_DigestUpdate(digest_->ctx, p, size);
      break;
  }
}

std::string Checksum::finishRaw() {
  switch (algorithm_) {
    case ChecksumAlgorithm::Crc32:
    case ChecksumAlgorithm::Crc32c:
      return bigEndian(crc_ ^ 0xFFFFFFFFu, 4);
    case ChecksumAlgorithm::Crc64Nvme:
      return bigEndian(~crc_, 8);
    case ChecksumAlgorithm::Sha1:
    case ChecksumAlgorithm::Sha256: {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(digest_->ctx, out, &n);
      return std::string(reinterpret_cast<const char*>(out), n);
    }
  }
  return {};
}

std::string Checksum::finishBase64() { return base64Encode(finishRaw()); }

std::string Checksum::ofBase64(ChecksumAlgorithm algorithm, std::string_view data) {
  Checksum c(algorithm);
  c.update(data.data(), data.size());
  return c.finishBase64();
}

}  // namespace vok::emulator
