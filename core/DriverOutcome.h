// The one end of a failed queued operation. A transport failure of the
// driver's connection, a request that construction refused, and a refusal
// of the operation itself all end here: once, through the driver's own
// outcome callbacks (data, completion, metadata, those it has), on the
// calling (worker) thread.
#pragma once

#include <memory>

#include "vok/VOKHTTPRequest.h"
#include "vok/VOKTypes.h"
#include "vok/VOKURLRequest.h"

namespace vok::core {

// Calls the driver's data, completion and metadata callbacks (those it has)
// with `error`, in that order; with `connection`, none once it is cancelled
// (a callback may cancel it, or another thread while they run).
void failDriver(const VOKHTTPRequest& driver, const VOKErrorPtr& error,
                const VOKURLConnection* connection = nullptr);

// runWithProgress, unless the request is refused: then the driver fails with
// the refusal and false is returned (nothing was started).
bool startDriver(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request);

}  // namespace vok::core
