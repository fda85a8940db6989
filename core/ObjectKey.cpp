#include "core/ObjectKey.h"

#include <string>

#include "core/RequestTarget.h"
#include "vok/VOKConstants.h"

namespace vok::core {

VOKErrorPtr checkObjectKey(std::string_view key) {
  if (key.empty()) {
    return makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                           "empty object key: it would name the bucket itself");
  }
  if (key.find_first_of("?#") != std::string_view::npos) {
    return makeClientError(VOK_CLIENT_ERROR_INVALID_ARGUMENT,
                           "object key \"" + std::string(key) +
                               "\" holds \"?\" or \"#\": sent as it is it would name another "
                               "resource");
  }
  return nullptr;
}

}  // namespace vok::core

namespace vok::core {

std::string encodeObjectKey(std::string_view key) { return std::string(key); }

}  // namespace vok::core
