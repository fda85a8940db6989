#pragma once

#include <map>
#include <string>
#include <variant>

namespace vok::emulator {

// The query forms the service knows; any other query is refused.
enum class QueryForm { None, Uploads, Part, UploadId, Presigned, Unknown };

// Where a request goes: bucket, key and query.
struct RequestTarget {
  std::string bucket, key;
  std::string rawQuery;  // after '?', as sent
  bool hasQuery = false;
  std::string resource;  // "/" bucket "/" key, the resource that is signed
  QueryForm query = QueryForm::None;
  std::map<std::string, std::string> params;  // decoded values

  std::string param(const std::string& name) const;
};

struct TargetError {
  int status = 400;
  std::string code, message;
  std::string resource;  // empty when the target was not understood
};

// host is the Host header as sent (any port is ignored): "BUCKET."
// endpointHost with the key as the path (virtual-host style), or
// endpointHost itself with the path "/BUCKET/KEY" (path style). Either way
// the signed resource is "/BUCKET/KEY".
std::variant<RequestTarget, TargetError> parseRequestTarget(std::string host,
                                                            const std::string& target,
                                                            const std::string& endpointHost);

}  // namespace vok::emulator
