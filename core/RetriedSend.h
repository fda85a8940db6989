// The blocking send loop of the data operations and the multipart upload:
// one request, built once, sent up to three times while a send reports an
// error, at once and unchanged (same Date, same Authorization) under the
// token generator; under V4 each repeat is signed afresh (its own
// x-amz-date), since a repeat after a long send may be out of the store's
// time window.
#pragma once

#include <functional>

#include "platform/http/HTTPClient.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

// Signs `request` afresh through its resigner before a repeat send; a
// request without one stays as it is.
void signAgain(VOKURLRequest& request);

// Returns the body of the last send and leaves its reply in `response` and
// its error (nullptr on success) in `error`. Logs "thread %@ error :%@" after
// every send. A request refused before sending is not repeated. `eachSend`,
// when given, sees the reply (or nullptr) and error of every send.
// With a `sink`, the bodies it takes go to it as they arrive (see
// executeHttpRequestInto); it sees each send's reply head anew.
using SendObserver = std::function<void(const VOKHTTPResponsePtr&, const VOKErrorPtr&)>;
VOKBufferPtr sendWithRetries(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                             VOKErrorPtr& error, const SendObserver& eachSend = {},
                             vok::platform::BodySink* sink = nullptr);

// VOKTool::executeHttpRequest, with the body of a reply that `sink` takes
// (when given) handed to it piece by piece instead of returned: the result
// is then an empty buffer. A reply of 400 or above still becomes the service
// error from its document, so a sink takes only replies below 400. An error
// of the sink fails the send with that error.
VOKBufferPtr executeHttpRequestInto(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, vok::platform::BodySink* sink);

}  // namespace vok::core
