#include "objects/BucketBodies.h"

#include <cstddef>

#include "objects/XmlText.h"

namespace vok::objects {

namespace {

constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace

std::string createBucketBody(const std::string& region) {
  if (region.empty() || region == "us-east-1") return {};
  return std::string("<CreateBucketConfiguration xmlns=\"") + kS3Namespace +
         "\"><LocationConstraint>" + escapeXml(region, XmlEscape::all) +
         "</LocationConstraint></CreateBucketConfiguration>";
}

std::string deleteObjectsBody(const std::vector<std::string>& keys, bool quiet) {
  std::string body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete xmlns=\"") +
                     kS3Namespace + "\">";
  if (quiet) body += "<Quiet>true</Quiet>";
  for (const std::string& key : keys)
    body += "<Object><Key>" + escapeXml(key, XmlEscape::all) + "</Key></Object>";
  body += "</Delete>";
  return body;
}

bool xmlCanCarry(const std::string& key) {
  for (std::size_t i = 0; i < key.size();) {
    const auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x80) {
      if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') return false;
      ++i;
      continue;
    }
    // A UTF-8 sequence, or bytes that are none (the document is UTF-8).
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
    if (length == 0 || byte > 0xf4 || i + length > key.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(key[i + k]) & 0xc0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace vok::objects
