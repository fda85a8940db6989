// VOKData: plain and signed resource URLs. Nothing is sent; a signed URL is
// made by the bucket's token generator on the calling thread.
#include <chrono>
#include <cmath>

#include "core/ObjectKey.h"
#include "core/ObjectURL.h"
#include "core/RequestTarget.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

// Whether the bucket and host may form a URL's host at all; a URL that
// names another host must never carry a signature.
bool hostIsSafe(const std::string& bucketName, const std::string& hostId, const std::string& key) {
  VOKErrorPtr refusal = vok::core::checkRequestTarget(bucketName, hostId);
  // A key with a query or fragment of its own would name another resource,
  // and its signature would cover that one.
  if (!refusal) refusal = vok::core::checkObjectKey(key);
  if (refusal) {
    VOKLog::LogD("no resource URL: " + refusal->details().at(ERROR_MESSAGE));
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> VOKData::getResourceURL() const {
  const Fields fields = snapshot();
  if (!fields.bucket || fields.bucket->acl() == ACL_PRIVATE) return std::nullopt;
  const std::string name = fields.bucket->bucketName();
  const std::string host = fields.bucket->vokHostId();
  if (!hostIsSafe(name, host, fields.key)) return std::nullopt;
  return vok::core::objectURL(vok::core::endpointOf(*client()), name, host, fields.key);
}

std::optional<std::string> VOKData::getResourceURL(const std::string& accessKeyId,
                                                   std::int32_t expire) const {
  const Fields fields = snapshot();
  if (!fields.bucket) return std::nullopt;
  if (fields.bucket->acl() != ACL_PRIVATE) return getResourceURL();
  const std::string name = fields.bucket->bucketName();
  const std::string host = fields.bucket->vokHostId();
  if (!hostIsSafe(name, host, fields.key)) return std::nullopt;

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto expiry = static_cast<std::int64_t>(std::trunc(now + static_cast<double>(expire)));
  const std::string expiryText = std::to_string(expiry);
  const std::string resource = "/" + name + "/" + fields.key;

  const TokenCallback generator = fields.bucket->generateToken();
  if (!generator) {
    VOKLog::LogD("no resource URL: bucket " + name + " is private and has no token generator");
    return std::nullopt;
  }
  const std::string token = generator("GET", "", "", expiryText, "", resource);
  VOKLog::LogD(std::string("auth:") + VOKLog::maskText());
  const std::size_t colon = token.find(':');
  if (token.empty() || colon == std::string::npos) {
    VOKLog::LogD("no resource URL: the token generator answered " +
                 std::string(token.empty() ? "an empty token" : "a token without \":\""));
    return std::nullopt;
  }
  const std::string signature = token.substr(colon + 1);
  return vok::core::objectURL(vok::core::endpointOf(*client()), name, host, fields.key) +
         "?VOKAccessKeyId=" + accessKeyId + "&Expires=" + expiryText +
         "&Signature=" + VOKTool::urlEncode(signature);
}
