// One request on an object (or on a bucket), described whole: the bucket's
// name, host id, access level and token generator, the key, the query kept
// apart from the key, and the client's scheme, addressing style, CA file,
// time limits, User-Agent and service profile. It is filled in one step from
// one snapshot of the handle, one of its bucket and one of its client, and
// everything downstream (the URL, the signed resource, the checks, the
// refusal, the request record) is a function of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/RequestQuery.h"
#include "vok/VOKBucket.h"
#include "vok/VOKClient.h"
#include "vok/VOKRange.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

struct ObjectRequest {
  // What the key must be for the request to go out.
  enum class KeyRule {
    Object,   // a non-empty object key
    Bucket,   // empty: the request names the bucket itself
    AsNamed,  // whatever the caller named (the public construction)
  };

  VOKBucket::Fields bucket;
  std::string key;
  RequestQuery query;
  KeyRule keyRule = KeyRule::Object;
  VOKClient::RequestSettings client;

  ObjectRequest& withQuery(RequestQuery q) {
    query = std::move(q);
    return *this;
  }
};

// What a request carries besides its target: typed, so that no two strings
// can trade places.
struct RequestContent {
  // Default initialisers, so that designated initialisers may leave them out.
  std::string method{};
  std::string md5{};
  std::string contentType{};
  std::optional<VOKStringMap> serviceHeaders{};
  std::shared_ptr<const VOKRange> range{};
};

// From one snapshot of a bucket (none: every field empty) and one of a client.
ObjectRequest describeRequest(const std::shared_ptr<VOKBucket>& bucket, std::string key,
                              VOKClient::RequestSettings client);

// The key as it stands in the path.
std::string pathKey(const ObjectRequest& target);
// "SCHEME BUCKET.HOST/KEY" or "SCHEME HOST/BUCKET/KEY", then the query.
std::string requestURL(const ObjectRequest& target);
// "/BUCKET/KEY" and the signed sub-resources, as they are sent.
std::string signedResource(const ObjectRequest& target);
// Why the request must never be sent (a key, bucket name or host id that
// would send it elsewhere), or nullptr.
VOKErrorPtr refusalOf(const ObjectRequest& target);
// Whether the bucket's access level requires `method` to be signed.
bool signingRequired(std::int32_t acl, const std::string& method);

// The complete request: URL, method, Range, Content-Md5, Authorization (when
// the bucket's level requires it), Date, Content-Type, User-Agent, then the
// service headers; the client's limits and CA file. A refused request
// carries its refusal, is not signed, and every send of it fails without
// reaching the wire. Body and Content-Length are the caller's. Runs the
// bucket's token generator on the calling thread.
VOKURLRequest buildRequest(const ObjectRequest& target, const RequestContent& content);

}  // namespace vok::core
