#include "DownloadCheck.h"

#include <algorithm>
#include <cctype>

#include "vok/VOKHTTPResponse.h"

namespace vok::tools {

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `text` in lower case when it is 32 hex digits, else "".
std::string hex32(const std::string& text) {
  const bool hex = text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
                     return std::isxdigit(c) != 0;
                   });
  return hex ? lower(text) : std::string();
}

}  // namespace

void DownloadCheck::see(const VOKHTTPResponse& reply) {
  if (reply.statusCode() >= 300) return;
  std::string etag = reply.valueForHTTPHeaderField("ETag").value_or("");
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  const std::string sse =
      lower(reply.valueForHTTPHeaderField("x-amz-server-side-encryption").value_or(""));
  const bool keyElsewhere =
      sse == "aws:kms" || sse == "aws:kms:dsse" ||
      reply.valueForHTTPHeaderField("x-amz-server-side-encryption-customer-algorithm");
  vok::MutexLock lock(mutex_);
  etagMd5_ = keyElsewhere ? std::string() : hex32(etag);
  metaMd5_ = hex32(reply.valueForHTTPHeaderField(metaPrefix_ + "md5").value_or(""));
}

std::optional<std::string> DownloadCheck::mismatch(const std::string& md5Hex) const {
  vok::MutexLock lock(mutex_);
  if (!etagMd5_.empty() && etagMd5_ != md5Hex) {
    return "the bytes' MD5 " + md5Hex + " is not the object's (its ETag " + etagMd5_ + ")";
  }
  if (!metaMd5_.empty() && metaMd5_ != md5Hex) {
    return "the bytes' MD5 " + md5Hex + " is not the object's (its " + metaPrefix_ + "md5 " +
           metaMd5_ + ")";
  }
  return std::nullopt;
}

StreamMd5::StreamMd5() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr);
}

void StreamMd5::add(std::span<const std::uint8_t> piece) {
  EVP_DigestUpdate(context_.get(), piece.data(), piece.size());
}

std::string StreamMd5::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4U];
    text += kHex[digest[i] & 0xFU];
  }
  return text;
}

}  // namespace vok::tools
