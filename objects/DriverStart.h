// Starting a driver for a queued operation: a request that construction
// refused, or that the operation itself refuses, ends at once with one
// failure through the driver's own outcome callbacks, on the calling (worker)
// thread, and nothing is sent.
#pragma once

#include <memory>

#include "vok/VOKHTTPRequest.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::objects {

// Calls the driver's data, completion and metadata callbacks (those it has)
// with `error`.
void failDriver(const VOKHTTPRequest& driver, const VOKErrorPtr& error);

// runWithProgress, unless `refusal` or the request's own refusal is set:
// then the driver fails with it and true is returned (nothing was started).
bool startDriver(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request,
                 const VOKErrorPtr& refusal = nullptr);

}  // namespace vok::objects
