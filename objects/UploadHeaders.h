// The service headers an upload sends: the handle's metadata without the
// copy source. A PUT that carries a copy source is a copy to the service,
// which would answer 200 and throw the uploaded bytes away.
#pragma once

#include <optional>

#include "vok/VOKTypes.h"

namespace vok::objects {

std::optional<VOKStringMap> uploadHeaders(const std::optional<VOKStringMap>& metaDictionary);

}  // namespace vok::objects
