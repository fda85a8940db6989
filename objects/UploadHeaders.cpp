/*
 * Copies a handle's metadata without its copy-source headers; absent metadata stays absent, while
 * a map with nothing left comes back empty.
 */
#include "objects/UploadHeaders.h"

#include "objects/CopySource.h"

namespace vok::objects {

std::optional<VOKStringMap> uploadHeaders(const std::optional<VOKStringMap>& metaDictionary) {
  if (!metaDictionary) return std::nullopt;
  VOKStringMap headers;
  for (const auto& [name, value] : *metaDictionary) {
    if (!isCopySourceHeader(name)) headers.emplace(name, value);
  }
  return headers;
}

}  // namespace vok::objects
