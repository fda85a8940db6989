// VOKData: plain and signed resource URLs. Nothing is sent; a signed URL is
// made by the bucket's token generator, or under V4 its V4 signer, on the
// calling thread.
#include <chrono>
#include <cmath>

#include "core/ObjectRequest.h"
#include "platform/system/Env.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

// Whether the key, bucket and host may form the URL at all: a URL that
// names another host or resource must never carry a signature.
bool isSafe(const vok::core::ObjectRequest& target) {
  if (VOKErrorPtr refusal = vok::core::refusalOf(target)) {
    VOKLog::LogD("no resource URL: " + refusal->details().at(ERROR_MESSAGE));
    return false;
  }
  return true;
}

// The query parameter that carries the access key id differs by profile; the other signing
// parameters share their names.
const char* accessKeyParameter(VOKServiceProfile profile) {
  return profile == VOKServiceProfile::S3 ? "AWSAccessKeyId" : "VOKAccessKeyId";
}

}  // namespace

// Gives the unsigned URL, or nullopt when no bucket is set, the bucket is private or the target is
// refused. One snapshot feeds both the checks and the URL.
std::optional<std::string> VOKData::getResourceURL() const {
  const Fields fields = snapshot();
  if (!fields.bucket) return std::nullopt;
  const vok::core::ObjectRequest target = describeRequest(fields);
  if (target.bucket.acl == ACL_PRIVATE || !isSafe(target)) return std::nullopt;
  return vok::core::requestURL(target);
}

std::optional<std::string> VOKData::getResourceURL(const std::string& accessKeyId,
                                                   std::int32_t expire) const {
  const Fields fields = snapshot();
  if (!fields.bucket) return std::nullopt;
  const vok::core::ObjectRequest target = describeRequest(fields);
  if (target.bucket.acl != ACL_PRIVATE) return getResourceURL();
  if (!isSafe(target)) return std::nullopt;
  const auto clock = vok::platform::timeOf(target.client.env);
  if (vok::core::signsV4(target)) {
    return vok::core::signedURLV4(target, accessKeyId, expire, clock);
  }

  const double now = std::chrono::duration<double>(clock.time_since_epoch()).count();
  const auto expiry = static_cast<std::int64_t>(std::trunc(now + static_cast<double>(expire)));
  const std::string expiryText = std::to_string(expiry);

  const TokenCallback& generator = target.bucket.generateToken;
  if (!generator) {
    VOKLog::LogD("no resource URL: bucket " + target.bucket.bucketName +
                 " is private and has no token generator");
    return std::nullopt;
  }
  const std::string token =
      generator("GET", "", "", expiryText, "", vok::core::signedResource(target));
  VOKLog::LogD(std::string("auth:") + VOKLog::maskText());
  const std::size_t colon = token.find(':');
  if (token.empty() || colon == std::string::npos) {
    VOKLog::LogD("no resource URL: the token generator answered " +
                 std::string(token.empty() ? "an empty token" : "a token without \":\""));
    return std::nullopt;
  }
  const std::string signature = token.substr(colon + 1);
  return vok::core::requestURL(target) + "?" + accessKeyParameter(target.client.serviceProfile) +
         "=" + accessKeyId + "&Expires=" + expiryText +
         "&Signature=" + VOKTool::urlEncode(signature);
}
