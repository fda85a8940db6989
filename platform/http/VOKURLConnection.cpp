#include "platform/http/VOKURLConnection.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "platform/http/HTTPTransfer.h"
#include "platform/http/TransportError.h"
#include "platform/loop/InsideCallback.h"
#include "platform/loop/RunLoopImpl.h"

using vok::platform::CurlEasy;
using vok::platform::HTTPTransfer;
using vok::platform::InsideCallback;
using vok::platform::makeTransportError;

// The libcurl side of one connection; lives on the loop thread.
class VOKURLConnection::Transfer final : public HTTPTransfer {
 public:
  Transfer(VOKURLConnection& owner, VOKBufferPtr body, VOKBodySourcePtr source,
           vok::platform::TransferLimits limits)
      : owner_(owner),
        body_(std::move(body)),
        source_(std::move(source)),
        limits_(std::move(limits)) {}

  CURL* handle() const { return ownedHandle(); }

  VOKErrorPtr prepare(CurlEasy handle, bool configured, const VOKURLRequest& request) {
    adopt(std::move(handle));
    if (this->handle() == nullptr) {
      return makeTransportError(CURLE_FAILED_INIT, "no libcurl handle", request.URL());
    }
    return setUp(this->handle(), configured, request, std::move(body_), std::move(source_),
                 limits_);
  }

  // Body bytes that libcurl has sent but no event has reported yet.
  void reportUpload(std::int64_t uploaded) noexcept {
    if (uploaded <= reportedUpload_ || bodySize() == 0) return;
    const std::int64_t step = uploaded - reportedUpload_;
    reportedUpload_ = uploaded;
    owner_.deliver([&](VOKURLConnectionDelegate& delegate) {
      delegate.didSendBodyData(owner_, step, uploaded, bodySize());
    });
  }
  void reportUploadSoFar() noexcept {
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(handle(), CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK) {
      reportUpload(static_cast<std::int64_t>(uploaded));
    }
  }

  void noteHandlerException(const std::exception_ptr& exception) noexcept {
    try {
      try {
        std::rethrow_exception(exception);
      } catch (const std::bad_alloc&) {
        // A handler keeping the body grows its buffer with each chunk.
        setStopReason(inBody_ ? "the reply body did not fit in memory (" +
                                    std::to_string(bodyReceived_) + " bytes came)"
                              : std::string("an event handler ran out of memory"),
                      CURLE_OUT_OF_MEMORY);
      } catch (const std::exception& e) {
        setStopReason(std::string("an event handler threw: ") + e.what());
      } catch (...) {
        setStopReason("an event handler threw");
      }
    } catch (...) {
      // No memory left even for the text: libcurl's own code and text stay.
    }
  }

 protected:
  bool onResponse(const VOKHTTPResponsePtr& response) noexcept override {
    // Body-sent events come before the reply, as the delegate expects.
    reportUploadSoFar();
    return owner_.deliver(
        [&](VOKURLConnectionDelegate& delegate) { delegate.didReceiveResponse(owner_, response); });
  }
  bool onBody(const char* bytes, std::size_t length) noexcept override {
    bodyReceived_ += length;
    inBody_ = true;
    const bool goOn = owner_.deliver([&](VOKURLConnectionDelegate& delegate) {
      delegate.didReceiveData(owner_, std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>(bytes), length));
    });
    inBody_ = false;
    return goOn;
  }
  bool onProgress(std::int64_t uploaded) noexcept override {
    reportUpload(uploaded);
    return !owner_.isCancelled();
  }

 private:
  VOKURLConnection& owner_;
  // Until set up; the transfer then keeps the body for as long as it lives.
  VOKBufferPtr body_;
  VOKBodySourcePtr source_;
  vok::platform::TransferLimits limits_;
  std::int64_t reportedUpload_ = 0;
  std::uint64_t bodyReceived_ = 0;
  bool inBody_ = false;
};

std::shared_ptr<VOKURLConnection> VOKURLConnection::initWithRequest(
    const VOKURLRequest& request, std::shared_ptr<VOKURLConnectionDelegate> delegate,
    bool startImmediately, const vok::platform::TransferLimits& limits) {
  // One block for the connection and its count: a handle may keep a
  // finished connection for a long time.
  auto connection = std::make_shared<VOKURLConnection>(Key{}, request, std::move(delegate), limits);
  if (startImmediately) connection->start();
  return connection;
}

VOKURLConnection::VOKURLConnection(Key, VOKURLRequest request,
                                   std::shared_ptr<VOKURLConnectionDelegate> delegate,
                                   const vok::platform::TransferLimits& limits)
    : request_(std::move(request)), delegate_(std::move(delegate)) {
  transfer_ =
      std::make_unique<Transfer>(*this, request_.HTTPBody(), request_.HTTPBodySource(), limits);
  request_.setHTTPBody(nullptr);
  request_.setHTTPBodySource(nullptr);
}

