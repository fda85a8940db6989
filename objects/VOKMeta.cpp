#include "vok/VOKMeta.h"

#include "core/ObjectKey.h"
#include "objects/DriverStart.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKClient.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTool.h"

namespace {

VOKURLRequest headRequest(const VOKMeta& meta, const VOKObject::Fields& fields) {
  return meta.constructRequestWithMethod("HEAD", "", "", std::nullopt, fields.bucketName(),
                                         fields.key, nullptr);
}

}  // namespace

std::shared_ptr<VOKMeta> VOKMeta::initWithBucket(std::shared_ptr<VOKBucket> bucket,
                                                 std::string key) {
  return std::shared_ptr<VOKMeta>(new VOKMeta(std::move(bucket), std::move(key)));
}

std::optional<VOKStringMap> VOKMeta::getMeta(VOKErrorPtr& error) {
  error = nullptr;
  const Fields fields = snapshot();
  if ((error = vok::core::checkObjectKey(fields.key))) return std::nullopt;
  VOKHTTPResponsePtr response;
  auto headers = VOKTool::executeHttpHeadRequest(headRequest(*this, fields), response, error);
  if (error) return std::nullopt;
  return headers;
}

void VOKMeta::getWithMetaCallback(MetaCallback callback) {
  auto self = std::static_pointer_cast<VOKMeta>(shared_from_this());
  VOKClient::sharedInstanceManage()->queue()->addOperation(
      [self = std::move(self), callback = std::move(callback)] {
        self->getWithCallback(callback);
      });
}

void VOKMeta::getWithCallback(const MetaCallback& callback) {
  const Fields fields = snapshot();
  auto driver = VOKHTTPRequest::initWithMetaBlock(callback);
  vok::objects::startDriver(driver, headRequest(*this, fields),
                            vok::core::checkObjectKey(fields.key));
  vok::platform::RunLoop::current().run();
}
