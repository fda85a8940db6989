#include "core/DriverOutcome.h"

#include "platform/http/VOKURLConnection.h"

namespace vok::core {

void failDriver(const VOKHTTPRequest& driver, const VOKErrorPtr& error,
                const VOKURLConnection* connection) {
  // Copies: a callback may replace the driver's fields.
  const DataCallback data = driver.getData();
  const CompletionCallback done = driver.callback();
  const MetaCallback meta = driver.getMeta();
  const auto live = [connection] { return connection == nullptr || !connection->isCancelled(); };
  if (data && live()) data(nullptr, error);
  if (done && live()) done(false, error);
  if (meta && live()) meta(std::nullopt, error);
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
