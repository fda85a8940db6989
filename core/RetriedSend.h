// The blocking send loop of the data operations and the multipart upload:
// one request, built once, sent up to three times while a send reports an
// error, at once and unchanged (same Date, same Authorization).
#pragma once

#include <functional>

#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

// Returns the body of the last send and leaves its reply in `response` and
// its error (nullptr on success) in `error`. Logs "thread %@ error :%@" after
// every send. A request refused before sending is not repeated. `eachSend`,
// when given, sees the reply (or nullptr) and error of every send.
using SendObserver = std::function<void(const VOKHTTPResponsePtr&, const VOKErrorPtr&)>;
VOKBufferPtr sendWithRetries(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                             VOKErrorPtr& error, const SendObserver& eachSend = {});

}  // namespace vok::core
