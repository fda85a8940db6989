#include "emulator/ReplyHeaders.h"

#include "emulator/Md5.h"

namespace vok::emulator {
namespace {

// S3's extended request id is an opaque Base64 token; one derived from the
// request id keeps the two together in logs.
std::string extendedId(const std::string& id) { return base64Encode(hmacSha256("x-amz-id-2", id)); }

}  // namespace

void stampRequestId(httplib::Response& res, const std::string& id, ServiceProfile profile) {
  if (profile == ServiceProfile::S3) {
    res.set_header("x-amz-request-id", id);
    res.set_header("x-amz-id-2", extendedId(id));
  } else {
    res.set_header("x-vok-request-id", id);
  }
}

std::string requestIdLines(const std::string& id, ServiceProfile profile) {
  if (profile == ServiceProfile::S3) {
    return "x-amz-request-id: " + id + "\r\nx-amz-id-2: " + extendedId(id) + "\r\n";
  }
  return "x-vok-request-id: " + id + "\r\n";
}

bool hasRequestId(const httplib::Response& res) {
  return res.has_header("x-vok-request-id") || res.has_header("x-amz-request-id");
}

}  // namespace vok::emulator
