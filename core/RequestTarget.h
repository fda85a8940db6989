// Where a request may go: the bucket name and the host id together form the
// URL's host, so neither may hold anything that changes the host, the port
// or the path.
#pragma once

#include <string_view>

#include "vok/VOKBucket.h"
#include "vok/VOKTypes.h"

namespace vok::core {

// nullptr when the bucket's name is a host label (letters, digits, "-", ".")
// and its host id a host or host:port; otherwise the error that refuses the
// request (VOK_CLIENT_ERROR_DOMAIN, VOK_CLIENT_ERROR_INVALID_ARGUMENT).
VOKErrorPtr checkRequestTarget(const VOKBucket::Fields& bucket);
// The same check of a host id alone, for requests on the store itself.
VOKErrorPtr checkHostId(std::string_view hostId);

// A VOK_CLIENT_ERROR_DOMAIN error with `code` and `message` in ERROR_MESSAGE.
VOKErrorPtr makeClientError(std::int64_t code, std::string message);

}  // namespace vok::core
