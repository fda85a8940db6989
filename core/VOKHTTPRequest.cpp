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

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

// Clamped: a reply can announce fewer bytes than it sends only by breaking
// HTTP, but the application must never see more than the whole.
float fraction(std::int64_t done, std::int64_t total) {
  const float value = static_cast<float>(done) / static_cast<float>(total);
  return std::clamp(value, 0.0f, 1.0f);
}

// Asked right before each application callback, not only when the event
// began: a cancel made inside another request's callback does not wait for
// this event, and from its return on no callback may start.
bool live(const VOKURLConnection& connection) { return !connection.isCancelled(); }

}  // namespace

VOKHTTPRequest::VOKHTTPRequest() : responseData_(VOKBuffer::make()) {}
VOKHTTPRequest::~VOKHTTPRequest() = default;

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::init() {
  return std::shared_ptr<VOKHTTPRequest>(new VOKHTTPRequest());
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithMetaBlock(MetaCallback meta) {
  auto driver = init();
  driver->getMeta_ = std::move(meta);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithGetProgress(ProgressCallback progress,
                                                                    DataCallback data) {
  auto driver = init();
  driver->getProgress_ = std::move(progress);
  driver->getData_ = std::move(data);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithCallback(CompletionCallback callback) {
  auto driver = init();
  driver->callback_ = std::move(callback);
  return driver;
}

std::shared_ptr<VOKHTTPRequest> VOKHTTPRequest::initWithUploadProgress(
    ProgressCallback progress, CompletionCallback callback) {
  auto driver = init();
  driver->uploadProgress_ = std::move(progress);
  driver->callback_ = std::move(callback);
  return driver;
}

std::shared_ptr<VOKURLConnection> VOKHTTPRequest::connection() const {
  vok::MutexLock lock(connectionMutex_);
  return connection_;
}

void VOKHTTPRequest::setConnection(std::shared_ptr<VOKURLConnection> connection) {
  vok::MutexLock lock(connectionMutex_);
  connection_ = std::move(connection);
}

void VOKHTTPRequest::runWithProgress(const VOKURLRequest& request) {
  expectsBody_ = request.HTTPMethod() != "HEAD";
  serviceProfile_ = request.serviceProfile();
  setConnection(VOKURLConnection::initWithRequest(request, shared_from_this(), true,
                                                  vok::core::requestTransferLimits(request)));
  VOKLog::LogD("已经发出请求。。。");
}

void VOKHTTPRequest::didReceiveResponse(VOKURLConnection& connection, VOKHTTPResponsePtr response) {
  VOKLog::LogD("连通服务器。。。");
  response_ = std::move(response);
  if (!response_) return;
  // A missing header gives 0. The transport fails a reply whose length is
  // not one decimal number before it gets here.
  fileSize_ = std::max<std::int64_t>(response_->expectedContentLength(), 0);
  if (logging()) VOKLog::LogD("mFileSize=" + std::to_string(fileSize_));
  streaming_ = bodyChunk_ && expectsBody_ && response_->statusCode() < HTTP_BAD_REQUEST;
  streamed_ = 0;
  if (replyHead_ && live(connection)) replyHead_(response_);
  // One reservation, so the body is copied once and never regrown.
  if (!streaming_ && expectsBody_ && fileSize_ > 0 && responseData_) {
    try {
      responseData_->reserve(static_cast<std::size_t>(fileSize_));
    } catch (const std::bad_alloc&) {
      // An absurd length: grow as the bytes come.
    }
  }
}

std::uint64_t VOKHTTPRequest::received() const {
  if (streaming_) return streamed_;
  return responseData_ ? responseData_->size() : 0;
}

void VOKHTTPRequest::didReceiveData(VOKURLConnection& connection,
                                    std::span<const std::uint8_t> chunk) {
  VOKLog::LogD("接收到服务器的数据。。。");
  if (streaming_) {
    streamed_ += chunk.size();
    if (VOKErrorPtr error = bodyChunk_(chunk)) {
      // From inside its own event: returns at once, and nothing follows.
      connection.cancel();
      vok::core::failDriver(*this, error);
      return;
    }
  } else {
    if (!responseData_) responseData_ = VOKBuffer::make();
    responseData_->append(chunk.data(), chunk.size());
  }
  if (!getProgress_) return;
  const std::uint64_t received = this->received();
  if (logging()) {
    VOKLog::LogD("current progress:" + std::to_string(static_cast<unsigned long>(received)) +
                 " total:" + std::to_string(fileSize_));
  }
  if (fileSize_ <= 0) {
    unsizedChunk_ = true;
    return;
  }
  if (live(connection)) getProgress_(fraction(static_cast<std::int64_t>(received), fileSize_));
}

void VOKHTTPRequest::didSendBodyData(VOKURLConnection& connection, std::int64_t,
                                     std::int64_t totalBytesWritten,
                                     std::int64_t totalBytesExpectedToWrite) {
  if (!uploadProgress_ || totalBytesExpectedToWrite <= 0 || !live(connection)) return;
  uploadProgress_(fraction(totalBytesWritten, totalBytesExpectedToWrite));
}

void VOKHTTPRequest::connectionDidFinishLoading(VOKURLConnection& connection) {
  VOKLog::LogD("服务器的数据加载完毕。。。");
  if (logging()) VOKLog::LogD("file :" + std::to_string(static_cast<unsigned long>(received())));
  if (unsizedChunk_ && getProgress_ && live(connection)) getProgress_(1.0f);
  VOKErrorPtr error = vok::core::serviceError(response_, responseData_, serviceProfile_);
  // Copies: a callback may replace the driver's fields through the setters.
  const DataCallback data = getData_;
  const CompletionCallback done = callback_;
  const MetaCallback meta = getMeta_;
  if (data && live(connection)) {
    if (error) {
      data(nullptr, error);
    } else {
      data(responseData_, nullptr);
    }
  }
  if (done && live(connection)) done(!error, error);
  if (meta && live(connection)) {
    if (error) {
      meta(std::nullopt, error);
    } else {
      meta(response_ ? std::optional<VOKStringMap>(response_->allHeaderFields()) : std::nullopt,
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
