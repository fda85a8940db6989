#include "files/Completion.h"

#include "core/RetriedSend.h"
#include "vok/VOKConstants.h"
#include "vok/VOKLog.h"
#include "vok/VOKMultipart.h"
#include "vok/VOKTool.h"

namespace vok::files {
namespace {

// Whether the service holds an object of the file's length under the key.
bool assembledObjectIsThere(const UploadRun& run) {
  VOKHTTPResponsePtr response;
  VOKErrorPtr error;
  VOKTool::executeHttpHeadRequest(objectHeadRequest(run.target), response, error);
  if (error || !response) return false;
  const auto length = response->valueForHTTPHeaderField(HTTP_HEADER_FIELD_CONTENT_LENGTH);
  return length && *length == std::to_string(run.length);
}

}  // namespace

bool completeUpload(UploadRun& run, const PartLoop& loop, VOKErrorPtr& error) {
  if (loop.totalBlockNum() != loop.savedPart().size()) {
    error = uploadError(VOK_CLIENT_ERROR_INCOMPLETE,
                        "parts missing at completion: " + std::to_string(loop.savedPart().size()) +
                            " recorded for " + std::to_string(loop.totalBlockNum()));
    return false;
  }
  if (logging()) {
    for (const auto& part : loop.partList()) {
      VOKLog::LogD("complete" + part.partNumber() + ":" + part.etag());
    }
  }
  VOKURLRequest request =
      completeRequest(run.target, run.uploadId, VOKMultipart::makeXML(loop.partList()));
  // The service may assemble a large object in silence before it answers.
  if (run.completionStallTimeout) request.setStallTimeout(*run.completionStallTimeout);

  VOKHTTPResponsePtr response;
  bool replyLost = false;
  vok::core::sendWithRetries(request, response, error,
                             [&](const VOKHTTPResponsePtr& reply, const VOKErrorPtr& e) {
                               if (e && !reply) replyLost = true;
                             });
  // A send whose reply was lost may have completed the upload: the resend
  // then finds it gone. The object the service holds decides.
  if (replyLost && isNoSuchUpload(error) && assembledObjectIsThere(run)) error = nullptr;
  if (loop.savedPart().size() == loop.partList().size()) {
    run.record->clear();
    VOKLog::LogD("okok");
  }
  return !error;
}

}  // namespace vok::files
