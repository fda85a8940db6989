#include "core/ObjectRequest.h"

#include <vector>

#include "core/ObjectKey.h"
#include "core/ObjectURL.h"
#include "core/RequestTarget.h"
#include "platform/system/Env.h"
#include "platform/system/HTTPDate.h"
#include "platform/system/Sha256Beside.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::core {

ObjectRequest describeRequest(const std::shared_ptr<VOKBucket>& bucket, std::string key,
                              VOKClient::RequestSettings client) {
  ObjectRequest target;
  if (bucket) target.bucket = bucket->snapshot();
  target.key = std::move(key);
  target.client = std::move(client);
  return target;
}

namespace {

// Under this size a second thread costs more than the digest it spares.
constexpr std::size_t kDigestBesideFrom = std::size_t{1} << 20;
constexpr std::int64_t kLongestV4Validity = 604800;

}  // namespace

bool signsV4(const ObjectRequest& target) { return target.bucket.signing == VOKSigning::V4; }

bool needsPayloadHash(const ObjectRequest& target) {
  return signsV4(target) && !target.client.unsignedPayload;
}

std::string payloadHashOf(const ObjectRequest& target, const VOKBuffer& body) {
  if (!needsPayloadHash(target)) return {};
  return vok::platform::Sha256Beside::of(body.data(), body.size());
}

BodyDigests digestBody(const ObjectRequest& target, const VOKBufferPtr& body) {
  BodyDigests digests;
  if (!body) return digests;
  if (!needsPayloadHash(target) || body->size() < kDigestBesideFrom) {
    digests.md5 = VOKTool::largeDataMD5(body);
    digests.payloadHash = payloadHashOf(target, *body);
    return digests;
  }
  vok::platform::Sha256Beside sha;
  sha.add(body->data(), body->size());
  digests.md5 = VOKTool::largeDataMD5(body);
  digests.payloadHash = sha.finishHex();
  return digests;
}

V4Credential v4CredentialOf(const ObjectRequest& target) {
  return {target.bucket.v4Signer, target.bucket.accessKeyId, target.client.region,
          target.client.serviceName};
}

// Under V4 the path is sent exactly as it is signed: decoded once and
// V4-encoded, so that a store that re-encodes the path it received agrees.
// A "." or ".." segment then goes out as it is; a hop that removed it would
// change the signed path, and the store refuses the request.
std::string pathKey(const ObjectRequest& target) {
  return signsV4(target) ? v4Encode(target.key, true) : encodeObjectKey(target.key);
}

std::string requestURL(const ObjectRequest& target) {
  const Endpoint endpoint{target.client.useHTTPS, target.client.pathStyle};
  if (target.keyRule == ObjectRequest::KeyRule::Service) {
    return serviceURL(endpoint, target.bucket.vokHostId) + target.query.text();
  }
  return objectURL(endpoint, target.bucket.bucketName, target.bucket.vokHostId, pathKey(target)) +
         target.query.text();
}

std::string signedResource(const ObjectRequest& target) {
  if (target.keyRule == ObjectRequest::KeyRule::Service) return "/" + target.query.signedText();
  return "/" + target.bucket.bucketName + "/" + pathKey(target) + target.query.signedText();
}

VOKErrorPtr refusalOf(const ObjectRequest& target) {
  if (target.keyRule == ObjectRequest::KeyRule::Object) {
    if (VOKErrorPtr bad = checkObjectKey(target.key)) return bad;
  }
  if (target.keyRule == ObjectRequest::KeyRule::Service)
    return checkHostId(target.bucket.vokHostId);
  return checkRequestTarget(target.bucket);
}

bool signingRequired(std::int32_t acl, const std::string& method) {
  if (acl == ACL_PUBLIC_READ_WRITE) return false;
  // At this level a GET goes unsigned while HEAD, PUT or DELETE is signed. The comparison is
  // case-sensitive.
  if (acl == ACL_PUBLIC_READ) return method != "GET";
  return true;
}

