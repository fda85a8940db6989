// VOKData: the queued operations and their workers. Each public operation
// queues one worker call on the client's queue; the worker builds its request
// from one snapshot of the handle, starts a driver and turns its thread's
// event loop until the request has ended, so every callback runs there.
#include "core/DriverOutcome.h"
#include "core/ObjectRequest.h"
#include "platform/http/VOKURLConnection.h"
#include "platform/loop/RunLoop.h"
#include "vok/VOKClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKData.h"
#include "vok/VOKHTTPRequest.h"
#include "vok/VOKLog.h"
#include "vok/VOKOperationQueue.h"
#include "vok/VOKTool.h"

namespace {

// Blocks the worker in its thread's event loop. Connection events arrive only while the loop turns
// on the thread that started the connection, so workers call this after starting the driver.
void turnLoop() { vok::platform::RunLoop::current().run(); }

}  // namespace

// The queued closure owns a shared reference, so the handle outlives its pending work even if the
// application drops it. The handle must already be owned by a shared_ptr, or shared_from_this
// throws.
void VOKData::enqueue(std::function<void(VOKData&)> work) {
  auto self = std::static_pointer_cast<VOKData>(shared_from_this());
  auto queue = client()->queue();
  queue->addOperation([self = std::move(self), work = std::move(work)] { work(*self); });
}

void VOKData::getWithDataCallback(DataCallback data, ProgressCallback progress) {
  auto blocks = VOKBlocks::initWithOnePara(nullptr, std::move(data), std::move(progress));
  // The closure shares the callback bundle, keeping it alive until the worker has run.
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
  // With isRange false the stored range is ignored and the whole object is requested.
  startGet(state.object, state.isRange, blocks->twoPara(), blocks->progress());
  VOKLog::LogD("come out");
  turnLoop();
}

// Queues nothing and turns no loop: the request starts on the calling thread, which must turn its
// own event loop to receive the events.
void VOKData::getRangeWithData(DataCallback data, ProgressCallback progress) {
  startGet(snapshot(), true, std::move(data), std::move(progress));
}

void VOKData::startGet(const Fields& fields, bool ranged, DataCallback data,
                       ProgressCallback progress) {
  // A null range leaves the request unranged, so a range set on the handle has effect only when
  // `ranged` is true.
  const VOKURLRequest request = vok::core::buildRequest(
      describeRequest(fields), {.method = "GET", .range = ranged ? fields.range : nullptr});
  auto driver = VOKHTTPRequest::initWithGetProgress(std::move(progress), std::move(data));
  // Get and upload record the driver's connection on the handle; the copy and delete workers do
  // not.
  if (vok::core::startDriver(driver, request)) setConnection(driver->connection());
}

void VOKData::uploadWith(const std::shared_ptr<VOKBlocks>& blocks) {
  const VOKURLRequest request = uploadRequest(state());
  auto driver = VOKHTTPRequest::initWithUploadProgress(blocks->progress(), blocks->onePara());
  vok::core::runQueuedUpload(driver, request, [this](std::shared_ptr<VOKURLConnection> connection) {
    setConnection(std::move(connection));
  });
}

void VOKData::copyFromWith(const std::shared_ptr<VOKBlocks>& blocks) {
  // A missing bucket or key is passed on as empty text, leaving copyRequest to deal with it.
  const VOKURLRequest request =
      copyRequest(blocks->bucket().value_or(""), blocks->key().value_or(""));
  auto driver = VOKHTTPRequest::initWithCallback(blocks->onePara());
  vok::core::startDriver(driver, request);
  turnLoop();
}

// Like a copy, a delete reports through its completion callback alone; no data or progress
// callback is given to the driver.
void VOKData::deleteWith(const CompletionCallback& callback) {
  const VOKURLRequest request =
      vok::core::buildRequest(describeRequest(snapshot()), {.method = "DELETE"});
  auto driver = VOKHTTPRequest::initWithCallback(callback);
  vok::core::startDriver(driver, request);
  turnLoop();
}
