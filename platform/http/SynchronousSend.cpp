#include <new>
#include <string>

#include "platform/http/HTTPClient.h"
#include "platform/http/HTTPTransfer.h"
#include "platform/http/TransportError.h"

namespace vok::platform {

namespace {

class BlockingTransfer final : public HTTPTransfer {
 public:
  VOKBufferPtr body = VOKBuffer::make();

 protected:
  bool onResponse(const VOKHTTPResponsePtr& response) noexcept override {
    // One reservation from Content-Length: every body byte is then copied
    // exactly once and the buffer never grows by copying.
    const std::int64_t length = response->expectedContentLength();
    if (!isHead() && length > 0) {
      try {
        body->reserve(static_cast<std::size_t>(length));
      } catch (...) {
        // An absurd length: grow as the bytes come and fail only if they do.
      }
    }
    return true;
  }

  bool onBody(const char* bytes, std::size_t length) noexcept override {
    try {
      body->append(bytes, length);
      return true;
    } catch (...) {
      try {
        setStopReason("the reply body did not fit in memory (" + std::to_string(body->size()) +
                          " bytes kept, " + std::to_string(length) + " more came)",
                      CURLE_OUT_OF_MEMORY);
      } catch (...) {
        // Not even the text fits: libcurl's own code and text stay.
      }
      return false;
    }
  }
};

// The handle a thread reuses, so its requests share kept-alive connections
// and set only what differs from one request to the next.
struct ThreadHandle {
  CurlEasy easy = makeEasy();
  bool busy = false;
  bool configured = false;
};

}  // namespace

VOKBufferPtr sendSynchronousRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, const TransferLimits& limits) {
  response = nullptr;
  try {
    thread_local ThreadHandle threadHandle;
    CurlEasy ownHandle;
    CURL* easy = threadHandle.easy.get();
    if (threadHandle.busy || easy == nullptr) {
      ownHandle = makeEasy();
      easy = ownHandle.get();
    }
    if (easy == nullptr) {
      error = makeTransportError(CURLE_FAILED_INIT, "no libcurl handle", request.URL());
      return nullptr;
    }
    const bool reused = easy == threadHandle.easy.get();
    if (reused) threadHandle.busy = true;
    struct Release {
      bool& busy;
      bool active;
      ~Release() {
        if (active) busy = false;
      }
    } release{threadHandle.busy, reused};

    BlockingTransfer transfer;
    auto setUpError = transfer.setUp(easy, reused && threadHandle.configured, request,
                                     request.HTTPBody(), limits);
    if (reused) threadHandle.configured = transfer.handleConfigured();
    if (setUpError) {
      error = std::move(setUpError);
      return nullptr;
    }
    const CURLcode code = curl_easy_perform(easy);
    transfer.reportEnd(code);
    if (code != CURLE_OK) {
      error = transfer.errorFor(code);
      return nullptr;
    }
    response = transfer.response();
    if (!response) {
      error = makeTransportError(CURLE_GOT_NOTHING, "no reply head", request.URL());
      return nullptr;
    }
    return std::move(transfer.body);
  } catch (const std::bad_alloc&) {
    response = nullptr;
    error = makeTransportError(CURLE_OUT_OF_MEMORY, {}, request.URL());
    return nullptr;
  }
}

}  // namespace vok::platform
