// The one mapping from libcurl results to the library's transport errors:
// domain VOK_TRANSPORT_ERROR_DOMAIN, the libcurl code as code, and a readable
// message (plus the URL when known) in the details.
#pragma once

#include <string_view>

#include "vok/VOKTypes.h"

namespace vok::platform {

// `curlCode` is a CURLcode. `detail` is libcurl's error buffer or our own
// explanation; it is added to the generic text of the code when not empty.
VOKErrorPtr makeTransportError(int curlCode, std::string_view detail = {},
                               std::string_view url = {});

// For a failure reported without an error object: the application still
// gets one, never a success.
VOKErrorPtr makeUnexplainedTransportError(std::string_view url = {});

}  // namespace vok::platform
