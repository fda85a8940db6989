/*
 * Fetches an object's metadata with a HEAD request, either blocking through getMeta or through a
 * driver with a callback. getWithMetaCallback only moves getWithCallback onto the client's queue;
 * the latter turns the current thread's loop until the request is done.
 */
#include "vok/VOKMeta.h"

#include "core/DriverOutcome.h"
#include "core/ObjectRequest.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKClient.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTool.h"

std::shared_ptr<VOKMeta> VOKMeta::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKMeta>(new VOKMeta(std::move(bucket), std::move(key)));
}

VOKURLRequest VOKMeta::headRequest() const {
  return vok::core::buildRequest(describeRequest(snapshot()), {.method = "HEAD"});
}

std::optional<VOKStringMap> VOKMeta::getMeta(VOKErrorPtr& error) {
  error = nullptr;
  const VOKURLRequest request = headRequest();
  if ((error = request.refusal())) return std::nullopt;
  VOKHTTPResponsePtr response;
  auto headers = VOKTool::executeHttpHeadRequest(request, response, error);
  if (error) return std::nullopt;
  return headers;
}

void VOKMeta::getWithMetaCallback(MetaCallback callback) {
  auto self = std::static_pointer_cast<VOKMeta>(shared_from_this());
  // The operation owns a reference to this object, so it outlives the caller's own pointer.
  client()->queue()->addOperation([self = std::move(self), callback = std::move(callback)] {
    self->getWithCallback(callback);
  });
}

// Blocks the calling thread while its loop has work; the driver reports through the callback.
void VOKMeta::getWithCallback(const MetaCallback& callback) {
  auto driver = VOKHTTPRequest::initWithMetaBlock(callback);
  vok::core::startDriver(driver, headRequest());
  vok::platform::RunLoop::current().run();
}
