#include "vok/VOKHTTPRequest.h"

#include <algorithm>
#include <string>

#include "core/ClientLimits.h"
#include "core/DriverOutcome.h"
#include "core/ServiceError.h"
#include "platform/http/TransportError.h"
#include "platform/http/VOKURLConnection.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace {

// Relaxed order is enough: the flag only decides whether log text is built, and no other data is
// published through it.
bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

// Clamped: a reply can announce fewer bytes than it sends only by breaking
// HTTP, but the application must never see more than the whole.
float fraction(std::int64_t done, std::int64_t total) {
  // The total must be positive, which both callers check first, since zero would divide by zero.
  // 512 of 2048 gives 0.25; 3000 of 2000 gives 1.5 and is cut to 1.
  const float value = static_cast<float>(done) / static_cast<float>(total);
  return std::clamp(value, 0.0f, 1.0f);
}

// Asked right before each application callback, not only when the event
// began: a cancel made inside another request's callback does not wait for
// this event, and from its return on no callback may start.
bool live(const VOKURLConnection& connection) { return !connection.isCancelled(); }

}  // namespace

struct VOKHTTPRequest::Impl {
  vok::Locked<std::shared_ptr<VOKURLConnection>> connection;
  VOKBufferPtr responseData;
  std::int64_t fileSize = 0;
  ProgressCallback getProgress;
  DataCallback getData;
  MetaCallback getMeta;
  ProgressCallback uploadProgress;
  CompletionCallback callback;
  VOKHTTPResponsePtr response;
  ReplyHeadCallback replyHead;
  BodyChunkCallback bodyChunk;
  // The current reply's body goes to bodyChunk; the bytes it has had.
  bool streaming = false;
  std::uint64_t streamed = 0;
  // Set by runWithProgress: a HEAD reply's Content-Length announces no body.
  bool expectsBody = true;
  // Set by runWithProgress: the names an error reply's details use.
  VOKServiceProfile serviceProfile = VOKServiceProfile::Vok;
  // A chunk arrived while the size was unknown (no fraction reported yet).
  bool unsizedChunk = false;
};

