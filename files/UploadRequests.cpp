#include "files/UploadRequests.h"

#include "core/RequestQuery.h"
#include "objects/UploadHeaders.h"
#include "vok/VOKConstants.h"

namespace vok::files {
namespace {

using vok::core::payloadHashOf;
using vok::core::RequestQuery;

// Works on a copy, because the same target serves all requests of the upload; a query set on the
// original would carry over into the next one.
UploadTarget with(const UploadTarget& target, RequestQuery query) {
  UploadTarget request = target;
  request.withQuery(std::move(query));
  return request;
}

// Sets the length from the same buffer that becomes the body, so the two agree. body is
// dereferenced and must not be null.
void setBody(VOKURLRequest& request, const VOKBufferPtr& body) {
  request.setValue(std::to_string(static_cast<unsigned long>(body->size())),
                   HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(body);
}

}  // namespace

VOKURLRequest initiateRequest(const UploadTarget& target,
                              const std::optional<std::string>& contentType,
                              const std::optional<VOKStringMap>& metaDictionary) {
  return vok::core::buildRequest(with(target, RequestQuery().subResource("uploads")),
                                 {.method = "POST",
                                  .contentType = contentType.value_or(""),
                                  .serviceHeaders = vok::objects::uploadHeaders(metaDictionary)});
}

VOKURLRequest partRequest(const UploadTarget& target, const std::string& uploadId,
                          std::int32_t number, const VOKBufferPtr& block, const std::string& md5,
                          const std::string& payloadHash) {
  VOKURLRequest request =
      vok::core::buildRequest(with(target, RequestQuery()
                                               .subResource("partNumber", std::to_string(number))
                                               .subResource("uploadId", uploadId)),
                              {.method = "PUT", .md5 = md5, .payloadHash = payloadHash});
  setBody(request, block);
  return request;
}

VOKURLRequest completeRequest(const UploadTarget& target, const std::string& uploadId,
                              const VOKBufferPtr& body) {
  VOKURLRequest request =
      vok::core::buildRequest(with(target, RequestQuery().subResource("uploadId", uploadId)),
                              {.method = "POST", .payloadHash = payloadHashOf(target, *body)});
  setBody(request, body);
  return request;
}

VOKURLRequest abortRequest(const UploadTarget& target, const std::string& uploadId) {
  return vok::core::buildRequest(with(target, RequestQuery().subResource("uploadId", uploadId)),
                                 {.method = "DELETE"});
}

VOKURLRequest objectHeadRequest(const UploadTarget& target) {
  return vok::core::buildRequest(target, {.method = "HEAD"});
}

}  // namespace vok::files
