#include "core/DriverOutcome.h"

#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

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

void runQueuedUpload(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request,
                     const std::function<void(std::shared_ptr<VOKURLConnection>)>& started) {
  if (request.refusal()) {
    failDriver(*driver, request.refusal());
    return;
  }
  if (isEnableLog.load(std::memory_order_relaxed)) {
    VOKLog::LogD("request header(in uploadWithProgress) is:" +
                 VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  if (startDriver(driver, request)) started(driver->connection());
  VOKLog::LogD("it cant get here");
  vok::platform::RunLoop::current().run();
}

}  // namespace vok::core
