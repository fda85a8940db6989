// One request on an object (or on a bucket), described whole: the bucket's
// name, host id, access level and signing (token generator, or V4 signer and
// access key id), the key, the query kept apart from the key, and the
// client's scheme, addressing style, CA file, time limits, User-Agent,
// service profile and V4 settings (region, service, session token, payload
// hash). It is filled in one step from
// one snapshot of the handle, one of its bucket and one of its client, and
// everything downstream (the URL, the signed resource, the checks, the
// refusal, the request record) is a function of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/RequestQuery.h"
#include "core/SignatureV4.h"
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
    Service,  // neither bucket nor key: the store itself ("SCHEME HOST/")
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
  // Under V4, the body's SHA-256 in lower-case hex (payloadHashOf,
  // digestBody) or kUnsignedPayload for a body that cannot be read twice;
  // empty: the request has no body.
  std::string payloadHash{};
};

// Whether the requests of `target` are signed with V4.
bool signsV4(const ObjectRequest& target);
// Whether a body sent for `target` is digested for its payload hash: under
// V4, unless the client sends UNSIGNED-PAYLOAD.
bool needsPayloadHash(const ObjectRequest& target);
// The payload hash of `body` for `target`: its SHA-256 when needed, else "".
std::string payloadHashOf(const ObjectRequest& target, const VOKBuffer& body);

// The Content-Md5 (Base64, as VOKTool::largeDataMD5) of a body and, when
// `target` needs one, its payload hash, the SHA-256 of a large body taken on
// a thread of its own beside the MD5.
struct BodyDigests {
  std::string md5;
  std::string payloadHash;
};
BodyDigests digestBody(const ObjectRequest& target, const VOKBufferPtr& body);

// From one snapshot of a bucket (none: every field empty) and one of a client.
ObjectRequest describeRequest(const std::shared_ptr<VOKBucket>& bucket, std::string key,
                              VOKClient::RequestSettings client);

// The key as it stands in the path: encodeObjectKey, or under V4 its own
// encoding (every byte but A-Z a-z 0-9 - . _ ~ / as %XX).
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
//
// Under V4 the path is sent as V4 signs it, and the request also carries
// Host, x-amz-content-sha256, x-amz-date and the session token (an empty
// Content-Type is left out); a signed one carries its V4 Authorization and
// a resigner that signs it again for a repeat send. Runs the bucket's V4
// signer on the calling thread.
VOKURLRequest buildRequest(const ObjectRequest& target, const RequestContent& content);

// The V4 credential of `target`: its bucket's signer and access key id, its
// client's region and service name.
V4Credential v4CredentialOf(const ObjectRequest& target);

// A GET of `target` signed in V4's query form as at `when`, valid for
// `expires` seconds (X-Amz-Algorithm, -Credential, -Date, -Expires,
// -SignedHeaders=host, -Security-Token with a session token, -Signature),
// under `accessKeyId` (the bucket's when empty). nullopt when the validity is
// outside 1 to 604800 seconds (with a VOK_ERROR line saying so), or when
// there is no signer or it answers nothing (a debug line).
std::optional<std::string> signedURLV4(const ObjectRequest& target, const std::string& accessKeyId,
                                       std::int64_t expires,
                                       std::chrono::system_clock::time_point when);

}  // namespace vok::core