namespace {

// The record of `target` with its URL, the client's limits, CA file and
// profile, and the method; a target that must never be sent gives a record
// that holds only its refusal (`refused`), neither signed nor sendable.
VOKURLRequest requestRecord(const ObjectRequest& target, const std::string& method, bool& refused) {
  VOKURLRequest request = VOKURLRequest::requestWithURL(
      requestURL(target), VOKURLRequest::ReloadIgnoringLocalCacheData, 0.0);
  refused = false;
  if (VOKErrorPtr refusal = refusalOf(target)) {
    // A signature must never be made for a request that cannot go where it
    // names.
    if (isEnableLog.load(std::memory_order_relaxed)) {
      VOKLog::LogD("request refused: " + refusal->description());
    }
    request.setRefusal(std::move(refusal));
    refused = true;
    return request;
  }
  const VOKClient::RequestSettings& client = target.client;
  request.setConnectTimeout(client.connectTimeout);
  request.setStallTimeout(client.stallTimeout);
  request.setCAFile(client.caFile);
  request.setServiceProfile(client.serviceProfile);
  request.setHTTPMethod(method);
  return request;
}

using vok::platform::timeOf;

VOKURLRequest buildV4Request(const ObjectRequest& target, const RequestContent& content) {
  const bool logging = isEnableLog.load(std::memory_order_relaxed);
  const auto now = timeOf(target.client.env);
  bool refused = false;
  VOKURLRequest request = requestRecord(target, content.method, refused);
  if (refused) return request;
  const VOKClient::RequestSettings& client = target.client;
  // Set here, not left to the transport, so that the Host signed is the one
  // sent (a transport drops a default port from it).
  request.setValue(std::string(splitURL(request.URL()).authority), "Host");
  if (content.range) {
    request.setValue(content.range->headerValue(), HTTP_HEADER_FIELD_BYTERANGE);
  }
  if (!content.md5.empty()) request.setValue(content.md5, HTTP_HEADER_FIELD_MDFIVE);
  request.setValue(vok::platform::formatHTTPDate(now), HTTP_HEADER_FIELD_DATE);
  // An empty Content-Type would be signed as one; stores differ on whether
  // an empty header was sent at all.
  if (!content.contentType.empty()) {
    request.setValue(content.contentType, HTTP_HEADER_FIELD_CONTENT_TYPE);
  }
  request.setValue(client.myAgent, HTTP_HEADER_FIELD_USER_AGENT);
  const std::string payloadHash = client.unsignedPayload        ? kUnsignedPayload
                                  : content.payloadHash.empty() ? kEmptyPayloadHash
                                                                : content.payloadHash;
  request.setValue(payloadHash, kAmzContentSha256Header);
  if (!client.sessionToken.empty()) request.setValue(client.sessionToken, kAmzSecurityTokenHeader);
  if (content.serviceHeaders) {
    for (const auto& [name, value] : *content.serviceHeaders) request.setValue(value, name);
  }

  V4Credential credential = v4CredentialOf(target);
  const bool signing = signingRequired(target.bucket.acl, content.method);
  if (signing && credential.signer) {
    signV4(request, credential, now);
    request.setResigner([credential = std::move(credential), env = target.client.env](
                            VOKURLRequest& again) { signV4(again, credential, timeOf(env)); });
  } else {
    request.setValue(amzDate(now), kAmzDateHeader);
    if (signing && logging) {
      VOKLog::LogD("bucket " + target.bucket.bucketName +
                   " has no V4 signer: the request goes out without Authorization");
    }
  }
  if (logging) {
    VOKLog::LogD("the request :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  return request;
}

}  // namespace

VOKURLRequest buildRequest(const ObjectRequest& target, const RequestContent& content) {
  if (signsV4(target)) return buildV4Request(target, content);
  const bool logging = isEnableLog.load(std::memory_order_relaxed);

  // The service headers are signed as "name:value\n" lines in byte order of
  // their names, exactly as the map holds them.
  std::string canonicalized;
  const auto& headers = content.serviceHeaders;
  if (headers && !headers->empty()) {
    std::vector<std::string> names;
    names.reserve(headers->size());
    for (const auto& entry : *headers) names.push_back(entry.first);
    for (const auto& name : VOKTool::sortArray(names)) {
      if (logging) VOKLog::LogD("key:" + name);
      canonicalized += name + ":" + headers->at(name) + "\n";
    }
  }

  const std::string date = vok::platform::formatHTTPDate(timeOf(target.client.env));
  bool refused = false;
  VOKURLRequest request = requestRecord(target, content.method, refused);
  if (refused) return request;
  const VOKClient::RequestSettings& client = target.client;
  if (content.range) {
    request.setValue(content.range->headerValue(), HTTP_HEADER_FIELD_BYTERANGE);
  }
  if (!content.md5.empty()) request.setValue(content.md5, HTTP_HEADER_FIELD_MDFIVE);

  if (signingRequired(target.bucket.acl, content.method)) {
    if (const TokenCallback& generator = target.bucket.generateToken) {
      request.setValue(generator(content.method, content.md5, content.contentType, date,
                                 canonicalized, signedResource(target)),
                       HTTP_HEADER_FIELD_AUTH);
    } else if (logging) {
      VOKLog::LogD("bucket " + target.bucket.bucketName +
                   " has no token generator: the request goes out without Authorization");
    }
  }
  request.setValue(date, HTTP_HEADER_FIELD_DATE);
  request.setValue(content.contentType, HTTP_HEADER_FIELD_CONTENT_TYPE);
  request.setValue(client.myAgent, HTTP_HEADER_FIELD_USER_AGENT);
  if (logging) {
    VOKLog::LogD("the request :" + VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }

  if (headers) {
    for (const auto& [name, value] : *headers) request.setValue(value, name);
  }
  return request;
}

std::optional<std::string> signedURLV4(const ObjectRequest& target, const std::string& accessKeyId,
                                       std::int64_t expires,
                                       std::chrono::system_clock::time_point when) {
  if (expires < 1 || expires > kLongestV4Validity) {
    VOKLog::LogE("no resource URL: a V4 signed URL is valid for 1 to " +
                 std::to_string(kLongestV4Validity) + " seconds, not " + std::to_string(expires));
    return std::nullopt;
  }
  V4Credential credential = v4CredentialOf(target);
  if (!accessKeyId.empty()) credential.accessKeyId = accessKeyId;
  if (!credential.signer) {
    VOKLog::LogD("no resource URL: bucket " + target.bucket.bucketName +
                 " is private and has no V4 signer");
    return std::nullopt;
  }
  const std::string date = amzDate(when);
  const std::string scope = credential.scope(date.substr(0, 8));
  std::string url = requestURL(target);
  url += target.query.empty() ? "?" : "&";
  url += "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" +
         v4Encode(credential.accessKeyId + "/" + scope, false) + "&X-Amz-Date=" + date +
         "&X-Amz-Expires=" + std::to_string(expires);
  if (!target.client.sessionToken.empty()) {
    url += "&X-Amz-Security-Token=" + v4Encode(target.client.sessionToken, false);
  }
  url += "&X-Amz-SignedHeaders=host";
  const URLPieces pieces = splitURL(url);
  const CanonicalRequest canonical =
      canonicalRequest("GET", pieces.path, pieces.query, {{"host", std::string(pieces.authority)}},
                       kUnsignedPayload);
  const std::string signature = credential.signer(stringToSign(date, scope, canonical.text), scope);
  VOKLog::LogD(std::string("auth:") + VOKLog::maskText());
  if (signature.empty()) {
    VOKLog::LogD("no resource URL: the V4 signer answered an empty signature");
    return std::nullopt;
  }
  return url + "&X-Amz-Signature=" + signature;
}

}  // namespace vok::core
