// The key rule of the object operations: the key the application gives
// names one object, so it may not carry a query or a fragment of its own
// ("a?b" sent as it is would act on "a" or on a sub-resource of it).
#pragma once

#include <string>
#include <string_view>

#include "vok/VOKTypes.h"

namespace vok::core {

// nullptr for a usable key; otherwise a VOK_CLIENT_ERROR_INVALID_ARGUMENT
// error that names the key. An empty key would name the bucket itself.
VOKErrorPtr checkObjectKey(std::string_view key);

// The key as it goes into a URL path and the signed resource.
std::string encodeObjectKey(std::string_view key);

}  // namespace vok::core