VOKHTTPRequest::VOKHTTPRequest() : impl_(std::make_unique<Impl>()) {
  impl_->responseData = VOKBuffer::make();
}
VOKHTTPRequest::~VOKHTTPRequest() = default;

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::init() {
  return std::shared_ptr<VOKHTTPRequest>(new VOKHTTPRequest());
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithMetaBlock(MetaCallback meta) {
  auto driver = init();
  driver->impl_->getMeta = std::move(meta);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithGetProgress(ProgressCallback progress,
                                                                    DataCallback data) {
  auto driver = init();
  driver->impl_->getProgress = std::move(progress);
  driver->impl_->getData = std::move(data);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithCallback(CompletionCallback callback) {
  auto driver = init();
  driver->impl_->callback = std::move(callback);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithUploadProgress(
    ProgressCallback progress, CompletionCallback callback) {
  auto driver = init();
  driver->impl_->uploadProgress = std::move(progress);
  driver->impl_->callback = std::move(callback);
  return driver;
}

std::shared_ptr<VOKURLConnection> VOKHTTPRequest::connection() const {
  return impl_->connection.with([](const std::shared_ptr<VOKURLConnection>& c) { return c; });
}

void VOKHTTPRequest::setConnection(std::shared_ptr<VOKURLConnection> connection) {
  impl_->connection.with([&](std::shared_ptr<VOKURLConnection>& c) { c = std::move(connection); });
}

void VOKHTTPRequest::runWithProgress(const VOKURLRequest& request) {
  impl_->expectsBody = request.HTTPMethod() != "HEAD";
  impl_->serviceProfile = request.serviceProfile();
  setConnection(VOKURLConnection::initWithRequest(request, shared_from_this(), true,
                                                  vok::core::requestTransferLimits(request)));
  VOKLog::LogD("已经发出请求。。。");
}

void VOKHTTPRequest::didReceiveResponse(VOKURLConnection& connection, VOKHTTPResponsePtr response) {
  VOKLog::LogD("连通服务器。。。");
  impl_->response = std::move(response);
  if (!impl_->response) return;
  // A missing header gives 0. The transport fails a reply whose length is
  // not one decimal number before it gets here.
  impl_->fileSize = std::max<std::int64_t>(impl_->response->expectedContentLength(), 0);
  if (logging()) VOKLog::LogD("mFileSize=" + std::to_string(impl_->fileSize));
  impl_->streaming =
      impl_->bodyChunk && impl_->expectsBody && impl_->response->statusCode() < HTTP_BAD_REQUEST;
  impl_->streamed = 0;
  if (impl_->replyHead && live(connection)) impl_->replyHead(impl_->response);
  // One reservation, so the body is copied once and never regrown.
  if (!impl_->streaming && impl_->expectsBody && impl_->fileSize > 0 && impl_->responseData) {
    try {
      impl_->responseData->reserve(static_cast<std::size_t>(impl_->fileSize));
    } catch (const std::bad_alloc&) {
      // An absurd length: grow as the bytes come.
    }
  }
}

std::uint64_t VOKHTTPRequest::received() const {
  if (impl_->streaming) return impl_->streamed;
  return impl_->responseData ? impl_->responseData->size() : 0;
}

void VOKHTTPRequest::didReceiveData(VOKURLConnection& connection,
                                    std::span<const std::uint8_t> chunk) {
  VOKLog::LogD("接收到服务器的数据。。。");
  if (impl_->streaming) {
    impl_->streamed += chunk.size();
    if (VOKErrorPtr error = impl_->bodyChunk(chunk)) {
      // From inside its own event: returns at once, and nothing follows.
      connection.cancel();
      vok::core::failDriver(*this, error);
      return;
    }
  } else {
    if (!impl_->responseData) impl_->responseData = VOKBuffer::make();
    impl_->responseData->append(chunk.data(), chunk.size());
  }
  if (!impl_->getProgress) return;
  const std::uint64_t received = this->received();
  if (logging()) {
    VOKLog::LogD("current progress:" + std::to_string(static_cast<unsigned long>(received)) +
                 " total:" + std::to_string(impl_->fileSize));
  }
  if (impl_->fileSize <= 0) {
    impl_->unsizedChunk = true;
    return;
  }
  if (live(connection))
    impl_->getProgress(fraction(static_cast<std::int64_t>(received), impl_->fileSize));
}

void VOKHTTPRequest::didSendBodyData(VOKURLConnection& connection, std::int64_t,
                                     std::int64_t totalBytesWritten,
                                     std::int64_t totalBytesExpectedToWrite) {
  if (!impl_->uploadProgress || totalBytesExpectedToWrite <= 0 || !live(connection)) return;
  impl_->uploadProgress(fraction(totalBytesWritten, totalBytesExpectedToWrite));
}

void VOKHTTPRequest::connectionDidFinishLoading(VOKURLConnection& connection) {
  VOKLog::LogD("服务器的数据加载完毕。。。");
  if (logging()) VOKLog::LogD("file :" + std::to_string(static_cast<unsigned long>(received())));
  if (impl_->unsizedChunk && impl_->getProgress && live(connection)) impl_->getProgress(1.0f);
  VOKErrorPtr error =
      vok::core::serviceError(impl_->response, impl_->responseData, impl_->serviceProfile);
  // Copies: a callback may replace the driver's fields through the setters.
  const DataCallback data = impl_->getData;
  const CompletionCallback done = impl_->callback;
  const MetaCallback meta = impl_->getMeta;
  if (data && live(connection)) {
    if (error) {
      data(nullptr, error);
    } else {
      data(impl_->responseData, nullptr);
    }
  }
  if (done && live(connection)) done(!error, error);
  if (meta && live(connection)) {
    if (error) {
      meta(std::nullopt, error);
    } else {
      meta(impl_->response ? std::optional<VOKStringMap>(impl_->response->allHeaderFields())
                           : std::nullopt,
           nullptr);
    }
  }
}

void VOKHTTPRequest::didFailWithError(VOKURLConnection& connection, VOKErrorPtr error) {
  // A failure is never reported as a success, even when nothing says why.
  if (!error)
    error = vok::platform::makeUnexplainedTransportError(connection.originalRequest().URL());
  vok::core::failDriver(*this, error, &connection);
}

VOKBufferPtr VOKHTTPRequest::responseData() const { return impl_->responseData; }

void VOKHTTPRequest::setResponseData(VOKBufferPtr v) { impl_->responseData = std::move(v); }

std::int64_t VOKHTTPRequest::fileSize() const { return impl_->fileSize; }

void VOKHTTPRequest::setFileSize(std::int64_t v) { impl_->fileSize = v; }

const ProgressCallback& VOKHTTPRequest::getProgress() const { return impl_->getProgress; }

void VOKHTTPRequest::setGetProgress(ProgressCallback v) { impl_->getProgress = std::move(v); }

const DataCallback& VOKHTTPRequest::getData() const { return impl_->getData; }

void VOKHTTPRequest::setGetData(DataCallback v) { impl_->getData = std::move(v); }

const MetaCallback& VOKHTTPRequest::getMeta() const { return impl_->getMeta; }

void VOKHTTPRequest::setGetMeta(MetaCallback v) { impl_->getMeta = std::move(v); }

const ProgressCallback& VOKHTTPRequest::uploadProgress() const { return impl_->uploadProgress; }

void VOKHTTPRequest::setUploadProgress(ProgressCallback v) { impl_->uploadProgress = std::move(v); }

const CompletionCallback& VOKHTTPRequest::callback() const { return impl_->callback; }

void VOKHTTPRequest::setCallback(CompletionCallback v) { impl_->callback = std::move(v); }

const VOKHTTPResponsePtr& VOKHTTPRequest::response() const { return impl_->response; }

void VOKHTTPRequest::setResponse(VOKHTTPResponsePtr v) { impl_->response = std::move(v); }

const ReplyHeadCallback& VOKHTTPRequest::replyHead() const { return impl_->replyHead; }

void VOKHTTPRequest::setReplyHead(ReplyHeadCallback v) { impl_->replyHead = std::move(v); }

const BodyChunkCallback& VOKHTTPRequest::bodyChunk() const { return impl_->bodyChunk; }

void VOKHTTPRequest::setBodyChunk(BodyChunkCallback v) { impl_->bodyChunk = std::move(v); }
