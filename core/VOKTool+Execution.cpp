/*
 * Sends requests and waits for the reply, keeping the body in memory or passing it to a sink, and
 * converts between errors, exceptions and plain strings. A send first turns away requests that
 * were refused at construction, then calls the HTTP client, then lets finishExecution() log the
 * outcome and tell a transport failure from an error reply. A transport failure returns no result;
 * an error reply returns its result together with the error.
 */
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/ClientLimits.h"
#include "core/LogText.h"
#include "core/RetriedSend.h"
#include "core/ServiceError.h"
#include "platform/http/HTTPClient.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKTool.h"
#include "vok/VOKXMLHandler.h"

namespace {

// Lines are built only while logging is on: a large body must not be turned
// into text for a line nobody writes.
bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

// Counts what a sink took, for the debug lines.
class CountingSink final : public vok::platform::BodySink {
 public:
  explicit CountingSink(vok::platform::BodySink& sink) : sink_(sink) {}
  // The count restarts with each reply head, so if the sink is asked again, bytes() covers the
  // latest body only.
  bool takesBody(const VOKHTTPResponsePtr& head, VOKErrorPtr& error) override {
    taken_ = sink_.takesBody(head, error);
    bytes_ = 0;
    return taken_;
  }
  // Bytes are counted before they are forwarded, so a chunk whose write fails is included.
  VOKErrorPtr write(const std::uint8_t* bytes, std::size_t length) override {
    bytes_ += length;
    return sink_.write(bytes, length);
  }
  VOKErrorPtr interruption() override { return sink_.interruption(); }
  bool taken() const { return taken_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  // Held by reference: the wrapped sink must outlive this object.
  vok::platform::BodySink& sink_;
  bool taken_ = false;
  std::uint64_t bytes_ = 0;
};

// Logs what a blocking send returned and turns an error reply into the
// service error. Returns false after a transport failure. `sunk` is the
// sink that took the body, if one did.
bool finishExecution(const VOKURLRequest& request, const VOKHTTPResponsePtr& response,
                     const VOKBufferPtr& body, VOKErrorPtr& error,
                     const CountingSink* sunk = nullptr) {
  // No response counts as status 0, which is below 400 and so produces no service error.
  const std::int64_t status = response ? response->statusCode() : 0;
  if (logging()) {
    const bool streamed = sunk != nullptr && sunk->taken();
    // A body the sink took is not in memory, so its length comes from the counter; otherwise it is
    // the buffer's size, or 0 without a buffer.
    const auto length =
        static_cast<unsigned long>(streamed ? sunk->bytes() : (body ? body->size() : 0));
    VOKLog::LogD("statusCode_executeHttpRequest is :" + std::to_string(status));
    VOKLog::LogD("responseData_executeHttpRequest is :" +
                 (streamed ? "<" + std::to_string(length) + " bytes, not kept in memory>"
                           : vok::core::bodyLogText(body)));
    VOKLog::LogD("data length_executeHttpRequest is :" + std::to_string(length));
  }
  // An error already set at this point came from the send itself and is left as it is. A 404
  // instead returns true with error filled in below, so the caller still gets the body or headers.
  if (error) {
    VOKLog::LogD("there is error in executeHttpRequest");
    return false;
  }
  if (status >= HTTP_BAD_REQUEST) {
    error = vok::core::serviceError(response, body, request.serviceProfile());
  }
  return true;
}

// A request that construction refused never reaches the wire.
bool refused(const VOKURLRequest& request, VOKHTTPResponsePtr& response, VOKErrorPtr& error) {
  if (!request.refusal()) return false;
  // The response is cleared so that the caller cannot take one from an earlier call for the answer
  // to this request.
  response = nullptr;
  error = request.refusal();
  VOKLog::LogD("there is error in executeHttpRequest");
  return true;
}

}  // namespace

// Without a sink, the body is returned in memory.
VOKBufferPtr VOKTool::executeHttpRequest(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                         VOKErrorPtr& error) {
  return vok::core::executeHttpRequestInto(request, response, error, nullptr);
}

namespace vok::core {

VOKBufferPtr executeHttpRequestInto(const VOKURLRequest& request, VOKHTTPResponsePtr& response,
                                    VOKErrorPtr& error, vok::platform::BodySink* sink) {
  // Cleared before the send because finishExecution() reads a non-null error as a transport
  // failure; an old one from the caller would discard a good reply.
  error = nullptr;
  if (refused(request, response, error)) return nullptr;
  // The wrapper exists only when there is a sink, and lives on the stack until the blocking send
  // and its logging are done.
  std::optional<CountingSink> counting;
  if (sink != nullptr) counting.emplace(*sink);
  VOKBufferPtr body = vok::platform::sendSynchronousRequest(
      request, response, error, requestTransferLimits(request), counting ? &*counting : nullptr);
  if (!finishExecution(request, response, body, error, counting ? &*counting : nullptr)) {
    return nullptr;
  }
  return body;
}

}  // namespace vok::core

// The headers are returned for an error status too, with error set beside them; nullopt means the
// request was refused or the transport failed.
std::optional<VOKStringMap> VOKTool::executeHttpHeadRequest(const VOKURLRequest& request,
                                                            VOKHTTPResponsePtr& response,
                                                            VOKErrorPtr& error) {
  error = nullptr;
  if (refused(request, response, error)) return std::nullopt;
  VOKBufferPtr body = vok::platform::sendSynchronousRequest(
      request, response, error, vok::core::requestTransferLimits(request));
  if (!finishExecution(request, response, body, error)) return std::nullopt;
  return response->allHeaderFields();
}

// There is no request here to name a profile, so the reply is read under the Vok profile.
VOKErrorPtr VOKTool::buildErrorFromResponse(const VOKHTTPResponsePtr& response,
                                            const VOKBufferPtr& data) {
  return vok::core::serviceError(response, data, VOKServiceProfile::Vok);
}

// The handler has finished parsing when init() returns, so its result can be read at once. Null
// data is parsed as an empty document.
void VOKTool::parseErrorResponseXML(const VOKBufferPtr& data, std::optional<VOKStringMap>& dic) {
  auto handler = VOKXMLHandler::init(data);
  dic = handler->getDic();
}

void VOKTool::printResponseCodeData(const VOKHTTPResponsePtr& response, const VOKBufferPtr& data) {
  const std::int64_t status = response ? response->statusCode() : 0;
  VOKLog::write("\nresponse statusCode is " + std::to_string(status) + "\nresponse data is: \n" +
                vok::core::bodyLogText(data));
}

// The code travels as decimal text in the reason, which buildErrorFromException() reads back: 404
// becomes "404" and then 404 again. Domain and name correspond, and the details are carried along.
VOKException VOKTool::buildExceptionFromError(const VOKError& error) {
  return {error.domain(), std::to_string(error.code()), error.details()};
}

VOKErrorPtr VOKTool::buildErrorFromException(const VOKException& exception) {
  // Read as a leading decimal number, like a C strtoll: "12abc" is 12 and a
  // reason that is no number at all gives 0.
  const std::int64_t code = std::strtoll(exception.reason().c_str(), nullptr, 10);
  return std::make_shared<VOKError>(exception.name(), code,
                                    exception.details().value_or(VOKStringMap{}));
}

// The text serves as both name and reason. Turned into an error, it gives code 0 unless it begins
// with a number.
VOKException VOKTool::buildExceptionWithString(const std::string& text) { return {text, text}; }

VOKErrorPtr VOKTool::buildErrorWithString(const std::string& text) {
  return std::make_shared<VOKError>(text, 0);
}
