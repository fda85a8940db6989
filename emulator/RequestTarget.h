#pragma once

#include <map>
#include <string>
#include <variant>

#include "emulator/EmulatorOptions.h"

namespace vok::emulator {

// The query forms the service knows; any other query is refused. Uploads
// may carry the parameters of an upload listing, ListObjects holds only
// those of an object listing. The parameters of a signed URL do not count.
// Location, Delete, ListParts (uploadId with the parameters of a part
// listing), Versioning and Tagging are S3's and known under its profile
// only.
enum class QueryForm {
  None,
  Uploads,
  Part,
  UploadId,
  ListObjects,
  Location,
  Delete,
  ListParts,
  Versioning,
  Tagging,
  Unknown
};

// How the query signs the request: not at all, in the six-string form
// (VOKAccessKeyId or AWSAccessKeyId, Expires and Signature alone), or with
// Signature V4 (X-Amz-Algorithm, X-Amz-Credential, ... beside any other
// parameters).
enum class QuerySignature { None, V2, V4 };

// Where a request goes: bucket, key and query.
struct RequestTarget {
  std::string bucket;
  std::string key;       // the path after the bucket, %XX decoded once: any bytes
  std::string rawKey;    // the same as sent
  std::string rawQuery;  // after '?', as sent
  bool hasQuery = false;
  std::string resource;  // "/" bucket "/" rawKey: the path as sent, as it is signed
  // The query's sub-resources (uploads, partNumber, uploadId) as sent, in
  // the order sent; listing parameters and those of a signed URL are not
  // signed.
  std::string signedQuery;
  QueryForm query = QueryForm::None;
  QuerySignature querySignature = QuerySignature::None;
  std::map<std::string, std::string> params;      // decoded values, the signature's apart
  std::map<std::string, std::string> authParams;  // those of the query signature, decoded

  std::string param(const std::string& name) const;
  std::string authParam(const std::string& name) const;
  bool has(const std::string& name) const { return params.count(name) != 0; }
  // What a signature in the Authorization header covers.
  std::string signedResource() const {
    return signedQuery.empty() ? resource : resource + "?" + signedQuery;
  }
};

struct TargetError {
  int status = 400;
  std::string code, message;
  std::string resource;  // empty when the target was not understood
};

// host is the Host header as sent (any port is ignored): "BUCKET."
// endpointHost with the key as the path (virtual-host style), or
// endpointHost itself with the path "/BUCKET/KEY" (path style). Either way
// the signed resource is "/BUCKET/KEY" with the key as sent. Under the S3
// profile any other host means path style (clients name the endpoint by
// its address), "/" alone names the service (an empty bucket), and bucket
// names may hold dots.
std::variant<RequestTarget, TargetError> parseRequestTarget(
    std::string host, const std::string& target, const std::string& endpointHost,
    ServiceProfile profile = ServiceProfile::Vok);

}  // namespace vok::emulator