// The transfer is off the multi handle by now: the loop holds a connection
// for as long as its transfer is attached.
VOKURLConnection::~VOKURLConnection() = default;

void VOKURLConnection::start() {
  auto& loop = vok::platform::RunLoop::current();
  {
    vok::MutexLock lock(mutex_);
    if (started_ || cancelled_ || ended_) return;
    started_ = true;
    loop_ = loop.impl();
    loopThread_ = std::this_thread::get_id();
  }
  loop.impl()->addConnection(shared_from_this());
}

void VOKURLConnection::cancel() {
  std::shared_ptr<vok::platform::RunLoop::Impl> loop;
  bool sameThread = false;
  {
    vok::MutexLock lock(mutex_);
    const bool first = !cancelled_ && !ended_;
    cancelled_ = true;
    sameThread = loopThread_ == std::this_thread::get_id();
    if (first && started_) loop = loop_;
  }
  if (loop) loop->requestCancel(shared_from_this());
  if (!sameThread && !vok::platform::insideCallback()) {
    // An event already being delivered finishes before cancel returns.
    while (inCallback_.load()) inCallback_.wait(true);
  }
}

bool VOKURLConnection::isCancelled() const {
  vok::MutexLock lock(mutex_);
  return cancelled_;
}

template <class Event>
bool VOKURLConnection::deliver(Event&& event) noexcept {
  std::shared_ptr<VOKURLConnectionDelegate> delegate;
  vok::platform::RunLoop::Impl* loop = nullptr;
  {
    vok::MutexLock lock(mutex_);
    if (cancelled_ || ended_ || !delegate_) return false;
    inCallback_ = true;
    delegate = delegate_;
    loop = loop_.get();
  }
  std::exception_ptr thrown;
  try {
    InsideCallback inside;
    event(*delegate);
  } catch (...) {
    thrown = std::current_exception();
  }
  bool cancelled;
  {
    vok::MutexLock lock(mutex_);
    inCallback_ = false;
    cancelled = cancelled_;
  }
  inCallback_.notify_all();
  if (loop != nullptr) loop->noteDelivered();
  if (thrown) {
    // No exception crosses libcurl; the transfer stops and fails instead.
    if (transfer_) transfer_->noteHandlerException(thrown);
    return false;
  }
  return !cancelled;
}

VOKErrorPtr VOKURLConnection::prepare() {
  vok::platform::RunLoop::Impl* loop = nullptr;
  {
    vok::MutexLock lock(mutex_);
    loop = loop_.get();
  }
  bool configured = false;
  CurlEasy handle = loop->takeHandle(configured);
  return transfer_->prepare(std::move(handle), configured, request_);
}

void* VOKURLConnection::easyHandle() const noexcept {
  return transfer_ ? transfer_->handle() : nullptr;
}

void VOKURLConnection::finish(int code) noexcept {
  const auto result = static_cast<CURLcode>(code);
  transfer_->reportEnd(result);
  if (result == CURLE_OK && transfer_->response()) {
    transfer_->reportUploadSoFar();
    deliver(
        [&](VOKURLConnectionDelegate& delegate) { delegate.connectionDidFinishLoading(*this); });
  } else {
    VOKErrorPtr error;
    try {
      error = result == CURLE_OK
                  ? makeTransportError(CURLE_GOT_NOTHING, "no reply head", request_.URL())
                  : transfer_->errorFor(result);
    } catch (...) {
    }
    deliver([&](VOKURLConnectionDelegate& delegate) { delegate.didFailWithError(*this, error); });
  }
  end();
}

void VOKURLConnection::fail(VOKErrorPtr error) noexcept {
  deliver([&](VOKURLConnectionDelegate& delegate) { delegate.didFailWithError(*this, error); });
  end();
}

void VOKURLConnection::drop() noexcept { end(); }

void VOKURLConnection::end() noexcept {
  std::shared_ptr<VOKURLConnectionDelegate> delegate;
  vok::platform::RunLoop::Impl* loop = nullptr;
  {
    vok::MutexLock lock(mutex_);
    ended_ = true;
    delegate.swap(delegate_);
    loop = loop_.get();
  }
  // Released outside the lock: the delegate's destructor may do anything,
  // cancel included.
  delegate.reset();
  // Whoever still holds the connection (a handle keeps its latest one for
  // cancel) must not pin the body, the reply or the libcurl handle. The
  // transfer is off the multi handle by now.
  if (transfer_) {
    const bool configured = transfer_->handleConfigured();
    CurlEasy handle = transfer_->releaseHandle();
    transfer_.reset();
    if (handle && loop != nullptr) loop->giveBackHandle(std::move(handle), configured);
  }
}
