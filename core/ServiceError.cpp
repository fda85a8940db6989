#include "core/ServiceError.h"

#include <string>

#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::core {

const char* requestIdHeader(VOKServiceProfile profile) {
  return profile == VOKServiceProfile::S3 ? "x-amz-request-id" : HTTP_HEADER_FIELD_REQUEST_ID;
}

VOKErrorPtr serviceError(const VOKHTTPResponsePtr& response, const VOKBufferPtr& data,
                         VOKServiceProfile profile) {
  const auto status = static_cast<std::int32_t>(response ? response->statusCode() : 0);
  if (isEnableLog.load(std::memory_order_relaxed))
    VOKLog::LogD("stttttt--------: " + std::to_string(status));
  if (status < HTTP_BAD_REQUEST) return nullptr;
  VOKStringMap details;
  if (data) {
    std::optional<VOKStringMap> dic;
    VOKTool::parseErrorResponseXML(data, dic);
    if (dic) {
      details = std::move(*dic);
    } else if (profile == VOKServiceProfile::S3) {
      // These stores answer HEAD, and some errors, without a document; the
      // header still names the request for the store's logs.
      if (auto id = response->valueForHTTPHeaderField(requestIdHeader(profile))) {
        details[REQUEST_ID] = std::move(*id);
      }
    }
  } else {
    // A reply without a body (HEAD) still names its request; without the
    // header the entry is empty rather than missing.
    details[REQUEST_ID] = response->valueForHTTPHeaderField(requestIdHeader(profile)).value_or("");
    details[ERROR_CODE] = std::to_string(status);
    details[ERROR_MESSAGE] = "this is a head method, no response body";
  }
  return std::make_shared<VOKError>(VOK_SERVICE_ERROR_DOMAIN, status, std::move(details));
}

}  // namespace vok::core
