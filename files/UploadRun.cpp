/*
 * Holds what the steps of an upload run share: sorting errors into kinds that call for different
 * reactions, and giving up uploads at the service. The error tests look at the domain first, since
 * a code or detail has its meaning only within its domain. Giving up an upload is best effort, and
 * its failure never reaches the caller.
 */
#include "files/UploadRun.h"

#include "core/LogText.h"
#include "core/RequestTarget.h"
#include "core/RetriedSend.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"

namespace vok::files {

VOKErrorPtr uploadError(std::int64_t code, std::string message) {
  return vok::core::makeClientError(code, std::move(message));
}

bool refusedBeforeSending(const VOKURLRequest& request, const VOKErrorPtr& error) {
  // A refused request counts even without an error, as it was never handed to the transport.
  if (request.refusal()) return true;
  if (!error || error->domain() != VOK_TRANSPORT_ERROR_DOMAIN) return false;
  // The transport's codes (libcurl's) for what it refuses to send:
  // CURLE_UNSUPPORTED_PROTOCOL, CURLE_URL_MALFORMAT, CURLE_BAD_FUNCTION_ARGUMENT.
  constexpr std::int64_t kUnsupportedProtocol = 1;
  constexpr std::int64_t kURLMalformed = 3;
  constexpr std::int64_t kBadArgument = 43;
  const auto code = error->code();
  return code == kUnsupportedProtocol || code == kURLMalformed || code == kBadArgument;
}

bool isNoSuchUpload(const VOKErrorPtr& error) {
  if (!error || error->domain() != VOK_SERVICE_ERROR_DOMAIN) return false;
  // The error document's own element name.
  const auto it = error->details().find("Code");
  return it != error->details().end() && it->second == "NoSuchUpload";
}

bool logging() { return isEnableLog.load(std::memory_order_relaxed); }

void UploadRun::abortSpare() {
  if (!spareUploadId) return;
  // The id is taken out before the request goes, so a second call sends nothing, even if this one
  // fails.
  const std::string spare = std::move(*spareUploadId);
  spareUploadId.reset();
  abortUpload(spare);
}

void UploadRun::abortUpload(const std::string& id) const {
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  vok::core::sendWithRetries(abortRequest(target, id), response, error);
  if (error && logging()) {
    VOKLog::LogD("upload " + id + " not given up: " + vok::core::errorLogText(error));
  }
}

}  // namespace vok::files
