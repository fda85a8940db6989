// Object keys in URLs. Any non-empty key names one object: the bytes that
// may not stand in a URL path as themselves are percent-encoded, so a key
// can never carry a query, a fragment or an encoding of its own.
#pragma once

#include <string>
#include <string_view>

#include "vok/VOKTypes.h"

namespace vok::core {

// nullptr for a usable key; otherwise a VOK_CLIENT_ERROR_INVALID_ARGUMENT
// error. An empty key would name the bucket itself.
VOKErrorPtr checkObjectKey(std::string_view key);

// The key as it goes into a URL path, the signed resource and a copy source:
// letters, digits, "-", ".", "_", "~", "!", "$", "&", "'", "(", ")", "*", ",",
// ";", "=", ":", "@" and "/" stay; every other byte (blank, control bytes,
// bytes beyond ASCII, "%", "?", "#", "+", ...) becomes "%XX". "+" is encoded
// because S3-style stores read it in a path as a blank. A segment that is
// "." or ".." is written "%2E" or "%2E%2E", so that no client removes it.
// Under V4 the path takes V4's own encoding instead (see pathKey).
std::string encodeObjectKey(std::string_view key);

}  // namespace vok::core
