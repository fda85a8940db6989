/*
 * Starts a driver's request or, when the request carries a refusal, ends the driver through its
 * own callbacks instead. Each callback it has then receives the same error object, with a null,
 * false or empty result.
 */
#include "core/DriverOutcome.h"

namespace vok::core {

void failDriver(const VOKHTTPRequest& driver, const VOKErrorPtr& error) {
  // Copies: a callback may replace the driver's fields.
  const DataCallback data = driver.getData();
  const CompletionCallback done = driver.callback();
  const MetaCallback meta = driver.getMeta();
  if (data) data(nullptr, error);
  if (done) done(false, error);
  if (meta) meta(std::nullopt, error);
}

bool startDriver(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request) {
  if (const VOKErrorPtr& refusal = request.refusal()) {
    failDriver(*driver, refusal);
    return false;
  }
  driver->runWithProgress(request);
  return true;
}

}  // namespace vok::core
