/*
 * Turns the description of one request into its URL, its signed resource and the finished request.
 * describeRequest gathers the bucket's and the client's settings once, and the other functions
 * read that copy, so the address and the signature are made from the same values. buildRequest
 * ties them together: it lists the service headers for signing, stops at a refusal, and otherwise
 * sets limits, headers and Authorization.
 */
#include "core/ObjectRequest.h"

#include <vector>

#include "core/ObjectKey.h"
#include "core/ObjectURL.h"
#include "core/RequestTarget.h"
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

// The URL and the signed resource both take the key from here, so they agree byte for byte: "a b"
// is "a%20b" in each.
std::string pathKey(const ObjectRequest& target) { return encodeObjectKey(target.key); }

std::string requestURL(const ObjectRequest& target) {
  const Endpoint endpoint{target.client.useHTTPS, target.client.pathStyle};
  return objectURL(endpoint, target.bucket.bucketName, target.bucket.vokHostId, pathKey(target)) +
         target.query.text();
}

std::string signedResource(const ObjectRequest& target) {
  return "/" + target.bucket.bucketName + "/" + pathKey(target) + target.query.signedText();
}

VOKErrorPtr refusalOf(const ObjectRequest& target) {
  if (target.keyRule == ObjectRequest::KeyRule::Object) {
    // Only the Object rule looks at the key. A bad key is reported ahead of a bad bucket name or
    // host id.
    if (VOKErrorPtr bad = checkObjectKey(target.key)) return bad;
  }
  return checkRequestTarget(target.bucket);
}

bool signingRequired(std::int32_t acl, const std::string& method) {
  if (acl == ACL_PUBLIC_READ_WRITE) return false;
  // At this level a GET goes unsigned while HEAD, PUT or DELETE is signed. The comparison is
  // case-sensitive.
  if (acl == ACL_PUBLIC_READ) return method != "GET";
  return true;
}

VOKURLRequest buildRequest(const ObjectRequest& target, const RequestContent& content) {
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

  // Taken once, because the string given to the token generator must be the one sent in the Date
  // header.
  const std::string date = VOKTool::getGMTString();
  VOKURLRequest request = VOKURLRequest::requestWithURL(
      requestURL(target), VOKURLRequest::ReloadIgnoringLocalCacheData, 0.0);
  if (VOKErrorPtr refusal = refusalOf(target)) {
    // Not signed either: a token must never be made for a request that
    // cannot go where it names.
    if (logging) VOKLog::LogD("request refused: " + refusal->description());
    request.setRefusal(std::move(refusal));
    return request;
  }
  const VOKClient::RequestSettings& client = target.client;
  request.setConnectTimeout(client.connectTimeout);
  request.setStallTimeout(client.stallTimeout);
  request.setCAFile(client.caFile);
  request.setServiceProfile(client.serviceProfile);
  request.setHTTPMethod(content.method);
  if (content.range) {
    request.setValue(content.range->headerValue(), HTTP_HEADER_FIELD_BYTERANGE);
  }
  if (!content.md5.empty()) request.setValue(content.md5, HTTP_HEADER_FIELD_MDFIVE);

  if (signingRequired(target.bucket.acl, content.method)) {
    // The generator gets the same method, MD5, content type and date that the request carries. A
    // change to one of these headers after this point would no longer match the token.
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

  // Set after the log line above, which therefore shows the request without them.
  if (headers) {
    for (const auto& [name, value] : *headers) request.setValue(value, name);
  }
  return request;
}

}  // namespace vok::core
