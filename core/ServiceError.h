// The error object of a service error reply (status 400 or above), under the
// names of the store's profile.
#pragma once

#include "vok/VOKHTTPResponse.h"
#include "vok/VOKTypes.h"

namespace vok::core {

// "x-vok-request-id" or "x-amz-request-id".
const char* requestIdHeader(VOKServiceProfile profile);

// nullptr below 400. The details are the body's error document. A null body
// means the reply had none (HEAD): the details then name the request by the
// profile's request-id header. Under the S3-style profile a body without an
// error document (empty, or not one) also gets RequestId from that header
// when the reply carries it.
VOKErrorPtr serviceError(const VOKHTTPResponsePtr& response, const VOKBufferPtr& data,
                         VOKServiceProfile profile);

}  // namespace vok::core
