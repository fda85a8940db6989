// The two ways a request of the bucket calls and listings goes out: the
// blocking form's (up to three sends while a send fails) and the queued
// form's (one attempt through a driver on the worker thread, whose event
// loop turns until the request has ended). Both give the reply body, or
// nullptr and the error.
#pragma once

#include <functional>

#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::objects {

using Send = std::function<VOKBufferPtr(const VOKURLRequest&, VOKErrorPtr&)>;

VOKBufferPtr sendBlocking(const VOKURLRequest& request, VOKErrorPtr& error);
VOKBufferPtr sendQueued(const VOKURLRequest& request, VOKErrorPtr& error);

}  // namespace vok::objects
