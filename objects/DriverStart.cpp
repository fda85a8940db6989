/*
 * Gates the start of a driver: a refusal is turned into failure callbacks before anything runs,
 * and otherwise the driver takes the request.
 */
#include "objects/DriverStart.h"

namespace vok::objects {

void failDriver(const VOKHTTPRequest& driver, const VOKErrorPtr& error) {
  // Copies: a callback may replace the driver's fields.
  const DataCallback data = driver.getData();
  const CompletionCallback done = driver.callback();
  const MetaCallback meta = driver.getMeta();
  // Each outcome callback gets its own empty result beside the same error.
  if (data) data(nullptr, error);
  if (done) done(false, error);
  if (meta) meta(std::nullopt, error);
}

bool startDriver(const std::shared_ptr<VOKHTTPRequest>& driver, const VOKURLRequest& request,
                 const VOKErrorPtr& refusal) {
  // The operation's own refusal wins over the one stored in the request.
  const VOKErrorPtr error = refusal ? refusal : request.refusal();
  if (error) {
    failDriver(*driver, error);
    return true;
  }
  driver->runWithProgress(request);
  return false;
}

}  // namespace vok::objects
