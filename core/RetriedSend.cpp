#include "core/RetriedSend.h"

#include "core/LogText.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::core {

VOKBufferPtr sendWithRetries(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                             VOKErrorPtr& error, const SendObserver& eachSend) {
  VOKBufferPtr body;
  for (std::int64_t sends = 0; sends < 1 + MAX_HTTP_REQUEST_ATTEMPTS; ++sends) {
    VOKErrorPtr sendError;
    response = nullptr;
    body = VOKTool::executeHttpRequest(request, response, sendError);
    error = sendError;
    if (eachSend) eachSend(response, error);
    if (isEnableLog.load(std::memory_order_relaxed)) {
      VOKLog::LogD("thread " + threadLogText() + " error :" + errorLogText(error));
    }
    if (!error || request.refusal()) break;
  }
  return body;
}

}  // namespace vok::core
