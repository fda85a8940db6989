#include "objects/UploadHeaders.h"

#include "types/HeaderName.h"
#include "vok/VOKConstants.h"

namespace vok::objects {

std::optional<VOKStringMap> uploadHeaders(const std::optional<VOKStringMap>& metaDictionary) {
  if (!metaDictionary) return std::nullopt;
  VOKStringMap headers;
  for (const auto& [name, value] : *metaDictionary) {
    if (!vok::types::headerNameEquals(name, HTTP_HEADER_FIELD_COPY_ID))
      headers.emplace(name, value);
  }
  return headers;
}

}  // namespace vok::objects
