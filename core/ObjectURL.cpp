#include "core/ObjectURL.h"

#include "vok/VOKClient.h"

namespace vok::core {

Endpoint endpointOf(const VOKClient& client) { return {client.useHTTPS(), client.pathStyle()}; }

std::string objectURL(const Endpoint& endpoint, const std::string& bucket,
                      const std::string& hostId, const std::string& key) {
  std::string url = endpoint.https ? "https://" : "http://";
  if (endpoint.pathStyle) {
    url += hostId + "/" + bucket + "/" + key;
  } else {
    url += bucket + "." + hostId + "/" + key;
  }
  return url;
}

std::string serviceURL(const Endpoint& endpoint, const std::string& hostId) {
  return (endpoint.https ? "https://" : "http://") + hostId + "/";
}

}  // namespace vok::core
