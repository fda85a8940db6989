#include "objects/RequestSends.h"

#include "core/DriverOutcome.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKConstants.h"
#include "vok/VOKHTTPRequest.h"

namespace vok::objects {

VOKBufferPtr sendBlocking(const VOKURLRequest& request, VOKErrorPtr& error) {
  VOKHTTPResponsePtr response;
  VOKBufferPtr body = vok::core::sendWithRetries(request, response, error);
  return error ? nullptr : body;
}

VOKBufferPtr sendQueued(const VOKURLRequest& request, VOKErrorPtr& error) {
  VOKBufferPtr body;
  VOKErrorPtr failure;
  bool ended = false;
  auto driver = VOKHTTPRequest::initWithGetProgress(
      nullptr, [&](const VOKBufferPtr& data, const VOKErrorPtr& e) {
        body = data;
        failure = e;
        ended = true;
      });
  vok::core::startDriver(driver, request);
  vok::platform::RunLoop::current().run();
  if (!ended) {
    failure = vok::core::makeClientError(VOK_CLIENT_ERROR_BAD_REPLY,
                                         "the request ended without an outcome");
  }
  error = failure;
  return error ? nullptr : body;
}

}  // namespace vok::objects
