// VOKData: the queued operations and their workers. Each public operation
// queues one worker call on the client's queue; the worker builds its request
// from one snapshot of the handle, starts a driver and turns its thread's
// event loop until the request has ended, so every callback runs there.
#include "core/ObjectKey.h"
#include "core/RequestTarget.h"
#include "objects/DriverStart.h"
#include "objects/UploadHeaders.h"
#include "platform/RunLoop.h"
#include "platform/VOKURLConnection.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKLog.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTool.h"

namespace {

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

std::string bucketNameOf(const VOKObject::Fields& fields) {
  return fields.bucket ? fields.bucket->bucketName() : std::string();
}

void turnLoop() { vok::platform::RunLoop::current().run(); }

}  // namespace

void VOKData::enqueue(std::function<void(VOKData&)> work) {
  auto self = std::static_pointer_cast<VOKData>(shared_from_this());
  auto queue = client()->queue();
  queue->addOperation([self = std::move(self), work = std::move(work)] { work(*self); });
}

void VOKData::getWithDataCallback(DataCallback data, ProgressCallback progress) {
  auto blocks = VOKBlocks::initWithOnePara(nullptr, std::move(data), std::move(progress));
  enqueue([blocks](VOKData& self) { self.getCallback(blocks); });
}

void VOKData::uploadWithUploadCallback(CompletionCallback done, ProgressCallback progress) {
  auto blocks = VOKBlocks::initWithOnePara(std::move(done), nullptr, std::move(progress));
  enqueue([blocks](VOKData& self) { self.uploadWith(blocks); });
}

void VOKData::copyFromWithBucket(std::string bucket, std::string key, CompletionCallback done) {
  auto blocks = VOKBlocks::initWithBucket(std::move(bucket), std::move(key), std::move(done));
  enqueue([blocks](VOKData& self) { self.copyFromWith(blocks); });
}

void VOKData::deleteWithDeleteCallback(CompletionCallback done) {
  enqueue([done = std::move(done)](VOKData& self) { self.deleteWith(done); });
}

void VOKData::getCallback(const std::shared_ptr<VOKBlocks>& blocks) {
  // The flag and the range from one snapshot, as every worker builds its
  // request.
  const State state = this->state();
  startGet(state.object, state.isRange, blocks->twoPara(), blocks->progress());
  VOKLog::LogD("come out");
  turnLoop();
}

void VOKData::getRangeWithData(DataCallback data, ProgressCallback progress) {
  startGet(snapshot(), true, std::move(data), std::move(progress));
}

void VOKData::startGet(const Fields& fields, bool ranged, DataCallback data,
                       ProgressCallback progress) {
  const VOKURLRequest request =
      constructRequestWithMethod("GET", "", "", std::nullopt, bucketNameOf(fields), fields.key,
                                 ranged ? fields.range : nullptr);
  auto driver = VOKHTTPRequest::initWithGetProgress(std::move(progress), std::move(data));
  if (!vok::objects::startDriver(driver, request, vok::core::checkObjectKey(fields.key))) {
    setConnection(driver->connection());
  }
}

void VOKData::uploadWith(const std::shared_ptr<VOKBlocks>& blocks) {
  const State state = this->state();
  auto driver = VOKHTTPRequest::initWithUploadProgress(blocks->progress(), blocks->onePara());
  VOKErrorPtr refusal = vok::core::checkObjectKey(state.object.key);
  if (!refusal && !state.uploadData) {
    refusal = vok::core::makeClientError(VOK_CLIENT_ERROR_NO_DATA,
                                         "upload without data: setData was never given a buffer");
  }
  if (refusal) {
    vok::objects::failDriver(*driver, refusal);
    return;
  }
  const std::string length = std::to_string(static_cast<unsigned long>(state.uploadData->size()));
  const std::string md5 = VOKTool::largeDataMD5(state.uploadData);
  VOKURLRequest request = constructRequestWithMethod(
      HTTP_HEADER_FIELD_METHOD_PUT, md5, state.object.contentType.value_or(""),
      vok::objects::uploadHeaders(state.object.metaDictionary), bucketNameOf(state.object),
      state.object.key, nullptr);
  request.setValue(length, HTTP_HEADER_FIELD_CONTENT_LENGTH);
  request.setHTTPBody(state.uploadData);
  if (logging()) {
    VOKLog::LogD("request header(in uploadWithProgress) is:" +
                 VOKLog::describeHeaders(request.allHTTPHeaderFields()));
  }
  if (!vok::objects::startDriver(driver, request)) setConnection(driver->connection());
  VOKLog::LogD("it cant get here");
  turnLoop();
}

void VOKData::copyFromWith(const std::shared_ptr<VOKBlocks>& blocks) {
  const std::string source = VOKTool::trimString(
      "/" + blocks->bucket().value_or("") + "/" + blocks->key().value_or(""), " ");
  // Entry and snapshot in one step, as in the blocking copy.
  const Fields fields = update([&](Fields& f) {
    if (!f.metaDictionary) f.metaDictionary.emplace();
    (*f.metaDictionary)[HTTP_HEADER_FIELD_COPY_ID] = source;
    return f;
  });
  const VOKURLRequest request =
      constructRequestWithMethod(HTTP_HEADER_FIELD_METHOD_PUT, "", fields.contentType.value_or(""),
                                 fields.metaDictionary, bucketNameOf(fields), fields.key, nullptr);
  auto driver = VOKHTTPRequest::initWithCallback(blocks->onePara());
  vok::objects::startDriver(driver, request, vok::core::checkObjectKey(fields.key));
  turnLoop();
}

void VOKData::deleteWith(const CompletionCallback& callback) {
  const Fields fields = snapshot();
  const VOKURLRequest request = constructRequestWithMethod(
      "DELETE", "", "", std::nullopt, bucketNameOf(fields), fields.key, nullptr);
  auto driver = VOKHTTPRequest::initWithCallback(callback);
  vok::objects::startDriver(driver, request, vok::core::checkObjectKey(fields.key));
  turnLoop();
}
