// MD5, HMAC-SHA1, the V4 signing helpers and Base64 of VOKTool.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/system/Crypto.h"
#include "support/Pieces.h"
#include "vok/VOKConstants.h"
#include "vok/VOKTool.h"

namespace {

constexpr const char* kNoDigest = "ERROR GETTING FILE MD5";
// fileMD5 reads this much per call and feeds it on in CHUNK_SIZE pieces: one
// read(2) per 100 bytes cost more than the digest itself.
constexpr std::size_t kFileBlock = std::size_t{1} << 20;

// The string forms digest up to the first NUL, as a C string would be read.
std::string_view untilNul(const std::string& text) { return {text.c_str()}; }

std::string base64(const vok::platform::Md5Digest& digest) {
  return vok::platform::base64(digest.data(), digest.size());
}

// Closes the descriptor on every way out.
class ReadFile {
 public:
  explicit ReadFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  ssize_t read(void* into, std::size_t length) {
    ssize_t got;
    do {
      got = ::read(fd_, into, length);
    } while (got < 0 && errno == EINTR);
    return got;
  }

 private:
  int fd_;
};

}  // namespace

std::string VOKTool::calMd5SumWithData(const std::string& text) {
  const std::string_view bytes = untilNul(text);
  const auto digest = vok::platform::md5(bytes.data(), bytes.size());
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex.append(pair, 2);
  }
  return hex;
}

std::string VOKTool::calBase64Md5summ(const std::string& text) {
  const std::string_view bytes = untilNul(text);
  return base64(vok::platform::md5(bytes.data(), bytes.size()));
}

std::string VOKTool::dataMD5(const std::string& text) { return calBase64Md5summ(text); }

std::string VOKTool::largeDataMD5(const VOKBufferPtr& data) {
  if (!data) return kNoDigest;
  vok::platform::Md5 context;
  vok::support::forEachPieceOf(
      data->data(), data->size(), static_cast<std::uint64_t>(CHUNK_SIZE),
      [&](const std::uint8_t* piece, std::uint64_t length) { context.update(piece, length); });
  return base64(context.finish());
}

std::string VOKTool::fileMD5(const std::string& path) {
  ReadFile file(path);
  if (!file.isOpen()) return kNoDigest;
  vok::platform::Md5 context;
  std::vector<std::uint8_t> block(kFileBlock);
  for (;;) {
    const ssize_t got = file.read(block.data(), block.size());
    // A digest of part of the file would pass for the whole; report none.
    if (got < 0) return kNoDigest;
    if (got == 0) break;
    vok::support::forEachPieceOf(
        block.data(), static_cast<std::uint64_t>(got), static_cast<std::uint64_t>(CHUNK_SIZE),
        [&](const std::uint8_t* piece, std::uint64_t length) { context.update(piece, length); });
  }
  return base64(context.finish());
}

std::string VOKTool::calBase64Sha1WithData(const std::string& text, const std::string& key) {
  const auto digest = vok::platform::hmacSha1(key.data(), key.size(), text.data(), text.size());
  return vok::platform::base64(digest.data(), digest.size());
}

std::string VOKTool::deriveV4SigningKey(const std::string& secret, const std::string& day,
                                        const std::string& region, const std::string& service) {
  using vok::platform::hmacSha256;
  const std::string first = "AWS4" + secret;
  auto key = hmacSha256(first.data(), first.size(), day.data(), day.size());
  key = hmacSha256(key.data(), key.size(), region.data(), region.size());
  key = hmacSha256(key.data(), key.size(), service.data(), service.size());
  static constexpr std::string_view kTerminator = "aws4_request";
  key = hmacSha256(key.data(), key.size(), kTerminator.data(), kTerminator.size());
  return vok::platform::hex(key.data(), key.size());
}

std::string VOKTool::signV4WithKey(const std::string& signingKeyHex,
                                   const std::string& stringToSign) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  vok::platform::Sha256Digest key{};
  if (signingKeyHex.size() != key.size() * 2) return {};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = digit(signingKeyHex[2 * i]);
    const int low = digit(signingKeyHex[2 * i + 1]);
    if (high < 0 || low < 0) return {};
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  const auto signature =
      vok::platform::hmacSha256(key.data(), key.size(), stringToSign.data(), stringToSign.size());
  return vok::platform::hex(signature.data(), signature.size());
}

std::string VOKTool::base64forData(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr) return {};
  return vok::platform::base64(bytes, length);
}
