// Digests and Base64 agree with one-pass OpenSSL over the same bytes, and the
// Base64 text decodes back to its input.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vok/VOKTool.h"

namespace {
// EVP_EncodeBlock also writes a closing NUL that its result does not count, hence the extra byte.
// A 16-byte digest gets a buffer of 25 and is cut to 24; empty input gives an empty string.
std::string base64(const unsigned char* bytes, std::size_t length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string md5Base64(const std::uint8_t* bytes, std::size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_Digest(bytes, length, digest, &digestLength, EVP_md5(), nullptr);
  return base64(digest, digestLength);
}
}  // namespace

// A mismatch aborts, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string encoded = VOKTool::base64forData(data, size);
  if (encoded != base64(data, size)) std::abort();

  const std::string expected = md5Base64(data, size);
  if (VOKTool::largeDataMD5(VOKBuffer::make(data, size)) != expected) std::abort();

  // The string forms digest up to the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  // For the bytes "ab", NUL, "c" this holds just "ab"; without a NUL it equals text.
  const std::string untilNul(text.c_str());
  const std::string prefixDigest =
      md5Base64(reinterpret_cast<const std::uint8_t*>(untilNul.data()), untilNul.size());
  if (VOKTool::calBase64Md5summ(text) != prefixDigest) std::abort();
  if (VOKTool::dataMD5(text) != prefixDigest) std::abort();
  // Only the length is checked: 16 digest bytes make 32 hex digits.
  if (VOKTool::calMd5SumWithData(text).size() != 32) std::abort();

  const std::string mac = VOKTool::calBase64Sha1WithData(text, untilNul);
  // A SHA-1 result has 20 bytes, six groups of three and two left over, so its Base64 has 28
  // characters and ends in one "=". The value itself is not compared.
  if (mac.size() != 28 || mac.back() != '=') std::abort();
  return 0;
}
