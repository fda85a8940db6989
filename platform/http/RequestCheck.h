// The checks a request passes before it reaches the wire: a URL that does
// not parse, a header name that is no token or a value holding CR, LF or NUL
// is never sent.
#pragma once

#include <string>

#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::platform {

// nullptr when the URL may be sent as it is, else the transport error.
VOKErrorPtr checkURL(const std::string& url);
// nullptr when every header name is a token and no value holds CR, LF or NUL.
VOKErrorPtr checkHeaders(const VOKURLRequest& request);

}  // namespace vok::platform
