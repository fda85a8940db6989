#include "files/UploadRequests.h"

#include "objects/UploadHeaders.h"
#include "vok/VOKConstants.h"

namespace vok::files {
namespace {

void setBody(VOKURLRequest& request, const VOKBufferPtr& body) {
  request.setValue(std::to_string(static_cast<unsigned long>(body->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(body);
}

}  // namespace

VOKURLRequest initiateRequest(const VOKObject& handle, const UploadTarget& target,
                              const std::optional<std::string>& contentType,
                              const std::optional<VOKStringMap>& metaDictionary) {
  return handle.constructRequestWithMethod("POST", "", contentType.value_or(""),
                                           vok::objects::uploadHeaders(metaDictionary),
                                           target.bucketName, target.key + "?uploads", nullptr);
}

VOKURLRequest partRequest(const VOKObject& handle, const UploadTarget& target,
                          const std::string& uploadId, std::int32_t number,
                          const VOKBufferPtr& block, const std::string& md5) {
  VOKURLRequest request = handle.constructRequestWithMethod(
      "PUT", md5, "", std::nullopt, target.bucketName,
      target.key + "?partNumber=" + std::to_string(number) + "&uploadId=" + uploadId, nullptr);
  setBody(request, block);
  return request;
}

VOKURLRequest completeRequest(const VOKObject& handle, const UploadTarget& target,
                              const std::string& uploadId, const VOKBufferPtr& body) {
  VOKURLRequest request =
      handle.constructRequestWithMethod("POST", "", "", std::nullopt, target.bucketName,
                                        target.key + "?uploadId=" + uploadId, nullptr);
  setBody(request, body);
  return request;
}

VOKURLRequest abortRequest(const VOKObject& handle, const UploadTarget& target,
                           const std::string& uploadId) {
  return handle.constructRequestWithMethod("DELETE", "", "", std::nullopt, target.bucketName,
                                           target.key + "?uploadId=" + uploadId, nullptr);
}

VOKURLRequest objectHeadRequest(const VOKObject& handle, const UploadTarget& target) {
  return handle.constructRequestWithMethod("HEAD", "", "", std::nullopt, target.bucketName,
                                           target.key, nullptr);
}

}  // namespace vok::files
