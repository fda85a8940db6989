// The one place where a bucket, a host id and a key become a URL, in the
// service's own form "SCHEME BUCKET.HOST/KEY" or, for stores that serve no
// bucket host names, "SCHEME HOST/BUCKET/KEY". The signed resource is
// "/BUCKET/KEY" in both.
#pragma once

#include <string>

class VOKClient;

namespace vok::core {

struct Endpoint {
  bool https = false;
  bool pathStyle = false;
};

// The scheme and style that `client`'s settings choose.
Endpoint endpointOf(const VOKClient& client);

// The key goes in unchanged (it may carry a query part).
std::string objectURL(const Endpoint& endpoint, const std::string& bucket,
                      const std::string& hostId, const std::string& key);
// "SCHEME HOST/": the store itself, in either style.
std::string serviceURL(const Endpoint& endpoint, const std::string& hostId);

}  // namespace vok::core
