// The blocking send of the HTTP layer.
#pragma once

#include "platform/http/TransferLimits.h"
#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::platform {

// Sends `request` and blocks until the whole reply is in or the transfer
// failed. Returns the body (empty when there is none, also for HEAD) and puts
// the reply into `response`; after a transport failure returns nullptr, sets
// `response` to nullptr and puts a transport error into `error`. `error` is
// left untouched whenever a reply arrived, whatever its status.
//
// Each thread reuses one libcurl handle, so consecutive requests of a thread
// to the same host share a kept-alive connection. The request body is sent
// from the request's own buffer. Never throws.
VOKBufferPtr sendSynchronousRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, const TransferLimits& limits = {});

}  // namespace vok::platform
