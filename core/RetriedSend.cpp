#include "core/RetriedSend.h"

#include <optional>

#include "core/LogText.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"

namespace vok::core {

namespace {

// Notes whether the sink itself failed a send: a file that cannot be
// written (a full disk, a missing folder) is not mended by sending again.
class NotingSink final : public vok::platform::BodySink {
 public:
  explicit NotingSink(vok::platform::BodySink& sink) : sink_(sink) {}
  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override {
    const bool taken = sink_.takesBody(head, error);
    // Once set, the flag stays set; one wrapper serves all the sends of a call.
    failed_ = failed_ || error != nullptr;
    return taken;
  }
  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override {
    VOKErrorPtr error = sink_.write(bytes, length);
    failed_ = failed_ || error != nullptr;
    return error;
  }
  VOKErrorPtr interruption() override {
    VOKErrorPtr error = sink_.interruption();
    failed_ = failed_ || error != nullptr;
    return error;
  }
  bool failed() const { return failed_; }

 private:
  vok::platform::BodySink& sink_;
  bool failed_ = false;
};

}  // namespace

void signAgain(VOKURLRequest& request) {
  // A copy: the resigner lives in the record it changes.
  const VOKURLRequest::Resigner resigner = request.resigner();
  if (resigner) resigner(request);
}

VOKBufferPtr sendWithRetries(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                             VOKErrorPtr& error, const SendObserver& eachSend,
                             vok::platform::BodySink* sink) {
  VOKBufferPtr body;
  std::optional<NotingSink> noting;
  if (sink != nullptr) noting.emplace(*sink);
  // Only a signature that carries its own time is made again; the record is
  // copied for it, so every other repeat is the very request of the first send.
  std::optional<VOKURLRequest> again;
  for (std::int64_t sends = 0; sends < 1 + MAX_HTTP_REQUEST_ATTEMPTS; ++sends) {
    VOKErrorPtr sendError;
    response = nullptr;
    if (sends > 0 && request.resigner()) {
      if (!again) again.emplace(request);
      signAgain(*again);
    }
    const VOKURLRequest& sent = again ? *again : request;
    body = noting ? executeHttpRequestInto(sent, response, sendError, &*noting)
                  : VOKTool::executeHttpRequest(sent, response, sendError);
    error = sendError;
    if (eachSend) eachSend(response, error);
    if (isEnableLog.load(std::memory_order_relaxed)) {
      VOKLog::LogD("thread " + threadLogText() + " error :" + errorLogText(error));
    }
    if (!error || request.refusal() || (noting && noting->failed())) break;
  }
  return body;
}

}  // namespace vok::core
