// The one end of a failed queued operation. A transport failure of the
// driver's connection, a request that construction refused, and a refusal
// of the operation itself all end here: once, through the driver's own
// outcome callbacks (data, completion, metadata, those it has), on the
// calling (worker) thread.
#pragma once

#include <functional>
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

// The queued upload's one attempt, on the worker: a refused request fails
// the driver; else its headers are logged, the driver starts, `started` is
// given its connection (for cancel), and the thread's loop turns until the
// upload has ended.
void runQueuedUpload(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request,
                     const std::function<void(std::shared_ptr<VOKURLConnection>)>& started);

}  // namespace vok::core
