#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/http/HTTPClient.h"
#include "platform/http/HTTPTransfer.h"
#include "platform/http/TransportError.h"

namespace vok::platform {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A body this large is kept in a fresh mapping, whose every page the kernel
// zero-fills on its first touch: on the receiving thread that costs about as
// much as copying the bytes in. A helper thread faults the pages in ahead of
// the bytes instead (MADV_POPULATE_WRITE leaves what is written alone), so
// the receiving thread finds them ready.
constexpr std::size_t kPrefaultFrom = std::size_t{32} << 20;
constexpr std::size_t kPrefaultStep = std::size_t{8} << 20;

class Prefault {
 public:
  Prefault(std::uint8_t* start, std::size_t length)
      : thread_([this, start, length] { run(start, length); }) {}
  ~Prefault() {
    stop_.store(true, std::memory_order_relaxed);
    thread_.join();
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  void run(std::uint8_t* start, std::size_t length) noexcept {
    for (std::size_t done = 0; done < length && !stop_.load(std::memory_order_relaxed);
         done += kPrefaultStep) {
      // Without the advice (an older kernel) the receiving thread faults them.
      if (::madvise(start + done, std::min(kPrefaultStep, length - done), MADV_POPULATE_WRITE) !=
          0) {
        return;
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BlockingTransfer final : public HTTPTransfer {
 public:
  explicit BlockingTransfer(BodySink* sink) : sink_(sink) {}

  VOKBufferPtr body = VOKBuffer::make();
  // What the sink reported, which ends the send in place of libcurl's error.
  VOKErrorPtr sinkError;

 protected:
  bool onResponse(const VOKHTTPResponsePtr& response) noexcept override {
    try {
      sinking_ = sink_ != nullptr && !isHead() && sink_->takesBody(response, sinkError);
    } catch (...) {
      sinkError = makeTransportError(CURLE_WRITE_ERROR, "the body's sink failed", url());
    }
    if (sinkError) return false;
    if (sinking_) return true;
    // One reservation from Content-Length: every body byte is then copied
    // exactly once and the buffer never grows by copying.
    const std::int64_t length = response->expectedContentLength();
    if (!isHead() && length > 0) {
      try {
        body->reserve(static_cast<std::size_t>(length));
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        if (static_cast<std::size_t>(length) >= kPrefaultFrom &&
            reinterpret_cast<std::uintptr_t>(body->data()) % page == 0) {
          prefault_.emplace(body->data(), static_cast<std::size_t>(length));
        }
      } catch (...) {
        // An absurd length: grow as the bytes come and fail only if they do.
        // Without a helper thread the receiving thread faults the pages.
      }
    }
    return true;
  }

  bool onBody(const char* bytes, std::size_t length) noexcept override {
    if (sinking_) {
      try {
        sinkError = sink_->write(reinterpret_cast<const std::uint8_t*>(bytes), length);
      } catch (...) {
        sinkError = makeTransportError(CURLE_WRITE_ERROR, "the body's sink failed", url());
      }
      return !sinkError;
    }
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

  bool onProgress(std::int64_t /*uploaded*/) noexcept override {
    // A sink that already stopped the transfer keeps its reason.
    if (sink_ == nullptr || sinkError) return sinkError == nullptr;
    try {
      sinkError = sink_->interruption();
    } catch (...) {
      sinkError = makeTransportError(CURLE_WRITE_ERROR, "the body's sink failed", url());
    }
    return !sinkError;
  }

 private:
  BodySink* const sink_;
  bool sinking_ = false;
  // Declared last: stopped and joined first, while the body still exists.
  std::optional<Prefault> prefault_;
};

// The handles a thread reuses, so its requests share kept-alive connections
// (kept by the multi handle) and set only what differs from one request to
// the next.
struct ThreadHandle {
  CurlEasy easy = makeEasy();
  CurlMulti multi = makeMulti();
  bool busy = false;
  bool configured = false;
};

// curl_easy_perform, but on a multi handle of our own: the easy interface
// looks at an idle transfer only once a second, too seldom for the stall
// limit to fire on time.
CURLcode perform(CURLM* multi, CURL* easy) noexcept {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      // Ended without a message: nothing can be said of it but that.
      result = CURLE_GOT_NOTHING;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(kIdleCheckInterval.count()), nullptr) !=
        CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

VOKBufferPtr sendSynchronousRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, const TransferLimits& limits,
                                    BodySink* sink) {
  response = nullptr;
  try {
    thread_local ThreadHandle threadHandle;
    CurlEasy ownHandle;
    CurlMulti ownMulti;
    CURL* easy = threadHandle.easy.get();
    CURLM* multi = threadHandle.multi.get();
    if (threadHandle.busy || easy == nullptr || multi == nullptr) {
      ownHandle = makeEasy();
      ownMulti = makeMulti();
      easy = ownHandle.get();
      multi = ownMulti.get();
    }
    if (easy == nullptr || multi == nullptr) {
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

    BlockingTransfer transfer(sink);
    auto setUpError = transfer.setUp(easy, reused && threadHandle.configured, request,
                                     request.HTTPBody(), request.HTTPBodySource(), limits);
    if (reused) threadHandle.configured = transfer.handleConfigured();
    if (setUpError) {
      error = std::move(setUpError);
      return nullptr;
    }
    const CURLcode code = perform(multi, easy);
    transfer.reportEnd(code);
    if (code != CURLE_OK) {
      error = transfer.sinkError ? std::move(transfer.sinkError) : transfer.errorFor(code);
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
